// The routines every command shares.

#include <poll.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/files/paths.hpp"

namespace pemu::pemutal {

namespace {

// Options whose next argument is their value, never a positional word.
constexpr std::array<std::string_view, 20> value_options = {
    "--cwd",    "--name",   "--host",   "--base",    "--kind",    "--port",      "--tool",
    "--lines",  "--until",  "--title",  "--count",   "--token",   "--status",    "--source",
    "--prompt", "--branch", "--socket", "--timeout", "--session", "--since-seq",
};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Builds a bridge from the environment for each call and turns its error text into an exit code,
// so callers can pass the error on as it is.
std::expected<json::Value, CliError> request(std::string_view method, json::Value params,
                                             std::chrono::milliseconds limit) {
    auto result = default_bridge().request(method, std::move(params), limit);
    if (!result) return std::unexpected(map_bridge_error(std::move(result.error())));
    return std::move(*result);
}

// The error is only text here, so the exit code is found by searching for known words, and the
// first group that matches wins. A text such as "socket read timed out" holds words of two groups
// and maps to timed_out, because that test comes first. Rewording a message can therefore change
// the exit code.
CliError map_bridge_error(std::string text) {
    const std::string lower = ascii_lower(text);
    int code = exit_code::failure;
    if (lower.find("timed out") != std::string::npos) {
        code = exit_code::timed_out;
    } else if (lower.find("not_found") != std::string::npos ||
               lower.find("no such session") != std::string::npos) {
        code = exit_code::no_such_target;
    } else if (lower.find("connect") != std::string::npos ||
               lower.find("socket") != std::string::npos) {
        code = exit_code::unreachable;
    }
    return CliError{std::move(text), code};
}

// Turns each kind of failure into text that map_bridge_error can classify; the return after the
// switch covers a value outside the listed kinds.
std::string control_failure_text(const mcp::ControlFailure& failure) {
    switch (failure.kind) {
        case mcp::ControlFailure::Kind::Io:
            return failure.io.message;
        case mcp::ControlFailure::Kind::Message:
            return failure.message;
        case mcp::ControlFailure::Kind::Remote:
            return failure.remote.code + ": " + failure.remote.message;
        // The words "timed out" are what map_bridge_error looks for to choose the timed_out exit
        // code.
        case mcp::ControlFailure::Kind::TimedOut:
            return "daemon request timed out";
        case mcp::ControlFailure::Kind::Cancelled:
            return "request cancelled";
    }
    return failure.message;
}

CliError map_control_error(const mcp::ControlFailure& failure) {
    return map_bridge_error(control_failure_text(failure));
}

// Text and line break go out in one write and are flushed at once, so a reader on a pipe does not
// wait for the buffer to fill.
void print_json(const json::Value& value) {
    std::string line = json::to_text(value);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void print_text(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Stops at the limit, the deadline, end of input or an error, whichever comes first, and returns
// what it has by then; the caller cannot tell which of them ended it.
std::string stdin_bytes(std::size_t limit, std::chrono::milliseconds wait) {
    std::string bytes;
    // One deadline covers the whole read, so a writer that sends a byte now and then cannot extend
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::array<char, 8192> buffer{};
    while (bytes.size() < limit) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // Rounded up, since 0.4 ms cut down to 0 would make the poll return at once and end the
        // read before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd watch{0, POLLIN, 0};
        const int ready =
            platform::poll::poll(&watch, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready <= 0) break;
        // One read per readiness: a readable pipe, file or terminal does not
        // block it, so the descriptor can stay as the shell left it.
        const std::size_t room = std::min(buffer.size(), limit - bytes.size());
        auto got = platform::read_some(0, buffer.data(), room);
        if (!got || *got == 0) break;
        bytes.append(buffer.data(), *got);
    }
    return bytes;
}

// Input that is not JSON is not an error: it comes back as an object with the text under "raw",
// made valid UTF-8 first.
json::Value stdin_json(std::size_t limit, std::chrono::milliseconds wait) {
    const std::string bytes = stdin_bytes(limit, wait);
    if (auto parsed = json::parse(bytes)) return std::move(*parsed);
    return json::Value(json::Object{{"raw", json::Value(platform::utf8::lossy(bytes))}});
}

std::vector<std::string> positionals(Args args) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (std::ranges::find(value_options, word) != value_options.end()) {
            ++i;
            continue;
        }
        if (!word.empty() && word.front() == '-') continue;
        out.push_back(word);
    }
    return out;
}

// The index counts the words left by `positionals`, not places in `args`.
std::optional<std::string> positional(Args args, std::size_t index) {
    auto words = positionals(args);
    if (index >= words.size()) return std::nullopt;
    return std::move(words[index]);
}

// The first occurrence decides, and a name in last position has no value. The next word is
// returned as it stands, even if it starts with a dash.
std::optional<std::string> option_value(Args args, std::string_view name) {
    const auto found = std::ranges::find(args, name);
    if (found == args.end() || std::next(found) == args.end()) return std::nullopt;
    return *std::next(found);
}

bool has_flag(Args args, std::string_view name) {
    return std::ranges::find(args, name) != args.end();
}

// Joins a relative path to the working directory by text alone, so the target need not exist and
// links are not followed. In /home/u, "./a/../b/" becomes /home/u/a/../b: "." and the empty step
// of a trailing slash go, ".." stays. An empty path stays empty instead of becoming the working
// directory.
std::expected<std::string, CliError> user_path(std::string typed) {
    const std::filesystem::path given(typed);
    if (typed.empty() || given.is_absolute()) return typed;
    std::error_code error;
    std::filesystem::path out = std::filesystem::current_path(error);
    if (error) {
        return std::unexpected(
            CliError::failure("could not determine the working directory: " + error.message()));
    }
    for (const std::filesystem::path& step : given) {
        if (step.empty() || step == ".") continue;
        out /= step;
    }
    return platform::utf8::lossy(out.native());
}

std::filesystem::path default_socket_path() { return mcp::default_socket_path(); }

namespace cli_paths {
std::filesystem::path socket(const std::filesystem::path& home) {
    return proto::paths::socket(home);
}
std::filesystem::path state_file(const std::filesystem::path& home) {
    return proto::paths::state_file(home);
}
std::filesystem::path state_dir(const std::filesystem::path& home) {
    return proto::paths::state_dir(home);
}
}  // namespace cli_paths

mcp::Bridge default_bridge() { return mcp::Bridge::from_environment(); }

}  // namespace pemu::pemutal
