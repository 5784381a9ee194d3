#include "pemu/term/grid/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "pemu/platform/fatal.hpp"

namespace pemu::term {

// Out of line, so that the fatal-error hook can leave this frame out.
__attribute__((noinline, noipa)) void fatal(std::string_view message, std::source_location where) {
    std::fprintf(stderr, "pemu terminal state: internal fault: %.*s\n",
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    platform::fatal_error_for(where, platform::reporter_address(&fatal));
}

}  // namespace pemu::term
