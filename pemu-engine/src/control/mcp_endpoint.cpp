// Starting the MCP endpoint over HTTP from the control server: the once-only
// start, and the endpoint the session spawner reads.

#include <mutex>

#include "pemu/engine/control/server.hpp"
#include "pemu/engine/mcp_http/cli_version.hpp"
#include "pemu/engine/mcp_http/endpoint.hpp"

namespace pemu::engine::control {

// Returns the URL of the running endpoint, starting it on the first call. Nothing is remembered
// until every fallible step has succeeded, so after a failure the next call starts over.
platform::Result<std::string> ControlServer::start_mcp_http() {
    // A second caller waits here, then finds the endpoint and returns its URL. The endpoint has
    // its own mutex, so readers are not held up by a slow start.
    std::lock_guard start(mcp_start_);
    if (auto started = mcp_endpoint()) return started->url();
    if (!injection_) {
        return platform::fail(platform::ErrorKind::other, "MCP injection is not configured");
    }
    // The key and the port live beside the control socket.
    std::filesystem::path runtime = paths_.runtime_dir;
    if (runtime.empty()) runtime = ".";
    auto bound = mcp_http::bind(runtime);
    if (!bound) return std::unexpected(bound.error());
    const std::string url = bound->endpoint.url();
    // The port is already bound, so the URL is final. Writing it before the spawn means a failed
    // write leaves no server running.
    if (auto written = inject::write_claude_mcp_http_file(injection_->folder, url); !written) {
        return std::unexpected(written.error());
    }
    if (auto spawned = mcp_http::spawn(std::move(bound->listener), bound->endpoint, registry_,
                                       paths_.socket, notes_dir_);
        !spawned) {
        return std::unexpected(spawned.error());
    }
    {
        std::lock_guard keep(mcp_endpoint_mutex_);
        mcp_endpoint_ = std::make_shared<const mcp_http::McpHttpEndpoint>(bound->endpoint);
    }
    std::vector<agent::AgentDescriptor> descriptors;
    // A poisoned registry or missing manifests leave the list empty; the endpoint still counts as
    // started.
    if (auto guard = registry_->lock_unless_poisoned()) {
        if (const Manifests& manifests = (**guard).manifests()) {
            for (const std::string& id : manifests->ids()) {
                const detect::Manifest* manifest = manifests->manifest(id);
                if (manifest != nullptr && manifest->agent) descriptors.push_back(*manifest->agent);
            }
        }
    }
    mcp_http::warm_versions(std::move(descriptors), cli_versions_);
    return url;
}

// Null until a start has succeeded. The shared pointer keeps the endpoint alive for the caller
// after the lock is gone.
std::shared_ptr<const mcp_http::McpHttpEndpoint> ControlServer::mcp_endpoint() const {
    std::lock_guard read(mcp_endpoint_mutex_);
    return mcp_endpoint_;
}

}  // namespace pemu::engine::control
