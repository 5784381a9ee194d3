#include "pemu/platform/thread_class.hpp"

namespace pemu::platform {

namespace {
thread_local ThreadClass current = ThreadClass::standard;
}

void set_current_thread_class(ThreadClass which) noexcept { current = which; }
ThreadClass current_thread_class() noexcept { return current; }

}  // namespace pemu::platform
