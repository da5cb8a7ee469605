#pragma once
// The UI loop of the main thread: one loop that drains the main-thread queue
// (src/ui/fila_principal.hpp) and iterates the toolkit's main context (the control bar; the tray
// item). Without a display, or after the display went away, it keeps draining the queue, so that
// nobody who posts to the main thread waits for nothing.
#include <chrono>
#include <functional>

namespace tarvonic::gui::imp {

// Before any other thread runs: the toolkit is told not to probe OpenGL when it starts (that loads the
// whole Mesa renderer, tens of megabytes, for a menu and a bar that never draw with it). The
// programs the agent starts do not inherit the switch.
void preparar_o_processo();

// Brings the toolkit up on $DISPLAY now, on the main thread, before the threads that open X
// connections of their own start (the loop's first call does it otherwise). While GTK starts it
// grabs the X server and, holding the grab, waits for Xlib's process-wide lock; another thread's
// XOpenDisplay holds that lock while it waits for the server's first reply, which the grab holds
// back: both would wait for good.
void preparar_a_tela();

// Runs the loop on the calling thread, which becomes the main thread, while `seguir()` holds
// (checked after each turn: post a task to make the loop check it). The first call brings the
// toolkit up on the display named by $DISPLAY, when there is one.
void laco(const std::function<bool()>& seguir);

// True while the toolkit is up on a display that has not gone away. Any thread.
bool gtk_pronto();

// A guest of the loop (the agent window): `turno` runs on the main thread once per turn, after the
// queue was drained, and gives the longest the loop may wait before the next turn (zero: do not
// block). The guest wakes the loop early by posting to the queue or through a GLib source of its own.
// Main thread; an empty function removes the guest.
void hospedar(std::function<std::chrono::milliseconds()> turno);

}  // namespace tarvonic::gui::imp
