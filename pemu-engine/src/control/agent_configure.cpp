/*
 * Saves the settings for one agent kind and answers with the agent catalog that results. The kind
 * is checked against the loaded manifests, then the host if one was sent, and only then is the
 * preference written, so a refused request leaves the store untouched. The registry and store
 * locks each sit in their own block because agent_catalog at the end takes both again.
 */
#include "pemu/engine/control/agent_configure.hpp"

#include "pemu/engine/agent/catalog_store.hpp"
#include "pemu/engine/control/agent_readiness.hpp"
#include "pemu/engine/control/host_methods.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/detect/engine.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"

namespace pemu::engine::control {

MethodResult agent_configure(const HandlerContext& server, const proto::AgentConfigureParams& params) {
    const std::string& id = params.kind.id;
    {
        auto registry = server.registry()->lock_unless_poisoned();
        if (!registry) return std::unexpected(poisoned());
        const Manifests& manifests = (*registry)->manifests();
        const detect::Manifest* manifest = manifests ? manifests->manifest(id) : nullptr;
        if (manifest == nullptr) {
            return fail(proto::ControlCode::not_found, "no manifest for agent " + proto::debug_quoted(id));
        }
        // agent_catalog skips manifests without an agent block or binary, so a preference saved
        // for one would never show up there.
        if (!manifest->agent || !manifest->agent->binary) {
            return fail(proto::ControlCode::bad_request,
                        "terminal and generic manifests cannot be configured as Agents");
        }
    }
    if (params.host) {
        // Called only for its error; the store is keyed by the host's name, not by the resolved
        // host.
        if (auto host = resolve_host(server, *params.host); !host) {
            return std::unexpected(std::move(host.error()));
        }
    }
    {
        auto store = server.agent_catalog().lock_unless_poisoned();
        if (!store) return std::unexpected(poisoned());
        agent::AgentPreference preference;
        // The path and the quick-create flag go in just as sent, so a request that omits one
        // passes on an empty value instead of the stored one.
        preference.executable_path = params.executable_path;
        preference.show_in_quick_create = params.show_in_quick_create;
        // Clients that only edit the path keep the stored arguments.
        preference.launch_args = params.launch_args
                                     ? *params.launch_args
                                     : (*store)->preference(params.host, id).launch_args;
        if (auto stored = (*store)->configure(params.host, id, std::move(preference)); !stored) {
            return std::unexpected(io_control_error(std::move(stored.error())));
        }
    }
    // The refresh is forced because a catalog cached before this call still carries the old
    // preference.
    auto catalog = agent_catalog(server, proto::AgentReadinessParams{params.host, true});
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    return encode(*catalog);
}

}  // namespace pemu::engine::control
