#pragma once
// The main-thread queue: any thread posts a task, the UI loop on the main thread runs the tasks in
// the order they were posted (the loop drains the queue also when there is no display).
//
//   principal::postar([] { ... });                              // returns at once
//   bool rodou = principal::executar([] { ... }, 100ms);        // waits at most 100 ms
//
// Nothing waits on the main thread without a bound: `executar` gives up after its limit (the task
// stays queued and still runs when the loop gets to it, so it must not refer to the caller's stack).
// Called on the main thread itself, `executar` runs the task at once instead of waiting for itself.
#include <chrono>
#include <functional>

namespace tarvonic::principal {

// Queues `tarefa` for the main thread and wakes the loop. Any thread, any time (also before the
// loop runs: the tasks wait for it).
void postar(std::function<void()> tarefa);

// Queues `tarefa` and waits until it has run, for at most `limite`. True when it ran in time.
bool executar(std::function<void()> tarefa, std::chrono::milliseconds limite);

// True on the thread that drains the queue (the one that called `assumir`).
bool na_thread_principal();

// For the UI loop only.
namespace laco {

// Makes the calling thread the main thread. `acordar` is called (from any thread, without the
// queue's lock) after every post, to wake the loop from its wait; an empty function leaves the
// wait to `esperar`.
void assumir(std::function<void()> acordar);

// Runs the tasks queued so far, in order, and gives their count. Tasks posted while it runs wait for
// the next call, so a task that posts again cannot keep the loop here for ever.
int drenar();

// True while tasks wait.
bool pendente();

// Waits until a task is posted or `ate` passes (the loop's wait when no other event source exists).
void esperar(std::chrono::steady_clock::time_point ate);

}  // namespace laco

}  // namespace tarvonic::principal
