// Remote sessions that outlived the previous daemon, taken up again from
// their bindings. Every SSH call runs without the registry lock.

#include "pemu/engine/control/remote_restore.hpp"

#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

#include "pemu/engine/control/session_change.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/session/remote_pump.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/proto/hosts/hosts.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine::control {

namespace {

namespace telem = pemu::telemetry;
using Case = proto::SessionStatus::Case;
using Outcome = RemoteRestoreOutcome;

void skipped(std::string_view id, std::string_view host, const char* reason,
             const platform::Error* error = nullptr) {
    telem::record("remote.restore_skipped", telem::Level::warn,
                  {{"session", telem::Value::text(telem::value::id(id))},
                   {"host", telem::Value::text(telem::value::id(host))},
                   {"reason", telem::Value::static_text(reason)},
                   {"io", error != nullptr ? telem::value::io_error(*error) : telem::Value::null()}});
}

// A failure is the host's being out of reach when ssh itself failed; any
// other (a Helper that does not match, a reply it cannot read) came from a
// host that answered.
bool unreachable(const remote::Failure& failure) { return failure.ssh.has_value(); }

RemoteRestoreTry unreachable_try(const remote::Failure& failure) {
    return {Outcome::unreachable, io_control_error(failure)};
}

// The session's record says it ended, with what its Holder kept.
void record_end(const HandlerContext& server, const std::string& id, const std::optional<proto::RemoteProcessExited>& facts) {
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return;
    Registry& registry = **guard;
    const auto record = registry.record(id);
    if (!record || record->status.which == Case::exited || registry.get(id)) return;
    // A Holder that kept no exit (its session collected) leaves the end
    // without a code.
    proto::ExitInfo exit;
    exit.reason = proto::ExitReason::exited;
    if (facts && (facts->code || facts->signal)) exit = remote_exit_info(facts->code, facts->signal);
    registry.update_record(id, [&](proto::SessionRecord& ended) {
        ended.status = proto::SessionStatus::exited(exit);
        ended.needs_input.reset();
        ended.remote_connection = proto::RemoteConnection{proto::RemoteConnectionState::exited, proto::DateMillis::now()};
    });
    // On disk before anything is answered of it: the next start has no
    // binding left to find the end by.
    (void)registry.persist_now();
    publish_session_updated(server, registry, id);
}

// What one pass knows: the hosts and manifests as it started, and each
// Helper it looked for, found or not, so that a host out of reach costs one
// ssh run per pass however many sessions it holds.
class RestoreRound {
  public:
    explicit RestoreRound(const HandlerContext& server)
        : server_(server), hosts_(proto::HostsConfig::load((server.config_dir() / "hosts.json").string())) {
        if (auto guard = server.registry()->lock_unless_poisoned()) manifests_ = (*guard)->manifests();
    }

    RemoteRestoreTry take_up(remote::RemoteBinding& binding);

  private:
    using HelperKey = std::tuple<std::string, std::string, std::uint16_t, std::uint16_t>;
    const remote::Result<remote::InstalledHelper>& helper_for(const remote::RemoteBinding& binding,
                                                              const proto::HostEntry& host);
    // The session's record shows its host being tried again.
    void show_reconnecting(const std::string& id);

    const HandlerContext& server_;
    proto::HostsConfig hosts_;
    Manifests manifests_;
    std::map<HelperKey, remote::Result<remote::InstalledHelper>> helpers_;
};

const remote::Result<remote::InstalledHelper>& RestoreRound::helper_for(const remote::RemoteBinding& binding,
                                                                        const proto::HostEntry& host) {
    const HelperKey key{binding.host_id, binding.helper_build_id, binding.protocol.major, binding.protocol.minor};
    auto cached = helpers_.find(key);
    if (cached == helpers_.end()) {
        cached = helpers_
                     .emplace(key, server_.remote_manager()->existing_helper(host, binding.helper_build_id,
                                                                            binding.protocol.major))
                     .first;
    }
    return cached->second;
}

void RestoreRound::show_reconnecting(const std::string& id) {
    auto guard = server_.registry()->lock_unless_poisoned();
    if (!guard) return;
    Registry& registry = **guard;
    const auto record = registry.record(id);
    if (!record || record->status.which == Case::exited || registry.get(id)) return;
    if (record->remote_connection && record->remote_connection->state == proto::RemoteConnectionState::reconnecting) {
        return;
    }
    registry.update_record(id, [](proto::SessionRecord& waiting) {
        waiting.remote_connection =
            proto::RemoteConnection{proto::RemoteConnectionState::reconnecting, proto::DateMillis::now()};
    });
    publish_session_updated(server_, registry, id);
}

RemoteRestoreTry RestoreRound::take_up(remote::RemoteBinding& binding) {
    const auto& manager = server_.remote_manager();
    const auto& store = server_.remote_bindings();
    std::optional<proto::SessionRecord> record;
    {
        auto guard = server_.registry()->lock_unless_poisoned();
        if (!guard) return {};
        if ((*guard)->get(binding.session_id)) return {};
        record = (*guard)->record(binding.session_id);
    }
    if (!record || !record->host || *record->host != binding.host_id) return {};
    const proto::HostEntry* host = hosts_.host(binding.host_id);
    if (host == nullptr) return {};
    const bool recorded_ended = record->status.which == Case::exited;

    const auto& found = helper_for(binding, *host);
    if (!found) {
        skipped(binding.session_id, binding.host_id, "helper_unavailable", &found.error());
        if (!unreachable(found.error())) return {};
        if (!recorded_ended) show_reconnecting(binding.session_id);
        return unreachable_try(found.error());
    }
    const remote::InstalledHelper& helper = *found;
    const proto::SessionSelector selector{binding.session_id, binding.session_token, binding.session_incarnation};
    auto inspection = manager->rpc<proto::SessionInspection>(helper, remote::HelperVerb::inspect, selector,
                                                             remote::helper_command_limit);
    if (!inspection) {
        skipped(binding.session_id, binding.host_id, "inspect_failed", &inspection.error());
        if (unreachable(inspection.error())) {
            if (!recorded_ended) show_reconnecting(binding.session_id);
            return unreachable_try(inspection.error());
        }
        // A session its host no longer keeps has nothing left to stop.
        auto kept = manager->keeps_session(helper, binding.session_id);
        if (!kept || *kept) return {};
        (void)store->remove(binding.session_id);
        record_end(server_, binding.session_id, std::nullopt);
        return {Outcome::ended, std::nullopt};
    }
    const auto* exited = std::get_if<proto::RemoteProcessExited>(&inspection->process_state.value);
    if (recorded_ended || exited != nullptr) {
        // The binding goes only once the Holder is stopped: until then it is
        // what reaches the Holder.
        if (auto killed = manager->kill(helper, selector); !killed) {
            skipped(binding.session_id, binding.host_id, "stop_failed", &killed.error());
            if (unreachable(killed.error())) return unreachable_try(killed.error());
            auto kept = manager->keeps_session(helper, binding.session_id);
            if (!kept || *kept) return {};
        }
        (void)store->remove(binding.session_id);
        record_end(server_, binding.session_id, exited != nullptr ? std::optional(*exited) : std::nullopt);
        return {Outcome::ended, std::nullopt};
    }

    SessionSpec spec;
    spec.session_id = binding.session_id;
    spec.cwd = record->cwd;
    spec.cols = inspection->cols;
    spec.rows = inspection->rows;
    spec.agent_id = record->kind.id;
    spec.log_folder = server_.logs_dir().string();
    spec.status_authority = authority_of(manifests_.get(), record->kind.id);
    RemoteAdoptSpec adopt{helper, binding.session_token, binding.session_incarnation, store->folder(),
                          manager, binding.last_output_offset};
    RemoteRestoreTry outcome;
    {
        auto guard = server_.registry()->lock_unless_poisoned();
        if (!guard) return {};
        if ((*guard)->adopt_remote(spec, adopt)) {
            outcome.outcome = Outcome::adopted;
            publish_session_updated(server_, **guard, binding.session_id);
        }
    }
    binding.session_token.release();
    return outcome;
}

// `id`'s binding as stored now; none once it was removed.
std::optional<remote::RemoteBinding> stored_binding(const HandlerContext& server, std::string_view id) {
    const auto& store = server.remote_bindings();
    if (!store) return std::nullopt;
    auto binding = store->load_one(store->path_of(id));
    if (!binding) return std::nullopt;
    return std::move(*binding);
}

}  // namespace

void report_remote_adopted(const std::vector<std::string>& adopted) {
    if (adopted.empty()) return;
    std::string list;
    for (const std::string& id : adopted) list += (list.empty() ? "\"" : ", \"") + id + "\"";
    platform::diagnostic_as_is("pemu-engine: adopted " + std::to_string(adopted.size()) +
                               " remote Holder session(s): [" + list + "]");
}

RemoteRestorePass restore_remote_bindings(const HandlerContext& server) {
    RemoteRestorePass pass;
    if (!server.remote_manager() || !server.remote_bindings()) return pass;
    auto bindings = server.remote_bindings()->load_all();
    if (!bindings) return pass;
    RestoreRound round(server);
    for (remote::RemoteBinding& binding : *bindings) {
        auto operation = SessionOperation::reserve(server, binding.session_id);
        if (!operation) continue;
        const RemoteRestoreTry tried = round.take_up(binding);
        if (tried.outcome == Outcome::adopted) pass.adopted.push_back(binding.session_id);
        if (tried.outcome == Outcome::unreachable) pass.unreachable.push_back(binding.session_id);
    }
    // A session listed running whose binding is gone can never be reached
    // again: the previous daemon stopped its Holder after seeing it end,
    // and was stopped itself before that end was on disk.
    std::vector<std::string> unbound;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return pass;
        const Registry& registry = **guard;
        for (const proto::SessionRecord& record : registry.records()) {
            if (!record.host || record.status.which == Case::exited) continue;
            if (!registry.ensure_unowned(record.id.value)) continue;
            std::error_code ignored;
            if (std::filesystem::exists(server.remote_bindings()->path_of(record.id.value), ignored)) continue;
            unbound.push_back(record.id.value);
        }
    }
    for (const std::string& id : unbound) {
        auto operation = SessionOperation::reserve(server, id);
        if (!operation || stored_binding(server, id)) continue;
        record_end(server, id, std::nullopt);
    }
    return pass;
}

void retry_unreachable_remotes(const HandlerContext& server, std::vector<std::string> ids, std::stop_token stop) {
    std::chrono::milliseconds pause = first_backoff;
    std::uint32_t attempts = 0;
    while (!ids.empty()) {
        const auto until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until) {
            if (stop.stop_requested()) return;
            std::this_thread::sleep_for(wait_slice);
        }
        ++attempts;
        pause = next_backoff(pause, attempts);
        RestoreRound round(server);
        std::vector<std::string> waiting;
        std::vector<std::string> adopted;
        for (const std::string& id : ids) {
            if (stop.stop_requested()) return;
            auto binding = stored_binding(server, id);
            if (!binding) continue;
            // A session busy with another operation (a removal, a reconnect)
            // is tried at the next pause.
            auto operation = SessionOperation::reserve(server, id);
            if (!operation) {
                waiting.push_back(id);
                continue;
            }
            const RemoteRestoreTry tried = round.take_up(*binding);
            if (tried.outcome == Outcome::adopted) adopted.push_back(id);
            if (tried.outcome == Outcome::unreachable) waiting.push_back(id);
        }
        report_remote_adopted(adopted);
        ids = std::move(waiting);
    }
}

RemoteRestoreTry restore_remote_binding(const HandlerContext& server, std::string_view id) {
    if (!server.remote_manager()) return {};
    auto binding = stored_binding(server, id);
    if (!binding) return {};
    RestoreRound round(server);
    return round.take_up(*binding);
}

std::expected<void, proto::ControlError> stop_bound_remote(const HandlerContext& server, std::string_view id) {
    const auto& manager = server.remote_manager();
    const auto& store = server.remote_bindings();
    if (!manager || !store) return {};
    auto binding = stored_binding(server, id);
    if (!binding) return {};
    const auto hosts = proto::HostsConfig::load((server.config_dir() / "hosts.json").string());
    const proto::HostEntry* host = hosts.host(binding->host_id);
    // A host no longer configured reaches nothing; the binding goes with
    // the session as before.
    if (host == nullptr) return {};
    auto helper = manager->existing_helper(*host, binding->helper_build_id, binding->protocol.major);
    if (!helper) return std::unexpected(io_control_error(std::move(helper.error())));
    const proto::SessionSelector selector{binding->session_id, binding->session_token, binding->session_incarnation};
    if (auto killed = manager->kill(*helper, selector); !killed) {
        // Stopped or collected before: the host keeps nothing of it.
        auto kept = manager->keeps_session(*helper, id);
        if (!kept || *kept) return std::unexpected(io_control_error(std::move(killed.error())));
    }
    (void)store->remove(id);
    return {};
}

}  // namespace pemu::engine::control
