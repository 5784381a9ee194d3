/*
 * Gives method handlers their view of the control server: each call is passed on to the server
 * object behind server_, and the context adds no state of its own here. Most results are
 * references into that server, so they are valid only as long as it lives. Work that outlasts a
 * request should copy the shared handles instead. The methods are const because they leave the
 * context unchanged, although several hand out server state that can be modified.
 */
#include "pemu/engine/control/handler_context.hpp"

#include "pemu/engine/control/server.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/registry/registered_session.hpp"

namespace pemu::engine::control {

const SharedRegistry& HandlerContext::registry() const { return server_->registry_; }
EventBus HandlerContext::events() const { return server_->events_; }
const std::string& HandlerContext::instance_id() const { return server_->instance_id_; }
const std::filesystem::path& HandlerContext::socket_path() const { return server_->paths_.socket; }
const DaemonPaths& HandlerContext::paths() const { return server_->paths_; }
const DaemonEnvironment& HandlerContext::environment() const { return server_->environment_; }
const std::filesystem::path& HandlerContext::logs_dir() const { return server_->paths_.logs_dir; }
const std::filesystem::path& HandlerContext::config_dir() const {
    return server_->paths_.config_dir;
}
const std::optional<std::filesystem::path>& HandlerContext::notes_dir() const {
    return server_->notes_dir_;
}
const std::optional<remote::RemoteBindingStore>& HandlerContext::remote_bindings() const {
    return server_->remote_bindings_;
}
const std::shared_ptr<const remote::RemoteManager>& HandlerContext::remote_manager() const {
    return server_->remote_manager_;
}
const std::shared_ptr<AttachHub>& HandlerContext::attach_hub() const { return server_->attach_hub_; }
const std::optional<HolderConfig>& HandlerContext::holder() const { return server_->holder_; }
const std::optional<inject::InjectionConfig>& HandlerContext::injection() const {
    return server_->injection_;
}
// Calls a function held by the server each time, so the answer is not fixed when the context is
// made.
bool HandlerContext::session_naming_enabled() const { return server_->session_naming_enabled_(); }
// Empty in two cases: the server has no shell integration, or the user's terminal settings turn it
// off. The first is tested before the settings are read.
std::optional<inject::ShellIntegration> HandlerContext::terminal_shell_integration() const {
    if (!server_->shell_integration_) return std::nullopt;
    // The settings file is read at each launch: a change applies to the next
    // terminal.
    if (!terminal_settings(server_->paths_.config_dir).shell_integration) return std::nullopt;
    return server_->shell_integration_;
}
// The function may be empty; the shutdown methods test it and start no exit thread without it.
const std::function<void(int)>& HandlerContext::process_exit() const { return server_->process_exit_; }
const std::shared_ptr<cli_version::CliVersions>& HandlerContext::cli_versions() const {
    return server_->cli_versions_;
}
std::shared_ptr<const mcp_http::McpHttpEndpoint> HandlerContext::mcp_endpoint() const {
    return server_->mcp_endpoint();
}
// Shares the live counter, read-only, so a thread can go on polling it after the request has been
// answered, as the idle exit does. connection_count below gives only the value at the moment of
// the call.
std::shared_ptr<const std::atomic<std::uint64_t>> HandlerContext::connection_counter() const {
    return server_->connections_;
}
std::uint64_t HandlerContext::connection_count() const noexcept { return server_->connections_->load(); }
std::uint64_t HandlerContext::background_request_count() const noexcept {
    return server_->background_requests_->load();
}
HookQueue& HandlerContext::hook_queue() const { return server_->hook_queue_; }
worktree_health::ScanStore& HandlerContext::worktree_scans() const { return server_->worktree_scans_; }
AppActionHub& HandlerContext::app_actions() const { return server_->app_actions_; }
// Dereferences the pointer without a test, so the server must hold agent tools when this is
// called. The handle below can be tested for null and copied into a thread.
const AgentTools& HandlerContext::agent_tools() const { return *server_->agent_tools_; }
const std::shared_ptr<const AgentTools>& HandlerContext::agent_tools_handle() const {
    return server_->agent_tools_;
}
NamedMutex<agent::AgentCatalogStore>& HandlerContext::agent_catalog() const {
    return server_->agent_catalog_;
}
NamedMutex<accounts::AccountStore>& HandlerContext::accounts() const { return server_->accounts_; }
NamedMutex<GovernorConfig>& HandlerContext::governor() const { return server_->governor_; }
pr_monitor::PrMonitorWake& HandlerContext::pr_wake() const { return server_->pr_wake_; }
// The shared pointer keeps the mutex alive for as long as the caller holds it; the error has to be
// checked first.
std::expected<std::shared_ptr<std::mutex>, proto::ControlError> HandlerContext::keyed_lock(
    std::string_view key) const {
    return server_->keyed_lock(key);
}
bool HandlerContext::phone_reader() const noexcept { return server_->phone_reader_.load(); }
// Const applies to the context only: this stores into the server's atomic flag, so every context
// on the same server sees the new value.
void HandlerContext::set_phone_reader(bool on) const noexcept { server_->phone_reader_.store(on); }
NamedMutex<SpokenSummaries>& HandlerContext::spoken() const { return server_->spoken_; }
const std::shared_ptr<Scheduler>& HandlerContext::scheduler() const { return server_->scheduler_; }
const std::shared_ptr<ThreadSet>& HandlerContext::threads() const { return server_->threads_; }
std::shared_mutex& HandlerContext::account_gate() const { return server_->account_gate_; }

// Lets a handler run another control method by name through the server's own dispatch. The
// parameters are moved on, and absent ones stay absent.
MethodResult HandlerContext::dispatch_method(std::string_view method,
                                             std::optional<json::Value> params) const {
    return server_->dispatch_method(method, std::move(params));
}

}  // namespace pemu::engine::control
