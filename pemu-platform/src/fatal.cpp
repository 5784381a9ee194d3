#include "pemu/platform/fatal.hpp"

#include <atomic>
#include <cstdlib>

namespace pemu::platform {
namespace {

std::atomic<FatalHook> installed{nullptr};
thread_local bool reporting = false;

}  // namespace

FatalHook set_fatal_hook(FatalHook hook) noexcept { return installed.exchange(hook); }

// Kept a frame of its own, never inlined or cloned, so that a stack trace
// taken by the hook can leave it out by its address.
__attribute__((noinline, noipa)) void fatal_error(std::source_location where) noexcept {
    if (!reporting) {
        reporting = true;
        if (FatalHook hook = installed.load(); hook != nullptr) hook(where);
    }
    std::abort();
}

}  // namespace pemu::platform
