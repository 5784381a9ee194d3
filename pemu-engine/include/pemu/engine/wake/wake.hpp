#pragma once

// The wake module: what the root wake helper and the daemon's client of it
// share. The request and reply records, the one frame reader both sides use,
// and the rules a caller's wake-ups and a sleep request are held to. Nothing
// here keeps state or touches the machine's power schedule; the current time
// is an argument wherever a rule depends on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pemu/platform/child.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::engine::wake {

// One name for the helper's service: its job, the socket the client dials
// and the prefix of every owner tag.
inline constexpr std::string_view service_label = "local.pemu.wake";
inline constexpr std::string_view socket_path = "/var/run/local.pemu.wake.sock";

// Framing: one line of UTF-8, line feed included, read within 5 s.
inline constexpr std::size_t max_frame_bytes = 65'536;
inline constexpr std::size_t read_size = 4'096;
inline constexpr std::chrono::seconds frame_deadline{5};

// Wake-up limits, in milliseconds relative to now.
inline constexpr std::size_t max_wake_times = 64;
inline constexpr std::int64_t earliest_wake_ahead_ms = 30'000;
inline constexpr std::int64_t latest_wake_ahead_ms = 3'024'000'000;  // 35 days
// A sleep request must ask for at least this much idle time.
inline constexpr std::uint64_t least_idle_secs = 60;

// The frame reader's failures.
inline constexpr std::string_view timed_out_text = "wake request timed out";
inline constexpr std::string_view incomplete_text = "incomplete wake frame";
inline constexpr std::string_view too_large_text = "wake frame too large";
inline constexpr std::string_view invalid_text = "invalid wake frame";

// The refusals of the rules below and of requests that do not parse.
inline constexpr std::string_view too_many_text = "at most 64 wake times";
inline constexpr std::string_view out_of_range_text =
    "wake times must be between 30 seconds and 35 days ahead";
inline constexpr std::string_view idle_too_short_text = "minimum idle time is 60 seconds";
inline constexpr std::string_view future_observation_text = "sleep observation is in the future";
inline constexpr std::string_view unknown_request_text = "unknown request";

// ---------------------------------------------------------------------------
// Requests: a JSON object tagged by "op".

struct SetWakes {
    std::vector<std::int64_t> times_ms;  // the caller's complete wanted set
    friend bool operator==(const SetWakes&, const SetWakes&) = default;
};
PEMU_RECORD(SetWakes);

struct SleepIfIdle {
    std::uint64_t min_idle_secs = 0;
    std::optional<std::int64_t> idle_since_ms;  // when the daemon saw the machine go idle
    friend bool operator==(const SleepIfIdle&, const SleepIfIdle&) = default;
};
PEMU_RECORD(SleepIfIdle);

struct Status {
    friend bool operator==(const Status&, const Status&) = default;
};
PEMU_RECORD(Status);

struct Request {
    std::variant<SetWakes, SleepIfIdle, Status> value;
    friend bool operator==(const Request&, const Request&) = default;
};
PEMU_CODEC(Request);

// The request in a line's text (its line feed counts as white space). None
// for anything but exactly one request object: not JSON, trailing text, an
// unknown "op", a missing, mistyped or repeated field. Unknown keys are
// ignored; nesting is bounded by the JSON reader.
std::optional<Request> parse_request(std::string_view text);
// Compact JSON, "op" first, then the request's keys; no line feed.
std::string encode_request(const Request& request);

// ---------------------------------------------------------------------------
// Replies: written in the key order ok, error, wakesMs, slept, timerWake, each
// left out at its empty value except ok.

struct Response {
    bool ok = false;
    std::optional<std::string> error;
    std::vector<std::int64_t> wakes_ms;
    bool slept = false;
    bool timer_wake = false;

    static Response success() {
        Response r;
        r.ok = true;
        return r;
    }
    static Response failure(std::string_view message) {
        Response r;
        r.error = std::string(message);
        return r;
    }
    friend bool operator==(const Response&, const Response&) = default;
};
PEMU_RECORD(Response);

// Compact JSON without the line feed.
std::string encode_response(const Response& response);
// A reply in any key order, unknown keys ignored; a repeated key, a missing
// "ok", a wrong type or anything that is not one object fails with the
// reader's text.
std::expected<Response, std::string> parse_response(std::string_view text);

// ---------------------------------------------------------------------------
// Framing.

// One line from a connected stream socket, line feed included, within 5 s of
// the call: reads of at most 4,096 bytes, bytes after the first line feed
// dropped. Fails with one of the four texts above, or the system's text for
// another failure of a wait or a read.
std::expected<std::string, std::string> read_frame(int fd);

// ---------------------------------------------------------------------------
// Rules.

// The current time as whole milliseconds since the Unix epoch; a clock set
// before the epoch reads 0.
std::int64_t now_ms();

// A time floored to its whole second (towards minus infinity).
std::int64_t floor_to_second(std::int64_t ms);

// The name under which a user's wake-ups are kept: "<label>.<uid>".
std::string owner_tag(std::uint32_t uid);

// The set a "setWakes" asks for, against the caller's current wake-ups: each
// time floored to its second; a new one must lie in (now + 30 s, now + 35
// days] (tested before flooring), while one that floors onto a current
// wake-up still ahead is kept even when it is due within 30 s. Sorted and
// without repeats.
std::expected<std::vector<std::int64_t>, std::string> validate_replacement(
    std::span<const std::int64_t> requested, std::span<const std::int64_t> current,
    std::int64_t now);
// The same for a caller without current wake-ups.
std::expected<std::vector<std::int64_t>, std::string> validate_wakes(
    std::span<const std::int64_t> requested, std::int64_t now);

// The steps from the wake-ups read now to the wanted set: cancel those read
// that are not wanted (in the order read), add those wanted that were not
// read (ascending).
struct Reconciled {
    std::vector<std::int64_t> cancel;
    std::vector<std::int64_t> add;
    friend bool operator==(const Reconciled&, const Reconciled&) = default;
};
Reconciled reconcile(std::span<const std::int64_t> current, std::span<const std::int64_t> wanted);

// The whole seconds of input idleness a sleep request needs: at least
// `min_idle_secs` (itself at least 60), and with an observation start, every
// second since then, rounded up.
std::expected<std::uint64_t, std::string> sleep_idle_requirement(
    std::uint64_t min_idle_secs, std::optional<std::int64_t> idle_since_ms, std::int64_t now);

// Whether a wake reason names the wake timer and no person: split at every
// character that is not an ASCII letter or digit, lower-cased, some piece
// "rtc" and none "pwrbtn" or starting with "lid", "hid" or "user".
bool is_timer_wake(std::string_view reason);

// ---------------------------------------------------------------------------
// The daemon's side: one exchange per connection, and the keep-awake program.

inline constexpr std::string_view unavailable_prefix = "the wake helper isn't available (";
inline constexpr std::string_view bad_reply_text = "the wake helper sent a bad reply";
inline constexpr std::string_view refused_text = "the wake helper refused";

struct PowerConfig {
    std::string socket;
    std::optional<std::string> caffeinate;

    // The helper's socket under /var/run and no keep-awake program.
    static PowerConfig defaults();

    // One request and its reply: connect, write and read, 5 s each. A reply
    // with `ok` false is its error text.
    std::expected<Response, std::string> call(const Request& request) const;
    // The keep-awake program with these arguments and the null device as its
    // standard streams; none when there is none or it cannot start. The
    // caller waits for it or kills it.
    std::optional<platform::ChildProcess> command(const std::vector<std::string>& args) const;
};

}  // namespace pemu::engine::wake
