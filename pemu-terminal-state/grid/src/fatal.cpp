#include "pemu/term/grid/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace pemu::term {

void fatal(std::string_view message) {
    std::fprintf(stderr, "pemu terminal state: internal fault: %.*s\n",
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace pemu::term
