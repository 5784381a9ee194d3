// status-probe reduce [--authority hooks|screen|process] [--agent ID] [--store FILE]:
// one signal a line on standard input, "<ms> <kind> [JSON payload]", fed to
// one status reducer built at the first line's time; each outcome is printed
// as one JSON line {"at","status","current","evidence","detail", and the
// flags}, "status" null when unchanged. Kinds and payloads:
//   screen {"state":"idle","ruleId":"r","detail":"...","options":[...],
//           "contentGeneration":N,"staleAfterSubmit":b,"turnStarted":b}
//           (without a generation each frame counts as a new one)
//   hook {Claude Code hook payload with "hook_event_name"}   codex {notify payload}
//   output | input | submit | tick | transport-failed
//   foreground {"busy":b}   exited {ExitInfo}   line-wait {"text":"...","secret":b} or {"waiting":false}
//   program {"state":"working","app":..,"title":..,"msg":..,"kind":"permission|question|auth"}
//   program-removed {"reason":"clear|reset|foreground|child_exited"}
//   cursor-working {"key":N}   cursor-idle {"key":N}
// A line that cannot be read is reported on standard error and skipped
// (exit status 1 at the end).

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <expected>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/hooks/parse.hpp"
#include "pemu/engine/status/reducer.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::probe {

namespace {

using status::StatusSignal;
namespace signal = status::signal;

// Process authority applies when no --authority is given; an unset agent or store stays nullopt.
struct Options {
    StatusAuthority authority = StatusAuthority::process;
    std::optional<std::string> agent;
    std::optional<std::string> store;
};

// Reads the arguments as name and value pairs. An unknown name, an unknown authority or a name
// without a value rejects the whole command line: "--agent a --store" fails at i = 2, since index
// 3 does not exist. A repeated option keeps its last value.
std::optional<Options> options_of(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return std::nullopt;
        const auto& value = args[i + 1];
        if (args[i] == "--authority") {
            if (value == "hooks") {
                o.authority = StatusAuthority::hooks;
            } else if (value == "screen") {
                o.authority = StatusAuthority::screen;
            } else if (value == "process") {
                o.authority = StatusAuthority::process;
            } else {
                return std::nullopt;
            }
        } else if (args[i] == "--agent") {
            o.agent = value;
        } else if (args[i] == "--store") {
            o.store = value;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

// A value of another type counts as missing, so callers handle one case instead of two.
std::optional<std::string> text(const json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    if (found == nullptr || found->if_string() == nullptr) return std::nullopt;
    return *found->if_string();
}

// Missing, non-boolean and false all read as false.
bool flag(const json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    return found != nullptr && found->if_bool() != nullptr && *found->if_bool();
}

// A number that is not an unsigned 64-bit integer, such as -1, gives nullopt and is not converted.
std::optional<std::uint64_t> number(const json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    if (found == nullptr || found->if_number() == nullptr || !found->if_number()->is_u64()) return std::nullopt;
    return found->if_number()->u64();
}

// Maps a name to the enumerator whose value is its position in the table, so each table must keep
// the order of its enum, counted from 0. Inserting a name in the middle would silently shift the
// ones after it. An absent or unknown name gives nullopt.
template <typename E, std::size_t N>
std::optional<E> named(const std::optional<std::string>& name, const std::array<std::string_view, N>& names) {
    if (!name) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == *name) return static_cast<E>(i);
    return std::nullopt;
}

// Cast to detect::ManifestState by position: "idle" is 1, "skip" is 4.
constexpr std::array<std::string_view, 5> kVerdicts = {"working", "idle", "blockedPermission", "blockedQuestion",
                                                       "skip"};
// Cast to term::ProgramState by position; the order differs from kVerdicts, so the tables cannot
// be shared.
constexpr std::array<std::string_view, 5> kProgramStates = {"idle", "done", "error", "working", "blocked"};
constexpr std::array<std::string_view, 4> kRemovals = {"clear", "reset", "foreground", "child_exited"};
// Here the position itself is stored as the kind: "question" becomes 1.
constexpr std::array<std::string_view, 3> kBlockedKinds = {"permission", "question", "auth"};

// A signal with the identity it belongs to. The constructor's default lets kinds that carry no
// identity be built from the signal alone; only hook and codex lines fill it in.
struct Reading {
    Reading(StatusSignal s, SignalIdentity id = {}) : signal(std::move(s)), identity(std::move(id)) {}
    StatusSignal signal;
    SignalIdentity identity;
};

// Turns the kind and payload of a line into a signal. It keeps the screen generation between
// calls, so one Reader must serve the whole script.
class Reader {
public:
    // The error text says why a line was refused, and the caller adds the line number. Kinds
    // without a payload of their own, such as tick, ignore whatever was given.
    std::expected<Reading, std::string> read(std::string_view kind, const json::Value& payload,
                                             proto::DateMillis now) {
        if (kind == "screen") return Reading{screen(payload)};
        if (kind == "hook") {
            // The parser takes the event name as a separate argument, so it is pulled out of the
            // payload first and its absence gets its own message.
            const auto event = text(payload, "hook_event_name");
            if (!event) return std::unexpected("a hook payload names its hook_event_name");
            const auto parsed = hooks::parse_claude_hook(*event, payload, now);
            if (!parsed) return std::unexpected("hook payload not understood");
            return Reading{status::signal_of(*parsed), status::identity_of(parsed->metadata().identity)};
        }
        if (kind == "codex") {
            const auto parsed = hooks::parse_codex_notify(payload);
            if (!parsed) return std::unexpected("notify payload not understood");
            return Reading{status::signal_of(*parsed), status::identity_of(parsed->metadata().identity)};
        }
        if (kind == "output") return Reading{signal::Output{}};
        if (kind == "input") return Reading{signal::Input{}};
        if (kind == "submit") return Reading{signal::Submit{}};
        if (kind == "tick") return Reading{signal::Tick{}};
        if (kind == "transport-failed") return Reading{signal::TransportFailed{}};
        if (kind == "foreground") return Reading{signal::ForegroundBusy{flag(payload, "busy")}};
        if (kind == "exited") {
            auto exit = record::read_value<proto::ExitInfo>(payload);
            if (!exit) return std::unexpected(exit.error().display());
            return Reading{signal::Exited{*exit}};
        }
        if (kind == "line-wait") {
            const auto* waiting = payload.find("waiting");
            // Only an explicit "waiting": false means that no line is awaited. An empty payload
            // therefore still reports a waiting line, with no text and secret false.
            if (waiting != nullptr && waiting->if_bool() != nullptr && !*waiting->if_bool())
                return Reading{signal::LineWait{}};
            return Reading{signal::LineWait{signal::WaitingLine{text(payload, "text"), flag(payload, "secret")}}};
        }
        if (kind == "program") {
            const auto state = named<term::ProgramState>(text(payload, "state"), kProgramStates);
            // The state is the one required field; the texts stay unset when missing, and an
            // unknown kind leaves the summary's default.
            if (!state) return std::unexpected("a program record has a state");
            term::ProgramStatusSummary s;
            s.state = *state;
            s.app = text(payload, "app");
            s.title = text(payload, "title");
            s.msg = text(payload, "msg");
            if (const auto k = named<std::uint8_t>(text(payload, "kind"), kBlockedKinds)) s.kind = *k;
            return Reading{signal::ProgramStatus{s}};
        }
        // A missing or unknown reason is passed on as nullopt and does not refuse the line.
        if (kind == "program-removed")
            return Reading{signal::ProgramStatusRemoved{
                named<status::ProgramStatusRemoval>(text(payload, "reason"), kRemovals)}};
        if (kind == "cursor-working") return Reading{signal::CursorWorking{number(payload, "key").value_or(0)}};
        if (kind == "cursor-idle") return Reading{signal::CursorIdle{number(payload, "key").value_or(0)}};
        return std::unexpected("unknown signal kind " + std::string(kind));
    }

private:
    StatusSignal screen(const json::Value& payload) {
        detect::ScreenObservation o;
        // A missing or unknown state is taken as working, so a short script line still yields a
        // frame.
        o.state = named<detect::ManifestState>(text(payload, "state"), kVerdicts).value_or(detect::ManifestState::working);
        o.rule_id = text(payload, "ruleId").value_or("rule");
        o.detail = text(payload, "detail");
        // Entries that are not strings are dropped. An empty array still sets options to an empty
        // list, while a missing or non-array value leaves it unset.
        if (const auto* options = payload.find("options"); options != nullptr && options->if_array() != nullptr) {
            std::vector<std::string> labels;
            const json::Array& list = options->as_array();
            for (std::size_t i = 0; i < list.size(); ++i)
                if (const auto* label = list[i].if_string()) labels.push_back(*label);
            o.options = std::move(labels);
        }
        // The argument of value_or is evaluated even when the payload has a number, so the counter
        // advances on every frame. Taking the maximum afterwards keeps later defaults above all
        // earlier generations: from 0, a frame without a number gets 1, one stating 5 keeps 5, and
        // the next without gets 6.
        o.content_generation = number(payload, "contentGeneration").value_or(++generation_);
        generation_ = std::max(generation_, o.content_generation);
        o.stale_after_submit = flag(payload, "staleAfterSubmit");
        o.turn_started = flag(payload, "turnStarted");
        return signal::Screen{o};
    }

    std::uint64_t generation_ = 0;
};

json::Value value_of(const std::optional<proto::SessionStatus>& s) {
    return s ? record::write_value(*s) : json::Value(nullptr);
}

// Must run after the signal was reduced, because "current" is read from the reducer itself while
// the other fields come from this outcome. Unset values are written as null, so every line has the
// same keys.
void print(double at, const ReducerOutcome& out, const status::StatusReducer& reducer) {
    json::Object line;
    line["at"] = at;
    line["status"] = value_of(out.status);
    line["current"] = value_of(reducer.status());
    line["evidence"] = out.evidence ? record::write_value(*out.evidence) : json::Value(nullptr);
    line["detail"] = out.detail ? record::write_value(*out.detail) : json::Value(nullptr);
    line["turnCompleted"] = out.turn_completed;
    line["turnFailed"] = out.turn_failed;
    line["turnClosed"] = out.turn_closed;
    line["blockerDismissed"] = out.blocker_dismissed;
    line["attentionChanged"] = out.attention_changed;
    const std::string textual = json::to_text(json::Value(std::move(line))) + "\n";
    std::fputs(textual.c_str(), stdout);
}

}  // namespace

int reduce(const std::vector<std::string>& args) {
    // Checked before standard input is read, so a wrong option is reported at once.
    const auto options = options_of(args);
    if (!options) {
        std::fprintf(stderr, "usage: status-probe reduce [--authority hooks|screen|process] [--agent ID] [--store FILE]\n");
        return 2;
    }
    auto input = platform::read_all(STDIN_FILENO);
    if (!input) {
        std::fprintf(stderr, "status-probe: %s\n", input.error().message.c_str());
        return 1;
    }
    std::unique_ptr<status::StatusReducer> reducer;
    // Built at the first line's time, or at once when the first line has
    // none, so that a store is opened (and its failure told) even for an
    // empty script.
    const auto build = [&](proto::DateMillis start) {
        reducer = std::make_unique<status::StatusReducer>(options->authority, options->agent, std::nullopt,
                                                          std::make_shared<const status::ProgramReporters>(), start);
        if (options->store) reducer->attach_attention_storage(*options->store, false);
    };
    // Lives outside the loop to carry its generation counter from line to line.
    Reader reader;
    int result = 0;
    std::string_view rest = *input;
    // Counts blank and refused lines too, so the number in an error message matches the line in
    // the script.
    for (std::size_t number = 1; !rest.empty(); ++number) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Records the failure without stopping: later lines are still reduced, and the exit status
        // becomes 1.
        const auto fail = [&](const std::string& why) {
            std::fprintf(stderr, "status-probe: line %zu: %s\n", number, why.c_str());
            result = 1;
        };
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        const std::size_t time_end = line.find(' ');
        double at = 0;
        try {
            std::size_t used = 0;
            at = std::stod(std::string(line.substr(0, time_end)), &used);
            // std::stod accepts a number followed by other text, so "12x" would read as 12;
            // comparing the used length, 2, with the token's 3 refuses it. A line starting with a
            // space has an empty token and is refused by stod itself.
            if (used != line.substr(0, time_end).size()) throw std::invalid_argument("time");
        } catch (const std::exception&) {
            // The reducer is built only once, so after this its start stays at 0 even when later
            // lines have a readable time.
            if (!reducer) build(proto::DateMillis(0));
            fail("a line starts with its time in milliseconds");
            continue;
        }
        // Only the first two spaces separate fields, so the JSON may contain spaces. "1000 screen
        // {"state": "idle"}" splits into 1000, screen and the whole object.
        std::string_view after = time_end == std::string_view::npos ? std::string_view() : line.substr(time_end + 1);
        const std::size_t kind_end = after.find(' ');
        const std::string_view kind = after.substr(0, kind_end);
        const std::string_view payload_text =
            kind_end == std::string_view::npos ? std::string_view() : after.substr(kind_end + 1);
        // With no payload an empty object is used, so each field lookup finds nothing and falls
        // back to its default.
        json::Value payload = json::Object{};
        if (!payload_text.empty()) {
            auto parsed = json::parse(payload_text);
            if (!parsed) {
                fail("payload is not JSON");
                continue;
            }
            payload = std::move(*parsed);
        }
        const proto::DateMillis now(at);
        // Comes after the payload check but before the kind is read, so a line of unknown kind can
        // still set the start time, while one with broken JSON cannot.
        if (!reducer) build(now);
        auto reading = reader.read(kind, payload, now);
        if (!reading) {
            fail(reading.error());
            continue;
        }
        // The line's own time is passed as the current time, so a script replays with the same
        // timing however fast it is read.
        const auto out = reducer->reduce_identified(reading->signal, reading->identity, now);
        print(at, out, *reducer);
    }
    // Reached without a reducer when the input was empty, blank or held only lines with broken
    // payloads.
    if (!reducer) build(proto::DateMillis(0));
    std::fflush(stdout);
    return result;
}

}  // namespace pemu::engine::probe
