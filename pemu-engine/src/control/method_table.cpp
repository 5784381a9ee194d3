#include "pemu/engine/control/method_table.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "pemu/engine/control/agent_readiness.hpp"
#include "pemu/engine/control/daemon_shutdown.hpp"
#include "pemu/engine/control/engine_settings.hpp"
#include "pemu/engine/control/search_global.hpp"
#include "pemu/engine/control/events_wait.hpp"
#include "pemu/engine/control/operations.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/control/session_marks.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/workspace_methods.hpp"
#include "pemu/engine/tasks/methods.hpp"
#include "pemu/engine/telemetry/rpc.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/proto/hosts/hosts.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/session/companions.hpp"

namespace pemu::engine::control {

namespace {

using proto::method_catalog;
using proto::method_count;

// The five method sets and the background set. Names not in the catalog
// are caught at compile time below.
constexpr std::string_view note_checked[] = {
    "session.reconnect",       "session.resume",          "session.fork",
    "session.deliver_message", "session.send_key",        "session.send_text",
    "session.resize",          "session.read_screen",     "session.terminal_title",
    "session.reset_terminal",  "session.clear_scrollback", "session.capture_find",
    "session.find_history",    "session.read_scrollback", "session.read_scrollback_cells",
    "session.read_transcript", "session.hibernate",       "session.wake",
    "session.migrate",         "session.continue_with_account", "task.submit",
};
constexpr std::string_view account_writers[] = {
    "account.add",         "account.adopt",          "account.switch_all",
    "account.codex.login", "account.codex.capture",  "account.claude.login",
    "account.claude.capture",
};
constexpr std::string_view account_readers[] = {
    "session.spawn",   "session.resume",  "session.fork",
    "session.hibernate", "session.wake",  "session.migrate",
    "session.resume_from_history", "session.continue_with_account",
    "account.profiles.save", "account.profiles.remove",
};
constexpr std::string_view operation_guarded[] = {
    "session.wake",    "session.fork",      "session.kill",    "session.resume",
    "session.remove",  "session.migrate",   "session.archive", "session.hibernate",
    "session.reconnect", "session.unarchive", "session.reparent_worktree",
    "session.continue_with_account",
};
constexpr std::string_view per_connection[] = {"events.subscribe", "app.actions.publish",
                                               "app.reply"};
constexpr std::string_view background[] = {
    "host.usage",          "host.initialize",       "host.list_directories",
    "account.add",         "account.adopt",         "account.overview",
    "account.switch_all",  "account.claude.login",  "account.codex.login",
    "task.answer",         "task.cancel",           "app.perform",
    "session.spawn",       "session.spawn_tracked", "session.kill",
    "session.fork",        "session.remove",        "session.resume",
    "session.archive",     "session.migrate",       "session.reconnect",
    "session.continue_with_account", "session.delete_note", "session.list_dir",
    "session.read_diff",   "session.read_image",    "session.read_scrollback_cells",
    "session.capture_find", "session.find_history", "session.process_info",
    "search.global",       "computer.setup",        "computer.status",
    "worktree.cleanup",    "worktree.overview",     "worktree.integrate",
    "telemetry.upload_now",
};
constexpr std::string_view background_with_host[] = {"agent.readiness", "agent.configure"};

static_assert(std::size(note_checked) == 21);
static_assert(std::size(account_writers) == 7);
static_assert(std::size(account_readers) == 10);
static_assert(std::size(operation_guarded) == 12);
static_assert(std::size(background) == 37);

template <std::size_t N>
constexpr bool contains(const std::string_view (&set)[N], std::string_view name) {
    return std::find(std::begin(set), std::end(set), name) != std::end(set);
}

template <std::size_t N>
constexpr bool all_in_catalog(const std::string_view (&set)[N]) {
    for (std::string_view name : set) {
        if (std::find_if(method_catalog.begin(), method_catalog.end(),
                         [&](const auto& e) { return e.name == name; }) == method_catalog.end())
            return false;
    }
    return true;
}
static_assert(all_in_catalog(note_checked) && all_in_catalog(account_writers) &&
              all_in_catalog(account_readers) && all_in_catalog(operation_guarded) &&
              all_in_catalog(per_connection) && all_in_catalog(background) &&
              all_in_catalog(background_with_host));

constexpr std::array<MethodGates, method_count + 1> make_gates() {
    std::array<MethodGates, method_count + 1> out{};
    for (std::size_t i = 0; i < method_count; ++i) {
        const std::string_view n = method_catalog[i].name;
        out[i] = MethodGates{contains(note_checked, n),      contains(account_writers, n),
                             contains(account_readers, n),   contains(operation_guarded, n),
                             contains(per_connection, n),    contains(background, n),
                             contains(background_with_host, n)};
    }
    return out;
}
constexpr auto gates = make_gates();

constexpr bool writers_are_not_readers() {
    for (const auto& g : gates)
        if (g.account_writer && g.account_reader) return false;
    return true;
}
static_assert(writers_are_not_readers());

// ---------------------------------------------------------------------------
// Handlers that have landed. Every other catalog method answers not_found.

using Handler = MethodResult (*)(ControlServer&, std::optional<json::Value>&&);

MethodResult params_required() {
    return std::unexpected(
        proto::ControlError(proto::ControlCode::bad_request, "params are required"));
}

MethodResult handle_hello(ControlServer& s, std::optional<json::Value>&& p) { return s.hello(p); }
MethodResult handle_hook_report(ControlServer& s, std::optional<json::Value>&& p) {
    return s.hook_report(std::move(p));
}

// The handlers of these methods refuse absent params before anything else;
// the rest of their work has not landed.
MethodResult handle_needs_params(std::string_view method, const std::optional<json::Value>& p) {
    if (!p) return params_required();
    return std::unexpected(unknown_method(method));
}
MethodResult handle_session_spawn(ControlServer& s, std::optional<json::Value>&& p) {
    return session_spawn_identified(s, p, std::nullopt);
}
MethodResult handle_read_screen(ControlServer& s, std::optional<json::Value>&& p) {
    return session_read_screen(s, p);
}
MethodResult handle_read_scrollback(ControlServer& s, std::optional<json::Value>&& p) {
    return session_read_scrollback(s, p);
}
MethodResult handle_read_scrollback_cells(ControlServer& s, std::optional<json::Value>&& p) {
    return session_read_scrollback_cells(s, p);
}
MethodResult handle_capture_find(ControlServer& s, std::optional<json::Value>&& p) {
    return session_capture_find(s, p);
}
MethodResult handle_find_history(ControlServer& s, std::optional<json::Value>&& p) {
    return session_find_history(s, p);
}
MethodResult handle_send_text(ControlServer& s, std::optional<json::Value>&& p) {
    return session_send_text(s, p);
}
MethodResult handle_prepare_shutdown(ControlServer& s, std::optional<json::Value>&& p) {
    return daemon_prepare_shutdown(s, p);
}
MethodResult handle_shutdown(ControlServer& s, std::optional<json::Value>&& p) {
    return daemon_shutdown(s, p);
}
MethodResult handle_shutdown_if_idle(ControlServer& s, std::optional<json::Value>&& p) {
    return daemon_shutdown_if_idle(s, p);
}
MethodResult handle_terminal_configure(ControlServer& s, std::optional<json::Value>&& p) {
    return terminal_configure(s, p);
}
MethodResult handle_governor_configure(ControlServer& s, std::optional<json::Value>&& p) {
    return governor_configure(s, p);
}
MethodResult handle_spawn_tracked(ControlServer& s, std::optional<json::Value>&& p) {
    return session_spawn_tracked(s, p);
}
MethodResult handle_deliver_message(ControlServer& s, std::optional<json::Value>&& p) {
    return session_deliver_message(s, p);
}
MethodResult handle_send_key(ControlServer& s, std::optional<json::Value>&& p) {
    return session_send_key(s, p);
}
MethodResult handle_resize(ControlServer& s, std::optional<json::Value>&& p) {
    return session_resize(s, p);
}
MethodResult handle_reset_terminal(ControlServer& s, std::optional<json::Value>&& p) {
    return session_reset_terminal(s, p);
}
MethodResult handle_clear_scrollback(ControlServer& s, std::optional<json::Value>&& p) {
    return session_clear_scrollback(s, p);
}
MethodResult handle_rename(ControlServer& s, std::optional<json::Value>&& p) {
    return session_rename(s, p);
}
MethodResult handle_mark_seen(ControlServer& s, std::optional<json::Value>&& p) {
    return session_mark_seen(s, p);
}
MethodResult handle_mark_unread(ControlServer& s, std::optional<json::Value>&& p) {
    return session_mark_unread(s, p);
}
MethodResult handle_reveal(ControlServer& s, std::optional<json::Value>&& p) {
    return session_reveal(s, p);
}
MethodResult handle_terminal_title(ControlServer& s, std::optional<json::Value>&& p) {
    return session_terminal_title(s, p);
}
MethodResult handle_kill(ControlServer& s, std::optional<json::Value>&& p) {
    return session_kill(s, p);
}
MethodResult handle_remove(ControlServer& s, std::optional<json::Value>&& p) {
    return session_remove(s, p);
}
MethodResult handle_archive(ControlServer& s, std::optional<json::Value>&& p) {
    return session_archive(s, p);
}
MethodResult handle_unarchive(ControlServer& s, std::optional<json::Value>&& p) {
    return session_unarchive(s, p);
}
MethodResult handle_resume(ControlServer& s, std::optional<json::Value>&& p) {
    return session_resume(s, p);
}
MethodResult handle_hibernate(ControlServer& s, std::optional<json::Value>&& p) {
    return session_hibernate(s, p);
}
MethodResult handle_wake(ControlServer& s, std::optional<json::Value>&& p) {
    return session_wake(s, p);
}
MethodResult handle_workspace_snapshot(ControlServer& s, std::optional<json::Value>&& p) {
    return workspace_snapshot(s, p);
}
MethodResult handle_workspace_mutate(ControlServer& s, std::optional<json::Value>&& p) {
    return workspace_mutate(s, p);
}
MethodResult handle_search_global(ControlServer& s, std::optional<json::Value>&& p) {
    return search_global(s, p);
}
MethodResult handle_events_wait(ControlServer& s, std::optional<json::Value>&& p) {
    return events_wait(s, p);
}
MethodResult handle_browser_act(ControlServer&, std::optional<json::Value>&& p) {
    return handle_needs_params("browser.act", p);
}
MethodResult handle_test_run(ControlServer&, std::optional<json::Value>&& p) {
    return handle_needs_params("test.run", p);
}

// activity.list: the newest entries of the activity log, newest first; an
// engine without the log answers an empty list.
MethodResult handle_activity_list(ControlServer& s, std::optional<json::Value>&& p) {
    auto decoded = decode<proto::ActivityListParams>(p);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const std::size_t limit = std::clamp<std::size_t>(decoded->limit.value_or(100), 1, 300);
    json::Array entries;
    for (const proto::ActivityEntry& entry : s.events().recent_activity(limit)) {
        auto written = encode(entry);
        if (!written) return std::unexpected(std::move(written.error()));
        entries.push_back(std::move(*written));
    }
    return json::Value(json::Object{{"entries", json::Value(std::move(entries))}});
}

// host.list: hosts.json read afresh; a missing or unreadable file is an
// empty list.
MethodResult handle_host_list(ControlServer& s, std::optional<json::Value>&&) {
    const auto hosts = proto::HostsConfig::load((s.config_dir() / "hosts.json").string());
    return encode(hosts);
}

// session.list and state.snapshot answer alike.
MethodResult handle_session_list(ControlServer& s, std::optional<json::Value>&& p) {
    return session_list(s, p);
}
MethodResult handle_process_info(ControlServer& s, std::optional<json::Value>&& p) {
    return session_process_info(s, p);
}
MethodResult handle_list_dir(ControlServer& s, std::optional<json::Value>&& p) {
    return session_list_dir(s, p);
}
MethodResult handle_reopen_last(ControlServer& s, std::optional<json::Value>&& p) {
    return session_reopen_last(s, p);
}

// The task methods reach the registry, message delivery and the event bus
// through the server.
class ServerTaskHost final : public tasks::TaskHost {
public:
    explicit ServerTaskHost(ControlServer& server) : server_(server) {}
    std::expected<bool, proto::ControlError> is_live(const std::string& session_id) override {
        // Held only for the lookup.
        auto registry = server_.registry()->lock_unless_poisoned();
        if (!registry) return std::unexpected(poisoned());
        return (*registry)->is_live(session_id);
    }
    std::expected<json::Value, proto::ControlError> deliver_message(json::Value params) override {
        return server_.dispatch_method("session.deliver_message", std::move(params));
    }
    void publish(std::string_view name, const json::Value& params) override {
        server_.events().publish(name, params, std::nullopt);
    }

private:
    ControlServer& server_;
};

std::string task_store(const ControlServer& s) { return tasks::store_path(s.socket_path().string()); }

MethodResult handle_task_submit(ControlServer& s, std::optional<json::Value>&& p) {
    ServerTaskHost host(s);
    return tasks::task_submit(host, task_store(s), p);
}
MethodResult handle_task_answer(ControlServer& s, std::optional<json::Value>&& p) {
    ServerTaskHost host(s);
    return tasks::task_answer(host, task_store(s), p);
}
MethodResult handle_task_cancel(ControlServer& s, std::optional<json::Value>&& p) {
    ServerTaskHost host(s);
    return tasks::task_cancel(host, task_store(s), p);
}
MethodResult handle_task_report(ControlServer& s, std::optional<json::Value>&& p) {
    ServerTaskHost host(s);
    return tasks::task_report(host, task_store(s), p);
}
MethodResult handle_task_get(ControlServer& s, std::optional<json::Value>&& p) {
    return tasks::task_get(task_store(s), p);
}
MethodResult handle_task_list(ControlServer& s, std::optional<json::Value>&& p) {
    return tasks::task_list(task_store(s), p);
}

struct HandlerRow {
    std::string_view name;
    Handler handler;
};
constexpr HandlerRow landed[] = {
    {"hello", handle_hello},
    {"hook.report", handle_hook_report},
    {"session.spawn", handle_session_spawn},
    {"browser.act", handle_browser_act},
    {"test.run", handle_test_run},
    {"host.list", handle_host_list},
    {"activity.list", handle_activity_list},
    {"session.list", handle_session_list},
    {"state.snapshot", handle_session_list},
    {"task.submit", handle_task_submit},
    {"task.answer", handle_task_answer},
    {"task.cancel", handle_task_cancel},
    {"task.report", handle_task_report},
    {"task.get", handle_task_get},
    {"task.list", handle_task_list},
    {"session.read_screen", handle_read_screen},
    {"session.read_scrollback", handle_read_scrollback},
    {"session.read_scrollback_cells", handle_read_scrollback_cells},
    {"session.capture_find", handle_capture_find},
    {"session.find_history", handle_find_history},
    {"session.send_text", handle_send_text},
    {"session.send_key", handle_send_key},
    {"session.resize", handle_resize},
    {"session.reset_terminal", handle_reset_terminal},
    {"session.clear_scrollback", handle_clear_scrollback},
    {"agent.readiness", agent_readiness},
    {"session.rename", handle_rename},
    {"session.mark_seen", handle_mark_seen},
    {"session.mark_unread", handle_mark_unread},
    {"session.reveal", handle_reveal},
    {"session.terminal_title", handle_terminal_title},
    {"session.kill", handle_kill},
    {"session.remove", handle_remove},
    {"session.archive", handle_archive},
    {"session.unarchive", handle_unarchive},
    {"session.resume", handle_resume},
    {"session.hibernate", handle_hibernate},
    {"session.wake", handle_wake},
    {"session.deliver_message", handle_deliver_message},
    {"daemon.prepare_shutdown", handle_prepare_shutdown},
    {"daemon.shutdown", handle_shutdown},
    {"daemon.shutdown_if_idle", handle_shutdown_if_idle},
    {"terminal.configure", handle_terminal_configure},
    {"governor.configure", handle_governor_configure},
    {"session.reopen_last", handle_reopen_last},
    {"session.process_info", handle_process_info},
    {"session.list_dir", handle_list_dir},
    {"workspace.snapshot", handle_workspace_snapshot},
    {"workspace.mutate", handle_workspace_mutate},
    {"search.global", handle_search_global},
    {"events.wait", handle_events_wait},
    {"session.spawn_tracked", handle_spawn_tracked},
};
static_assert(all_in_catalog({"hello", "hook.report", "session.spawn", "browser.act", "test.run",
                              "host.list", "activity.list", "session.list", "state.snapshot",
                              "task.submit", "task.answer", "task.cancel", "task.report",
                              "task.get", "task.list", "session.read_screen",
                              "session.read_scrollback", "session.read_scrollback_cells",
                              "session.capture_find", "session.find_history",
                              "session.send_text", "session.send_key", "session.resize",
                              "session.reset_terminal", "session.clear_scrollback",
                              "agent.readiness"}));
static_assert(all_in_catalog({"session.rename", "session.mark_seen", "session.mark_unread",
                              "session.reveal", "session.terminal_title"}));
static_assert(all_in_catalog({"session.kill", "session.remove", "session.archive",
                              "session.unarchive", "session.hibernate", "session.wake"}));
static_assert(all_in_catalog({"session.deliver_message", "daemon.prepare_shutdown",
                              "daemon.shutdown", "daemon.shutdown_if_idle",
                              "terminal.configure", "governor.configure",
                              "session.reopen_last", "session.process_info",
                              "session.list_dir"}));
static_assert(all_in_catalog({"workspace.snapshot", "workspace.mutate", "search.global"}));
static_assert(all_in_catalog({"events.wait"}));
static_assert(all_in_catalog({"session.spawn_tracked"}));
static_assert(all_in_catalog({"session.resume"}));

constexpr std::array<Handler, method_count> make_handlers() {
    std::array<Handler, method_count> out{};
    for (const auto& row : landed) {
        for (std::size_t i = 0; i < method_count; ++i)
            if (method_catalog[i].name == row.name) out[i] = row.handler;
    }
    return out;
}
constexpr auto handlers = make_handlers();

}  // namespace

MethodGates gates_of(std::size_t index) noexcept { return gates[std::min(index, method_count)]; }
MethodGates gates_of(std::string_view method) noexcept { return gates_of(proto::find_method(method)); }

bool runs_in_background(std::string_view method, const json::Value* params) noexcept {
    const MethodGates g = gates_of(method);
    if (g.background) return true;
    if (!g.background_with_host || params == nullptr) return false;
    const json::Object* object = params->if_object();
    if (object == nullptr) return false;
    const json::Value* host = object->find("host");
    return host != nullptr && host->is_string();
}

proto::ControlError unknown_method(std::string_view method) {
    std::string message = "method \"";
    json::append_escaped(message, method);
    message += "\" is not implemented by this engine yet";
    return {proto::ControlCode::not_found, std::move(message)};
}

std::expected<json::Value, proto::ControlError> call_handler(ControlServer& server,
                                                            std::string_view method,
                                                            std::optional<json::Value> params) {
    const std::size_t index = proto::find_method(method);
    if (index >= method_count || handlers[index] == nullptr) {
        return std::unexpected(unknown_method(method));
    }
    return handlers[index](server, std::move(params));
}

// ---------------------------------------------------------------------------

SessionOperation::SessionOperation(SessionOperation&& other) noexcept
    : server_(std::exchange(other.server_, nullptr)), session_(std::move(other.session_)) {
    other.session_.reset();
}

SessionOperation::~SessionOperation() {
    if (server_ == nullptr || !session_) return;
    if (auto busy = server_->busy_sessions_.lock_unless_poisoned()) {
        auto it = (*busy)->find(*session_);
        if (it != (*busy)->end()) (*busy)->erase(it);
    }
}

std::expected<SessionOperation, proto::ControlError> SessionOperation::acquire(
    ControlServer& server, std::string_view method, const std::optional<json::Value>& params) {
    if (!gates_of(method).operation_guarded || !params) return SessionOperation();
    const json::Object* object = params->if_object();
    if (object == nullptr) return SessionOperation();
    const json::Value* id = object->find("sessionID");
    if (id == nullptr || !id->is_string()) return SessionOperation();
    return reserve(server, id->as_string());
}

std::expected<SessionOperation, proto::ControlError> SessionOperation::reserve(
    ControlServer& server, std::optional<std::string> session_id) {
    if (!session_id) return SessionOperation();
    auto busy = server.busy_sessions_.lock_unless_poisoned();
    if (!busy) return std::unexpected(poisoned());
    if (!(*busy)->insert(*session_id).second) {
        return std::unexpected(proto::ControlError(proto::ControlCode::bad_request,
                                                   std::string(session_busy_refusal)));
    }
    SessionOperation op;
    op.server_ = &server;
    op.session_ = std::move(session_id);
    return op;
}

// ---------------------------------------------------------------------------

MethodResult ControlServer::dispatch_method(std::string_view method,
                                            std::optional<json::Value> params) {
    // The envelope reader gives null params as absent; callers inside the
    // daemon get the same treatment.
    if (params && params->is_null()) params.reset();
    const std::size_t index = proto::find_method(method);
    const MethodGates g = gates_of(index);

    // 1. Note check: a note has no terminal.
    if (g.note_checked) {
        const json::Value* p = params ? &*params : nullptr;
        if (auto session = telemetry::request_session(p)) {
            auto registry = registry_->lock_unless_poisoned();
            if (!registry) return std::unexpected(poisoned());
            const bool note = (*registry)->is_note(*session);
            registry->unlock();
            if (note) {
                return std::unexpected(proto::ControlError(
                    proto::ControlCode::session_has_no_terminal,
                    *session + " is a note, which has no terminal; " + std::string(method) +
                        " applies only to agents and terminals"));
            }
        }
    }

    // 2 and 3. The account gate, only ever tried. Released after the
    // operation guard (declared first, destroyed last).
    std::unique_lock<std::shared_mutex> writer(account_gate_, std::defer_lock);
    std::shared_lock<std::shared_mutex> reader(account_gate_, std::defer_lock);
    if (g.account_writer && !writer.try_lock()) {
        return std::unexpected(proto::ControlError(proto::ControlCode::bad_request,
                                                   std::string(account_writer_refusal)));
    }
    if (g.account_reader && !reader.try_lock()) {
        return std::unexpected(proto::ControlError(proto::ControlCode::bad_request,
                                                   std::string(account_reader_refusal)));
    }

    // 4. The session operation guard.
    auto operation = SessionOperation::acquire(*this, method, params);
    if (!operation) return std::unexpected(std::move(operation.error()));

    // 5. The name and the call.
    if (index == method_count) return std::unexpected(unknown_method(method));
    if (g.per_connection) {
        return std::unexpected(proto::ControlError(
            proto::ControlCode::bad_request,
            std::string(method) + " is answered per connection, not dispatched"));
    }
    if (handler_override_) {
        if (auto answer = handler_override_(method, params)) return std::move(*answer);
    }
    if (Handler h = handlers[index]) return h(*this, std::move(params));
    return std::unexpected(unknown_method(method));
    // 6. The guard, then the reader share, then the writer side go here.
}

}  // namespace pemu::engine::control
