// `doctor`, the installation check, and the MCP commands: the tool list,
// one tool call in-process, and the stdio server started in our place.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/agents/readiness.hpp"
#include "pemu/record/record.hpp"

namespace pemu::pemutal::commands {

namespace {

using namespace std::chrono_literals;

// The daemon's short name in the doctor's lines.
constexpr std::string_view engine_name = "Engine";

// Reports on the installation and provides the MCP commands. doctor asks the daemon for its hello,
// lists the agents only if that worked, checks the state file in either case, and prints the full
// report before it returns an error. mcp_tools and mcp_call go through default_bridge, while
// mcp_stdio hands the process over to the server program that sits beside this one. The file
// checks share regular_file, which turns a filesystem error into false, so a path that cannot be
// examined is reported as missing.
bool regular_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// Folds only A to Z, by adding 32 (A is 65, a is 97), so the locale plays no part and the bytes of
// non-ASCII letters must match exactly.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// Tries the PATH entries from left to right and returns the first regular file. An empty entry
// yields the bare name, which is looked up in the current folder.
std::optional<std::filesystem::path> on_path(std::string_view binary) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::filesystem::path candidate =
            std::filesystem::path(std::string(rest.substr(0, colon))) / std::string(binary);
        if (regular_file(candidate)) return candidate;
        // Must come before the prefix is removed: at the last entry colon is npos, and npos + 1
        // wraps to 0, so the loop would test that entry forever.
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// A value of another type counts as missing, so the caller gets the fallback and not a failed
// conversion.
std::string text_or(const json::Value& reply, std::string_view key, std::string_view fallback) {
    const json::Value* value = reply.find(key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string(fallback);
}

// Prints the value as JSON text whatever its type, so a number appears bare and a string would
// keep its quotes.
std::string json_or_null(const json::Value& reply, std::string_view key) {
    const json::Value* value = reply.find(key);
    return value != nullptr ? json::to_text(*value) : std::string("null");
}

// Failures here become a line in the report and are not passed on, so they do not change the
// result of doctor.
void agent_lines(std::string& out) {
    auto reply = request("agent.readiness", json::Value(json::Object{}), 3s);
    if (!reply) {
        out += "✗ Agent catalog unavailable (" + reply.error().message + ")\n";
        return;
    }
    auto readiness = record::read_value<proto::AgentReadinessResult>(*reply);
    if (!readiness) {
        out += "✗ Agent catalog unreadable (" + readiness.error().display() + ")\n";
        return;
    }
    std::vector<proto::AgentReadinessItem> items = std::move(readiness->agents);
    // Decides which label wins when two kinds share a binary: emplace below keeps the first, which
    // is the lowest kind in sort order. Being stable, the sort leaves equal kinds in the order of
    // the reply.
    std::ranges::stable_sort(items, {}, &proto::AgentReadinessItem::kind);
    std::map<std::string, std::string> labels;  // binary → label, first kind wins
    for (const proto::AgentReadinessItem& item : items) {
        if (item.kind == "generic" || item.kind == "shell") continue;
        if (platform::utf8::trim_white_space(item.binary).empty()) continue;
        // The binary's name stands in when there is no descriptor or its display name is blank.
        std::string label = item.binary;
        if (item.descriptor) {
            const auto trimmed = platform::utf8::trim_white_space(item.descriptor->display_name);
            if (!trimmed.empty()) label = std::string(trimmed);
        }
        labels.emplace(item.binary, std::move(label));
    }
    for (const auto& [binary, label] : labels) {
        // Avoids showing the same word twice: label Foo with binary foo prints as Foo, while label
        // Foo Tool prints as Foo Tool (foo).
        const std::string shown =
            same_ignoring_ascii_case(label, binary) ? label : label + " (" + binary + ")";
        if (auto found = on_path(binary)) {
            out += "✓ " + shown + " found at " + found->string() + "\n";
        } else {
            out += "✗ " + shown + " not found on PATH\n";
        }
    }
}

}  // namespace

// Only an unreachable daemon makes this fail. A missing agent or state file shows as a ✗ line, and
// the command still succeeds.
Outcome doctor(std::string_view, Args) {
    const std::filesystem::path socket = default_socket_path();
    std::string out;
    auto hello = engine_hello();
    if (!hello) {
        out += "✗ " + std::string(engine_name) + " unreachable at " + socket.string() + " (" +
               hello.error().message + ")\n";
    } else {
        out += "✓ " + std::string(engine_name) + " reachable (build " +
               text_or(*hello, "build", "unknown") + ", pid " + json_or_null(*hello, "pid") +
               ", proto " + json_or_null(*hello, "proto") + ")\n";
        agent_lines(out);
    }
    std::filesystem::path state;
    // With the variable set, the state file is expected beside the socket: /run/p/d.sock gives
    // /run/p/state.json. A socket path without a folder gives ./state.json.
    if (std::getenv("PEMUTAL_SOCKET") != nullptr) {
        const std::filesystem::path folder = socket.parent_path();
        state = (folder.empty() ? std::filesystem::path(".") : folder) / "state.json";
    } else {
        state = cli_paths::state_file(platform::home_dir().value_or("."));
    }
    out += regular_file(state) ? "✓ state file present at " + state.string() + "\n"
                               : "✗ state file missing at " + state.string() + "\n";
    // Printed before the check below, so the report also appears when the command ends with the
    // unreachable code.
    print_text(out);
    if (!hello) {
        return std::unexpected(
            CliError{std::string(engine_name) + " is unavailable", exit_code::unreachable});
    }
    return {};
}

Outcome mcp_tools(std::string_view, Args) {
    auto tools = default_bridge().tool_definitions();
    if (!tools) return std::unexpected(map_bridge_error(std::move(tools.error())));
    json::Array wire;
    for (const mcp::ToolDefinition& tool : *tools) wire.push_back(tool.wire_value());
    print_json(json::Value(json::Object{{"tools", json::Value(std::move(wire))}}));
    return {};
}

// A failing tool still ends in success; the caller has to look for ok or error in the printed
// object. A missing --tool is reported before stdin is read.
Outcome mcp_call(std::string_view, Args rest) {
    const auto tool = option_value(rest, "--tool");
    if (!tool) return std::unexpected(CliError::failure("mcp-call requires --tool <name>"));
    const json::Value arguments = stdin_json(4 * 1024 * 1024, 5s);
    auto result = default_bridge().call(*tool, arguments);
    if (result) {
        print_json(json::Value(json::Object{{"ok", std::move(*result)}}));
    } else {
        print_json(json::Value(json::Object{{"error", json::Value(std::move(result.error()))}}));
    }
    return {};
}

Outcome mcp_stdio(std::string_view, Args) {
    auto self = platform::current_executable_path();
    if (!self) return std::unexpected(CliError::failure(self.error().message));
    const std::filesystem::path folder = std::filesystem::path(*self).parent_path();
    // Looks only beside the running executable and not on PATH, so the server comes from the same
    // folder as this tool.
    const std::filesystem::path server = (folder.empty() ? std::filesystem::path(".") : folder) /
                                         platform::executable_name("pemutal-mcp");
    if (!regular_file(server)) {
        return std::unexpected(
            CliError::failure("MCP frontend is missing at " + server.string()));
    }
    // Text still in the stdio buffer would be lost when the process image is replaced.
    std::fflush(stdout);
    // A successful replacement leaves nothing of this program to run, so coming back from the call
    // is reported as a failure whatever it returned.
    auto replaced = platform::replace_image(server.string(), {});
    return std::unexpected(CliError::failure("could not exec " + server.string() + ": " +
                                             (replaced ? std::string() : replaced.error().message)));
}

}  // namespace pemu::pemutal::commands
