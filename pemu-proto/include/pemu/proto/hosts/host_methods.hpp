#pragma once
// The params and results of the host methods: setting a host up, pushing
// agent preferences to it, finding a checkout on it and listing one folder
// level on it or on this machine.

#include <optional>
#include <string>
#include <vector>

#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/proto/session/session_record.hpp"  // PersistenceCapability
#include "pemu/record/record.hpp"

namespace pemu::proto {

struct HostInitializeParams {
    std::string host;
    bool force_reinstall = false;
    friend bool operator==(const HostInitializeParams&, const HostInitializeParams&) = default;
};
PEMU_RECORD(HostInitializeParams);

// No environment and no diagnostics: either can hold secrets.
struct HostInitializeResult {
    std::string helper_build_id;
    ProtocolVersion protocol;
    PersistenceCapability persistence = PersistenceCapability::non_persistent;
    std::string cwd;
    std::string shell;
    friend bool operator==(const HostInitializeResult&, const HostInitializeResult&) = default;
};
PEMU_RECORD(HostInitializeResult);

struct HostSyncPrefsParams {
    std::string host;
    friend bool operator==(const HostSyncPrefsParams&, const HostSyncPrefsParams&) = default;
};
PEMU_RECORD(HostSyncPrefsParams);

// One agent's preference push; `error` only on failure.
struct PrefsSyncToolReport {
    std::string tool;
    bool ok = false;
    std::vector<std::string> synced;
    std::optional<std::string> error;
    friend bool operator==(const PrefsSyncToolReport&, const PrefsSyncToolReport&) = default;
};
PEMU_RECORD(PrefsSyncToolReport);

struct HostSyncPrefsResult {
    std::vector<PrefsSyncToolReport> tools;
    friend bool operator==(const HostSyncPrefsResult&, const HostSyncPrefsResult&) = default;
};
PEMU_RECORD(HostSyncPrefsResult);

struct HostLocateRepoParams {
    std::optional<std::string> host;
    std::optional<std::string> origin_url;
    std::optional<std::string> session_id;
    friend bool operator==(const HostLocateRepoParams&, const HostLocateRepoParams&) = default;
};
PEMU_RECORD(HostLocateRepoParams);

struct HostLocateRepoResult {
    std::optional<std::string> path;
    std::optional<std::string> origin_url;
    friend bool operator==(const HostLocateRepoResult&, const HostLocateRepoResult&) = default;
};
PEMU_RECORD(HostLocateRepoResult);

struct HostListDirectoriesParams {
    std::optional<std::string> host;
    std::string path;
    DirectoryListMode mode = DirectoryListMode::directories;
    friend bool operator==(const HostListDirectoriesParams&, const HostListDirectoriesParams&) = default;
};
PEMU_RECORD(HostListDirectoriesParams);

}  // namespace pemu::proto
