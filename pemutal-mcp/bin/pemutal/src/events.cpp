// `pemutal events`: the daemon's event bus for scripts. A subscription
// holds one control connection of its own and prints each event the moment
// it arrives; the status wait leaves the waiting to the daemon.

#include <chrono>
#include <cstdio>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/control.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "session_parts.hpp"

namespace pemu::pemutal {

namespace {

using namespace std::chrono_literals;

// Fractions of a second survive down to the clock's own tick: 1.5 ends 1500 ms from now. The time
// counts from this call, so work done before it does not use up the wait.
platform::Deadline deadline_after(double seconds) {
    return platform::Clock::now() +
           std::chrono::duration_cast<platform::Clock::duration>(
               std::chrono::duration<double>(seconds));
}

// The one-shot wait sets with_timed_out so that its JSON has the "timedOut" member that scripts
// also find in a status wait. A running subscription leaves it out, and the text form has no place
// for it.
void print_event(const proto::ControlMessage::Event& event, bool as_json, bool with_timed_out) {
    if (as_json) {
        json::Object object{{"event", json::Value(event.event)},
                            {"params", event.params},
                            {"seq", json::Value(event.seq)}};
        if (with_timed_out) object.insert_or_assign("timedOut", json::Value(false));
        print_json(json::Value(std::move(object)));
        return;
    }
    // JSON escapes C0 controls; DEL and C1 pass its writer as they are.
    print_text(std::to_string(event.seq) + " " + escape_controls(event.event) + " " +
               escape_controls(json::to_text(event.params)) + "\n");
}

json::Value string_array(const std::vector<std::string>& words) {
    json::Array array;
    for (const std::string& word : words) array.emplace_back(word);
    return json::Value(std::move(array));
}

std::expected<mcp::ControlClient, CliError> connect_events() {
    auto client = mcp::ControlClient::connect(default_socket_path().string(), 3s);
    // A socket that cannot be reached reads as the bridge writes it
    // ("daemon socket: ..."), so it maps to an unreachable daemon.
    if (!client) return std::unexpected(map_bridge_error(mcp::render_failure(client.error())));
    return std::move(*client);
}

// The targets are resolved to session ids before the connection is opened, so a wrong target fails
// without starting a subscription.
Outcome subscribe(Args args) {
    const double seconds = wait_seconds(option_value(args, "--timeout"), 86400.0);
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<std::string> targets = repeated_option(args, "--session");
    // Both spellings feed one list, the --session values first, so they can be mixed and repeated.
    for (std::string& target : repeated_option(args, "-s")) targets.push_back(std::move(target));
    std::vector<std::string> ids;
    for (const std::string& target : targets) {
        auto found = resolve_session(target, *list);
        if (!found) return std::unexpected(std::move(found.error()));
        ids.push_back((*found)->id.value);
    }
    const std::vector<std::string> kinds = repeated_option(args, "--kind");
    const auto since = parse_count(option_value(args, "--since-seq"));
    // A filter that was not given is sent as null, not as an empty array. Without --kind, "kinds"
    // is null; with `--kind a` it is ["a"].
    json::Value params(json::Object{
        {"kinds", kinds.empty() ? json::Value(nullptr) : string_array(kinds)},
        {"sessions", ids.empty() ? json::Value(nullptr) : string_array(ids)},
        {"sinceSeq", since ? json::Value(*since) : json::Value(nullptr)}});

    auto client = connect_events();
    if (!client) return std::unexpected(std::move(client.error()));
    const bool as_json = has_flag(args, "--json");
    const auto count = parse_count(option_value(args, "--count"));
    std::uint64_t printed = 0;
    auto ended = client->subscribe_observing(
        std::move(params), deadline_after(seconds),
        [&](const proto::ControlMessage::Event* event) -> mcp::ControlResult<bool> {
            // A call without an event has nothing to print and does not count towards --count;
            // true keeps the subscription running.
            if (event == nullptr) return true;
            print_event(*event, as_json, false);
            ++printed;
            // Tested after printing, so --count 3 stops at the third event, when 3 < 3 is false. A
            // count of 0 is raised to 1, since one event is already out by then. Without --count
            // only the deadline or the connection ends the loop.
            return !count || printed < std::max<std::uint64_t>(*count, 1);
        });
    // For a subscription, running out of time is the normal end and gives success. Other failures
    // are mapped to an exit code.
    if (ended || ended.error().kind == mcp::ControlFailure::Kind::TimedOut) return {};
    return std::unexpected(map_control_error(ended.error()));
}

// Keeps the first event that arrives and ends the subscription with it. An empty session sends
// null for "sessions", which leaves the wait without a session filter. No starting sequence number
// is sent here, unlike in subscribe.
Outcome wait_for_event_kind(Args args, const std::optional<std::string>& session,
                            const std::vector<std::string>& kinds, double seconds) {
    auto client = connect_events();
    if (!client) return std::unexpected(std::move(client.error()));
    json::Value params(json::Object{
        {"kinds", string_array(kinds)},
        {"sessions", session ? string_array({*session}) : json::Value(nullptr)}});
    std::optional<proto::ControlMessage::Event> kept;
    auto ended = client->subscribe_observing(
        std::move(params), deadline_after(seconds),
        [&](const proto::ControlMessage::Event* event) -> mcp::ControlResult<bool> {
            if (event == nullptr) return true;
            // Copied, because the event is printed after the subscription call has returned and
            // the pointer is only lent to this callback.
            kept = *event;
            return false;
        });
    const bool as_json = has_flag(args, "--json");
    // The kept event is looked at before the way the subscription ended, so an event that did
    // arrive counts as a match whatever came after it.
    if (kept) {
        print_event(*kept, as_json, true);
        return {};
    }
    // An orderly end without an event is a plain failure, not a timeout, so scripts can tell it
    // from a wait that ran its full time.
    if (ended) return std::unexpected(CliError::failure("event subscription ended without a match"));
    if (ended.error().kind == mcp::ControlFailure::Kind::TimedOut) {
        // With --json nothing is written to standard output on a timeout; the exit code alone
        // tells the script.
        if (!as_json) print_text("timed out\n");
        return std::unexpected(CliError{"event wait timed out", exit_code::timed_out});
    }
    return std::unexpected(map_control_error(ended.error()));
}

// Two kinds of wait share this command: --until waits for a session's status and needs a session,
// --kind waits for a bus event and can do without one. Exactly one of them has to be given.
Outcome wait_for_events(Args args) {
    const std::vector<std::string> until = repeated_option(args, "--until");
    const std::vector<std::string> kinds = repeated_option(args, "--kind");
    if (!until.empty() && !kinds.empty()) {
        return std::unexpected(
            CliError::failure("events wait takes --until or --kind, not both in one wait"));
    }
    if (until.empty() && kinds.empty()) {
        return std::unexpected(CliError::failure("events wait requires --until or --kind"));
    }
    const double seconds = wait_seconds(option_value(args, "--timeout"), 600.0);
    std::optional<std::string> target = option_value(args, "--session");
    // The short form is read only when --session is absent, so --session wins if both are given.
    if (!target) target = option_value(args, "-s");
    if (!target) {
        if (!until.empty()) {
            return std::unexpected(CliError::failure("events wait --until requires --session"));
        }
        // With no target there is nothing to resolve, so the session list is not fetched.
        return wait_for_event_kind(args, std::nullopt, kinds, seconds);
    }
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    auto found = resolve_session(*target, *list);
    if (!found) return std::unexpected(std::move(found.error()));
    const std::string id = (*found)->id.value;
    if (until.empty()) return wait_for_event_kind(args, id, kinds, seconds);

    auto reply = wait_for_status(id, until, seconds);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The reply is printed before the timeout is examined, so a caller whose wait ran out still
    // sees the status the reply carries, together with the timed_out exit code.
    if (has_flag(args, "--json")) {
        print_json(*reply);
    } else if (const json::Value* session = reply->find("session")) {
        print_text(status_line(*session, "?") + "\n");
    }
    const json::Value* timed_out = reply->find("timedOut");
    // A "timedOut" that is missing or not a boolean counts as a wait that succeeded.
    if (timed_out && timed_out->is_bool() && timed_out->as_bool()) {
        return std::unexpected(CliError{"event wait timed out", exit_code::timed_out});
    }
    return {};
}

}  // namespace

namespace commands {

Outcome events(std::string_view, Args rest) {
    // A missing action or a leading option means subscribe, so `events --json` and `events
    // subscribe --json` end in the same call with the same arguments.
    if (rest.empty() || rest[0].starts_with("-")) return subscribe(rest);
    if (rest[0] == "subscribe") return subscribe(rest.subspan(1));
    if (rest[0] == "wait") return wait_for_events(rest.subspan(1));
    return std::unexpected(CliError::failure("unknown events action: " + rest[0]));
}

}  // namespace commands

}  // namespace pemu::pemutal
