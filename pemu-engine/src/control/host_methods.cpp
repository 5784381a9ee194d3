/*
 * Answers the control methods about configured hosts: preparing a host's helper, syncing
 * preferences, locating a repository and listing folders. Host ids are looked up in hosts.json,
 * which is read again for each lookup, so an edit takes effect without a restart. Remote work goes
 * through the remote manager, and where that is absent the methods needing it refuse. Registry and
 * catalog locks are held just long enough to copy or invalidate data, not across calls that reach
 * a host.
 */
#include "pemu/engine/control/host_methods.hpp"

#include "pemu/engine/agent/catalog_store.hpp"
#include "pemu/engine/agent/hosts.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/engine/wsl/route.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/pty/directories.hpp"

namespace pemu::engine::control {
namespace {

std::vector<proto::HostEntry> configured_hosts(const HandlerContext& server) {
    return proto::HostsConfig::load((server.config_dir() / "hosts.json").string()).hosts;
}

}  // namespace

proto::ControlError remote_transport_unavailable() {
    return proto::ControlError(proto::ControlCode::remote_transport_unavailable,
                               "the remote PTY holder transport is not available in this build");
}

std::expected<proto::HostEntry, proto::ControlError> resolve_host(const HandlerContext& server,
                                                                  const std::string& id) {
    // The list is a temporary owned by this loop, so the match can be moved out of it. Ids are
    // compared exactly, and the first entry wins if two share an id.
    for (auto& host : configured_hosts(server)) {
        if (host.id == id) return std::move(host);
    }
    return std::unexpected(proto::ControlError(proto::ControlCode::bad_request,
                                               "unknown host " + proto::debug_quoted(id) + "; check hosts.json"));
}

proto::ControlError remote_control_error(remote::Failure failure) { return io_control_error(std::move(failure)); }

// The steps build on each other: the helper must be in place before persistence is probed with it
// and the environment captured through it. The first failure is returned and the later steps do
// not run.
std::expected<proto::HostInitializeResult, proto::ControlError> host_initialize(
    const HandlerContext& server, const proto::HostInitializeParams& params) {
    const auto& remote = server.remote_manager();
    if (!remote) return std::unexpected(remote_transport_unavailable());
    auto host = resolve_host(server, params.host);
    if (!host) return std::unexpected(std::move(host.error()));
    auto helper = params.force_reinstall ? remote->reinstall_helper(*host) : remote->ensure_helper(*host);
    if (!helper) return std::unexpected(remote_control_error(std::move(helper.error())));
    auto persistence = remote->probe_persistence(*host, *helper);
    if (!persistence) return std::unexpected(remote_control_error(std::move(persistence.error())));
    // A host without a default folder is captured in its home folder, written `~`.
    const proto::EnvironmentCaptureRequest capture_request{host->default_cwd ? host->default_cwd : "~", 10000};
    auto captured = remote->capture_environment(*helper, capture_request);
    if (!captured) return std::unexpected(remote_control_error(std::move(captured.error())));
    {
        // The next readiness question for the host sees the new install.
        auto catalog = server.agent_catalog().lock_unless_poisoned();
        if (!catalog) return std::unexpected(poisoned());
        (*catalog)->invalidate(host->id);
    }
    // Only the folder and the shell leave: the captured variables and the
    // diagnostics can hold secrets.
    return proto::HostInitializeResult{helper->build_id, helper->protocol, *persistence,
                                       std::move(captured->cwd), std::move(captured->shell)};
}

std::expected<proto::HostSyncPrefsResult, proto::ControlError> host_sync_prefs(
    const HandlerContext& server, const proto::HostSyncPrefsParams& params) {
    // Resolved before the home folder is read, so an unknown host id is the error reported first.
    auto host = resolve_host(server, params.host);
    if (!host) return std::unexpected(std::move(host.error()));
    const auto home = platform::home_dir();
    if (!home) return std::unexpected(proto::ControlError(proto::ControlCode::internal, "HOME is not set"));
    return proto::HostSyncPrefsResult{hosts::sync_prefs(*host, platform::utf8::lossy(*home))};
}

// Finds where a repository lies on the given host, or on this machine when none is given. The URL
// comes from the request or else from the session's folder; an explicit URL wins and the session
// id is then not looked at. With neither, or when the folder has no origin, the answer is an empty
// result, not an error.
std::expected<proto::HostLocateRepoResult, proto::ControlError> host_locate_repo(
    const HandlerContext& server, const proto::HostLocateRepoParams& params) {
    // The host to search. It is separate from `where` below, the host the session's folder lies
    // on: a session on host A can be used to find the same repository on host B.
    std::optional<proto::HostEntry> target;
    if (params.host) {
        auto host = resolve_host(server, *params.host);
        if (!host) return std::unexpected(std::move(host.error()));
        target = std::move(*host);
    }
    std::string url;
    if (params.origin_url) {
        url = *params.origin_url;
    } else if (!params.session_id) {
        return proto::HostLocateRepoResult{};
    } else {
        std::string cwd;
        std::optional<std::string> session_host;
        {
            // Folder and host are copied out so that the registry is free again before hosts.json
            // is read and the origin is asked for.
            auto registry = server.registry()->lock_unless_poisoned();
            if (!registry) return std::unexpected(poisoned());
            auto record = (*registry)->record(*params.session_id);
            if (!record) {
                return std::unexpected(proto::ControlError(proto::ControlCode::not_found, *params.session_id));
            }
            cwd = record->cwd;
            session_host = record->host;
        }
        std::optional<proto::HostEntry> where;
        if (session_host) {
            auto host = resolve_host(server, *session_host);
            if (!host) return std::unexpected(std::move(host.error()));
            where = std::move(*host);
        }
        auto origin = hosts::origin_of_cwd(cwd, where ? &*where : nullptr);
        if (!origin) return proto::HostLocateRepoResult{};
        url = std::move(*origin);
    }
    std::vector<std::string> roots;
    {
        auto registry = server.registry()->lock_unless_poisoned();
        if (!registry) return std::unexpected(poisoned());
        // Entries that are not objects, or have no string `root`, are skipped, so one malformed
        // project does not fail the request.
        for (const json::Value& project : (*registry)->projects()) {
            const auto* object = project.if_object();
            if (object == nullptr) continue;
            const auto* root = object->find("root");
            if (root == nullptr || !root->is_string()) continue;
            roots.push_back(root->as_string());
        }
    }
    auto path = hosts::locate(url, target ? &*target : nullptr, roots);
    return proto::HostLocateRepoResult{std::move(path), std::move(url)};
}

// Settles which host and path are meant before listing: a UNC path into WSL is rewritten to a host
// id and a path on that host. What remains without a host is listed on this machine, everything
// else through the remote manager.
std::expected<proto::DirectoryListResult, proto::ControlError> host_list_directories(
    const HandlerContext& server, const proto::HostListDirectoriesParams& params) {
    std::optional<std::string> host_id = params.host;
    std::string path = params.path;
    // There are three outcomes: an error, no route, which leaves host and path as given, or a
    // route that replaces both.
    auto routed = wsl::route_unc(path, configured_hosts(server));
    if (!routed) return std::unexpected(io_control_error(std::move(routed.error())));
    if (*routed) {
        // A host named in the request must agree with the route. Host `a` with a path that routes
        // to `b` is refused, not listed on either one.
        if (host_id && *host_id != (*routed)->host_id) {
            return std::unexpected(proto::ControlError(proto::ControlCode::bad_request,
                                                       "The path belongs to a different WSL distribution"));
        }
        host_id = (*routed)->host_id;
        path = (*routed)->path;
    }
    // Built after the rewrite, so validation and listing both see the routed path and not the one
    // in the request.
    const proto::DirectoryListRequest request{path, params.mode};
    // A local listing needs no remote manager, so it works even where the remote transport is
    // unavailable.
    if (!host_id) {
        auto listed = pty::directories::list(request);
        if (!listed) return std::unexpected(io_control_error(std::move(listed.error())));
        return std::move(*listed);
    }
    const auto& remote = server.remote_manager();
    if (!remote) return std::unexpected(remote_transport_unavailable());
    auto host = resolve_host(server, *host_id);
    if (!host) return std::unexpected(std::move(host.error()));
    // Checked here too, so a bad path costs no SSH connection.
    if (auto ok = request.validate(); !ok) {
        return std::unexpected(io_control_error(platform::Error::invalid_input(ok.error().detail)));
    }
    auto listed = remote->list_directories(*host, request);
    if (!listed) return std::unexpected(remote_control_error(std::move(listed.error())));
    return std::move(*listed);
}

}  // namespace pemu::engine::control
