// Restore at start-up: held sessions outlive the daemon in their holders.
// The registry takes up every one that still runs and ends the records of
// those that nothing runs any more.

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/registry/session_files.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/engine/status/reducer.hpp"
#include "pemu/engine/telemetry/session_words.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/files/recovery.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

namespace {

namespace telem = pemu::telemetry;
using Case = proto::SessionStatus::Case;

void recovery_line(std::string_view id, std::string_view what) {
    platform::diagnostic_as_is("pemu-engine: holder recovery " + std::string(id) + ": " +
                               std::string(what));
}

// Session sockets of the holders folder in directory order: "<id>.sock"
// that is not a manager's socket and whose id is UTF-8.
std::vector<std::string> holder_candidates(const std::string& folder) {
    std::vector<std::string> ids;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return ids;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (!name.ends_with(".sock") || name.size() == 5) continue;
        if (HolderManagerPaths::is_manager_socket(name)) continue;
        const std::string_view stem = name.substr(0, name.size() - 5);
        if (!platform::utf8::valid(stem)) continue;
        ids.emplace_back(stem);
    }
    ::closedir(listing);
    return ids;
}

// The folders of the sessions folder named like the daemon's session ids,
// in directory order; none when it cannot be listed.
std::vector<std::string> recovery_folders(const std::string& sessions_dir) {
    std::vector<std::string> ids;
    auto entries = platform::files::list_folder(sessions_dir);
    if (!entries) return ids;
    for (auto& entry : *entries) {
        if (entry.kind == platform::files::FolderEntry::Kind::directory &&
            is_daemon_session_id(entry.name)) {
            ids.push_back(std::move(entry.name));
        }
    }
    return ids;
}


// The record a recovery capsule stands for, when the capsule is usable:
// version 1, this session, an absolute folder and an agent this daemon knows.
std::optional<proto::SessionRecord> record_from_capsule(const std::string& sessions_dir,
                                                        const std::string& id,
                                                        const detect::ManifestEngine* manifests) {
    auto read =
        proto::SessionRecoveryStore(std::filesystem::path(sessions_dir) / id).read_capsule();
    if (!read || !*read) return std::nullopt;
    const proto::SessionRecoveryCapsule& capsule = **read;
    if (capsule.version != 1 || capsule.session_id.value != id || !capsule.cwd.starts_with('/')) {
        return std::nullopt;
    }
    if (manifests == nullptr || manifests->manifest(capsule.manifest_id) == nullptr)
        return std::nullopt;
    proto::SessionRecord record;
    record.id = capsule.session_id;
    record.cwd = capsule.cwd;
    record.account_profile = capsule.account_profile;
    record.agent_session_id = capsule.agent_session_id;
    record.transcript_path = capsule.transcript_path;
    record.created_at = capsule.created_at;
    record.kind = proto::AgentKind(capsule.manifest_id);
    record.project_id = session_project_id(capsule.cwd, std::nullopt);
    record.title = "Recovered session";
    record.updated_at = proto::DateMillis::now();
    record.status = proto::SessionStatus::starting();
    record.pinned = false;
    record.resumability = proto::Resumability::live;
    record.title_source = proto::TitleSource::initial;
    return record;
}

// The boot time in Unix milliseconds, when the system tells it.
std::optional<std::uint64_t> boot_time_ms() {
    auto seconds = platform::ProcFs().boot_time();
    if (!seconds || *seconds == 0) return std::nullopt;
    return *seconds * 1000;
}

// The agent's last hook report goes into the record by the rules of a live
// report, and into the adopted session unless the session's attention
// already saw something as new.
void replay_last_activity(Registry& registry, const proto::SessionRecord& record, bool rebuilt,
                          const Session& session) {
    auto read =
        proto::SessionRecoveryStore(std::filesystem::path(registry.sessions_dir()) / record.id.value)
            .read_activity();
    if (!read || !*read) return;
    const proto::HookActivitySeed& seed = **read;
    if (!rebuilt && static_cast<double>(seed.occurred_at_ms) < record.updated_at.millis) return;
    const auto parsed = hooks::parse_activity_seed(seed);
    if (!parsed) return;
    if (registry.accept_hook_metadata(record.id.value, parsed->metadata()) ==
        HookMetadataOutcome::dropped) {
        return;
    }
    {
        auto reducer = session.shared()->reducer.lock();
        const auto& observed = reducer->reducer().attention().state().observed_at;
        if (observed && observed->millis >= static_cast<double>(seed.occurred_at_ms)) return;
    }
    (void)session.feed_identified_signal(status::signal_of(*parsed),
                                         status::identity_of(parsed->metadata().identity));
}

}  // namespace

StatusAuthority authority_of(const detect::ManifestEngine* manifests, const std::string& agent) {
    if (manifests == nullptr) return StatusAuthority::process;
    const detect::Manifest* manifest = manifests->manifest(agent);
    if (manifest == nullptr || !manifest->agent || !manifest->agent->status_authority) {
        return StatusAuthority::process;
    }
    switch (*manifest->agent->status_authority) {
        case agent::StatusAuthority::hooks:
            return StatusAuthority::hooks;
        case agent::StatusAuthority::screen:
            return StatusAuthority::screen;
        case agent::StatusAuthority::process:
            break;
    }
    return StatusAuthority::process;
}

bool ended_before_boot(const proto::SessionRecord& record, std::optional<std::uint64_t> boot_ms) {
    if (!boot_ms) return false;
    double latest = std::max(record.created_at.millis, record.updated_at.millis);
    if (record.last_turn_completed_at)
        latest = std::max(latest, record.last_turn_completed_at->millis);
    return latest < static_cast<double>(*boot_ms);
}

std::vector<std::string> Registry::restore(const HolderConfig& holders,
                                           const std::string& logs_dir) {
    const std::size_t records_before = records_.size();
    const detect::ManifestEngine* engine = manifests_.get();
    const Manifests manifests =
        manifests_ ? manifests_ : std::make_shared<const detect::ManifestEngine>();
    const std::string folder = safe_directory(holders.holders_folder);
    std::vector<std::string> adopted;
    std::uint64_t stale = 0;

    for (const std::string& id : holder_candidates(folder)) {
        if (live_.contains(id)) continue;
        auto stat = HolderClient(folder + "/" + id + ".sock").stat();
        if (!stat) {
            recovery_line(id, "stat failed: " + stat.error().display());
            telem::record("holder.adopt_failed", telem::Level::warn,
                          {{"session", telem::Value::text(telem::value::id(id))},
                           {"stage", telem::Value::static_text("stat")},
                           {"kind", telem::Value::text(std::string(stat.error().name()))}});
            ++stale;
            continue;
        }
        if (!stat->alive) continue;

        bool rebuilt = false;
        if (!records_.contains(id)) {
            auto record = record_from_capsule(sessions_dir_, id, engine);
            if (!record) {
                // The holder is left alone, but a program nothing tracks is
                // at least named.
                recovery_line(id, "no session record or usable recovery capsule; left running");
                continue;
            }
            // A capsule written while Codex worked in a sub-agent's thread
            // names that thread; the session is its root's.
            if (home_) (void)repair_codex_conversation(*record, *home_);
            ensure_session_project(record->cwd, std::nullopt);
            insert(std::move(*record));
            rebuilt = true;
        }
        const proto::SessionRecord& record = records_.find(id)->second;

        SessionSpec spec;
        spec.session_id = id;
        spec.cwd = record.cwd;
        spec.cols = 80;
        spec.rows = 24;
        spec.agent_id = record.kind.id;
        spec.holder = holders;
        spec.log_folder = logs_dir;
        spec.status_authority = authority_of(engine, record.kind.id);
        std::optional<PersistedStatus> seed;
        if (record.status.which != Case::exited)
            seed = PersistedStatus{record.status, record.needs_input};

        auto session = Session::adopt_with_status(spec, holders.holders_folder, *stat, manifests,
                                                  std::move(seed));
        if (!session) {
            recovery_line(id, "adoption failed: " + session.error().message);
            telem::record("holder.adopt_failed", telem::Level::error,
                          {{"session", telem::Value::text(telem::value::id(id))},
                           {"stage", telem::Value::static_text("adopt")},
                           {"io", telem::value::io_error(session.error())}});
            continue;
        }
        const bool hibernated = record.hibernation.has_value();
        if (hibernated) session->shared()->hibernated.store(true);
        replay_last_activity(*this, record, rebuilt, *session);
        // Its holder runs, so a launch its capsule may still hold was done.
        (void)drop_pending_launch(sessions_dir_, id);
        live_.insert_or_assign(id, register_session(std::move(*session)));
        bind_completed_run(id);

        telem::record("session.adopted", telem::Level::debug,
                      {{"session", telem::Value::text(telem::value::id(id))},
                       {"agent", telem::Value::text(telem::value::id(record.kind.id))},
                       {"hibernated", telem::Value::boolean(hibernated)},
                       {"from_capsule", telem::Value::boolean(rebuilt)}});
        adopted.push_back(id);
    }

    // Spawns that were answered but whose holder never started (the daemon
    // died while the launch waited for its first size): the plan the
    // capsule kept is launched now, at its stored size. A record that ended
    // meanwhile is not started again; a spawn whose record was not written
    // yet comes back from its capsule as any missing record does.
    for (const std::string& id : recovery_folders(sessions_dir_)) {
        if (live_.contains(id)) continue;
        const proto::SessionRecoveryStore store(std::filesystem::path(sessions_dir_) / id);
        auto read = store.read_recovery();
        if (!read || !*read || !(*read)->pending_launch) continue;
        const proto::PendingLaunch plan = *(*read)->pending_launch;
        if (auto it = records_.find(id); it != records_.end()) {
            if (it->second.host) continue;
            if (it->second.status.which == Case::exited) {
                // Ended before it started: the plan must not outlive the
                // record's end, should state.json be lost later.
                (void)drop_pending_launch(sessions_dir_, id);
                continue;
            }
        } else {
            auto record = record_from_capsule(sessions_dir_, id, engine);
            if (!record) continue;
            if (home_) (void)repair_codex_conversation(*record, *home_);
            ensure_session_project(record->cwd, std::nullopt);
            insert(std::move(*record));
        }
        const proto::SessionRecord& record = records_.find(id)->second;

        SessionSpec spec;
        spec.session_id = id;
        spec.argv = plan.argv;
        for (const auto& pair : plan.environment) spec.env.push_back(pair);
        spec.cwd = plan.cwd;
        spec.cols = plan.cols;
        spec.rows = plan.rows;
        spec.agent_id = record.kind.id;
        spec.log_folder = logs_dir;
        spec.holder = holders;
        spec.deferred = true;
        spec.status_authority = authority_of(engine, record.kind.id);
        auto session = Session::spawn(spec, manifests);
        if (!session) {
            // Left to the marking below: nothing runs for it.
            recovery_line(id, "pending launch failed: " + session.error().message);
            continue;
        }
        if (const auto& deferred = session->deferred()) {
            deferred->when_started(
                [folder = sessions_dir_, id] { (void)drop_pending_launch(folder, id); });
            // Nothing will propose a size: the stored one starts it now.
            (void)deferred->propose_size(std::max<std::uint16_t>(plan.cols, 2),
                                         std::max<std::uint16_t>(plan.rows, 2));
        }
        live_.insert_or_assign(id, register_session(std::move(*session)));
        close_completed_views(id);
        bind_completed_run(id);
    }

    // Local sessions the records call running that no holder answered for
    // ended with the previous daemon (or with the machine). A note has no
    // program to lose.
    const auto boot_ms = boot_time_ms();
    std::uint64_t lost = 0;
    std::uint64_t rebooted = 0;
    for (const auto& [id, stored] : records_) {
        if (stored.host || stored.kind.id == notes_agent) continue;
        if (stored.status.which == Case::exited || live_.contains(id)) continue;
        proto::SessionRecord& record = *records_.edit(id);
        const bool after_reboot = ended_before_boot(record, boot_ms);
        telem::record("session.lost", telem::Level::info,
                      {{"session", telem::Value::text(telem::value::id(id))},
                       {"agent", telem::Value::text(telem::value::id(record.kind.id))},
                       {"conv", record.agent_session_id
                                    ? telem::Value::text(telem::value::id(*record.agent_session_id))
                                    : telem::Value::null()},
                       {"status", telem::Value::static_text(
                                      telem::StaticText(telemetry_words::status(record.status.which)))}});
        record.status = proto::SessionStatus::exited(proto::ExitInfo{
            proto::ExitReason::daemon_restart, std::nullopt, std::nullopt, after_reboot, false, std::nullopt});
        record.needs_input.reset();
        ++lost;
        if (after_reboot) ++rebooted;
    }
    if (lost != 0) {
        telem::record("engine.holders_lost", telem::Level::warn,
                      {{"count", telem::Value::u64(lost)},
                       {"stale", telem::Value::u64(stale)},
                       {"rebooted", telem::Value::u64(rebooted)}});
        persist();
    }
    if (records_.size() > records_before) (void)persist_now();
    return adopted;
}

}  // namespace pemu::engine
