// Remote sessions that outlived the previous daemon, taken up again from
// their bindings. Every SSH call runs without the registry lock.

#include "pemu/engine/control/remote_restore.hpp"

#include <map>
#include <tuple>

#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/proto/hosts/hosts.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine::control {

namespace {

namespace telem = pemu::telemetry;
using Case = proto::SessionStatus::Case;

void skipped(std::string_view id, std::string_view host, const char* reason,
             const platform::Error* error = nullptr) {
    telem::record("remote.restore_skipped", telem::Level::warn,
                  {{"session", telem::Value::text(telem::value::id(id))},
                   {"host", telem::Value::text(telem::value::id(host))},
                   {"reason", telem::Value::static_text(reason)},
                   {"io", error != nullptr ? telem::value::io_error(*error) : telem::Value::null()}});
}

}  // namespace

std::vector<std::string> restore_remote_bindings(const HandlerContext& server) {
    std::vector<std::string> adopted;
    const auto& manager = server.remote_manager();
    const auto& store = server.remote_bindings();
    if (!manager || !store) return adopted;
    auto bindings = store->load_all();
    if (!bindings) return adopted;
    const auto hosts = proto::HostsConfig::load((server.config_dir() / "hosts.json").string());
    Manifests manifests;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return adopted;
        manifests = (*guard)->manifests();
    }
    using HelperKey = std::tuple<std::string, std::string, std::uint16_t, std::uint16_t>;
    std::map<HelperKey, std::optional<remote::InstalledHelper>> helpers;

    for (remote::RemoteBinding& binding : *bindings) {
        auto operation = SessionOperation::reserve(server, binding.session_id);
        if (!operation) continue;
        std::optional<proto::SessionRecord> record;
        {
            auto guard = server.registry()->lock_unless_poisoned();
            if (!guard) return adopted;
            if ((*guard)->get(binding.session_id)) continue;
            record = (*guard)->record(binding.session_id);
        }
        if (!record || !record->host || *record->host != binding.host_id) continue;
        const proto::HostEntry* host = hosts.host(binding.host_id);
        if (host == nullptr) continue;

        const HelperKey key{binding.host_id, binding.helper_build_id, binding.protocol.major, binding.protocol.minor};
        auto cached = helpers.find(key);
        if (cached == helpers.end()) {
            auto found = manager->existing_helper(*host, binding.helper_build_id, binding.protocol.major);
            cached = helpers.emplace(key, found ? std::optional(*found) : std::nullopt).first;
        }
        if (!cached->second) {
            skipped(binding.session_id, binding.host_id, "helper_unavailable");
            continue;
        }
        const remote::InstalledHelper& helper = *cached->second;
        const proto::SessionSelector selector{binding.session_id, binding.session_token, binding.session_incarnation};
        auto inspection = manager->rpc<proto::SessionInspection>(helper, remote::HelperVerb::inspect, selector,
                                                                 remote::helper_command_limit);
        if (!inspection) {
            skipped(binding.session_id, binding.host_id, "inspect_failed", &inspection.error());
            continue;
        }
        const bool running = std::holds_alternative<proto::RemoteProcessRunning>(inspection->process_state.value);
        if (record->status.which == Case::exited || !running) {
            (void)manager->kill(helper, selector);
            (void)store->remove(binding.session_id);
            continue;
        }

        SessionSpec spec;
        spec.session_id = binding.session_id;
        spec.cwd = record->cwd;
        spec.cols = inspection->cols;
        spec.rows = inspection->rows;
        spec.agent_id = record->kind.id;
        spec.log_folder = server.logs_dir().string();
        spec.status_authority = authority_of(manifests.get(), record->kind.id);
        RemoteAdoptSpec adopt{helper,   binding.session_token, binding.session_incarnation, store->folder(),
                              manager,  binding.last_output_offset};
        {
            auto guard = server.registry()->lock_unless_poisoned();
            if (!guard) return adopted;
            if (auto done = (*guard)->adopt_remote(spec, adopt)) adopted.push_back(*done);
        }
        binding.session_token.release();
    }
    return adopted;
}

void stop_bound_remote(const HandlerContext& server, std::string_view id) {
    const auto& manager = server.remote_manager();
    const auto& store = server.remote_bindings();
    if (!manager || !store) return;
    auto binding = store->load_one(store->path_of(id));
    if (!binding) return;
    const auto hosts = proto::HostsConfig::load((server.config_dir() / "hosts.json").string());
    const proto::HostEntry* host = hosts.host(binding->host_id);
    if (host == nullptr) return;
    auto helper = manager->existing_helper(*host, binding->helper_build_id, binding->protocol.major);
    if (!helper) return;
    const proto::SessionSelector selector{binding->session_id, binding->session_token, binding->session_incarnation};
    if (!manager->kill(*helper, selector)) return;
    (void)store->remove(id);
}

}  // namespace pemu::engine::control
