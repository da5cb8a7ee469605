#pragma once
// The pasteboard. Stand-in: the X11 CLIPBOARD owner comes with the desktop-actions work.
namespace tarvonic {

class Clipboard {
 public:
  static Clipboard novo() { return Clipboard(); }
};

}  // namespace tarvonic
