#pragma once
// What every command of `pemutal` shares: the error a command returns and
// its exit status, the one path of a request to the daemon, JSON output,
// bounded reads of standard input and the argument scanners.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/control.hpp"
#include "pemu/platform/expected.hpp"

namespace pemu::pemutal {

// Exit statuses a script can branch on.
namespace exit_code {
inline constexpr int ok = 0;
inline constexpr int failure = 1;
inline constexpr int timed_out = 2;
inline constexpr int no_such_target = 3;
inline constexpr int unreachable = 4;
inline constexpr int ambiguous = 5;
inline constexpr int release_refused = 6;
}  // namespace exit_code

struct CliError {
    std::string message;
    int code = exit_code::failure;

    static CliError failure(std::string message) { return CliError{std::move(message), 1}; }
};

using Outcome = platform::Expected<void, CliError>;
using Args = std::span<const std::string>;

inline constexpr std::string_view cli_version = "0.1.0";
inline constexpr std::string_view cli_build = "pemutal-cli/0.1.0";

// The process entry: the arguments without the program name; prints help,
// output or "pemutal: {message}" and gives the exit status.
int run(std::span<const std::string> args);

// One control request through a fresh default bridge.
std::expected<json::Value, CliError> request(std::string_view method, json::Value params,
                                             std::chrono::milliseconds limit);
// The failure text kept; the status chosen from its lower-cased copy.
CliError map_bridge_error(std::string text);
CliError map_control_error(const mcp::ControlFailure& failure);
// The failure as the user reads it ("daemon request timed out", ...).
std::string control_failure_text(const mcp::ControlFailure& failure);

// One compact line, keys in byte order.
void print_json(const json::Value& value);
// The text on standard output as it is, flushed.
void print_text(std::string_view text);

// Standard input, at most `limit` bytes, waiting no later than `wait` from
// now. Its descriptor flags are never touched: they are shared with the
// shell that started us.
std::string stdin_bytes(std::size_t limit, std::chrono::milliseconds wait);
// The bytes as one JSON value, or {"raw": text} (invalid UTF-8 replaced).
json::Value stdin_json(std::size_t limit, std::chrono::milliseconds wait);

std::vector<std::string> positionals(Args args);
std::optional<std::string> positional(Args args, std::size_t index);
std::optional<std::string> option_value(Args args, std::string_view name);
bool has_flag(Args args, std::string_view name);

// A path the user typed, for the daemon: the daemon reads paths in its own
// folder, so a relative one is joined to this process's working folder
// ("." steps dropped; ".." kept, since the folder before it may be a link).
// Absolute and empty paths are returned unchanged.
std::expected<std::string, CliError> user_path(std::string typed);

// PEMUTAL_SOCKET unchanged when set, else daemon.sock of the layout.
std::filesystem::path default_socket_path();
namespace cli_paths {
std::filesystem::path socket(const std::filesystem::path& home);
std::filesystem::path state_file(const std::filesystem::path& home);
std::filesystem::path state_dir(const std::filesystem::path& home);
}  // namespace cli_paths

// The bridge of every request of the tool: the default socket, the caller
// from PEMUTAL_SESSION_ID (when set and valid text, even empty), no notes
// folder, a fresh cancellation.
mcp::Bridge default_bridge();

}  // namespace pemu::pemutal
