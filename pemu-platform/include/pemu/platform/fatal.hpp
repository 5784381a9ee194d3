#pragma once

// The one way the tree's programs end on a fatal internal error (an
// impossible state, a resource without which nothing may go on): the site
// says what went wrong on standard error as it sees fit, then calls
// `fatal_error`, which runs the process's fatal-error hook, if one is
// installed (the telemetry recorder installs one that records where it
// happened), and then aborts as a plain abort would.

#include <source_location>

namespace pemu::platform {

// Where a fatal error was raised. `reporter`, when set, is the entry address
// of a function that reported the error on its caller's behalf (it says what
// went wrong and takes the fatal path for it): `where` is then the caller's
// place, and the reporter's frame is no part of the failing place, so a
// stack trace taken for the error leaves it out.
struct FatalSite {
    std::source_location where;
    const void* reporter = nullptr;
};

// Runs on the failing thread before the process aborts. It must not throw.
using FatalHook = void (*)(const FatalSite& site) noexcept;

// Installs the process-wide hook; returns the one it replaces (none at
// first). Safe from any thread.
FatalHook set_fatal_hook(FatalHook hook) noexcept;

// Never returns. A fatal error raised by the hook itself, or again on the
// same thread while it runs, aborts at once.
[[noreturn]] void fatal_error(
    std::source_location where = std::source_location::current()) noexcept;

// The same, for a function that reports a fatal error its caller found:
// `where` is the caller's place (the reporter's own defaulted
// `std::source_location` parameter, passed on) and `reporter` the reporting
// function's own address. The reporter is kept out of line (noinline,
// noipa), so that its frame is one a stack trace can leave out by address
// whatever the build's optimiser does.
[[noreturn]] void fatal_error_for(std::source_location where, const void* reporter) noexcept;

// The reporting function's address for `fatal_error_for`.
template <typename Function>
const void* reporter_address(Function* function) noexcept {
    return reinterpret_cast<const void*>(function);
}

}  // namespace pemu::platform
