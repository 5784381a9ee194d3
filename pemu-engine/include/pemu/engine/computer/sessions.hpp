#pragma once
// What keeps agents that share one desktop and one driver out of each
// other's way and out of the person's: a unique label per agent session,
// app leases by process id, and the walks over a call's arguments that find
// the pids it targets, whether it would take the person's focus and whether
// it moves the pointer. `Sessions` lives inside the service's state and is
// used under its lock; the walks take no lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"

namespace pemu::engine::computer {

using Clock = std::chrono::steady_clock;

// The error of a computer-use call: a code the control server passes on
// and a message written for the agent.
struct ComputerError {
    std::string code;
    std::string message;
};

// An app one session drives, and since when.
struct Lease {
    std::string session;
    std::string label;
    Clock::time_point at;
};

// Whether a session still runs.
using LivePredicate = std::function<bool(std::string_view session)>;

inline constexpr std::chrono::seconds lease_life{90};
inline constexpr std::size_t label_characters = 24;

struct Sessions {
    std::map<std::string, std::string, std::less<>> labels;
    std::map<std::string, std::string, std::less<>> driver_sessions;
    std::map<std::int64_t, Lease> leases;

    // The session's label: made once from its badge (at most 24 characters,
    // "Pemu agent" for an empty one), unique among the labels given, with
    // " 2", " 3", ... added where needed.
    std::string label_for(const std::string& session, std::string_view badge);
    // Leases every pid to the session, unless one is held by another live
    // session within its 90 s; then "computer_app_busy" and nothing changes.
    std::expected<void, ComputerError> lease(const std::string& session, const std::string& label,
                                             const std::vector<std::int64_t>& pids, Clock::time_point now,
                                             const LivePredicate& live);
    // The session's own leases among the pids start their 90 s again.
    void renew(std::string_view session, const std::vector<std::int64_t>& pids, Clock::time_point now);
    // Drops the session's own leases among the pids.
    void release(std::string_view session, const std::vector<std::int64_t>& pids);
};

// At most `max` characters (code points): longer text keeps max - 1 of
// them, trailing white space removed, and ends in "…".
std::string truncate_label(std::string_view text, std::size_t max);

// Every "pid" member holding a 64-bit integer, depth first (object members
// in key order), each pid once, in the order first met.
std::vector<std::int64_t> mentioned_pids(const json::Value& args);

// Why the arguments would take the person's focus (foreground delivery,
// the desktop scope, an activate or bring-to-front step), or none.
std::optional<std::string> takes_focus(const json::Value& args);

// Whether the call moves the pointer: a click or drag tool, or arguments
// that hold x and y, or a click or drag step.
bool moves_pointer(std::string_view tool, const json::Value& args);

// Seconds since the person last typed; none when that cannot be told.
using KeyboardIdle = std::function<std::optional<double>()>;
using Sleeper = std::function<void(std::chrono::duration<double>)>;
// Waits until the person has not typed for 0.4 s, in slices, for at most
// 10 s in all; an idle time that cannot be told ends the wait at once.
// Answers the time slept.
std::chrono::duration<double> wait_for_typing_pause(const KeyboardIdle& idle, const Sleeper& sleep);

}  // namespace pemu::engine::computer
