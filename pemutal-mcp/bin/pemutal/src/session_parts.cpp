// The shared pieces of the session, send and event commands.

#include "session_parts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "pemu/json/json.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/mcp/tools.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/proto/agents/readiness.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "pemu/record/record.hpp"

namespace pemu::pemutal {

namespace {

// Longer waits cannot be told apart from "for ever" by a script, and every
// deadline formed from a year fits the clock.
constexpr double longest_wait_seconds = 365.0 * 24 * 3600;

constexpr std::string_view run_usage =
    "session run [--cwd PATH] [--host ID] [--title TEXT] [--keep-open] [--json] -- PROGRAM [ARG "
    "...]";

constexpr std::string_view reach_sentence =
    ". Agents get the same reach as MCP release_agent: root agents their project, delegated "
    "agents their direct children";

bool contains_text(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

std::optional<std::uint64_t> parse_count(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::vector<std::string> repeated_option(Args args, std::string_view name) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) values.push_back(args[i + 1]);
    }
    return values;
}

double wait_seconds(const std::optional<std::string>& text, double fallback) {
    if (!text) return fallback;
    std::string_view number = *text;
    if (number.starts_with('+')) number.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || end != number.data() + number.size()) return fallback;
    if (error == std::errc::result_out_of_range) {
        // Beyond a double: the system's reader gives the signed infinity
        // or zero it stands for, which the bounds below then take in.
        value = std::strtod(std::string(number).c_str(), nullptr);
    } else if (error != std::errc()) {
        return fallback;
    }
    if (std::isnan(value) || value < 0) return 0.0;
    return std::min(value, longest_wait_seconds);
}

std::expected<json::Value, CliError> wait_for_status(const std::string& id,
                                                     const std::vector<std::string>& until,
                                                     double seconds) {
    json::Array words;
    for (const std::string& word : until) words.emplace_back(word);
    const auto limit_ms = static_cast<std::int64_t>(seconds * 1000.0);
    json::Value params(json::Object{{"sessionID", json::Value(id)},
                                    {"timeoutMs", json::Value(limit_ms)},
                                    {"until", json::Value(std::move(words))}});
    return request("events.wait", std::move(params),
                   std::chrono::milliseconds(limit_ms) + std::chrono::seconds(5));
}

std::string status_line(const json::Value& session, std::string_view fallback_id) {
    const json::Value* id = session.find("id");
    const json::Value* title = session.find("title");
    std::string status = "unknown";
    if (const json::Value* raw = session.find("status")) {
        if (auto read = record::read_value<proto::SessionStatus>(*raw)) {
            status = mcp::status_name(*read);
        }
    }
    std::string line = id && id->is_string() ? id->as_string() : std::string(fallback_id);
    line += "  " + status + "  ";
    if (title && title->is_string()) line += escape_controls(title->as_string());
    return line;
}

std::expected<RunParams, CliError> session_run_params(Args args) {
    const auto separator = std::ranges::find(args, std::string_view("--"));
    if (separator == args.end()) return std::unexpected(CliError::failure(std::string(run_usage)));
    const auto program = std::next(separator);
    if (program == args.end() || program->empty()) {
        return std::unexpected(
            CliError::failure("session run requires a nonempty PROGRAM after --"));
    }
    proto::SessionSpawnParams spawn;
    spawn.kind = proto::AgentKind("generic", std::string());
    spawn.argv.emplace(program, args.end());
    RunParams out;
    std::optional<std::string> cwd;
    const auto before = static_cast<std::size_t>(separator - args.begin());
    for (std::size_t i = 0; i < before; ++i) {
        const std::string& word = args[i];
        std::optional<std::string>* slot = nullptr;
        if (word == "--cwd" || word == "-C" || word == "-c") slot = &cwd;
        if (word == "--host") slot = &spawn.host;
        if (word == "--title" || word == "--name" || word == "--label") slot = &spawn.title;
        if (slot != nullptr) {
            if (i + 1 >= before || args[i + 1].empty()) {
                return std::unexpected(CliError::failure(word + " requires a value"));
            }
            if (slot->has_value()) {
                return std::unexpected(CliError::failure(word + " was supplied more than once"));
            }
            *slot = args[++i];
        } else if (word == "--keep-open") {
            spawn.keep_open = true;
        } else if (word == "--json") {
            out.as_json = true;
        } else {
            return std::unexpected(CliError::failure("unknown session run option " +
                                                     quote_literal(word) + "; " +
                                                     std::string(run_usage)));
        }
    }
    if (!cwd) {
        if (spawn.host) {
            return std::unexpected(CliError::failure(
                "remote session run requires --cwd with an absolute path on that host"));
        }
        std::error_code error;
        const auto here = std::filesystem::current_path(error);
        if (error) {
            return std::unexpected(
                CliError::failure("could not determine working directory: " + error.message()));
        }
        cwd = here.string();
    } else if (!spawn.host) {
        auto absolute = user_path(*cwd);
        if (!absolute) return std::unexpected(std::move(absolute.error()));
        cwd = std::move(*absolute);
    }
    const bool absolute = spawn.host ? cwd->starts_with('/') : std::filesystem::path(*cwd).is_absolute();
    if (!absolute) {
        return std::unexpected(
            CliError::failure("--cwd must be an absolute path on the execution host"));
    }
    spawn.cwd = *cwd;
    out.params = record::write_value(spawn);
    return out;
}

std::expected<CliCaller, std::string> cli_caller(const mcp::Bridge& bridge) {
    if (!bridge.caller) return CliCaller::outside;
    auto listed = bridge.snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const proto::SessionRecord& record : listed->sessions) {
        if (record.id.value != *bridge.caller) continue;
        const bool plain = record.kind.id == "shell" || record.kind.id == "generic";
        return plain && !record.foreground_agent ? CliCaller::person : CliCaller::agent;
    }
    return CliCaller::agent;
}

std::expected<CliCaller, std::string> authorize_cli_release(const mcp::Bridge& bridge,
                                                            std::string_view target) {
    if (!bridge.caller) return CliCaller::outside;
    auto listed = bridge.snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const proto::SessionRecord& record : listed->sessions) {
        if (record.id.value != *bridge.caller) continue;
        const bool plain = record.kind.id == "shell" || record.kind.id == "generic";
        if (plain && !record.foreground_agent) return CliCaller::person;
    }
    auto policy = mcp::McpPolicy::create(listed->sessions, listed->projects, bridge.caller);
    if (!policy) return std::unexpected(policy.error() + std::string(reach_sentence));
    auto allowed = policy->authorize(mcp::action::Release{std::string(target)});
    if (!allowed) return std::unexpected(allowed.error() + std::string(reach_sentence));
    return CliCaller::agent;
}

Outcome authorize_release(const proto::SessionRecord& record) {
    auto allowed = authorize_cli_release(default_bridge(), record.id.value);
    if (allowed) return {};
    std::string& text = allowed.error();
    // Only the policy refuses; a daemon that could not be asked, or did not
    // answer in time, is reported as the failure it is.
    if (contains_text(text, "connect") || contains_text(text, "socket") ||
        contains_text(text, "timed out")) {
        return std::unexpected(map_bridge_error(std::move(text)));
    }
    return std::unexpected(CliError{std::move(text), exit_code::release_refused});
}

std::expected<json::Value, std::string> spawn_user_session(const mcp::Bridge& bridge,
                                                           const json::Value& arguments) {
    if (auto valid = mcp::validate_arguments("spawn_agent", arguments); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // A person's spawn has no parent: the bridge's spawn core sends a plain
    // session.spawn and refuses a tracked task.
    return bridge.spawn_session(arguments, std::nullopt);
}

}  // namespace pemu::pemutal
