// The descriptions of the host method records.

#include "pemu/proto/hosts/host_methods.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// Describes the parameters and results of the host methods: initializing a host, syncing
// preferences to it, locating a repository and listing directories. Each description ties outward
// names to struct members, with flags for fields that have special treatment when absent, and some
// carry text for the reader of the API. Each is built once, on the first call, and returned from
// then on. Nothing here runs a method; the texts state promises that the code carrying out the
// methods has to keep.
PEMU_RECORD(HostInitializeParams) {
    using P = HostInitializeParams;
    // A describe() call belongs to the field() just before it. A new field put between the two
    // would take over the text meant for the old one.
    static const rec::RecordDesc d =
        rec::Record<P>("HostInitializeParams")
            .description(
                "`host.initialize`: bootstrap and verify the exact packaged Remote Helper,\n"
                "probe logout survival, and capture the remote account/cwd environment.\n"
                "The result deliberately excludes environment values and authentication\n"
                "diagnostics because both can contain secrets.")
            .field("host", &P::host)
            .describe("`HostEntry.id` from `hosts.json`.")
            .field("forceReinstall", &P::force_reinstall, rec::defaulted)
            .describe(
                "Force the packaged artifact through upload and activation even when\n"
                "the exact Build ID already probes successfully. Activation remains\n"
                "content-addressed and never overwrites a different live build.");
    return d;
}

// The parameters' text promises that no environment values or authentication diagnostics come
// back. A field added here must keep to that, which is why the result is limited to the build id,
// protocol, persistence, cwd and shell.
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

// The host is the only thing a caller can choose. What gets copied cannot be named in the request,
// in keeping with the fixed include list the text speaks of.
PEMU_RECORD(HostSyncPrefsParams) {
    using P = HostSyncPrefsParams;
    static const rec::RecordDesc d =
        rec::Record<P>("HostSyncPrefsParams")
            .description(
                "`host.sync_prefs`: push the local user's agent preferences to a host. The\n"
                "include list is FIXED daemon-side and never contains credentials.")
            .field("host", &P::host)
            .describe("`HostEntry.id` from `hosts.json`.");
    return d;
}

// One report stands for one tool, so a failure of one can be told beside the success of another.
// "error" is the only field that may be absent, and it stays last because it may end the
// positional form early.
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

// The choice between an origin URL and a session id is stated in the text alone. The description
// does not link the two fields, so the code serving the method has to handle both or neither being
// given.
PEMU_RECORD(HostLocateRepoParams) {
    using P = HostLocateRepoParams;
    static const rec::RecordDesc d =
        rec::Record<P>("HostLocateRepoParams")
            .description(
                "`host.locate_repo`: find a checkout of a repo on a host by origin URL.\n"
                "Provide either `origin_url` directly, or `session_id` to derive the origin\n"
                "from that session's checkout (cwd + host) — one round trip for pickers.")
            .field("host", &P::host)
            .describe("Target host id; absent ⇒ search the daemon's local project roots.")
            .field("originURL", &P::origin_url)
            .field("sessionID", &P::session_id);
    return d;
}

// Both fields may be missing, so a search that finds nothing can still be answered with a regular
// result. A caller has to check for the path before using it.
PEMU_RECORD(HostLocateRepoResult) {
    using R = HostLocateRepoResult;
    static const rec::RecordDesc d = rec::Record<R>("HostLocateRepoResult")
                                         .field("path", &R::path, rec::optional | rec::may_end)
                                         .field("originURL", &R::origin_url, rec::optional | rec::may_end);
    return d;
}

// "mode" alone is marked as defaulted, so requests that do not mention it are still read. An
// absent host means the local machine here, much as it means the local project roots in the
// repository search.
PEMU_RECORD(HostListDirectoriesParams) {
    using P = HostListDirectoriesParams;
    static const rec::RecordDesc d =
        rec::Record<P>("HostListDirectoriesParams")
            .description(
                "`host.list_directories`: list one directory level on the selected\n"
                "execution host. `host = None` addresses the Engine's local machine.\n\n"
                "The operation is deliberately shallow and bounded. It is the backend for\n"
                "the New Agent folder picker, not a general remote filesystem protocol.")
            .field("host", &P::host)
            .field("path", &P::path)
            .field("mode", &P::mode, rec::defaulted);
    return d;
}

}  // namespace pemu::proto
