/*
 * Reports a newly spawned session: first the activation milestones it may reach, then a
 * `session.spawn` event. The event's fields are built by a separate function that checks no
 * telemetry switch, so it can be called without recording anything. Durations are rounded by the
 * helper shared with the call telemetry, which keeps the `ms` values comparable.
 */
#include "pemu/engine/telemetry/session_spawn.hpp"

#include "pemu/engine/telemetry/rpc.hpp"
#include "pemu/telemetry/activation.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine::telemetry {

namespace t = ::pemu::telemetry;

::pemu::telemetry::Fields session_spawn_fields(const proto::SessionRecord& record, SpawnMode mode,
                                               std::chrono::nanoseconds elapsed) {
    const auto id_or_null = [](const std::optional<std::string>& text) {
        return text ? t::Value::text(t::value::id(*text)) : t::Value::null();
    };
    std::optional<std::string> parent;
    // Unwraps the parent's identifier into a plain optional string so that the same null handling
    // serves it as the other optional identifiers.
    if (record.parent) parent = record.parent->value;
    // The working folder is passed on as a path hash, and the worktree, account and prompt only as
    // booleans. A prompt that is present but empty counts as no prompt.
    return {{"session", t::Value::text(t::value::id(record.id.value))},
            {"agent", t::Value::text(t::value::id(record.kind.id))},
            {"mode", t::Value::static_text(mode == SpawnMode::history ? "history" : "fresh")},
            {"conv", id_or_null(record.agent_session_id)},
            {"host", id_or_null(record.host)},
            {"project", t::Value::text(t::value::path_hash(record.cwd))},
            {"worktree", t::Value::boolean(record.worktree_path.has_value())},
            {"parent", id_or_null(parent)},
            {"account", t::Value::boolean(record.account_profile.has_value())},
            {"prompt", t::Value::boolean(record.originating_prompt.has_value() &&
                                         !record.originating_prompt->empty())},
            {"ms", t::Value::f64(rounded_ms(elapsed))}};
}

void record_session_spawn(const proto::SessionRecord& record, SpawnMode mode,
                          std::chrono::nanoseconds elapsed, bool other_live_agent) {
    if (!t::is_enabled()) return;
    // The milestones come first, so that a reader of the spool sees a first
    // session reached before the spawn that reached it.
    const std::string& kind = record.kind.id;
    // Sessions of these three kinds skip the milestones altogether but still get the spawn event
    // below.
    if (kind != "note" && kind != "generic" && kind != "shell") {
        namespace a = ::pemu::telemetry::activation;
        // A session with a parent counts as a helper. It is still offered for the session
        // milestones, and then for the helper milestone as well.
        const bool helper = record.parent.has_value();
        const a::Milestone sessions[] = {a::Milestone::first_session, a::Milestone::second_session};
        (void)a::reach_next(sessions, [&](a::Milestone m) {
            t::Fields fields{{"agent", t::Value::text(t::value::id(kind))},
                             {"mode", t::Value::static_text(mode == SpawnMode::history ? "history" : "fresh")},
                             {"helper", t::Value::boolean(helper)}};
            // Only the second-session milestone says whether another agent was live; the first one
            // goes out without that field.
            if (m == a::Milestone::second_session) fields.add("concurrent", t::Value::boolean(other_live_agent));
            return fields;
        });
        if (helper) {
            (void)a::reach(a::Milestone::first_helper, t::Fields{{"agent", t::Value::text(t::value::id(kind))}});
        }
    }
    t::record("session.spawn", t::Level::info, session_spawn_fields(record, mode, elapsed));
}

}  // namespace pemu::engine::telemetry
