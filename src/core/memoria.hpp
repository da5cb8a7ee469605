#pragma once
// How the process's memory goes back to the system over weeks of running. glibc's allocator keeps
// what its threads freed in up to eight arenas per core, and after the first screen frame is freed
// it takes every later frame buffer from those arenas too; left so, the memory grew by 6 to 21 MB
// with each backend reconnect.
//
//   int main() { memoria::ajustar_o_alocador(); ... }   // first thing, before any thread starts
//   ... a connection has ended and its sessions are gone ...
//   memoria::devolver_ao_sistema();                      // any thread; takes a few milliseconds
//
// Frame buffers stay in the arenas while a connection streams (mapping each one anew would cost a
// page fault per 4 KB of every frame). Under the sanitizers, which bring their own allocator, both
// calls do nothing that can be seen.
namespace tarvonic::memoria {

// Arenas at most: the threads share them rather than each keeping freed memory of its own.
inline constexpr int ARENAS = 4;

// Caps the number of arenas. True when the allocator took it.
bool ajustar_o_alocador();

// Gives the free pages of every arena back to the system.
void devolver_ao_sistema();

}  // namespace tarvonic::memoria
