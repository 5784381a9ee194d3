#pragma once

// pemu-wake-helper: the root service, started on demand on its socket, that
// keeps every local user's scheduled wake-ups and puts a machine that woke by
// its timer back to sleep for the daemon's scheduler. One thread; one request
// line and one reply line per connection, connections strictly in turn; the
// caller is told apart by the connection's peer uid, so users never see or
// touch each other's wake-ups. It keeps nothing between connections and ends
// after 20 s without one.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/wake/wake.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/power.hpp"

namespace pemu::wake_helper {

inline constexpr std::string_view listeners_name = "Listeners";
inline constexpr std::chrono::milliseconds connection_wait{20'000};
inline constexpr std::chrono::milliseconds socket_timeout{5'000};
// Strings read from the power manager longer than this count as absent.
inline constexpr std::size_t longest_system_string = 255;
inline constexpr std::string_view not_started_text = "pemu-wake-helper: not started by launchd";

// The program: takes the handed-over listener and serves it. Exit status 1
// when not started on a socket, otherwise 0.
int run();

// The accept loop over a listener until 20 s pass without a connection (or
// the wait fails or the listener hangs up); the exit status.
int serve(platform::UniqueFd listener, platform::power::Layer& power);

// One accepted connection: who calls, one request line, the reply line. A
// connection whose peer or request line cannot be read gets no reply.
void serve_connection(int fd, platform::power::Layer& power);

// The reply to one request line of user `uid` at `now` (ms since the epoch).
engine::wake::Response answer(std::string_view line, std::uint32_t uid,
                              platform::power::Layer& power, std::int64_t now);
engine::wake::Response carry_out(const engine::wake::Request& request, std::uint32_t uid,
                                 platform::power::Layer& power, std::int64_t now);

// The wake-ups scheduled under `tag` as type "wake", in whole-second
// milliseconds, ascending, repeats kept.
std::vector<std::int64_t> owned_wakes(platform::power::Layer& power, std::string_view tag);
// Whether the last wake's reason names the timer (false when unknown).
bool timer_wake(platform::power::Layer& power);

// A string of the power manager as the helper reads it: absent when longer
// than 255 bytes or not UTF-8.
std::optional<std::string> read_string(std::optional<std::string> value);
// A power-manager date in ms: rounded to the nearest second (halves away
// from zero), saturating.
std::int64_t date_to_ms(double date);
// A whole-second time in ms as a power-manager date.
double ms_to_date(std::int64_t ms);
// "0x" and the code's 32-bit two's complement in lower-case hexadecimal.
std::string return_code_text(platform::power::ReturnCode code);

}  // namespace pemu::wake_helper
