// The registry's side of completed terminals: which run of each held
// session counts, the captures of ended runs turned into publications, the
// store's keep set, and finding a finished session's final screen.

#include <cmath>

#include "pemu/engine/held/held_checkpoint.hpp"
#include "pemu/engine/registry/completed_terminal.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/registry/session_files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/proto/files/atomic_write.hpp"
#include "pemu/proto/files/recovery.hpp"

namespace pemu::engine {

namespace {

namespace ct = completed_terminal;

// A record whose runs can be kept: local, with a finite creation time and
// an id the store can name. Only the daemon's own ids name a folder in the
// sessions folder: an id read from state.json never picks the path.
bool keeps_runs(const proto::SessionRecord& record) {
    return !record.host && std::isfinite(record.created_at.millis) &&
           record.id.value.size() <= ct::max_session_id_bytes && is_daemon_session_id(record.id.value);
}

// The creation time is part of the key, so a later record that reuses the id gets a different key.
proto::CompletedRunKey key_of(const proto::SessionRecord& record, const ChildRun& run) {
    return proto::CompletedRunKey{record.id, record.created_at, run.child, run.epoch_offset};
}

}  // namespace

// Does nothing for an id that is not live.
void Registry::bind_completed_run(std::string_view id) {
    auto live = live_.find(id);
    if (live == live_.end()) return;
    bind_completed_run(id, *live->second);
}

// Notes the current child run of a live session, first in the session's folder and then in memory.
// Memory therefore never names a run that was not written. It can be called repeatedly: an
// unchanged run returns early without touching the disk.
void Registry::bind_completed_run(std::string_view id, const LiveSession& live) {
    const std::optional<ChildRun> run = live.child_run();
    if (!run) return;
    if (auto bound = completed_bindings_.find(id); bound != completed_bindings_.end() && bound->second == *run) {
        return;
    }
    auto record = records_.find(id);
    if (record == records_.end() || !keeps_runs(record->second)) return;
    // A failed write leaves the binding as it was, so the next call writes
    // again.
    const auto written = proto::write_json_atomic(std::filesystem::path(sessions_dir_) / std::string(id),
                                                  proto::SessionRecoveryStore::completed_run_file,
                                                  key_of(record->second, *run));
    if (!written) return;
    completed_bindings_.insert_or_assign(std::string(id), *run);
}

// Null sessions in live_ are skipped.
void Registry::bind_completed_runs() {
    for (const auto& [id, session] : live_) {
        if (session) bind_completed_run(id, *session);
    }
}

// Finds the run whose final screen may be shown for a finished session. The handle carries its own
// record, folder and key, so load() needs nothing more from the registry. Remote sessions and
// those that have not exited give nothing.
std::optional<ct::RunHandle> Registry::completed_run(std::string_view id) const {
    // While a session is live or being launched, an earlier run's screen must not pass for the
    // current one.
    if (live_.contains(id) || pending_launches_.contains(id)) return std::nullopt;
    auto record = records_.find(id);
    if (record == records_.end() || record->second.host ||
        record->second.status.which != proto::SessionStatus::Case::exited) {
        return std::nullopt;
    }
    std::optional<proto::CompletedRunKey> key;
    // The binding in memory wins; the file in the session's folder is read only when there is
    // none.
    if (auto bound = completed_bindings_.find(id); bound != completed_bindings_.end()) {
        auto made = ct::bind(record->second, bound->second.child, bound->second.epoch_offset);
        if (!made) return std::nullopt;
        key = std::move(*made);
    } else {
        // Must come before the path is built, since it admits only ids made by the daemon.
        if (!keeps_runs(record->second)) return std::nullopt;
        auto stored = proto::SessionRecoveryStore(std::filesystem::path(sessions_dir_) / std::string(id))
                          .read_completed_run();
        if (!stored || !*stored) return std::nullopt;
        // The stored key is not compared with the record here; Store::load() does that and answers
        // wrong_run for a mismatch.
        key = std::move(**stored);
    }
    return ct::RunHandle{record->second, completed_dir_, std::move(*key)};
}

// Pairs a capture with the record and key it will be stored under. The run is bound first if it is
// not yet, so a restart can find the artifact by its key; if that write fails, there is no
// publication.
std::optional<ct::Publication> Registry::publication_for(std::string_view id,
                                                         std::shared_ptr<CompletedCapture> capture,
                                                         const ChildRun& run) {
    auto record = records_.find(id);
    if (record == records_.end() || !keeps_runs(record->second)) return std::nullopt;
    const proto::CompletedRunKey key = key_of(record->second, run);
    if (auto bound = completed_bindings_.find(id); bound == completed_bindings_.end() || !(bound->second == run)) {
        const auto written = proto::write_json_atomic(std::filesystem::path(sessions_dir_) / std::string(id),
                                                      proto::SessionRecoveryStore::completed_run_file, key);
        if (!written) return std::nullopt;
        completed_bindings_.insert_or_assign(std::string(id), run);
    }
    return ct::Publication{record->second, std::move(capture), key, completed_dir_};
}

// Hands over the publications already waiting and those of live sessions whose process has ended.
// The caller owns the result, and the pending list is left empty.
std::vector<ct::Publication> Registry::take_completed_publications() {
    std::vector<ct::Publication> taken = std::exchange(pending_publications_, {});
    bool exit_owed = false;
    for (const auto& [id, session] : live_) {
        if (!session->process_ended()) continue;
        const std::optional<ChildRun> run = session->child_run();
        if (!run) continue;
        // Taking the capture removes it from the session, so one capture is not published twice.
        std::shared_ptr<CompletedCapture> capture = session->take_completed_capture();
        if (!capture) continue;
        // The stored record takes the exit the capture belongs to.
        if (auto stored = records_.find(id); stored != records_.end()) {
            // This must precede publication_for(), which copies the record: Store::publish()
            // refuses a record whose exit differs from the capture's.
            const proto::SessionStatus exited = proto::SessionStatus::exited(capture->exit);
            if (!(stored->second.status == exited)) {
                proto::SessionRecord& record = *records_.edit(id);
                record.status = exited;
                record.updated_at = proto::DateMillis::now();
                exit_owed = true;
            }
        }
        if (auto publication = publication_for(id, std::move(capture), *run)) {
            taken.push_back(std::move(*publication));
        }
    }
    // An exit is on disk as soon as the registry knows it, however it
    // learned it; a failed write is left to the flusher.
    if (exit_owed && !persist_now()) mark_dirty();
    return taken;
}

// Lists the file names still wanted by a bound run. The artifact of a record that is gone is
// missing from the set, and Store::retain_within() then deletes it.
ct::Retention Registry::completed_retention() const {
    ct::Retention retention{completed_dir_, {}};
    for (const auto& [id, run] : completed_bindings_) {
        auto record = records_.find(id);
        if (record == records_.end() || !keeps_runs(record->second)) continue;
        if (auto name = ct::artifact_name(key_of(record->second, run))) retention.keep.insert(std::move(*name));
    }
    return retention;
}

// Rebuilds the bindings from the files in the session folders. Earlier bindings are discarded, and
// a missing or unreadable file leaves its session unbound.
void Registry::seed_completed_bindings() {
    completed_bindings_.clear();
    for (const auto& [id, record] : records_) {
        if (!keeps_runs(record)) continue;
        auto stored = proto::SessionRecoveryStore(std::filesystem::path(sessions_dir_) / id).read_completed_run();
        if (!stored || !*stored) continue;
        const proto::CompletedRunKey& key = **stored;
        // A key of an earlier record under the same id binds nothing.
        if (key.session_id != record.id || !(key.record_created_at == record.created_at)) continue;
        completed_bindings_.insert_or_assign(id, ChildRun{key.child, key.epoch_offset});
    }
}

}  // namespace pemu::engine

namespace pemu::engine::completed_terminal {

// Uses only the publication's own members. The folder is made first because Store::open() does not
// create it.
std::expected<void, StorageError> Publication::publish() const {
    if (auto made = platform::security::private_dir_all(folder.string()); !made) {
        return std::unexpected(StorageError::from_io(made.error()));
    }
    auto store = Store::open(folder);
    if (!store) return std::unexpected(store.error());
    // The exit comes from the capture, and the store checks it against the record.
    return store->publish(record, key, CompletedTerminal::from_capture(*capture), capture->exit);
}

// A folder that does not exist yet has nothing to trim and counts as success; any other failure to
// open is passed on.
std::expected<void, StorageError> Retention::apply() const {
    auto store = Store::open(folder);
    if (!store) {
        if (store.error().kind == StorageError::Kind::io && store.error().io.kind == platform::ErrorKind::not_found) {
            return {};
        }
        return std::unexpected(store.error());
    }
    return store->retain_within(keep, retained_artifacts, retained_bytes);
}

// An empty optional means there is no stored screen, either because the folder is missing or
// because the store has no file for the key. Errors are kept apart from that.
std::expected<std::optional<CompletedTerminal>, StorageError> RunHandle::load() const {
    auto store = Store::open(folder);
    if (!store) {
        if (store.error().kind == StorageError::Kind::io && store.error().io.kind == platform::ErrorKind::not_found) {
            return std::optional<CompletedTerminal>();
        }
        return std::unexpected(store.error());
    }
    return store->load(record, key);
}

}  // namespace pemu::engine::completed_terminal
