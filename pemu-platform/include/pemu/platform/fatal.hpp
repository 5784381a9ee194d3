#pragma once

// The one way the tree's programs end on a fatal internal error (an
// impossible state, a resource without which nothing may go on): the site
// says what went wrong on standard error as it sees fit, then calls
// `fatal_error`, which runs the process's fatal-error hook, if one is
// installed (the telemetry recorder installs one that records where it
// happened), and then aborts as a plain abort would.

#include <source_location>

namespace pemu::platform {

// Runs on the failing thread before the process aborts, with the place of
// the `fatal_error` call. It must not throw.
using FatalHook = void (*)(const std::source_location& where) noexcept;

// Installs the process-wide hook; returns the one it replaces (none at
// first). Safe from any thread.
FatalHook set_fatal_hook(FatalHook hook) noexcept;

// Never returns. A fatal error raised by the hook itself, or again on the
// same thread while it runs, aborts at once.
[[noreturn]] void fatal_error(
    std::source_location where = std::source_location::current()) noexcept;

}  // namespace pemu::platform
