// session.migrate: a Claude Code session moved, with its git work and its
// conversation, between this computer and a host of hosts.json, and resumed
// there. The registry lock is taken only to read and to apply; every git,
// ssh and file step runs without it, on the request's own thread.

#include <algorithm>

#include "pemu/engine/agent/hosts.hpp"
#include "pemu/engine/control/host_methods.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/migrate/migrate.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"
#include "pemu/record/record.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlCode;

// Narrows the migrate step's error kinds to the two that migrate_control_error is given here:
// internal stays internal and every other kind becomes invalid. The message passes through
// unchanged.
proto::ControlError handoff_error(const migrate::MigrateError& error) {
    return migrate_control_error({error.kind == migrate::MigrateError::Kind::internal ? MigrateError::Kind::internal
                                                                                        : MigrateError::Kind::invalid,
                                  error.message});
}

// A null host stands for this computer throughout the migration, hence "local". Otherwise the name
// wins and the id is the fallback. The result is used in answers and handed to the git steps, and
// it does not identify the host.
std::string label_of(const proto::HostEntry* host) {
    if (host == nullptr) return "local";
    return host->name ? *host->name : host->id;
}

void record_migration(const proto::SessionRecord& record, const proto::HostEntry* from, const proto::HostEntry* to,
                      bool transcript_migrated, std::size_t warnings) {
    namespace t = ::pemu::telemetry;
    // Leaves before any of the values below are built when telemetry is off.
    if (!t::is_enabled()) return;
    // A null in from_host or to_host therefore marks this computer as that end of the move.
    const auto host_value = [](const proto::HostEntry* host) {
        return host ? t::Value::text(t::value::id(host->id)) : t::Value::null();
    };
    t::record("session.migrate", t::Level::info,
              {{"session", t::Value::text(t::value::id(record.id.value))},
               {"agent", t::Value::text(t::value::id(record.kind.id))},
               {"from_host", host_value(from)},
               {"to_host", host_value(to)},
               {"transcript_migrated", t::Value::boolean(transcript_migrated)},
               {"warnings", t::Value::u64(warnings)}});
}

}  // namespace

// Works in phases: check the request, prepare the destination while the session still runs, stop
// it, carry over what changed meanwhile, move the transcript, rewrite the record, and resume. The
// stop is the dividing point: an error before it leaves the session as it was, while an error
// after it leaves a stopped session. New checks that can refuse the move therefore belong before
// the stop.
MethodResult session_migrate(const HandlerContext& server, const proto::SessionMigrateParams& params) {
    const std::string id = params.session_id.value;
    // A snapshot taken under the lock and used after its release. It keeps the old cwd, host and
    // transcript path to the end, even after the registry's own record has been rewritten.
    proto::SessionRecord record;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        auto found = (*guard)->record(id);
        if (!found) return fail(ControlCode::not_found, id);
        record = std::move(*found);
    }

    if (record.account_profile) {
        return fail(ControlCode::bad_request,
                    "Moving an account-bound session requires an explicit destination account; start a new "
                    "session on the destination host");
    }
    // Either end being remote needs the remote manager, so moving a session back to this computer
    // is refused without it as well.
    if ((record.host || params.target_host) && !server.remote_manager()) {
        return std::unexpected(remote_transport_unavailable());
    }
    if (record.kind.id != "claude-code") {
        return fail(ControlCode::bad_request, "only Claude Code sessions can move between hosts");
    }

    std::optional<proto::HostEntry> source_host;
    std::optional<proto::HostEntry> target_host;
    // An absent host means this computer on both sides. A local session given target "b" resolves
    // only "b"; a session on "a" given target "b" resolves both; a session on "a" with no target
    // resolves only "a" and leaves target_host empty, which brings it home.
    if (!record.host) {
        if (!params.target_host) return fail(ControlCode::bad_request, "session is already local");
        auto found = resolve_host(server, *params.target_host);
        if (!found) return std::unexpected(std::move(found.error()));
        target_host = std::move(*found);
    } else {
        // Compares the host ids as written, before either is resolved, so a move to the same place
        // costs no lookup.
        if (params.target_host && *params.target_host == *record.host) {
            return fail(ControlCode::bad_request, "session is already on " + *record.host);
        }
        auto from = resolve_host(server, *record.host);
        if (!from) return std::unexpected(std::move(from.error()));
        source_host = std::move(*from);
        if (params.target_host) {
            auto to = resolve_host(server, *params.target_host);
            if (!to) return std::unexpected(std::move(to.error()));
            target_host = std::move(*to);
        }
    }
    // These point into the two optionals above, which must stay alive and unassigned for the rest
    // of the method. Null means this computer.
    const proto::HostEntry* source = source_host ? &*source_host : nullptr;
    const proto::HostEntry* target = target_host ? &*target_host : nullptr;
    const std::string label = label_of(target);

    const auto& home_bytes = server.environment().home;
    if (!home_bytes) return fail(ControlCode::internal, "HOME is not set");
    const std::string home = platform::utf8::lossy(*home_bytes);

    // The repository is recognised by its 'origin' remote, not by its folder, because the checkout
    // can lie at a different path on the other side.
    const auto origin = hosts::origin_of_cwd(record.cwd, source);
    if (!origin) {
        return fail(ControlCode::bad_request,
                    "session cwd is not inside a git repository with an 'origin' remote: " + record.cwd);
    }

    // The project roots are copied out so that the search for a checkout runs with the lock
    // released. Projects without a string root are passed over.
    std::vector<std::string> roots;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        for (const json::Value& project : (*guard)->projects()) {
            const json::Value* root = project.find("root");
            if (root != nullptr && root->if_string() != nullptr) roots.push_back(*root->if_string());
        }
    }
    const auto checkout = hosts::locate(*origin, target, roots);
    if (!checkout) {
        if (target == nullptr) {
            return fail(ControlCode::bad_request, "repo not cloned locally \u2014 no known project has origin " + *origin);
        }
        return fail(ControlCode::bad_request, "repo not cloned on " + label + " \u2014 clone " + *origin + " under " +
                                                  target->default_cwd.value_or("~") + " first");
    }

    // Up to here the session runs on and its record is unchanged.
    auto prepared = migrate::prepare(record.cwd, source, target, *checkout, label);
    if (!prepared) return std::unexpected(handoff_error(prepared.error()));

    // The program must be stopped before reconcile runs; otherwise it could go on changing files
    // after the last changes had been collected, and those would be left behind.
    if (auto stopped = terminate_session_unlocked(server, id, std::chrono::seconds(3)); !stopped) {
        return std::unexpected(std::move(stopped.error()));
    }

    auto reconciled = migrate::reconcile(*prepared, source, target, label);
    if (!reconciled) {
        // The session stays where it was, stopped, with all its work there.
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        (*guard)->persist();
        // The outcome of the removal is dropped, since the request already ends in an error that
        // tells the user where the work is.
        if (const auto& bindings = server.remote_bindings()) (void)bindings->remove(id);
        if (auto stored = (*guard)->record(id)) server.events().publish_encoded("session.updated", *stored, id);
        return fail(ControlCode::migrate_reconcile_failed,
                    "session " + id +
                        " was stopped but not moved: changes made while it was moving could not be carried to the "
                        "target (" +
                        reconciled.error().message + "). All work is still in " + prepared->source_root +
                        "; resume the session there.");
    }

    // A transcript that cannot be moved does not undo the migration: the shuttle reports a
    // warning, which travels in the result. The old cwd and transcript path come from the
    // snapshot.
    const migrate::TranscriptShuttle shuttle = migrate::shuttle_transcript(
        record.cwd, record.transcript_path, record.agent_session_id, source, target, *prepared, home);
    std::vector<std::string> warnings;
    if (shuttle.warning) warnings.push_back(*shuttle.warning);

    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        Registry& registry = **guard;
        const std::optional<std::string> host = target ? std::optional<std::string>(target->id) : std::nullopt;
        // The project is published before the record takes its id. Both calls get the same
        // checkout and host, so the record's project_id matches the project ensured here.
        ensure_published_project(server, registry, prepared->target_checkout, host);
        registry.update_record(id, [&](proto::SessionRecord& moved) {
            moved.cwd = prepared->target_checkout;
            moved.project_id = session_project_id(prepared->target_checkout, host);
            moved.git_branch = prepared->branch;
            moved.host = host;
            moved.worktree_path =
                prepared->target_is_worktree ? std::optional<std::string>(prepared->target_checkout) : std::nullopt;
            // Only a path on this computer is kept. For a remote target the field is cleared, as
            // transcript_turns does not read remote transcripts anyway.
            moved.transcript_path = target == nullptr ? shuttle.target_path : std::nullopt;
            // session_resume leaves a session alone if the registry still holds it and its record
            // is not exited, so the exited status is what lets the launch below go ahead.
            moved.status = proto::SessionStatus::exited(
                proto::ExitInfo{proto::ExitReason::exited, 0, std::nullopt, false, false, std::nullopt});
            // These fields describe the program that was just stopped, and must not appear to
            // belong to the one about to start.
            moved.needs_input.reset();
            moved.hibernation.reset();
            moved.memory_bytes.reset();
            moved.listening_ports.reset();
            moved.resumability = proto::Resumability::resumable;
            moved.updated_at = proto::DateMillis::now();
        });
        // Stored and announced before the resume, so that if the launch fails the record already
        // names the new place and a later resume starts there.
        registry.persist();
        if (auto stored = registry.record(id)) server.events().publish_encoded("session.updated", *stored, id);
    }

    // Called after the block above has released the registry lock, because session_resume takes it
    // itself. Its error is returned as it is, although the move has been applied by then.
    auto resumed = session_resume(server, proto::SessionIdParams{params.session_id});
    if (!resumed) return std::unexpected(std::move(resumed.error()));
    // session_resume answers with encoded JSON, which is read back into a record to be placed in
    // this method's own result.
    auto session = record::read_value<proto::SessionRecord>(*resumed);
    if (!session) return fail(ControlCode::internal, session.error().message);

    record_migration(record, source, target, shuttle.migrated, warnings.size());
    proto::SessionMigrateResult result;
    result.session = std::move(*session);
    result.transcript_migrated = shuttle.migrated;
    if (!warnings.empty()) {
        std::string joined;
        // The separator is added only once something has been joined: "a" and "b" give "a; b", and
        // a single warning stays as it is.
        for (const std::string& warning : warnings) joined += (joined.empty() ? "" : "; ") + warning;
        result.warning = std::move(joined);
    }
    return encode(result);
}

}  // namespace pemu::engine::control
