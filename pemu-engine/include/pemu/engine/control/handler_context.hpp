#pragma once
// What a control method's handler may reach: the registry, the event bus,
// the daemon's folders and the settings and services handlers share. It is
// a narrow view of the server, cheap to make (one pointer); the server's
// socket, connection bookkeeping, admission state and test hooks stay out of
// reach. The accessor names are the server's own, so a handler reads the
// same whichever it was written against.
//
// Lock order is the server's (server.hpp): "registry" before anything a
// handler takes of its own.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pemu/engine/pr_monitor/wake.hpp"
#include "pemu/engine/events/event_bus.hpp"
#include "pemu/engine/inject/inject.hpp"
#include "pemu/engine/inject/shell_integration.hpp"
#include "pemu/engine/paths/daemon_paths.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/remote/binding.hpp"
#include "pemu/engine/session/launch_spec.hpp"
#include "pemu/json/value.hpp"
#include "pemu/platform/expected.hpp"
#include "pemu/proto/control/control_error.hpp"

namespace pemu::engine::cli_version {
class CliVersions;
}
namespace pemu::engine {
class AttachHub;
class Session;
}
namespace pemu::engine::remote {
class RemoteManager;
}
namespace pemu::engine::mcp_http {
class McpHttpEndpoint;
}
namespace pemu::engine::agent {
class AgentCatalogStore;
}
namespace pemu::engine::accounts {
class AccountStore;
}
namespace pemu::engine::worktree_health {
class ScanStore;
}
namespace pemu::engine::governor {
struct GovernorConfig;
}

namespace pemu::engine::control {

class AgentTools;
class AppActionHub;
class ControlServer;

// An agent's spoken summary of one turn, handed to the app at most once.
struct Spoken {
    std::string text;
    std::uint64_t turn = 0;
    bool collected = false;
};
using SpokenSummaries = std::map<std::string, Spoken, std::less<>>;
class HookQueue;
struct Scheduler;
class ThreadSet;
using governor::GovernorConfig;

using MethodResult = platform::Expected<json::Value, proto::ControlError>;

class HandlerContext {
public:
    // Every holder of the server may hand its handlers a view of it.
    HandlerContext(ControlServer& server) noexcept : server_(&server) {}  // NOLINT(google-explicit-constructor)

    const SharedRegistry& registry() const;
    EventBus events() const;
    const std::string& instance_id() const;
    const std::filesystem::path& socket_path() const;
    const DaemonPaths& paths() const;
    const DaemonEnvironment& environment() const;
    const std::filesystem::path& logs_dir() const;
    const std::filesystem::path& config_dir() const;
    const std::optional<std::filesystem::path>& notes_dir() const;
    const std::optional<remote::RemoteBindingStore>& remote_bindings() const;
    const std::shared_ptr<const remote::RemoteManager>& remote_manager() const;
    const std::shared_ptr<AttachHub>& attach_hub() const;
    const std::optional<HolderConfig>& holder() const;
    const std::optional<inject::InjectionConfig>& injection() const;
    // The shell integration a plain terminal gets now: the server's, unless
    // terminal.json switches it off; none without one.
    std::optional<inject::ShellIntegration> terminal_shell_integration() const;
    // Whether agents are asked to name their sessions now.
    bool session_naming_enabled() const;
    const std::function<void(int)>& process_exit() const;
    const std::shared_ptr<cli_version::CliVersions>& cli_versions() const;
    std::shared_ptr<const mcp_http::McpHttpEndpoint> mcp_endpoint() const;
    std::shared_ptr<const std::atomic<std::uint64_t>> connection_counter() const;
    std::uint64_t connection_count() const noexcept;
    std::uint64_t background_request_count() const noexcept;
    HookQueue& hook_queue() const;
    NamedMutex<agent::AgentCatalogStore>& agent_catalog() const;
    NamedMutex<accounts::AccountStore>& accounts() const;
    NamedMutex<GovernorConfig>& governor() const;
    pr_monitor::PrMonitorWake& pr_wake() const;
    std::expected<std::shared_ptr<std::mutex>, proto::ControlError> keyed_lock(std::string_view key) const;
    bool phone_reader() const noexcept;
    void set_phone_reader(bool on) const noexcept;
    NamedMutex<SpokenSummaries>& spoken() const;
    const std::shared_ptr<Scheduler>& scheduler() const;
    // The server's own threads, which shutdown stops and joins.
    const std::shared_ptr<ThreadSet>& threads() const;
    std::shared_mutex& account_gate() const;
    worktree_health::ScanStore& worktree_scans() const;
    AppActionHub& app_actions() const;
    // The browser pool and the computer-use service.
    const AgentTools& agent_tools() const;
    const std::shared_ptr<const AgentTools>& agent_tools_handle() const;

    // Another method through the whole method table, admission included:
    // for the handlers whose work is another method's (a task delivered as
    // a message).
    MethodResult dispatch_method(std::string_view method, std::optional<json::Value> params) const;

private:
    friend class SessionOperation;
    ControlServer& server() const { return *server_; }

    ControlServer* server_;
};

}  // namespace pemu::engine::control
