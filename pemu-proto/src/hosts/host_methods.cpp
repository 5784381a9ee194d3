// The descriptions of the host method records.

#include "pemu/proto/hosts/host_methods.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

PEMU_RECORD(HostInitializeParams) {
    using P = HostInitializeParams;
    static const rec::RecordDesc d = rec::Record<P>("HostInitializeParams")
                                         .field("host", &P::host)
                                         .field("forceReinstall", &P::force_reinstall, rec::defaulted);
    return d;
}

PEMU_RECORD(HostInitializeResult) {
    using R = HostInitializeResult;
    static const rec::RecordDesc d = rec::Record<R>("HostInitializeResult")
                                         .field("helperBuildId", &R::helper_build_id)
                                         .field("protocol", &R::protocol)
                                         .field("persistence", &R::persistence)
                                         .field("cwd", &R::cwd)
                                         .field("shell", &R::shell);
    return d;
}

PEMU_RECORD(HostSyncPrefsParams) {
    using P = HostSyncPrefsParams;
    static const rec::RecordDesc d = rec::Record<P>("HostSyncPrefsParams").field("host", &P::host);
    return d;
}

PEMU_RECORD(PrefsSyncToolReport) {
    using R = PrefsSyncToolReport;
    static const rec::RecordDesc d = rec::Record<R>("PrefsSyncToolReport")
                                         .field("tool", &R::tool)
                                         .field("ok", &R::ok)
                                         .field("synced", &R::synced)
                                         .field("error", &R::error, rec::optional | rec::may_end);
    return d;
}

PEMU_RECORD(HostSyncPrefsResult) {
    using R = HostSyncPrefsResult;
    static const rec::RecordDesc d = rec::Record<R>("HostSyncPrefsResult").field("tools", &R::tools);
    return d;
}

PEMU_RECORD(HostLocateRepoParams) {
    using P = HostLocateRepoParams;
    static const rec::RecordDesc d = rec::Record<P>("HostLocateRepoParams")
                                         .field("host", &P::host, rec::optional | rec::may_end)
                                         .field("originURL", &P::origin_url, rec::optional | rec::may_end)
                                         .field("sessionID", &P::session_id, rec::optional | rec::may_end);
    return d;
}

PEMU_RECORD(HostLocateRepoResult) {
    using R = HostLocateRepoResult;
    static const rec::RecordDesc d = rec::Record<R>("HostLocateRepoResult")
                                         .field("path", &R::path, rec::optional | rec::may_end)
                                         .field("originURL", &R::origin_url, rec::optional | rec::may_end);
    return d;
}

PEMU_RECORD(HostListDirectoriesParams) {
    using P = HostListDirectoriesParams;
    static const rec::RecordDesc d = rec::Record<P>("HostListDirectoriesParams")
                                         .field("host", &P::host, rec::optional | rec::may_end)
                                         .field("path", &P::path)
                                         .field("mode", &P::mode, rec::defaulted);
    return d;
}

}  // namespace pemu::proto
