/*
 * Takes a listening socket from the service manager and answers wake-up requests on it, one
 * connection after another. A request line passes from the accept loop through parsing to one of
 * three handlers, which read or change the power manager through the layer passed down to them and
 * hand back a response to be encoded. Ownership rests on a tag derived from the caller's uid: it
 * is attached to each event scheduled and compared whenever events are read. Nothing is cached
 * here, so each handler asks the power manager again.
 */
#include "pemu/wake_helper/helper.hpp"

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/peer_credentials.hpp"
#include "pemu/platform/socket_activation.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::wake_helper {

namespace wake = engine::wake;
namespace power = platform::power;
using wake::Response;

namespace {

constexpr std::string_view wake_type = "wake";
// Added to a power-manager date it gives seconds since the Unix epoch; subtracted, it leads back.
constexpr double offset_s = static_cast<double>(power::reference_date_offset_s);

// Nothing is changed until the whole replacement has been validated. After that the steps are not
// atomic: the first refused cancel or schedule ends the request, and the steps already carried out
// stay in effect.
Response set_wakes(const wake::SetWakes& request, std::string_view tag, power::Layer& power,
                   std::int64_t now) {
    const std::vector<std::int64_t> first = owned_wakes(power, tag);
    auto wanted = wake::validate_replacement(request.times_ms, first, now);
    if (!wanted) return Response::failure(wanted.error());
    // Read again just before changing anything, so the steps start from what
    // the power manager holds now.
    const std::vector<std::int64_t> second = owned_wakes(power, tag);
    const wake::Reconciled steps = wake::reconcile(second, *wanted);
    for (const std::int64_t t : steps.cancel) {
        if (const auto code = power.cancel_event(ms_to_date(t), tag, wake_type); code != 0) {
            return Response::failure("macOS refused to cancel a wake (" + return_code_text(code) +
                                     ")");
        }
    }
    for (const std::int64_t t : steps.add) {
        if (const auto code = power.schedule_event(ms_to_date(t), tag, wake_type); code != 0) {
            return Response::failure("macOS refused to schedule a wake (" + return_code_text(code) +
                                     ")");
        }
    }
    Response done = Response::success();
    // Read back instead of repeating the wanted times, so the caller learns what the power manager
    // really holds.
    done.wakes_ms = owned_wakes(power, tag);
    return done;
}

// An invalid request is a failure, but a condition that does not hold is a success that returns
// before the sleep command. An unknown wake reason, console owner or idle time counts as not
// holding, so doubt leaves the machine awake.
Response sleep_if_idle(const wake::SleepIfIdle& request, std::uint32_t uid, power::Layer& power,
                       std::int64_t now) {
    const auto required =
        wake::sleep_idle_requirement(request.min_idle_secs, request.idle_since_ms, now);
    if (!required) return Response::failure(required.error());
    if (!timer_wake(power)) return Response::success();
    const auto console = power.console_owner();
    const bool at_console = console && *console == uid;
    // Idle time is cut down to whole seconds: 299,999,999,999 ns counts as 299 and misses a
    // requirement of 300. Negative values are raised to 0 first, since the unsigned cast would
    // turn them into huge idle times.
    const auto idle_ns = power.idle_time_ns();
    const bool idle = idle_ns && static_cast<std::uint64_t>(std::max<std::int64_t>(*idle_ns, 0) /
                                                            1'000'000'000) >= *required;
    if (!at_console || !idle) return Response::success();
    auto status = power.sleep_now();
    if (!status) return Response::failure(status.error().message);
    Response done = Response::success();
    // A sleep command that ran but exited nonzero or died from a signal is still a success reply,
    // with slept false.
    done.slept = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return done;
}

Response status(std::string_view tag, power::Layer& power) {
    Response done = Response::success();
    done.wakes_ms = owned_wakes(power, tag);
    done.timer_wake = timer_wake(power);
    return done;
}

}  // namespace

std::optional<std::string> read_string(std::optional<std::string> value) {
    if (!value || value->size() > longest_system_string || !platform::utf8::valid(*value)) {
        return std::nullopt;
    }
    return value;
}

std::int64_t date_to_ms(double date) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // The offset is added before rounding, so halves are judged on the Unix time: a sum of 10.5 s
    // becomes 11,000 ms and -10.5 s becomes -11,000 ms.
    const double seconds = std::round(date + offset_s);
    std::int64_t whole = 0;
    // NaN must be caught first: it fails both comparisons below and would reach a cast that is
    // undefined for it. The largest int64 rounds up to 2^63 as a double, which no longer fits,
    // hence >= and not >.
    if (std::isnan(seconds)) {
        whole = 0;
    } else if (seconds >= static_cast<double>(max)) {
        whole = max;
    } else if (seconds <= static_cast<double>(min)) {
        whole = min;
    } else {
        whole = static_cast<std::int64_t>(seconds);
    }
    std::int64_t ms = 0;
    // Seconds that fit may still overflow as milliseconds: 10^16 s would be 10^19 ms, beyond the
    // int64 maximum, and becomes that maximum.
    if (__builtin_mul_overflow(whole, std::int64_t{1000}, &ms)) return whole < 0 ? min : max;
    return ms;
}

double ms_to_date(std::int64_t ms) { return static_cast<double>(ms / 1000) - offset_s; }

std::string return_code_text(power::ReturnCode code) {
    static constexpr char digits[] = "0123456789abcdef";
    // Unsigned, so that the shift brings in zeros and the loop ends: -1 gives 0xffffffff. The body
    // runs once even for zero, which gives 0x0.
    auto value = static_cast<std::uint32_t>(code);
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + hex;
}

std::vector<std::int64_t> owned_wakes(power::Layer& power, std::string_view tag) {
    std::vector<std::int64_t> times;
    // An event without a readable owner or type, or without a time, is skipped and does not fail
    // the whole reading. Its strings are moved out, so each may be read only once.
    for (auto& event : power.scheduled_events()) {
        const auto by = read_string(std::move(event.scheduled_by));
        if (!by || *by != tag) continue;
        const auto type = read_string(std::move(event.event_type));
        if (!type || *type != wake_type) continue;
        if (!event.time) continue;
        times.push_back(date_to_ms(*event.time));
    }
    std::sort(times.begin(), times.end());
    return times;
}

bool timer_wake(power::Layer& power) {
    const auto reason = read_string(power.wake_reason());
    return reason && wake::is_timer_wake(*reason);
}

Response carry_out(const wake::Request& request, std::uint32_t uid, power::Layer& power,
                   std::int64_t now) {
    const std::string tag = wake::owner_tag(uid);
    return std::visit(
        [&](const auto& r) -> Response {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, wake::SetWakes>) {
                return set_wakes(r, tag, power, now);
            } else if constexpr (std::is_same_v<R, wake::SleepIfIdle>) {
                return sleep_if_idle(r, uid, power, now);
            } else {
                // Takes every remaining request type, so a new one without its own branch would
                // compile and be answered as a status request.
                return status(tag, power);
            }
        },
        request.value);
}

Response answer(std::string_view line, std::uint32_t uid, power::Layer& power, std::int64_t now) {
    const auto request = wake::parse_request(line);
    if (!request) return Response::failure(wake::unknown_request_text);
    return carry_out(*request, uid, power, now);
}

void serve_connection(int fd, power::Layer& power) {
    const auto peer = platform::peer_credentials(fd);
    if (!peer) return;
    (void)platform::stream_socket::set_timeouts(fd, socket_timeout);
    // The timeouts are set before this first read because a stalled caller would otherwise hold up
    // the only thread, and everyone waiting behind it.
    const auto line = wake::read_frame(fd);
    if (!line) return;
    const Response reply = answer(*line, peer->uid, power, wake::now_ms());
    // A caller that went away only loses its answer: the send never raises
    // SIGPIPE, and its failure is nobody's to hear.
    (void)platform::stream_socket::send_all(fd, wake::encode_response(reply) + "\n");
}

int serve(platform::UniqueFd listener, power::Layer& power) {
    for (;;) {
        pollfd entry{listener.get(), POLLIN, 0};
        // Each pass starts a full new wait, also after a signal, so time spent serving a
        // connection does not count as quiet.
        const int ready =
            platform::poll::poll(&entry, 1, static_cast<int>(connection_wait.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Quiet for the whole wait, a failed wait, or a listener that only
        // reports a hang-up or an error: the service manager starts us again
        // on the next connection.
        if (ready <= 0 || (entry.revents & POLLIN) == 0) return 0;
        auto connection = platform::stream_socket::accept(listener.get());
        // The caller may be gone between poll and accept; that costs one pass, not the service.
        if (!connection) continue;
        serve_connection(connection->get(), power);
    }
}

int run() {
    std::vector<platform::UniqueFd> sockets = platform::activated_sockets(listeners_name);
    if (sockets.empty()) {
        platform::diagnostic_as_is(not_started_text);
        return 1;
    }
    // Moved out before the vector is cleared, because clearing closes every descriptor it still
    // owns.
    platform::UniqueFd listener = std::move(sockets.front());
    sockets.clear();  // any further socket of the name is closed
    power::FileLayer layer = power::FileLayer::from_environment();
    return serve(std::move(listener), layer);
}

}  // namespace pemu::wake_helper
