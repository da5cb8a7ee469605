#pragma once
// The UI loop of the main thread: one loop that drains the main-thread queue
// (src/ui/fila_principal.hpp) and iterates the toolkit's main context (the control bar; the tray
// item). Without a display, or after the display went away, it keeps draining the queue, so that
// nobody who posts to the main thread waits for nothing.
#include <functional>

namespace tarvonic::gui::imp {

// Runs the loop on the calling thread, which becomes the main thread, while `seguir()` holds
// (checked after each turn: post a task to make the loop check it). The first call brings the
// toolkit up on the display named by $DISPLAY, when there is one.
void laco(const std::function<bool()>& seguir);

// True while the toolkit is up on a display that has not gone away. Any thread.
bool gtk_pronto();

}  // namespace tarvonic::gui::imp
