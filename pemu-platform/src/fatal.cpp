#include "pemu/platform/fatal.hpp"

#include <atomic>
#include <cstdlib>

namespace pemu::platform {
namespace {

std::atomic<FatalHook> installed{nullptr};
thread_local bool reporting = false;

}  // namespace

FatalHook set_fatal_hook(FatalHook hook) noexcept { return installed.exchange(hook); }

// Both kept frames of their own, never inlined or cloned, so that a stack
// trace taken by the hook can leave them out by their addresses.
__attribute__((noinline, noipa)) void fatal_error_for(std::source_location where,
                                                      const void* reporter) noexcept {
    if (!reporting) {
        reporting = true;
        if (FatalHook hook = installed.load(); hook != nullptr) hook(FatalSite{where, reporter});
    }
    std::abort();
}

__attribute__((noinline, noipa)) void fatal_error(std::source_location where) noexcept {
    fatal_error_for(where, nullptr);
}

}  // namespace pemu::platform
