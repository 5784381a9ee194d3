/*
 * Builds the list of agents for one machine, local or remote: which program each has, where it is,
 * and how it is set up. agent_catalog answers from the store's cache when it may; otherwise it
 * takes a build lock for that host, looks at the cache again, and collects manifests, preferences
 * and executable paths before it caches the finished list. The registry and store locks are held
 * only for short reads and writes, never during a path search, while the build lock stays held to
 * the end.
 */
#include "pemu/engine/control/agent_readiness.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pemu/engine/agent/catalog_store.hpp"
#include "pemu/engine/control/account_methods.hpp"
#include "pemu/engine/control/host_methods.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/detect/engine.hpp"
#include "pemu/proto/hosts/hosts.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control {

namespace {

using Catalog = std::expected<proto::AgentReadinessResult, proto::ControlError>;

struct AgentEntry {
    std::string id;
    std::string binary;
    // The largest 16-bit value, so an agent without a catalog order sorts after those with a lower
    // one.
    std::uint16_t order = 65535;
    // Points into the manifests and is not owned, so the manifests must outlive the entry; may be
    // null.
    const json::Value* raw = nullptr;  // the manifest's agent object
};

// Reads hosts.json anew on each call. Since this runs before the cache is consulted, a host taken
// out of the file is refused even while its catalog is still cached.
std::expected<void, proto::ControlError> check_host(const HandlerContext& server,
                                                    const std::string& host) {
    const auto hosts = proto::HostsConfig::load((server.config_dir() / "hosts.json").string());
    if (hosts.host(host) != nullptr) return {};
    return std::unexpected(
        proto::ControlError(proto::ControlCode::bad_request,
                            "unknown host " + proto::debug_quoted(host) + "; check hosts.json"));
}

// An empty result means either nothing cached or a poisoned store; the flag tells them apart. It
// is only ever set, not cleared, so callers start it at false and check it after each call.
std::optional<proto::AgentReadinessResult> cached(const HandlerContext& server,
                                                  const std::optional<std::string>& host,
                                                  bool& poisoned_store) {
    auto store = server.agent_catalog().lock_unless_poisoned();
    if (!store) {
        poisoned_store = true;
        return std::nullopt;
    }
    return (*store)->cached(host);
}

}  // namespace

// Returns the cached catalog unless a refresh is forced or none exists. Any error on the way
// returns before the cache is written, so the previous catalog stays in place.
Catalog agent_catalog(const HandlerContext& server, const proto::AgentReadinessParams& params) {
    if (params.host) {
        if (auto known = check_host(server, *params.host); !known) {
            return std::unexpected(std::move(known.error()));
        }
    }
    bool poisoned_store = false;
    std::optional<proto::AgentReadinessResult> previous =
        cached(server, params.host, poisoned_store);
    if (poisoned_store) return std::unexpected(poisoned());
    if (previous && !params.force_refresh) return std::move(*previous);

    // Keyed by host, with a fixed key for this machine, so a second caller for the same host waits
    // here instead of starting the same scan.
    auto build_lock = server.keyed_lock(params.host ? *params.host : agent::local_host_key);
    if (!build_lock) return std::unexpected(std::move(build_lock.error()));
    const std::lock_guard building(**build_lock);

    // Someone may have finished a build while this call waited.
    std::optional<proto::AgentReadinessResult> now = cached(server, params.host, poisoned_store);
    if (poisoned_store) return std::unexpected(poisoned());
    // A forced caller takes the cached catalog only if it changed during the wait. If two forced
    // calls both read catalog A and the first stores B, the second finds B differs from A and
    // returns it without scanning; had it still found A, it would build.
    if (now && (!params.force_refresh || !previous || *now != *previous)) return std::move(*now);

    // The agents: manifests whose agent block names a program.
    Manifests manifests;
    {
        auto registry = server.registry()->lock_unless_poisoned();
        if (!registry) return std::unexpected(poisoned());
        // Only the handle is copied out, so the registry lock is gone before the manifests are
        // walked. This local also has to stay in scope for as long as the entries' raw pointers
        // are used.
        manifests = (*registry)->manifests();
    }
    std::vector<AgentEntry> agents;
    if (manifests) {
        for (const std::string& id : manifests->ids()) {
            const detect::Manifest* manifest = manifests->manifest(id);
            if (manifest == nullptr || !manifest->agent || !manifest->agent->binary) continue;
            AgentEntry entry{id, *manifest->agent->binary,
                             manifest->agent->catalog_order.value_or(65535), nullptr};
            if (const auto raw = manifests->agent_blocks().find(id);
                raw != manifests->agent_blocks().end()) {
                entry.raw = &raw->second;
            }
            agents.push_back(std::move(entry));
        }
    }
    // Orders z=1, b=2 and a with none give z, b, a; equal orders fall back to the id, which keeps
    // the list the same from build to build.
    std::ranges::stable_sort(agents, [](const AgentEntry& a, const AgentEntry& b) {
        return a.order != b.order ? a.order < b.order : a.id < b.id;
    });

    // From here on preferences[i] and resolutions[i] belong to agents[i], so agents must not be
    // sorted or filtered again below this point.
    std::vector<agent::AgentPreference> preferences;
    {
        auto store = server.agent_catalog().lock_unless_poisoned();
        if (!store) return std::unexpected(poisoned());
        for (const AgentEntry& entry : agents) {
            preferences.push_back((*store)->preference(params.host, entry.id));
        }
    }

    // Where each program is: asked of the host in one discovery, or looked
    // for on this machine.
    std::vector<agent::ExecutableResolution> resolutions(agents.size());
    if (params.host) {
        const auto& manager = server.remote_manager();
        if (!manager) return std::unexpected(remote_transport_unavailable());
        auto host = resolve_host(server, *params.host);
        if (!host) return std::unexpected(std::move(host.error()));
        // With no agent to look for there is nothing to ask the host.
        if (!agents.empty()) {
            proto::ExecutableDiscoveryRequest request;
            for (std::size_t i = 0; i < agents.size(); ++i) {
                request.queries.push_back(
                    proto::ExecutableQuery{agents[i].id, agents[i].binary, preferences[i].executable_path});
            }
            request.timeout_millis = 10000;
            // May take up to the 10000 ms set above. Neither the registry nor the store is locked
            // meanwhile, so only callers building this same host are held up.
            auto found = manager->discover_executables(*host, request);
            if (!found) return std::unexpected(io_control_error(std::move(found.error())));
            for (std::size_t i = 0; i < agents.size(); ++i) {
                const auto item = std::ranges::find(found->items, agents[i].id, &proto::ExecutableDiscoveryItem::id);
                // Matching is by id, not position. An agent missing from the host's answer keeps
                // its empty resolution and is listed with no path and no error.
                if (item == found->items.end()) continue;
                resolutions[i] = agent::ExecutableResolution{item->detected_path, item->configured_path,
                                                             item->configured_error};
            }
        }
    } else {
        for (std::size_t i = 0; i < agents.size(); ++i) {
            resolutions[i] = agent::resolve_local(agents[i].binary, preferences[i].executable_path);
        }
    }

    proto::AgentReadinessResult result;
    result.host = params.host;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const AgentEntry& entry = agents[i];
        const agent::AgentPreference& preference = preferences[i];
        const agent::ExecutableResolution& found = resolutions[i];
        proto::AgentReadinessItem item;
        item.kind = entry.id;
        item.binary = entry.binary;
        item.detected_path = found.detected_path;
        // The path as the person entered it; item.path below is the one that resolved.
        item.configured_path = preference.executable_path;
        item.error = found.configured_error;
        // A resolved manual path wins over a detected one. If the manual path failed but the
        // program was detected, the item carries both the detected path and the error.
        if (found.configured_path) {
            item.path = found.configured_path;
            item.path_source = proto::AgentPathSource::manual;
        } else if (found.detected_path) {
            item.path = found.detected_path;
            item.path_source = proto::AgentPathSource::system_path;
        }
        // An agent without a usable path is never offered, whatever the preference says; with a
        // path, an unset preference counts as yes.
        item.show_in_quick_create = item.path && preference.show_in_quick_create.value_or(true);
        item.launch_args = preference.launch_args;
        // A login is known only for this machine's agents.
        if (!params.host) item.signed_in = agent_signed_in(server, entry.id, item.path.has_value());
        if (entry.raw != nullptr) {
            // A descriptor that does not read is dropped, and the agent is still listed without
            // it.
            auto descriptor = record::read_value<proto::AgentDescriptor>(*entry.raw);
            if (descriptor) item.descriptor = std::move(*descriptor);
        }
        result.agents.push_back(std::move(item));
    }
    result.scanned_at = proto::DateMillis::now();

    // The lock is taken anew, as none was held during the scan. The build lock is still held, so a
    // waiting caller sees this result on its second look at the cache.
    auto store = server.agent_catalog().lock_unless_poisoned();
    if (!store) return std::unexpected(poisoned());
    (*store)->cache(params.host, result);
    return result;
}

MethodResult agent_readiness(const HandlerContext& server, const std::optional<json::Value>& params) {
    // Params that do not read are no error: this machine, no refresh.
    auto decoded = decode<proto::AgentReadinessParams>(params);
    const proto::AgentReadinessParams asked =
        decoded ? std::move(*decoded) : proto::AgentReadinessParams{};
    auto catalog = agent_catalog(server, asked);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    return encode(*catalog);
}

}  // namespace pemu::engine::control
