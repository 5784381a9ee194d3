#pragma once

// Scheduling classes of threads. macOS lets a thread ask for a quality of
// service; Linux offers no counterpart that an unprivileged daemon should
// use, so setting a class only records it for the calling thread, which
// keeps the callers' decisions observable.

#include <cstdint>

namespace pemu::platform {

enum class ThreadClass : std::uint8_t { standard = 0x15, user_interactive = 0x21 };

void set_current_thread_class(ThreadClass which) noexcept;
ThreadClass current_thread_class() noexcept;

}  // namespace pemu::platform
