#pragma once

namespace vesk::Http {

// Memory that the front door's buffers took during a burst of connections
// must go back to the system once they close, and glibc keeps it:
// - each thread gets an arena of its own, and memory is handed back from
//   the top of an arena only, so a burst's buffers would stay in the arenas
//   of whichever threads freed them;
// - freed chunks below the top of the heap are kept for reuse, whatever
//   their size, until malloc_trim() returns their whole pages.
// settle_allocator() makes every thread allocate from the process's main
// arena (M_ARENA_MAX = 1); call it before the first thread starts. A handful
// of serving threads doing little work each lose nothing measurable by
// sharing one arena. give_back_freed_memory() is malloc_trim(0): the gate
// calls it after a burst, once the bytes it buffers have fallen well below
// their high-water mark.
void settle_allocator();
void give_back_freed_memory();

}  // namespace vesk::Http
