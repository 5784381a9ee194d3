#include "pemu/term/grid/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "pemu/platform/fatal.hpp"

namespace pemu::term {

void fatal(std::string_view message) {
    std::fprintf(stderr, "pemu terminal state: internal fault: %.*s\n",
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    platform::fatal_error();
}

}  // namespace pemu::term
