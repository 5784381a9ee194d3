#pragma once

// The calling thread's stack as text, for the fatal-error hook: one line per
// frame, "N: symbol", each followed by "      at file:line" when the
// program's debug information knows the place. Symbols are demangled; a
// frame without one reads "<unknown>".

#include <span>
#include <string>

namespace pemu::platform {

// Captured whatever the environment says about stack traces. The frames of
// this function itself are left out, and so is every frame (with the calls
// inlined into it) that runs in one of the functions whose entry addresses
// `leave_out` gives, or in the compiler's clones of them ("f.cold"): the
// reporting code names itself this way, whatever names the build's symbols
// and debug information give it.
std::string stack_trace_text(std::span<const void* const> leave_out = {});

}  // namespace pemu::platform
