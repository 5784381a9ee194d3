// Handing work to the daemon's scheduler: schedule_agent turns the tool's
// flat arguments into one schedule definition, checking what only that
// form can get wrong (the choice of trigger, the catch-up range); the
// daemon validates the rest and owns the schedules.

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/agents/readiness.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "pemu/record/record.hpp"

namespace pemu::mcp {

namespace {

using Reply = std::expected<json::Value, std::string>;
using namespace std::chrono_literals;

constexpr std::string_view one_trigger_text =
    "give exactly one of cron, at_ms, in_minutes (>= 0), or watch_folder";
constexpr std::string_view watch_only_text = "glob and recursive only apply with watch_folder";
constexpr std::string_view catch_up_text = "catch_up_hours must be between 0 and 168";
// Seven days, which comes to 604,800,000 once converted to milliseconds.
constexpr double max_catch_up_hours = 168;
constexpr std::size_t title_chars = 60;
// The spawn keys a schedule's runs take from the tool; a run is never a
// child, never remote and names itself.
constexpr std::string_view spawn_keys[] = {"kind",        "cwd",           "initialPrompt",
                                           "newWorktree", "worktreeBranch", "worktreeBase"};

// A value of another type counts as absent, so at_ms given as the string "5" is treated as not
// given.
std::optional<double> number_at(const json::Value& arguments, std::string_view key) {
    const json::Value* value = arguments.find(key);
    const json::Number* number = value != nullptr ? value->if_number() : nullptr;
    if (number == nullptr) return std::nullopt;
    return number->to_f64();
}

// Builds the "when" part of the schedule, of kind files, cron or once, or returns the text that
// explains the refusal.
std::expected<json::Value, std::string> trigger(const json::Value& arguments) {
    const auto cron = optional_string(arguments, "cron");
    const auto at_ms = number_at(arguments, "at_ms");
    const auto in_minutes = number_at(arguments, "in_minutes");
    const auto folder = optional_string(arguments, "watch_folder");
    const int given = int(cron.has_value()) + int(at_ms.has_value()) +
                      int(in_minutes.has_value()) + int(folder.has_value());
    // Cron together with at_ms makes 2 and is refused, as is no trigger at all. The negated
    // comparison also turns away a NaN, which a plain "less than 0" would let through.
    if (given != 1 || (in_minutes && !(*in_minutes >= 0))) {
        return std::unexpected(std::string(one_trigger_text));
    }
    if (folder) {
        json::Object when{{"kind", json::Value("files")}, {"folder", json::Value(*folder)}};
        if (auto glob = optional_string(arguments, "glob")) when.insert_or_assign("glob", json::Value(*glob));
        if (is_true(arguments, "recursive")) when.insert_or_assign("recursive", json::Value(true));
        return json::Value(std::move(when));
    }
    const json::Value* recursive = arguments.find("recursive");
    // Without a folder, recursive is refused as soon as it is a boolean, even false; a value of
    // another type is ignored.
    if (optional_string(arguments, "glob") || (recursive != nullptr && recursive->if_bool())) {
        return std::unexpected(std::string(watch_only_text));
    }
    if (cron) return json::Value(json::Object{{"kind", json::Value("cron")}, {"expr", json::Value(*cron)}});
    // Exactly one trigger is left here, so in_minutes is set whenever at_ms is not. 1.5 minutes
    // become 90,000 ms added to the current time; at_ms is passed on unchanged.
    const double at = at_ms ? *at_ms : proto::DateMillis::now().millis + *in_minutes * 60'000;
    return json::Value(json::Object{{"kind", json::Value("once")}, {"at", json::Value(at)}});
}

// The first line, a carriage return before its end dropped, cut to 60
// characters.
std::string title_from(std::string_view prompt) {
    std::string_view line = prompt.substr(0, prompt.find('\n'));
    // The size comparison is true only if a line feed was found. "abc\r\ndef" gives "abc", while
    // "abc\r" with nothing after it keeps its carriage return.
    if (line.ends_with('\r') && line.size() < prompt.size()) line.remove_suffix(1);
    // Decoded first so that the cut counts code points and cannot split a multi-byte character.
    std::u32string chars = platform::utf8::decode_lossy(line);
    if (chars.size() > title_chars) chars.resize(title_chars);
    return platform::utf8::encode_all(chars);
}

}  // namespace

// Trigger, catch-up range and kind are checked before the daemon is contacted. Prompt and cwd come
// after the readiness request, so if that fails, its error is the one returned.
Reply Bridge::schedule_agent(const json::Value& arguments) const {
    auto when = trigger(arguments);
    if (!when) return std::unexpected(std::move(when.error()));
    std::optional<std::uint64_t> catch_up_ms;
    if (auto hours = number_at(arguments, "catch_up_hours")) {
        if (!(*hours >= 0 && *hours <= max_catch_up_hours)) {
            return std::unexpected(std::string(catch_up_text));
        }
        // 1.5 hours become 5,400,000 ms. An explicit 0 is sent as 0, which differs from leaving
        // the argument out.
        catch_up_ms = static_cast<std::uint64_t>(*hours * 3'600'000);
    }
    auto kind = required_string(arguments, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto readiness = request_typed<proto::AgentReadinessResult>(
        "agent.readiness", json::Value(json::Object{}), 3s);
    if (!readiness) return std::unexpected(std::move(readiness.error()));
    auto prompt = required_string(arguments, "prompt");
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    proto::SessionSpawnParams spawn;
    // The requested kind is resolved against the agents the daemon has just reported, hence the
    // readiness request first.
    spawn.kind = resolve_agent_kind(readiness->agents, *kind);
    auto cwd = required_string(arguments, "cwd");
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    spawn.cwd = std::move(*cwd);
    // Copied rather than moved, because the title may be taken from the prompt further down.
    spawn.initial_prompt = *prompt;
    // A worktree value that is not a boolean is ignored, and the default of the spawn parameters
    // stays.
    if (const json::Value* worktree = arguments.find("worktree");
        worktree != nullptr && worktree->if_bool() != nullptr) {
        spawn.new_worktree = *worktree->if_bool();
    }
    spawn.worktree_branch = optional_string(arguments, "branch");
    spawn.worktree_base = optional_string(arguments, "base");

    json::Object spawn_object;
    const json::Value written = record::write_value(spawn);
    // The parameters are written out in full and then filtered, so a field outside the list does
    // not reach the schedule, and a listed key that was not written is left out.
    for (std::string_view key : spawn_keys) {
        if (const json::Value* value = written.find(key)) spawn_object.insert_or_assign(std::string(key), *value);
    }
    // A given name is used as it is; the 60-character cut applies only to a title derived from the
    // prompt.
    const std::string title = optional_string(arguments, "name").value_or(title_from(*prompt));
    json::Object spec{
        {"title", json::Value(title)},
        {"when", std::move(*when)},
        {"spawn", json::Value(std::move(spawn_object))},
        {"keepAwake", json::Value(is_true(arguments, "keep_awake"))},
        {"wakeMac", json::Value(is_true(arguments, "wake_mac"))},
    };
    // Left out when not given, so the choice of a catch-up window then stays with the daemon.
    if (catch_up_ms) spec.insert_or_assign("catchUpWindowMs", json::Value(*catch_up_ms));
    return request("schedule.create", json::Value(std::move(spec)), 3s);
}

// Takes arguments only to match the other tools, and ignores them.
Reply Bridge::list_schedules(const json::Value&) const {
    return request("schedule.list", json::Value(json::Object{}), 3s);
}

// Only the presence of the ID is checked here; whether such a schedule exists is for the daemon to
// answer.
Reply Bridge::delete_schedule(const json::Value& arguments) const {
    auto id = required_string(arguments, "schedule_id");
    if (!id) return std::unexpected(std::move(id.error()));
    return request("schedule.delete", json::Value(json::Object{{"id", json::Value(std::move(*id))}}),
                   3s);
}

}  // namespace pemu::mcp
