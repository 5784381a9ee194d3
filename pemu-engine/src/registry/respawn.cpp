// Launches under the registry lock: a new session with its record, and a new
// program for a session whose record stays (the same id, record, project and
// panes, only the process replaced).

#include <filesystem>

#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/session/session.hpp"

namespace pemu::engine {

platform::Result<std::string> Registry::spawn(const SessionSpec& spec, proto::SessionRecord record) {
    // A held program outlives this daemon, and so must what a restart needs
    // to find it again; a launch that is still to start keeps its plan
    // there until its holder runs, so that an answered spawn is never lost.
    const bool capsule = spec.holder.has_value() && !record.host;
    const bool pending = capsule && spec.deferred;
    if (capsule) {
        std::optional<proto::PendingLaunch> plan;
        if (pending) plan = pending_launch_of(spec);
        if (auto written = write_recovery_capsule(sessions_dir_, record, std::move(plan)); !written) {
            return std::unexpected(written.error());
        }
    }
    Manifests manifests = manifests_;
    if (!manifests) manifests = std::make_shared<const detect::ManifestEngine>();
    auto session = Session::spawn(spec, std::move(manifests));
    if (!session) {
        if (capsule) {
            (void)proto::SessionRecoveryStore(std::filesystem::path(sessions_dir_) / spec.session_id)
                .remove_owned_files();
        }
        return std::unexpected(session.error());
    }
    if (pending && session->deferred()) {
        session->deferred()->when_started(
            [folder = sessions_dir_, id = spec.session_id] { (void)drop_pending_launch(folder, id); });
    }
    const std::string id = spec.session_id;
    insert(std::move(record));
    live_.insert_or_assign(id, register_session(std::move(*session)));
    close_completed_views(id);
    bind_completed_run(id);
    return id;
}

platform::Result<void> Registry::respawn(const SessionSpec& spec) {
    auto it = records_.find(spec.session_id);
    if (it == records_.end()) {
        return std::unexpected(
            platform::Error::make(platform::ErrorKind::not_found, "no session " + spec.session_id));
    }
    // A held program outlives this daemon; what a restart rebuilds its
    // record from must be on disk before it starts.
    if (spec.holder && !it->second.host) {
        if (auto written = write_recovery_capsule(sessions_dir_, it->second); !written) return written;
    }
    Manifests manifests = manifests_;
    if (!manifests) manifests = std::make_shared<const detect::ManifestEngine>();
    auto session = Session::spawn(spec, std::move(manifests));
    if (!session) return std::unexpected(session.error());
    live_.insert_or_assign(spec.session_id, register_session(std::move(*session)));
    bind_completed_run(spec.session_id);
    close_completed_views(spec.session_id);
    // The stored record may have moved while the program started.
    if (proto::SessionRecord* record = records_.edit(spec.session_id)) {
        record->status = proto::SessionStatus::starting();
        record->needs_input.reset();
        // What the last run's exit decided about resuming is decided again
        // when this run ends.
        record->resumability = proto::Resumability::live;
        record->updated_at = proto::DateMillis::now();
    }
    return {};
}

}  // namespace pemu::engine
