// `pemutal wait`: block until a session reaches a status, in calls of at
// most ten minutes, since the daemon ends every wait by then.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/pemutal/verbs.hpp"
#include "pemu/record/record.hpp"

namespace pemu::pemutal::verbs {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view wait_usage = "usage: pemutal wait TARGET [--for 30s] [--until STATUS]";
// The longest single events.wait the daemon accepts.
constexpr auto longest_slice = std::chrono::nanoseconds(600s);
// A day short of what the clock can hold, so that a deadline formed from a
// duration always fits.
constexpr double longest_seconds = 9.2e9 - 86400.0;

// The text is quoted with its control characters escaped, so whatever was typed shows up on one
// line.
CliError invalid_duration(std::string_view text) {
    return CliError::failure("invalid duration " + quote_literal(text) +
                             "; use seconds or 500ms, 30s, 2m, 1h, 1m30s");
}

// A whole text as a decimal floating-point number: optional sign, digits
// with a fraction, exponent, and the words for infinity and not-a-number.
std::optional<double> read_number(std::string_view text) {
    std::string_view digits = text;
    // from_chars refuses a leading plus, so it is removed here; a second sign after it is an error
    // rather than a negative number.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-') || digits.starts_with('+')) return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                              std::chars_format::general);
    // Refuses leftovers, which is what sends "30s" on to the reader of units in duration_seconds.
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Beyond a double either way: the infinity or zero it stands for.
        return std::strtod(std::string(digits).c_str(), nullptr);
    }
    if (error != std::errc()) return std::nullopt;
    return value;
}

struct Unit {
    std::string_view name;
    double seconds;
};
// Matched as whole words, so the order of "m" and "ms" does not matter.
constexpr Unit units[] = {{"h", 3600.0}, {"m", 60.0}, {"s", 1.0}, {"ms", 0.001}};

// Signs and exponents are left out: with a unit, "1e3s" splits into 1 and the unknown unit "e" and
// is refused, while "1e3" alone is read as a whole number.
bool number_char(char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; }

// A plain number is taken as seconds; anything else must be pairs of number and unit that are
// added up. For "1m30s" the first pass adds 1 * 60 and the second 30 * 1, which makes 90.
std::optional<double> duration_seconds(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (auto whole = read_number(text)) {
        // The number reader also accepts infinity, not-a-number and negative values; none of them
        // is a length of time.
        if (!std::isfinite(*whole) || *whole < 0) return std::nullopt;
        return *whole;
    }
    double total = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && number_char(text[end])) ++end;
        // Each part needs digits and then a unit: "s" fails for lack of a number, and "1m30"
        // because the last number has no unit.
        if (end == at || end == text.size()) return std::nullopt;
        const auto number = read_number(text.substr(at, end - at));
        if (!number) return std::nullopt;
        std::size_t unit_end = end;
        while (unit_end < text.size() && !number_char(text[unit_end])) ++unit_end;
        // The unit is everything up to the next digit or dot, so "500ms" is read as milliseconds
        // and not as "m" followed by "s". A space becomes part of the unit, so "1m 30s" is
        // refused.
        const std::string_view unit = text.substr(end, unit_end - end);
        const auto found = std::ranges::find(units, unit, &Unit::name);
        if (found == std::end(units)) return std::nullopt;
        // Units may repeat and come in any order; "30s1m" is 90 seconds as well.
        total += *number * found->seconds;
        at = unit_end;
    }
    return total;
}

// The defaults are what gets reported when the reply lacks a part: status "unknown", no exit
// details and a null session.
struct WaitOutcome {
    bool timed_out = false;
    std::string status = "unknown";
    std::optional<proto::ExitInfo> exit;
    json::Value session{nullptr};
};

WaitOutcome read_outcome(const json::Value& reply) {
    WaitOutcome out;
    const json::Value* timed_out = reply.find("timedOut");
    // Only a JSON true counts as timed out; a missing member or another type does not. The loop in
    // `wait` applies the same rule.
    out.timed_out = timed_out != nullptr && timed_out->is_bool() && timed_out->as_bool();
    if (const json::Value* session = reply.find("session")) {
        out.session = *session;
        if (const json::Value* raw = session->find("status")) {
            // A status that does not decode leaves "unknown" in place, while the raw session is
            // still kept for the JSON output.
            if (auto status = record::read_value<proto::SessionStatus>(*raw)) {
                out.status = mcp::status_name(*status);
                if (status->which == proto::SessionStatus::Case::exited) out.exit = status->exit;
            }
        }
    }
    return out;
}

json::Value optional_number(const std::optional<std::int32_t>& number) {
    return number ? json::Value(*number) : json::Value(nullptr);
}

}  // namespace

// Checks the bound before the cast, because converting a double beyond the 64-bit range is
// undefined. Fractions of a nanosecond are dropped; "1.5" gives 1500000000.
std::expected<std::chrono::nanoseconds, CliError> parse_duration(std::string_view text) {
    const auto seconds = duration_seconds(text);
    if (!seconds || *seconds > longest_seconds) return std::unexpected(invalid_duration(text));
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::floor(*seconds * 1e9)));
}

// Chooses by the foreground agent first, then by the session's own kind. A shell is waited on
// until it exits, but a shell with an agent in front until the agent is done or needs input.
std::vector<std::string> default_until(const proto::SessionRecord& record) {
    const std::string& kind =
        record.foreground_agent ? record.foreground_agent->id : record.kind.id;
    if (kind == "generic" || kind == "shell") return {"exited"};
    return {"done", "needsInput"};
}

// The target is resolved once, before the loop, and each request then uses the id, so a title that
// changes during the wait cannot lead it to another session.
Outcome wait(Args args) {
    static constexpr std::string_view path[] = {"wait"};
    auto parsed_or = parse(path, args);
    if (!parsed_or) return std::unexpected(std::move(parsed_or.error()));
    if (std::holds_alternative<HelpShown>(*parsed_or)) return {};
    const Parsed& parsed = std::get<Parsed>(*parsed_or);

    const std::optional<std::string> for_text = parsed.value("--for");
    std::optional<std::chrono::nanoseconds> limit;
    if (for_text) {
        auto duration = parse_duration(*for_text);
        if (!duration) return std::unexpected(std::move(duration.error()));
        limit = *duration;
    }
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    if (parsed.positionals.empty())
        return std::unexpected(CliError::failure(std::string(wait_usage)));
    auto found = resolve_session(parsed.positionals.front(), *list);
    if (!found) return std::unexpected(std::move(found.error()));
    const std::string id = (*found)->id.value;

    std::vector<std::string> until;
    // Statuses given on the command line replace the defaults; they are not added to them.
    if (const auto given = parsed.flags.find("--until"); given != parsed.flags.end()) {
        until = given->second;
    } else {
        until = default_until(**found);
    }
    json::Array until_words;
    for (const std::string& word : until) until_words.emplace_back(word);

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    // Fixed once, before the first request, so time spent between slices counts against the limit.
    // With 25 minutes the slices are about 10, 10 and 5 minutes; without --for there is no
    // deadline and the loop goes on until a status is reached.
    if (limit) deadline = Clock::now() + *limit;

    json::Value reply;
    while (true) {
        std::chrono::nanoseconds slice = longest_slice;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            // The lower bound matters because the deadline can pass between the check at the end
            // of the loop and this line; a negative rest would turn into a huge number in the
            // unsigned timeoutMs.
            slice = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                               std::chrono::nanoseconds::zero(), longest_slice);
        }
        // Cut down to whole milliseconds for the daemon but rounded up for the request limit: with
        // 1.5 ms left the daemon is asked for 1 ms and the request may take 5002 ms.
        const auto slice_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slice);
        json::Value params(json::Object{{"sessionID", json::Value(id)},
                                        {"timeoutMs", json::Value(std::uint64_t(slice_ms.count()))},
                                        {"until", json::Value(until_words)}});
        // The daemon's answer, not our clock, ends each slice.
        auto answered = request("events.wait", std::move(params),
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::ceil<std::chrono::milliseconds>(slice) + 5s));
        if (!answered) return std::unexpected(std::move(answered.error()));
        reply = std::move(*answered);
        const json::Value* timed_out = reply.find("timedOut");
        // Any answer that is not an explicit time-out ends the wait.
        if (timed_out == nullptr || !timed_out->is_bool() || !timed_out->as_bool()) break;
        // A time-out before the deadline only means that one slice has run out, so the next one is
        // started.
        if (deadline && Clock::now() >= *deadline) break;
    }

    const WaitOutcome outcome = read_outcome(reply);
    // Prepared here for both output forms. A timed-out reply leaves the loop only when there is a
    // deadline, so for_text has a value whenever this message is used.
    const CliError timed_out_error{id + " is still " + outcome.status + " after " +
                                       for_text.value_or("") +
                                       "; a timeout says nothing about how it will end",
                                   exit_code::timed_out};
    // On a time-out the JSON is still printed before the error is returned, so a script gets the
    // last known status together with the exit code.
    if (parsed.has("--json")) {
        print_json(json::Value(json::Object{
            {"exitCode", optional_number(outcome.exit ? outcome.exit->code : std::nullopt)},
            {"id", json::Value(id)},
            {"session", outcome.session},
            {"signal", optional_number(outcome.exit ? outcome.exit->signal : std::nullopt)},
            {"status", json::Value(outcome.status)},
            {"timedOut", json::Value(outcome.timed_out)},
            {"until", json::Value(until_words)}}));
        if (outcome.timed_out) return std::unexpected(timed_out_error);
        return {};
    }
    if (outcome.timed_out) return std::unexpected(timed_out_error);
    std::string line = id + " " + outcome.status;
    if (outcome.exit) {
        line = id + " exited ";
        // An exit code takes precedence over a signal, and an exit with neither is still reported
        // in words.
        if (outcome.exit->code) {
            line += std::to_string(*outcome.exit->code);
        } else if (outcome.exit->signal) {
            line += "by signal " + std::to_string(*outcome.exit->signal);
        } else {
            line += "with no status";
        }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    // Reaching the status is what counts as success: a session that exited with code 1 still makes
    // this command succeed, and its code appears only in the output.
    return {};
}

}  // namespace pemu::pemutal::verbs
