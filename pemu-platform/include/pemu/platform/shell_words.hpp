#pragma once
// Words for a POSIX shell's command line.

#include <string>
#include <string_view>

namespace pemu::platform {

// One word, whatever it holds: single-quoted, a quote inside written '\''.
std::string shell_quote(std::string_view text);

}  // namespace pemu::platform
