// The wake module: records, framing and rules shared by the wake helper and
// its client.

#include "pemu/engine/wake/wake.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>

#include "pemu/platform/files.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/record/record.hpp"
#include "pemu/record/tagged.hpp"

namespace pemu::engine::wake {

PEMU_RECORD(SetWakes) {
    static const record::RecordDesc d = record::Record<SetWakes>("Request::SetWakes")
                                            .variant()
                                            .field("timesMs", &SetWakes::times_ms);
    return d;
}

PEMU_RECORD(SleepIfIdle) {
    static const record::RecordDesc d = record::Record<SleepIfIdle>("Request::SleepIfIdle")
                                            .variant()
                                            .field("minIdleSecs", &SleepIfIdle::min_idle_secs)
                                            .field("idleSinceMs", &SleepIfIdle::idle_since_ms);
    return d;
}

PEMU_RECORD(Status) {
    static const record::RecordDesc d = record::Record<Status>("Request::Status").variant();
    return d;
}

// The "op" member selects the kind of request, as in {"op":"status"}; the other members belong to
// the selected record.
PEMU_CODEC(Request) {
    static const record::Codec& c = record::internally_tagged<Request>(
        "Request", "op", {"setWakes", "sleepIfIdle", "status"}, &Request::value);
    return c;
}

// The last three members are written only when non-empty or true, and take their defaults when
// absent, so a reader must not require them.
PEMU_RECORD(Response) {
    static const record::RecordDesc d =
        record::Record<Response>("Response")
            .no_positional_form()
            .field("ok", &Response::ok)
            .field("error", &Response::error)
            .field("wakesMs", &Response::wakes_ms, record::defaulted | record::when_non_empty)
            .field("slept", &Response::slept, record::defaulted | record::when_true)
            .field("timerWake", &Response::timer_wake, record::defaulted | record::when_true);
    return d;
}

namespace {

// The first byte that is not JSON white space.
char first_significant(std::string_view text) {
    // Empty or all-white text gives a zero byte, which matches no JSON opening character.
    const auto at = text.find_first_not_of(" \t\r\n");
    return at == std::string_view::npos ? '\0' : text[at];
}

}  // namespace

std::optional<Request> parse_request(std::string_view text) {
    // A request is one object; the tagged reader would also take an array
    // whose first element names the request.
    if (first_significant(text) != '{') return std::nullopt;
    auto request = record::read_bytes<Request>(text);
    if (!request) return std::nullopt;
    return std::move(*request);
}

std::string encode_request(const Request& request) { return record::write_text(request); }

std::string encode_response(const Response& response) { return record::write_text(response); }

// Unlike parse_request, which gives no reason for a refusal, this passes on the reader's message.
std::expected<Response, std::string> parse_response(std::string_view text) {
    auto response = record::read_bytes<Response>(text);
    if (!response) return std::unexpected(response.error().display());
    return std::move(*response);
}

// Reads one newline-terminated frame and returns it with its newline. Bytes that arrive in the
// same chunk after the newline are discarded, so a peer must not send a second frame ahead of
// time.
std::expected<std::string, std::string> read_frame(int fd) {
    // One deadline covers the whole frame, so a peer sending a byte at a time cannot extend it.
    const auto deadline = platform::Clock::now() + frame_deadline;
    std::string frame;
    char chunk[read_size];
    for (;;) {
        const auto left = deadline - platform::Clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            return std::unexpected(std::string(timed_out_text));
        }
        pollfd entry{fd, POLLIN, 0};
        const auto ready = platform::poll::poll_retrying(&entry, 1, platform::poll_timeout_ms(left, true));
        if (!ready) return std::unexpected(ready.error().message);
        // A poll that times out goes back to the top, where the clock decides whether the deadline
        // has really passed.
        if (*ready == 0) continue;
        auto got = platform::read_some(fd, chunk, sizeof chunk);
        if (!got) {
            // Readiness is only a hint: a read may still find nothing, and then waits again under
            // the same deadline.
            if (got.error().os_error == EAGAIN || got.error().os_error == EWOULDBLOCK) continue;
            return std::unexpected(got.error().message);
        }
        if (*got == 0) return std::unexpected(std::string(incomplete_text));
        const std::string_view bytes(chunk, *got);
        const auto newline = bytes.find('\n');
        const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
        // Checked before appending, so the buffer never exceeds the limit. The newline counts
        // towards it.
        if (frame.size() + take > max_frame_bytes) {
            return std::unexpected(std::string(too_large_text));
        }
        frame.append(bytes.substr(0, take));
        if (newline == std::string_view::npos) continue;
        // Validated only when the frame is complete, because a chunk may end in the middle of a
        // character.
        if (!platform::utf8::valid(frame)) return std::unexpected(std::string(invalid_text));
        return frame;
    }
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 reads as 0, so callers never see a negative time.
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t floor_to_second(std::int64_t ms) {
    std::int64_t seconds = ms / 1000;
    // Division rounds towards zero, so negative times need a step down: -1500 gives -1 with
    // remainder -500, becomes -2 and yields -2000.
    if (ms % 1000 < 0) --seconds;
    // The lowest 808 ms of the range have no whole second below them; such
    // a time is refused as out of range anyway.
    std::int64_t floored = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &floored)) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return floored;
}

std::string owner_tag(std::uint32_t uid) {
    return std::string(service_label) + "." + std::to_string(uid);
}

namespace {

// now + delta without overflow: the window's edges saturate, so a clock near
// the end of the range refuses nothing it should take.
std::int64_t ahead(std::int64_t now, std::int64_t delta) {
    // Compares by subtracting from the maximum, since the sum itself could overflow. This relies
    // on delta not being negative.
    if (now > std::numeric_limits<std::int64_t>::max() - delta) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return now + delta;
}

std::vector<std::int64_t> sorted_unique(std::vector<std::int64_t> times) {
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return times;
}

}  // namespace

// Checks a full replacement list: one bad time refuses all of it. The result is floored to whole
// seconds, sorted and free of duplicates.
std::expected<std::vector<std::int64_t>, std::string> validate_replacement(
    std::span<const std::int64_t> requested, std::span<const std::int64_t> current,
    std::int64_t now) {
    // The limit applies to the list as sent, before duplicates are merged.
    if (requested.size() > max_wake_times) return std::unexpected(std::string(too_many_text));
    const std::int64_t earliest = ahead(now, earliest_wake_ahead_ms);
    const std::int64_t latest = ahead(now, latest_wake_ahead_ms);
    std::vector<std::int64_t> kept;
    kept.reserve(requested.size());
    for (const std::int64_t t : requested) {
        const std::int64_t s = floor_to_second(t);
        // Looks up the floored value, so the current times must themselves be whole seconds for a
        // match.
        const bool existing = std::find(current.begin(), current.end(), s) != current.end();
        // A time already set may be sent again even when it is now too near to be accepted as new.
        // With now at 10000 and 12000 in the current list, a request for 12345 floors to 12000 and
        // is kept, provided that is not past the latest limit.
        if (existing && now < s && s <= latest) {
            kept.push_back(s);
            continue;
        }
        // New times are judged before flooring, so the stored second may lie slightly below the
        // earliest limit.
        if (!(earliest < t && t <= latest)) {
            return std::unexpected(std::string(out_of_range_text));
        }
        kept.push_back(s);
    }
    return sorted_unique(std::move(kept));
}

std::expected<std::vector<std::int64_t>, std::string> validate_wakes(
    std::span<const std::int64_t> requested, std::int64_t now) {
    // With no current times, the exception for existing ones cannot apply and each time is judged
    // as new.
    return validate_replacement(requested, {}, now);
}

// Works out the smallest change between two lists: from {1000, 2000} to {2000, 3000} it cancels
// 1000 and adds 3000, leaving 2000 untouched. Additions come out sorted and unique, while
// cancellations keep the order of `current`.
Reconciled reconcile(std::span<const std::int64_t> current, std::span<const std::int64_t> wanted) {
    Reconciled out;
    for (const std::int64_t t : current) {
        if (std::find(wanted.begin(), wanted.end(), t) == wanted.end()) out.cancel.push_back(t);
    }
    for (const std::int64_t t : wanted) {
        if (std::find(current.begin(), current.end(), t) == current.end()) out.add.push_back(t);
    }
    out.add = sorted_unique(std::move(out.add));
    return out;
}

// Gives the idle time in seconds to demand before sleeping. It is at least the requested minimum,
// and long enough to reach back to the moment the caller saw idleness begin.
std::expected<std::uint64_t, std::string> sleep_idle_requirement(
    std::uint64_t min_idle_secs, std::optional<std::int64_t> idle_since_ms, std::int64_t now) {
    if (min_idle_secs < least_idle_secs) return std::unexpected(std::string(idle_too_short_text));
    if (!idle_since_ms) return min_idle_secs;
    if (*idle_since_ms > now) return std::unexpected(std::string(future_observation_text));
    std::int64_t span = 0;
    // A start far below zero can make the difference overflow; the longest span is used then,
    // which asks for more idle time, not less.
    if (__builtin_sub_overflow(now, *idle_since_ms, &span)) {
        span = std::numeric_limits<std::int64_t>::max();
    }
    // Rounds up, so 60500 ms asks for 61 s. Testing the remainder avoids adding 999, which could
    // overflow at the maximum span.
    const auto whole = static_cast<std::uint64_t>(span / 1000 + (span % 1000 != 0 ? 1 : 0));
    return std::max(min_idle_secs, whole);
}

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Splits the reason into lower-case words and needs "rtc" as a whole word: "RTC alarm" matches,
// "rtc0" does not.
bool is_timer_wake(std::string_view reason) {
    bool rtc = false;
    std::size_t start = 0;
    // Every byte that is not an ASCII letter or digit ends a piece, so the
    // bytes of a non-ASCII character leave empty pieces, which match nothing.
    while (start <= reason.size()) {
        std::size_t end = start;
        while (end < reason.size() && is_ascii_alnum(reason[end])) ++end;
        std::string piece;
        piece.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) piece.push_back(ascii_lower(reason[i]));
        if (piece == "rtc") rtc = true;
        // A sign of a person at the machine overrules the timer wherever it stands, so "rtc lid"
        // is false. The first three are prefixes, which also catches names such as "LID0".
        if (piece.starts_with("lid") || piece.starts_with("hid") || piece.starts_with("user") ||
            piece == "pwrbtn") {
            return false;
        }
        start = end + 1;
    }
    return rtc;
}

// ---------------------------------------------------------------------------
// The daemon's side.

PowerConfig PowerConfig::defaults() {
    PowerConfig config;
    config.socket = std::string(socket_path);
    return config;
}

namespace {

std::expected<void, std::string> set_time_limits(int fd) {
    // Limits each single send or receive on the socket; the deadline for a whole reply is kept by
    // read_frame.
    const timeval limit{static_cast<time_t>(frame_deadline.count()), 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        return std::unexpected(platform::Error::from_errno(errno).message);
    }
    return {};
}

std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
    auto sent = platform::stream_socket::send_all(fd, bytes);
    if (!sent) return std::unexpected(sent.error().message);
    return {};
}

}  // namespace

// Makes one request on a fresh connection and waits for one reply. A returned value always has
// `ok` set, since a refusal comes back as an error text.
std::expected<Response, std::string> PowerConfig::call(const Request& request) const {
    // This deadline covers connecting only. The reply gets a new one in read_frame, so a whole
    // call can last longer than frame_deadline.
    auto connected = platform::unix_socket::connect_until(
        socket, platform::Clock::now() + frame_deadline);
    if (!connected) {
        return std::unexpected(std::string(unavailable_prefix) + connected.error().message + ")");
    }
    const int fd = connected->get();
    if (auto limited = set_time_limits(fd); !limited) return std::unexpected(limited.error());
    // The newline ends the frame; without it the reader would wait until its deadline.
    if (auto sent = send_all(fd, encode_request(request) + "\n"); !sent) {
        return std::unexpected(sent.error());
    }
    auto frame = read_frame(fd);
    if (!frame) return std::unexpected(frame.error());
    auto response = parse_response(*frame);
    // The parser's own message is replaced by a fixed text, unlike socket errors, which are passed
    // on.
    if (!response) return std::unexpected(std::string(bad_reply_text));
    if (!response->ok) return std::unexpected(response->error.value_or(std::string(refused_text)));
    return std::move(*response);
}

std::optional<platform::ChildProcess> PowerConfig::command(
    const std::vector<std::string>& args) const {
    // No configured program and a failed start give the same empty result, so callers cannot tell
    // them apart.
    if (!caffeinate) return std::nullopt;
    platform::ChildCommand child;
    child.program = *caffeinate;
    child.args = args;
    // All three streams go to the null device, so the child neither reads the daemon's input nor
    // writes into its output.
    child.stdin_mode = platform::Stdio::null;
    child.stdout_mode = platform::Stdio::null;
    child.stderr_mode = platform::Stdio::null;
    auto started = platform::spawn_child(child);
    if (!started) return std::nullopt;
    return std::move(*started);
}

}  // namespace pemu::engine::wake
