/*
 * Fills the registry from the saved state file and renames a file it cannot make sense of, so that
 * its content is kept. load_state parses and checks the whole document before it inserts a record;
 * a failed check goes through set_aside, which has quarantine_state_file do the rename and turns
 * the outcome into an error. A missing file counts as success.
 */
#include "pemu/engine/daemon/state_load.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine::daemon {

namespace fs = std::filesystem;

// rename replaces an existing target silently, so a free name is looked for first and an earlier
// quarantined file survives. If `state.json.corrupt` is taken, the next tries are
// `state.json.corrupt.1700000000000.1`, then `.2`: the milliseconds stay fixed while n counts up.
platform::Result<fs::path> quarantine_state_file(const fs::path& state_file) {
    fs::path candidate = state_file.string() + ".corrupt";
    struct stat facts{};
    // lstat looks at the entry itself, so a dangling symbolic link also counts as a taken name.
    if (::lstat(candidate.c_str(), &facts) == 0) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        for (int n = 1;; ++n) {
            candidate = state_file.string() + ".corrupt." + std::to_string(ms) + "." + std::to_string(n);
            if (::lstat(candidate.c_str(), &facts) != 0) break;
        }
    }
    if (::rename(state_file.c_str(), candidate.c_str()) != 0) return platform::last_os_error();
    return candidate;
}

namespace {

// Fails either way; the kind tells the caller whether the file was moved (invalid_data) or is
// still in place (other).
platform::Result<std::size_t> set_aside(const fs::path& state_file, const std::string& text) {
    auto moved = quarantine_state_file(state_file);
    if (!moved) {
        // Saying "quarantined" while the file stays would hide that nothing
        // the daemon does can be saved over it.
        return platform::fail(platform::ErrorKind::other, "state file did not parse (" + text +
                                                              ") and could not be set aside: " +
                                                              moved.error().message);
    }
    return platform::fail(platform::ErrorKind::invalid_data,
                          "state file did not parse (" + text + "); quarantined at " + moved->string());
}

}  // namespace

platform::Result<std::size_t> load_state(Registry& registry, const fs::path& state_file) {
    auto bytes = platform::read_file(state_file.string());
    if (!bytes) {
        if (bytes.error().kind == platform::ErrorKind::not_found) return registry.records().size();
        // Other read errors say nothing about the content, so the file is not renamed for them.
        return std::unexpected(bytes.error());
    }
    auto value = json::parse(*bytes);
    if (!value) return set_aside(state_file, value.error().display());
    if (!value->is_object()) return set_aside(state_file, "the root is not an object");
    const json::Value* sessions = value->find("sessions");
    if (sessions == nullptr) return registry.records().size();
    if (!sessions->is_array()) return set_aside(state_file, "`sessions` is not an array");
    auto records = proto::read_session_records(*sessions);
    if (!records) return set_aside(state_file, records.error().display());
    // Reached only after the whole list was read, so a bad record leaves the registry unchanged.
    // The count returned covers records held before the call too.
    for (auto& record : *records) registry.insert(std::move(record));
    return registry.records().size();
}

}  // namespace pemu::engine::daemon
