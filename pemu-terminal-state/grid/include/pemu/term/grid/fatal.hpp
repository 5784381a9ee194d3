#pragma once
// Internal faults of the terminal state: an invariant the code relies on was
// broken. They end the process with a message; no caller can repair them.

#include <source_location>
#include <string_view>

namespace pemu::term {

// The fault is recorded at `where`, the place of the check that found it,
// and under the function that holds that check.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace pemu::term
