#pragma once
// The clipboard on one backend connection: the phone's clipboard requests and the watch that
// reports what the user copies on the computer while clipboard sync is on.
//
// The select loop owns one `Area` and calls it one message or tick at a time; nothing is locked.
// Reads and writes of the clipboard run on the loop itself, which they hold for their bounded
// time-outs; decoding and encoding images (either way) run on the blocking pool while the loop
// waits, never on the loop's thread.
#include <optional>
#include <string>

#include "rt/pool.hpp"
#include "src/client/dispatch.hpp"
#include "src/desktop/clipboard.hpp"
#include "src/protocol/protocol.hpp"
#include "src/protocol/protocol_client.hpp"

namespace tarvonic::client {

class Area {
 public:
  explicit Area(Clipboard c) : clipboard_(std::move(c)) {}

  // The `clipboard` answer: text, files inside the home folder and the image, when there is one.
  rt::awaitable<protocol::ClientMessage> clipboard_get(std::string request_id);
  // An image from the phone; the `clipboard_image_set` answer.
  rt::awaitable<protocol::ClientMessage> clipboard_set_image(protocol::msg::ClipboardSetImage m);

  // The backend's clipboard messages. A text from the phone that cannot be written goes to
  // standard error and to the phone as a notice; switching the sync on makes whatever the
  // clipboard holds now count as known.
  rt::awaitable<Resposta> tratar(protocol::msg::ClipboardGet& m);
  rt::awaitable<Resposta> tratar(protocol::msg::ClipboardSet& m);
  rt::awaitable<Resposta> tratar(protocol::msg::ClipboardSetImage& m);
  rt::awaitable<Resposta> tratar(protocol::msg::ClipboardSync& m);

  // While the sync is on, the loop ticks the watch.
  bool sincronizando() const { return sincronizar_; }
  // One tick of the watch: the `clipboard_changed` to send, when the user copied a new text.
  std::optional<protocol::ClientMessage> vigiar();

 private:
  Clipboard clipboard_;
  bool sincronizar_ = false;
  rt::BlockingPool pool_{1};
};

}  // namespace tarvonic::client
