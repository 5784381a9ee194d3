#include "pemu/remote/session_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote {
namespace rec = pemu::record;

PEMU_RECORD(SessionState) {
    static const rec::RecordDesc d =
        rec::Record<SessionState>("SessionState")
            .field("schema", &SessionState::schema)
            .field("sessionId", &SessionState::session_id)
            .field("sessionIncarnation", &SessionState::session_incarnation)
            .field("holderBuildId", &SessionState::holder_build_id)
            .field("holderPid", &SessionState::holder_pid)
            .field("processState", &SessionState::process_state)
            .field("childIdentity", &SessionState::child_identity)
            .field("cols", &SessionState::cols)
            .field("rows", &SessionState::rows)
            .field("outputOffset", &SessionState::output_offset)
            .field("snapshotSequence", &SessionState::snapshot_sequence)
            .field("controllerEpoch", &SessionState::controller_epoch)
            .field("persistence", &SessionState::persistence)
            .field("createdAtUnixMs", &SessionState::created_at_unix_ms);
    return d;
}

namespace {

Result<> write_step(int fd, std::string_view bytes) { return platform::write_all(fd, bytes); }
Result<> sync_step(int fd) { return platform::full_sync(fd); }
Result<> rename_step(const std::string& from, const std::string& to) {
    return platform::rename_file(from, to);
}

}  // namespace

const SessionWriteSteps& default_session_write_steps() {
    static const SessionWriteSteps steps{&write_step, &sync_step, &rename_step};
    return steps;
}

Result<SessionState> load_session_state(const std::string& path) {
    if (auto ok = reject_symlink(path); !ok) return std::unexpected(ok.error());
    // Non-blocking so a FIFO planted at the path cannot hold the reader.
    auto file = platform::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) return std::unexpected(file.error());
    auto facts = platform::files::facts(file->get());
    if (!facts) return std::unexpected(facts.error());
    if (!facts->regular)
        return fail(ErrorKind::invalid_data, "session state is not a regular file");
    // The size is judged before anything is read, so a damaged or foreign
    // file never makes the reader allocate more than the limit.
    if (facts->size > session_state_limit) {
        return fail(ErrorKind::invalid_data, "session state exceeds its size limit");
    }
    auto bytes = platform::read_all(file->get(), session_state_limit + 1);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() > session_state_limit) {
        return fail(ErrorKind::invalid_data, "session state exceeds its size limit");
    }
    auto state = rec::read_bytes<SessionState>(*bytes);
    if (!state) return fail(ErrorKind::invalid_data, state.error().display());
    if (state->schema != session_state_schema) {
        return fail(ErrorKind::invalid_data, "unsupported session state schema");
    }
    return std::move(*state);
}

Result<> write_session_state(const std::string& path, const SessionState& state,
                             const SessionWriteSteps& steps) {
    if (auto ok = reject_symlink(path); !ok) return ok;
    const std::string json = rec::write_text(state);
    const std::string parent = parent_path(path);
    if (parent.empty()) return fail(ErrorKind::invalid_input, "state path has no parent");
    auto suffix = random_hex(12);
    if (!suffix) return std::unexpected(suffix.error());
    const std::string temporary = join_path(parent, ".session-" + *suffix + ".tmp");
    auto file = create_new_private_file(temporary);
    if (!file) return std::unexpected(file.error());

    auto result = [&]() -> Result<> {
        if (auto ok = steps.write_all(file->get(), json); !ok) return ok;
        if (auto ok = steps.sync(file->get()); !ok) return ok;
        if (auto ok = reject_symlink(path); !ok) return ok;
        if (auto ok = steps.rename(temporary, path); !ok) return ok;
        return platform::sync_folder(parent);
    }();
    if (!result) ::unlink(temporary.c_str());
    return result;
}

Result<std::string> random_hex(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    if (count > 0 && !platform::random_bytes(bytes.data(), count)) {
        const int number = errno;
        return fail(ErrorKind::other,
                    "secure random source failed: " + Error::from_errno(number).message);
    }
    return platform::hex_lower(bytes);
}

}  // namespace pemu::remote
