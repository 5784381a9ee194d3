// mcp-http-probe --socket PATH [--notes DIR] [--token TOKEN=SESSION]...
// Serves the MCP HTTP endpoint on 127.0.0.1 at a free port, printed alone on
// the first line of standard output; the tokens name their sessions.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pemu/mcp/http.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/tcp_socket.hpp"

namespace {

using namespace pemu;

// Turns the command line into a server configuration, opens the listening socket and hands both to
// the HTTP server, which then occupies the main thread. Tokens are gathered in a map while the
// options are parsed and moved into the authenticator afterwards, so the set is fixed before the
// first request. The socket is already listening when its port is printed, so whoever reads that
// line can connect at once.
class FixedTokens : public mcp::Authenticator {
  public:
    explicit FixedTokens(std::map<std::string, std::string, std::less<>> tokens)
        : tokens_(std::move(tokens)) {}
    std::optional<std::string> session(std::string_view token) const override {
        auto found = tokens_.find(token);
        if (found == tokens_.end()) return std::nullopt;
        return found->second;
    }

  private:
    // The transparent comparator lets find take the string_view directly, without building a
    // string for each lookup.
    std::map<std::string, std::string, std::less<>> tokens_;
};

int usage() {
    std::fputs("usage: mcp-http-probe --socket PATH [--notes DIR] [--token TOKEN=SESSION]...\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    platform::set_program_name("mcp-http-probe");
    mcp::HttpConfig config;
    std::map<std::string, std::string, std::less<>> tokens;
    bool have_socket = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Each option takes a value, so a last argument standing alone is a usage error whatever
        // it is.
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--socket") {
            config.socket = value;
            have_socket = true;
        } else if (arg == "--notes") {
            config.notes_dir = value;
        } else if (arg == "--token") {
            // Splits at the first equals sign: "abc=s=1" gives token "abc" and session "s=1". An
            // empty token is refused, and a repeated token keeps its last session.
            const auto equals = value.find('=');
            if (equals == std::string::npos || equals == 0) return usage();
            tokens[value.substr(0, equals)] = value.substr(equals + 1);
        } else {
            return usage();
        }
    }
    if (!have_socket) return usage();
    config.authenticator = std::make_unique<FixedTokens>(std::move(tokens));

    // Port 0 lets the system choose, so the real number has to be read back from the socket below.
    auto listener = platform::tcp_socket::listen_loopback(0);
    if (!listener) {
        platform::diagnostic("listen: " + listener.error().message);
        return 1;
    }
    auto port = platform::tcp_socket::local_port(listener->get());
    if (!port) {
        platform::diagnostic("listen: " + port.error().message);
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(*port));
    // Standard output to a pipe is normally buffered in full; without the flush a waiting reader
    // would not see the port while the server runs.
    std::fflush(stdout);
    mcp::HttpServer::serve(mcp::HttpServer::create(std::move(config)), std::move(*listener));
    return 0;
}
