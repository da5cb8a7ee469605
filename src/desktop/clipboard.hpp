#pragma once
// The pasteboard.
namespace tarvonic {

class Clipboard {
 public:
  static Clipboard novo();
};

}  // namespace tarvonic
