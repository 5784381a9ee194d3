#pragma once

// The process's memory allocator: how many arenas its threads share, and
// handing memory the program freed back to the system. A daemon with many
// idle sessions frees most of what a session used while it was busy; without
// asking, the allocator keeps those pages.

#include <cstddef>

namespace pemu::platform::allocator {

// Caps the allocator's arenas at `count`; call before threads start. Each
// thread that allocates otherwise gets an arena of its own (up to eight per
// processor), and pages freed in one are not reused by another.
void limit_arenas(int count);

// Blocks of at least `bytes` get pages of their own, returned to the system
// when freed, and freed memory at an arena's end is returned once it passes
// twice that. Without a fixed size the allocator raises it to the largest
// block freed so far, so one burst of large buffers leaves every later one
// inside arenas that keep their pages.
void map_blocks_from(std::size_t bytes);

// Returns freed memory of every arena to the system (pages left in use are
// untouched). Costs a walk over the arenas' free lists: call after a burst,
// not on every allocation.
void release_free_memory();

}  // namespace pemu::platform::allocator
