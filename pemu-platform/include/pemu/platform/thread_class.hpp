#pragma once

// Scheduling classes of threads. macOS lets a thread ask for a quality of
// service; Linux offers no counterpart that an unprivileged daemon should
// use, so setting a class only records it for the calling thread, which
// keeps the callers' decisions observable.

#include <cstddef>
#include <cstdint>

namespace pemu::platform {

enum class ThreadClass : std::uint8_t { standard = 0x15, user_interactive = 0x21 };

void set_current_thread_class(ThreadClass which) noexcept;
ThreadClass current_thread_class() noexcept;

// How many processors the calling thread may run on (its affinity, which a
// container or `taskset` narrows); at least 1. Work is split across threads
// only when there is a second processor to take it.
std::size_t usable_processors() noexcept;

}  // namespace pemu::platform
