#pragma once
// Computer use for agents: the service the control server holds for the
// daemon's life. It runs the driver program in its MCP mode ("PROGRAM mcp",
// newline-delimited JSON-RPC on standard input and output), performs the
// handshake, matches replies by id on the reader thread
// "pemu-computer-driver", caches the driver's tool list, opens one
// driver-side session per agent session, and closes everything after 300 s
// without use (thread "pemu-computer-idle"). `act` is the one entry for an
// agent's tool call: the checks, the app leases (sessions.hpp), the call and
// the shaping of its result.
//
// On this platform no driver is downloaded or supervised: a driver program
// named at construction (PEMU_COMPUTER_DRIVER) is used as installed, and
// without one computer use answers that it is unavailable.
//
// Locks: `inner` (all driver state) before `pending` (the reply slots);
// neither is held while a call waits for its reply or for a typing pause.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/computer/sessions.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/methods/computer.hpp"

namespace pemu::engine::computer {

inline constexpr std::string_view tested_version = "0.38.4";
inline constexpr std::size_t relay_limit_bytes = 4128768;  // 4 MiB less 64 KiB

// The time limits of the service; tests shorten them.
struct ComputerLimits {
    std::chrono::milliseconds initialize{std::chrono::seconds(20)};
    std::chrono::milliseconds list{std::chrono::seconds(20)};
    std::chrono::milliseconds start_session{std::chrono::seconds(20)};
    std::chrono::milliseconds tool{std::chrono::seconds(120)};
    std::chrono::milliseconds idle{std::chrono::seconds(300)};
    std::chrono::milliseconds idle_check{std::chrono::seconds(30)};
};

struct ComputerOptions {
    // The driver program; none: computer use is unavailable.
    std::optional<std::filesystem::path> driver;
    ComputerLimits limits;
    // The clock of leases, nudges and the permission cache.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // How long the person has not typed (the display server's idle time by
    // default).
    KeyboardIdle keyboard_idle;
    Sleeper sleep;
};

// The acting agent session and the badge it acts under.
struct Caller {
    std::string session;
    std::string badge;
};

struct Shared;

class ComputerUse {
public:
    explicit ComputerUse(ComputerOptions options = {});

    // The driver program when it names a regular file with an execute bit.
    std::optional<std::filesystem::path> binary() const;
    // Whether computer use is installed and allowed, as this platform can
    // tell.
    proto::ComputerStatus status(bool probe) const;
    // One setup step: a restart stops the driver (the next call starts it
    // again); an install has nothing to download here. Both answer the
    // status.
    proto::ComputerStatus setup(bool restart) const;
    // One agent tool call ("tools" lists the catalog).
    std::expected<json::Value, ComputerError> act(const Caller& caller, std::string_view tool, json::Value args,
                                                  const LivePredicate& live) const;
    // True at most once per 600 s per session: whether to remind the
    // person to set computer use up.
    bool should_nudge(std::string_view session) const;
    // One MCP request to the driver, waited for.
    std::expected<json::Value, std::string> request(std::string_view method, json::Value params,
                                                    std::chrono::milliseconds limit) const;
    // The tools agents may call.
    std::expected<json::Array, ComputerError> catalog() const;
    // Opens a driver-side session named after the label; its name.
    std::string start_driver_session(const std::string& session, const std::string& label) const;
    // Stops the driver ("computer use stopped").
    void shutdown() const;

private:
    std::shared_ptr<Shared> shared_;
};

// The first sentence of a tool's description.
std::string first_sentence(std::string_view text);
// Sets "max_image_dimension" of the two state tools: 1568 unless the agent
// asks for another, never more than 2560 (0 asks for the most).
void bound_screenshot(std::string_view tool, json::Object& args);
// Whether a tool result reports missing permissions.
bool needs_permission(const json::Value& result);
// {"mcpToolResult": result}, without its images (and with a note) when it
// would not fit the control connection; too large even then: an error.
std::expected<json::Value, ComputerError> fit_result(json::Value result, std::size_t limit = relay_limit_bytes);
// Tools the daemon keeps for itself, and tools that only look.
bool is_managed_tool(std::string_view name);
bool is_observation_tool(std::string_view name);

}  // namespace pemu::engine::computer
