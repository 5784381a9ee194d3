#pragma once
// Internal faults of the terminal state: an invariant the code relies on was
// broken. They end the process with a message; no caller can repair them.

#include <string_view>

namespace pemu::term {

[[noreturn]] void fatal(std::string_view message);

}  // namespace pemu::term
