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

// Returns freed memory of every arena to the system (pages left in use are
// untouched). Costs a walk over the arenas' free lists: call after a burst,
// not on every allocation.
void release_free_memory();

}  // namespace pemu::platform::allocator
