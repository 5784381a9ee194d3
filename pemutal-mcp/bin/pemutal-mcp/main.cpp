// pemutal-mcp: the MCP server an agent starts as a child and speaks to over
// standard input and output. No arguments; the work is in the library.

#include <csignal>

#include "pemu/mcp/runtime.hpp"
#include "pemu/platform/diagnostics.hpp"

int main() {
    pemu::platform::set_program_name("pemutal-mcp");
    // An agent that closes its end of our output must not end queued
    // changing calls with it.
    std::signal(SIGPIPE, SIG_IGN);
    pemu::mcp::runtime::serve();
    return 0;
}
