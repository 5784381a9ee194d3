// mcp-probe tools [--kinds a,b]   the tools/list result of the catalogue
// mcp-probe validate <tool>       arguments on standard input; "ok" or the error
// mcp-probe handle                one message on standard input; the answer or nothing,
//                                 tools run through the bridge of PEMUTAL_SOCKET and
//                                 PEMUTAL_SESSION_ID

#include <unistd.h>

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/mcp/protocol.hpp"
#include "pemu/mcp/tools.hpp"
#include "pemu/platform/files.hpp"

namespace {

using namespace pemu;

// Runs one of three commands and tells its outcome by exit status: 0 when the command ran, 1 when
// standard input was not JSON, 2 for wrong arguments. The validate and handle commands read
// standard input to its end before parsing it, while tools reads none. A failed read counts as
// empty input, which is not JSON and so ends in status 1.
std::string read_stdin() {
    auto bytes = platform::read_all(STDIN_FILENO);
    return bytes ? std::move(*bytes) : std::string();
}

json::Value tools_list(const std::vector<std::string>& kinds) {
    json::Array wire;
    for (const mcp::ToolDefinition& tool : mcp::tool_definitions_for(kinds)) {
        wire.push_back(tool.wire_value());
    }
    // The catalogue does not contain the speak tool, so it is added here, after the others, to
    // give the complete list.
    wire.push_back(mcp::speak_tool().wire_value());
    return json::Object{{"tools", std::move(wire)}};
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". Only an entirely
// empty text gives no parts.
std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // Without a further comma the length is far larger than what remains, and substr shortens
        // it to the rest of the text. The start is at most the text's size, which substr accepts.
        parts.emplace_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return parts;
}

int usage() {
    std::fputs("usage: mcp-probe tools [--kinds a,b] | validate <tool> | handle\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "tools") {
        std::vector<std::string> kinds;
        if (argc == 4 && std::string_view(argv[2]) == "--kinds") {
            kinds = split_commas(argv[3]);
        } else if (argc != 2) {
            return usage();
        }
        std::printf("%s\n", json::to_text(tools_list(kinds)).c_str());
        return 0;
    }
    if (command == "validate" && argc == 3) {
        auto arguments = json::parse(read_stdin());
        if (!arguments) {
            std::fprintf(stderr, "arguments are not JSON\n");
            return 1;
        }
        auto checked = mcp::validate_arguments(argv[2], *arguments);
        // A refusal is the answer asked for, so it goes to standard output with status 0, just
        // like "ok".
        std::printf("%s\n", checked ? "ok" : checked.error().c_str());
        return 0;
    }
    if (command == "handle" && argc == 2) {
        auto message = json::parse(read_stdin());
        if (!message) {
            std::fprintf(stderr, "message is not JSON\n");
            return 1;
        }
        mcp::DirectBackend backend{mcp::Bridge::from_environment()};
        // A notification has no answer; nothing is printed and the status is still 0.
        if (auto answer = mcp::handle_message(backend, std::move(*message))) {
            std::printf("%s\n", json::to_text(*answer).c_str());
        }
        return 0;
    }
    return usage();
}
