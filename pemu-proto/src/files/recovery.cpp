/*
 * Stores what is needed to recover a session as JSON files in one folder, and maps the records to
 * their JSON keys. Reads pass through read_record_file, which separates a missing file (success
 * without a value) from an unreadable or malformed one (an error); writes go through
 * write_json_atomic. The capsule and the recovery record are two views of the same file, so
 * writing one replaces the other. Apart from the store, claude_pending_work judges from a hook
 * payload whether work is still outstanding.
 */
#include "pemu/proto/files/recovery.hpp"

#include <fcntl.h>

#include <cerrno>

#include "pemu/json/value.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::proto {

namespace fs = std::filesystem;

// The strings are the keys in the file and must stay as they are, mixed spelling included
// ("sessionId" but "agentSessionID"), or files already on disk no longer match.
PEMU_RECORD(SessionRecoveryCapsule) {
    using C = SessionRecoveryCapsule;
    // A function-local static is built on the first call, with thread-safe initialization, and
    // shared by later calls.
    static const record::RecordDesc d =
        record::Record<C>("SessionRecoveryCapsule")
            .field("accountProfile", &C::account_profile, record::defaulted)
            .field("version", &C::version)
            .field("sessionId", &C::session_id)
            .field("manifestId", &C::manifest_id)
            .field("cwd", &C::cwd)
            .field("createdAt", &C::created_at)
            .field("agentSessionID", &C::agent_session_id, record::defaulted)
            .field("transcriptPath", &C::transcript_path, record::defaulted);
    return d;
}

PEMU_RECORD(PendingLaunch) {
    using L = PendingLaunch;
    static const record::RecordDesc d = record::Record<L>("PendingLaunch")
                                            .field("argv", &L::argv)
                                            .field("environment", &L::environment)
                                            .field("cwd", &L::cwd)
                                            .field("cols", &L::cols)
                                            .field("rows", &L::rows);
    return d;
}

// The capsule is flattened, so its keys sit at the top level beside "pendingLaunch" and not in a
// nested object. Together with the defaulted pendingLaunch, this lets a file from write_capsule be
// read as a RecoveryFile.
PEMU_RECORD(RecoveryFile) {
    using F = RecoveryFile;
    static const record::RecordDesc d =
        record::Record<F>("RecoveryFile")
            .field("pendingLaunch", &F::pending_launch, record::defaulted)
            .flatten(&F::capsule);
    return d;
}

PEMU_RECORD(HookActivitySeed) {
    using S = HookActivitySeed;
    static const record::RecordDesc d =
        record::Record<S>("HookActivitySeed")
            .field("nativeRequestId", &S::native_request_id, record::defaulted)
            .field("nativeTurnId", &S::native_turn_id, record::defaulted)
            .field("version", &S::version)
            .field("kind", &S::kind)
            .field("event", &S::event, record::defaulted)
            .field("occurredAtMs", &S::occurred_at_ms)
            .field("agentSessionID", &S::agent_session_id, record::defaulted)
            .field("transcriptPath", &S::transcript_path, record::defaulted)
            .field("notificationType", &S::notification_type, record::defaulted)
            .field("toolName", &S::tool_name, record::defaulted)
            .field("claudePendingWork", &S::claude_pending_work, record::defaulted);
    return d;
}

namespace {

// The whole file; nothing when it does not exist.
std::expected<std::optional<std::string>, IoError> read_optional_file(const fs::path& path) {
    auto fd = platform::open_file(path.string(), O_RDONLY);
    if (!fd) {
        // Only a failed open with ENOENT means there is no file; a permission error, for example,
        // must reach the caller and not pass for an empty store.
        if (fd.error().os_error == ENOENT) return std::nullopt;
        return std::unexpected(fd.error().in_context("cannot open " + path.string()));
    }
    auto bytes = platform::read_all(fd->get());
    if (!bytes) return std::unexpected(bytes.error().in_context("cannot read " + path.string()));
    return std::move(*bytes);
}

// Every reader failure, an empty or cut-off file included, is invalid data:
// the caller drops such a file as if it were missing.
template <class T>
std::expected<std::optional<T>, IoError> read_record_file(const fs::path& path) {
    auto bytes = read_optional_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The outer layer is the I/O result and the inner one tells whether the file exists. An
    // existing file of zero bytes holds an empty string, so it goes on to the parser and does not
    // count as missing.
    if (!*bytes) return std::nullopt;
    auto parsed = record::read_bytes<T>(**bytes);
    if (!parsed) return std::unexpected(IoError::invalid_data(parsed.error().display()));
    return std::optional<T>(std::move(*parsed));
}

}  // namespace

// Reads the same file as read_recovery but asks only for the capsule's fields, so a pending launch
// stored there is not reported.
std::expected<std::optional<SessionRecoveryCapsule>, IoError> SessionRecoveryStore::read_capsule()
    const {
    return read_record_file<SessionRecoveryCapsule>(folder_ / capsule_file);
}

// The JSON written here has no "pendingLaunch" key, so this drops a launch saved earlier by
// write_recovery. To keep it, read and write the whole RecoveryFile.
std::expected<void, IoError> SessionRecoveryStore::write_capsule(
    const SessionRecoveryCapsule& capsule) const {
    return write_json_atomic(folder_, capsule_file, capsule);
}

std::expected<std::optional<RecoveryFile>, IoError> SessionRecoveryStore::read_recovery() const {
    return read_record_file<RecoveryFile>(folder_ / capsule_file);
}

std::expected<void, IoError> SessionRecoveryStore::write_recovery(const RecoveryFile& file) const {
    return write_json_atomic(folder_, capsule_file, file);
}

std::expected<std::optional<HookActivitySeed>, IoError> SessionRecoveryStore::read_activity()
    const {
    return read_record_file<HookActivitySeed>(folder_ / activity_file);
}

std::expected<void, IoError> SessionRecoveryStore::write_activity(
    const HookActivitySeed& seed) const {
    return write_json_atomic(folder_, activity_file, seed);
}

std::expected<std::optional<CompletedRunKey>, IoError> SessionRecoveryStore::read_completed_run()
    const {
    return read_record_file<CompletedRunKey>(folder_ / completed_run_file);
}

// Afterwards read_capsule and read_recovery both find nothing, while the activity and
// completed-run files stay. Removing twice succeeds, since ENOENT is accepted.
std::expected<void, IoError> SessionRecoveryStore::remove_recovery() const {
    const fs::path path = folder_ / capsule_file;
    if (auto removed = platform::remove_file(path.string());
        !removed && removed.error().os_error != ENOENT) {
        return std::unexpected(removed.error().in_context("cannot remove " + path.string()));
    }
    return {};
}

// The files go first because a folder can only be removed once empty. The first real failure ends
// the work with the rest still in place; a repeated call skips what is already gone.
std::expected<void, IoError> SessionRecoveryStore::remove_owned_files() const {
    for (const std::string_view name : {capsule_file, activity_file, completed_run_file}) {
        const fs::path path = folder_ / name;
        if (auto removed = platform::remove_file(path.string());
            !removed && removed.error().os_error != ENOENT) {
            return std::unexpected(removed.error().in_context("cannot remove " + path.string()));
        }
    }
    // Not recursive: a folder that still holds someone else's file stays.
    if (auto removed = platform::remove_folder(folder_.string()); !removed) {
        const int err = removed.error().os_error;
        // POSIX lets rmdir report a folder that is not empty as either ENOTEMPTY or EEXIST, so
        // both are accepted.
        if (err != ENOENT && err != ENOTEMPTY && err != EEXIST) {
            return std::unexpected(
                removed.error().in_context("cannot remove folder " + folder_.string()));
        }
    }
    return {};
}

namespace {

// A value that is not an array counts as holding something.
bool non_empty_or_not_array(const json::Value& value) {
    // The pointer is null when the value is not an array, so that test must come before empty().
    const json::Array* array = value.if_array();
    return !array || !array->empty();
}

}  // namespace

// Has three answers: no value when the payload has neither key, so nothing is known; true when
// work is pending; false when a key is present but shows none. For example, one task with status
// "completed" and an empty session_crons gives false, and the same task with one cron entry gives
// true.
std::optional<bool> claude_pending_work(const json::Value& payload) {
    const json::Value* tasks = payload.find("background_tasks");
    const json::Value* crons = payload.find("session_crons");
    if (!tasks && !crons) return std::nullopt;
    const bool crons_pending = crons && non_empty_or_not_array(*crons);
    if (!tasks) return crons_pending;
    const json::Array* list = tasks->if_array();
    // A task list of an unexpected type counts as pending, the same choice as for crons.
    if (!list) return true;
    for (const json::Value& task : *list) {
        const json::Value* status = task.find("status");
        const std::string* text = status ? status->if_string() : nullptr;
        // One running task settles it. Tasks with another status, or without a text status, do not
        // count, and the answer then rests on the crons.
        if (text && *text == "running") return true;
    }
    return crons_pending;
}

}  // namespace pemu::proto
