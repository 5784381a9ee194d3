#pragma once

// The calling thread's stack as text, for the fatal-error hook: one line per
// frame, "N: symbol", each followed by "      at file:line" when the
// program's debug information knows the place. Symbols are demangled; a
// frame without one reads "<unknown>".

#include <string>

namespace pemu::platform {

// Captured whatever the environment says about stack traces. The frames of
// this function itself are left out.
std::string stack_trace_text();

}  // namespace pemu::platform
