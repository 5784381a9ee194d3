#include "pemu/platform/thread_class.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace pemu::platform {

namespace {
thread_local ThreadClass current = ThreadClass::standard;
}

void set_current_thread_class(ThreadClass which) noexcept { current = which; }
ThreadClass current_thread_class() noexcept { return current; }

std::size_t usable_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    }
    // More processors than the set can name: the online count stands in.
    return static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace pemu::platform
