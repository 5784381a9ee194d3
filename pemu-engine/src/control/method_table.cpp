/*
 * Ties each control method name to its handler, its params record and its gates, and carries a
 * call from name to answer. The table is checked against the protocol catalog at compile time, so
 * an index found in the catalog is also valid for the rows and the gates derived from them.
 * `dispatch_method` takes the full path: note check, account gate, session reservation, then the
 * handler. `call_handler` goes straight to the handler and applies no gates. The locks and the
 * reservation are scope-bound, so every return from dispatch gives them back.
 */
#include "pemu/engine/control/method_table.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "pemu/engine/control/account_handoff.hpp"
#include "pemu/engine/control/account_methods.hpp"
#include "pemu/engine/control/account_profiles.hpp"
#include "pemu/engine/control/account_switch.hpp"
#include "pemu/engine/control/agent_configure.hpp"
#include "pemu/engine/control/agent_readiness.hpp"
#include "pemu/engine/control/agent_tools.hpp"
#include "pemu/engine/control/client_active.hpp"
#include "pemu/engine/control/api_methods.hpp"
#include "pemu/engine/control/app_methods.hpp"
#include "pemu/engine/control/daemon_shutdown.hpp"
#include "pemu/engine/control/engine_settings.hpp"
#include "pemu/engine/control/search_global.hpp"
#include "pemu/engine/control/events_wait.hpp"
#include "pemu/engine/control/host_methods.hpp"
#include "pemu/engine/control/host_usage.hpp"
#include "pemu/engine/control/notes.hpp"
#include "pemu/engine/control/operations.hpp"
#include "pemu/engine/control/schedule_methods.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/control/session_marks.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/voice_methods.hpp"
#include "pemu/engine/control/telemetry_upload.hpp"
#include "pemu/engine/control/workspace_methods.hpp"
#include "pemu/engine/control/worktree_methods.hpp"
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

// ---------------------------------------------------------------------------
// Methods whose whole work is shaped here.

// activity.list: the newest entries of the activity log, newest first; an
// engine without the log answers an empty list.
MethodResult activity_list(const HandlerContext& s, const proto::ActivityListParams& p) {
    // A missing limit means 100, a limit of 0 is raised to 1, and 1000 is cut to 300.
    const std::size_t limit = std::clamp<std::size_t>(p.limit.value_or(100), 1, 300);
    json::Array entries;
    for (const proto::ActivityEntry& entry : s.events().recent_activity(limit)) {
        auto written = encode(entry);
        // One entry that cannot be encoded fails the whole call; no shortened list is returned.
        if (!written) return std::unexpected(std::move(written.error()));
        entries.push_back(std::move(*written));
    }
    return json::Value(json::Object{{"entries", json::Value(std::move(entries))}});
}

// host.list: hosts.json read afresh; a missing or unreadable file is an
// empty list.
std::expected<proto::HostsConfig, proto::ControlError> host_list(const HandlerContext& s) {
    return proto::HostsConfig::load((s.config_dir() / "hosts.json").string());
}

// Calls the shared spawn routine without an identity. The wrapper gives the table a function with
// just the context and the params to bind.
MethodResult session_spawn(const HandlerContext& s, const std::optional<json::Value>& p) {
    return session_spawn_identified(s, p, std::nullopt);
}

// The task methods reach the registry, message delivery and the event bus
// through the context.
class ContextTaskHost final : public tasks::TaskHost {
public:
    explicit ContextTaskHost(const HandlerContext& context) : context_(context) {}
    std::expected<bool, proto::ControlError> is_live(const std::string& session_id) override {
        // Held only for the lookup.
        auto registry = context_.registry()->lock_unless_poisoned();
        if (!registry) return std::unexpected(poisoned());
        return (*registry)->is_live(session_id);
    }
    std::expected<json::Value, proto::ControlError> deliver_message(json::Value params) override {
        // Goes through dispatch by name, so the note check of that row applies here too. The row
        // has no other gate, so this nested call cannot collide with an account lock or a session
        // reservation held by the outer task method.
        return context_.dispatch_method("session.deliver_message", std::move(params));
    }
    void publish(std::string_view name, const json::Value& params) override {
        context_.events().publish(name, params, std::nullopt);
    }

private:
    HandlerContext context_;
};

std::string task_store(const HandlerContext& s) { return tasks::store_path(s.paths()); }

// A task method that changes a task, with the host it reports through.
template <class P, tasks::TaskReply (*Fn)(tasks::TaskHost&, const std::string&, const P&)>
MethodResult task_change(const HandlerContext& s, const P& p) {
    // Made afresh for each call and gone when it returns. `Fn` is a template argument, so each
    // task method becomes a plain function of its own that `bind` can take by address.
    ContextTaskHost host(s);
    return Fn(host, task_store(s), p);
}
// A task method that only reads the store.
template <class P, tasks::TaskReply (*Fn)(const std::string&, const P&)>
MethodResult task_read(const HandlerContext& s, const P& p) {
    return Fn(task_store(s), p);
}

// ---------------------------------------------------------------------------
// The rows, in catalog order.

using namespace gate;
using namespace proto;
constexpr unsigned B = background;

// Position matters: the index that `find_method` gives for a name is used here directly, so a new
// method goes in at its place in the catalog. A row out of order, missing or with another params
// record stops the build at the assertion below. Changing a flag here is enough to change how a
// method is gated, since `gates` is computed from these rows. Two names may share a handler, as
// session.list and state.snapshot do.
constexpr MethodSpec rows[] = {
    {"hello", none, bind<&hello, HelloParams>},
    {"events.wait", none, bind<&events_wait, EventsWaitParams>},
    {"hook.report", none, bind<&hook_report, HookReportParams>},
    {"daemon.prepare_shutdown", none, bind<&daemon_prepare_shutdown, EmptyParams>},
    {"daemon.shutdown", none, bind<&daemon_shutdown, EmptyParams>},
    {"daemon.shutdown_if_idle", none, bind<&daemon_shutdown_if_idle, EmptyParams>},
    {"client.set_active", none, bind<&client_set_active, ClientActiveParams>},
    {"activity.list", none, bind<&activity_list>},
    {"telemetry.upload_now", B, bind<&telemetry_upload_now, EmptyParams>},
    {"events.subscribe", none,
     per_connection<EventsSubscribeParams, ConnectionMethod::events_subscribe>},
    {"app.actions.publish", none,
     per_connection<AppActionsPublishParams, ConnectionMethod::app_actions_publish>},
    {"app.reply", none, per_connection<AppReplyParams, ConnectionMethod::app_reply>},
    {"session.spawn", reader | B, bind<&session_spawn, SessionSpawnParams>},
    {"session.spawn_tracked", B, bind<&session_spawn_tracked, SessionSpawnTrackedParams>},
    {"session.list", none, bind<&session_list, EmptyParams>},
    {"state.snapshot", none, bind<&session_list, EmptyParams>},
    {"session.kill", operation | B, bind<&session_kill, SessionIdParams>},
    {"session.remove", operation | B, bind<&session_remove, SessionIdParams>},
    {"session.rename", none, bind<&session_rename, SessionRenameParams>},
    {"session.reconnect", note | operation | B, bind<&session_reconnect, SessionIdParams>},
    {"session.resume", note | reader | operation | B, bind<&session_resume, SessionIdParams>},
    {"session.fork", note | reader | operation | B, bind<&session_fork, SessionForkParams>},
    {"session.hibernate", note | reader | operation, bind<&session_hibernate, SessionIdParams>},
    {"session.wake", note | reader | operation, bind<&session_wake, SessionIdParams>},
    {"session.archive", operation | B, bind<&session_archive, SessionIdParams>},
    {"session.unarchive", operation, bind<&session_unarchive, SessionIdParams>},
    {"session.reopen_last", none, bind<&session_reopen_last, EmptyParams>},
    {"session.delete_note", B, bind<&session_delete_note, SessionIdParams>},
    {"session.reveal", none, bind<&session_reveal, SessionIdParams>},
    {"session.migrate", note | reader | operation | B, bind<&session_migrate, SessionMigrateParams>},
    {"session.reparent_worktree", operation, bind<&session_reparent_worktree, SessionReparentWorktreeParams>},
    {"session.history", none, bind<&session_history, EmptyParams>},
    {"session.resume_from_history", reader, bind<&session_resume_from_history, ResumeFromHistoryParams>},
    {"session.mark_seen", none, bind<&session_mark_seen, SessionIdParams>},
    {"session.mark_unread", none, bind<&session_mark_unread, SessionIdParams>},
    {"session.deliver_message", note, bind<&session_deliver_message, DeliverMessageParams>},
    {"session.send_key", note, bind<&session_send_key>},
    {"session.send_text", note, bind<&session_send_text>},
    {"session.resize", note, bind<&session_resize>},
    {"session.read_screen", note, bind<&session_read_screen, SessionIdParams>},
    {"session.terminal_title", note, bind<&session_terminal_title>},
    {"session.reset_terminal", note, bind<&session_reset_terminal>},
    {"session.clear_scrollback", note, bind<&session_clear_scrollback>},
    {"session.capture_find", note | B, bind<&session_capture_find, SessionIdParams>},
    {"session.find_history", note | B, bind<&session_find_history, FindHistoryParams>},
    {"session.read_scrollback", note, bind<&session_read_scrollback, SessionIdParams>},
    {"session.read_scrollback_cells", note | B,
     bind<&session_read_scrollback_cells, ReadScrollbackCellsParams>},
    {"session.read_transcript", note, bind<&session_read_transcript, ReadTranscriptParams>},
    {"session.list_dir", B, bind<&session_list_dir>},
    {"session.read_diff", B, bind<&session_read_diff, SessionReadDiffParams>},
    {"session.read_image", B, bind<&session_read_image, SessionReadImageParams>},
    {"session.process_info", B, bind<&session_process_info>},
    {"session.open_api_request", none, bind<&session_open_api_request, SessionOpenApiRequestParams>},
    {"search.global", B, bind<&search_global, GlobalSearchParams>},
    {"worktree.integrate", B, bind<&worktree_integrate, WorktreeIntegrateParams>},
    {"task.submit", note, bind<&task_change<TaskSubmitParams, &tasks::task_submit>>},
    {"task.get", none, bind<&task_read<TaskGetParams, &tasks::task_get>>},
    {"task.report", none, bind<&task_change<TaskReportParams, &tasks::task_report>>},
    {"task.answer", B, bind<&task_change<TaskAnswerParams, &tasks::task_answer>>},
    {"task.cancel", B, bind<&task_change<TaskCancelParams, &tasks::task_cancel>>},
    {"task.list", none, bind<&task_read<TaskListParams, &tasks::task_list>>},
    {"schedule.create", none, bind<&schedule_create>},
    {"schedule.update", none, bind<&schedule_update>},
    {"schedule.delete", none, bind<&schedule_delete>},
    {"schedule.list", none, bind<&schedule_list, EmptyParams>},
    {"schedule.run_now", none, bind<&schedule_run_now>},
    {"account.profiles.list", none, bind<&account_profiles_list, EmptyParams>},
    {"account.profiles.save", reader, bind<&account_profiles_save, AgentAccountProfile>},
    {"account.profiles.remove", reader, bind<&account_profiles_remove, AgentAccountId>},
    {"account.codex.login", writer | B, bind<&account_codex_login, AgentAccountId>},
    {"account.codex.capture", writer, bind<&account_codex_capture, AgentAccountId>},
    {"account.claude.login", writer | B, bind<&account_claude_login, AgentAccountId>},
    {"account.claude.capture", writer, bind<&account_claude_capture, AgentAccountId>},
    {"account.switch_all", writer | B, bind<&account_switch_all, SwitchAccountParams>},
    {"account.overview", B, bind<&account_overview, EmptyParams>},
    {"account.adopt", writer | B, bind<&account_adopt, AgentAccountAgent>},
    {"account.add", writer | B, bind<&account_add, AgentAccountAgent>},
    {"session.continue_with_account", note | reader | operation | B,
     bind<&session_continue_account, ContinueAccountParams>},
    {"host.sync_prefs", none, bind<&host_sync_prefs>},
    {"host.locate_repo", none, bind<&host_locate_repo>},
    {"host.initialize", B, bind<&host_initialize>},
    {"host.usage", B, bind<&host_usage>},
    {"host.list_directories", B, bind<&host_list_directories>},
    {"host.list", none, bind<&host_list, EmptyParams>},
    {"worktree.create", none, bind<&worktree_create, WorktreeCreateParams>},
    {"worktree.list", none, bind<&worktree_list, WorktreeListParams>},
    {"worktree.cleanup", B, bind<&worktree_cleanup, WorktreeCleanupParams>},
    {"worktree.remove", none, bind<&worktree_remove, WorktreeRemoveParams>},
    {"worktree.overview", B, bind<&worktree_overview, EmptyParams>},
    {"worktree.scan", none, bind<&worktree_scan, WorktreeScanParams>},
    {"project.add", none, bind<&project_add, ProjectAddParams>},
    {"agent.readiness", background_with_host, bind<&agent_readiness, AgentReadinessParams>},
    {"agent.configure", background_with_host, bind<&agent_configure, AgentConfigureParams>},
    {"terminal.configure", none, bind<&terminal_configure, TerminalConfigureParams>},
    {"governor.configure", none, bind<&governor_configure, GovernorSettingsParams>},
    {"workspace.snapshot", none, bind<&workspace_snapshot, EmptyParams>},
    {"workspace.mutate", none, bind<&workspace_mutate, WorkspaceMutationParams>},
    {"voice.state", none, bind<&voice_state, EmptyParams>},
    {"voice.speak", none, bind<&voice_speak, SpeakParams>},
    {"voice.spoken", none, bind<&voice_spoken, SpokenParams>},
    {"voice.latest_spoken", none, bind<&voice_latest_spoken, LatestSpokenParams>},
    {"voice.phone_reader", none, bind<&voice_phone_reader, PhoneReaderParams>},
    {"computer.act", none, bind<&computer_act, ComputerActParams>},
    {"computer.status", B, bind<&computer_status, ComputerStatusParams>},
    {"computer.setup", B, bind<&computer_setup, ComputerSetupParams>},
    {"browser.act", none, bind<&browser_act, PassThrough>},
    {"test.run", none, bind<&test_run, PassThrough>},
    {"app.actions.list", none, bind<&app_actions_list, EmptyParams>},
    {"app.perform", B, bind<&app_perform, AppPerformParams>},
    {"api.list", none, bind<&api_list, EmptyParams>},
    {"api.describe", none, bind<&api_describe, ApiDescribeParams>},
    {"api.llms", none, bind<&api_llms, EmptyParams>},
};

// The rows and the catalog name the same methods, in the same order, each
// with the params record the catalog gives it.
constexpr bool rows_follow_the_catalog() {
    // Compared first, so the loop can index both tables up to `method_count` without running past
    // the shorter one.
    if (std::size(rows) != method_count) return false;
    for (std::size_t i = 0; i < method_count; ++i) {
        if (rows[i].name != method_catalog[i].name) return false;
        if (rows[i].params() != method_catalog[i].params) return false;
    }
    return true;
}
static_assert(rows_follow_the_catalog());

// A row with both flags would make dispatch try the shared side of `account_gate_` while the same
// call holds it exclusively, which `std::shared_mutex` does not permit from one thread.
constexpr bool rows_are_consistent() {
    for (const MethodSpec& row : rows) {
        if (row.has(writer) && row.has(reader)) return false;  // a method is one side of the gate
        // Whether a row has a handler is checked by the tests: under the
        // sanitizers a function's address is no constant to compare.
    }
    return true;
}
static_assert(rows_are_consistent());

// The initializer is positional, so its order must follow the fields of `MethodGates`. They are
// all yes-or-no values, so two in the wrong places would still compile and quietly gate the wrong
// methods.
constexpr MethodGates gates_of_row(const MethodSpec& row) {
    return MethodGates{row.has(note),      row.has(writer),
                       row.has(reader),    row.has(operation),
                       row.per_connection(), row.has(background),
                       row.has(background_with_host)};
}

// Has one slot more than there are methods. The loop leaves that last slot at its default, and
// `gates_of` uses it for names that are not in the catalog.
constexpr std::array<MethodGates, method_count + 1> make_gates() {
    std::array<MethodGates, method_count + 1> out{};
    for (std::size_t i = 0; i < method_count; ++i) out[i] = gates_of_row(rows[i]);
    return out;
}
// Computed at compile time, so looking up a method's gates is one array read with no locking or
// set-up order to think of.
constexpr auto gates = make_gates();

}  // namespace

// Gives the same answer as a name missing from the catalog, so the caller sees one kind of refusal
// for both.
MethodResult binding::not_built(const HandlerContext&, std::string_view method,
                                std::optional<json::Value>&&) {
    return std::unexpected(unknown_method(method));
}

MethodResult binding::not_built_needing_params(const HandlerContext&, std::string_view method,
                                               std::optional<json::Value>&& params) {
    // Missing params are reported ahead of the missing method: a call without params gets a bad
    // request, and one with params gets not found.
    if (!params) return std::unexpected(proto::ControlError(proto::ControlCode::bad_request, "params are required"));
    return std::unexpected(unknown_method(method));
}

// A view of the static table, valid for the life of the process.
std::span<const MethodSpec> method_specs() noexcept { return rows; }

// Null for a name outside the catalog, for which `find_method` gives an index that is not below
// `method_count`. A returned pointer refers to the static table, so callers may keep it and must
// not free it.
const MethodSpec* find_spec(std::string_view method) noexcept {
    const std::size_t index = proto::find_method(method);
    return index < method_count ? &rows[index] : nullptr;
}

// Any index past the end is folded onto the extra default slot, so an unknown method reads as
// having no gates instead of reading outside the array.
MethodGates gates_of(std::size_t index) noexcept { return gates[std::min(index, method_count)]; }
MethodGates gates_of(std::string_view method) noexcept { return gates_of(proto::find_method(method)); }

// The background flag decides alone. With `background_with_host` it depends on the params, which
// must be an object with a string `host`: agent.readiness with `{"host": "box"}` gives true, while
// the same call without a host, with a null host or with no params gives false.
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
    // The name comes from the request and stands between quotes in the message, so it is escaped;
    // a quote inside it would otherwise seem to end it.
    json::append_escaped(message, method);
    message += "\" is not implemented by this engine yet";
    return {proto::ControlCode::not_found, std::move(message)};
}

// Runs a handler by name with none of what `dispatch_method` adds: no note check, account gate,
// session reservation or handler override, and null params are not turned into absent ones. A
// caller that needs any of these must see to it first.
std::expected<json::Value, proto::ControlError> call_handler(const HandlerContext& server,
                                                            std::string_view method,
                                                            std::optional<json::Value> params) {
    const MethodSpec* spec = find_spec(method);
    // A row with a null handler is answered like an unknown name, so the pointer called below is
    // not null.
    if (spec == nullptr || spec->binding.handler == nullptr) {
        return std::unexpected(unknown_method(method));
    }
    return spec->binding.handler(server, method, std::move(params));
}

// ---------------------------------------------------------------------------

SessionOperation::SessionOperation(SessionOperation&& other) noexcept
    : server_(std::exchange(other.server_, nullptr)), session_(std::move(other.session_)) {
    // Moving from an optional leaves it holding a moved-from value, so it is emptied by hand. With
    // `server_` null as well, the source releases nothing when destroyed, and the reservation has
    // exactly one owner.
    other.session_.reset();
}

// Gives the reservation back by taking the id out of the busy set. An empty or moved-from guard
// returns before touching the lock. With a poisoned set the id is left in place, since a
// destructor has no way to report an error.
SessionOperation::~SessionOperation() {
    if (server_ == nullptr || !session_) return;
    if (auto busy = server_->busy_sessions_.lock_unless_poisoned()) {
        auto it = (*busy)->find(*session_);
        if (it != (*busy)->end()) (*busy)->erase(it);
    }
}

// Reserves the session named by `sessionID` when the method's row has the operation flag. Where
// there is nothing to reserve, because the flag, the params or a string id is missing, the result
// is an empty guard and not an error. Judging malformed params is left to the handler.
std::expected<SessionOperation, proto::ControlError> SessionOperation::acquire(
    ControlServer& server, const MethodSpec* spec, const std::optional<json::Value>& params) {
    if (spec == nullptr || !spec->has(gate::operation) || !params) return SessionOperation();
    const json::Object* object = params->if_object();
    if (object == nullptr) return SessionOperation();
    const json::Value* id = object->find("sessionID");
    if (id == nullptr || !id->is_string()) return SessionOperation();
    return reserve(server, id->as_string());
}

// Puts the session id into the busy set, or refuses at once if it is already there; it does not
// wait. While session.kill works on one session, session.archive for that session is refused, but
// the same call for another session goes ahead. No id at all gives an empty guard.
std::expected<SessionOperation, proto::ControlError> SessionOperation::reserve(
    const HandlerContext& context, std::optional<std::string> session_id) {
    if (!session_id) return SessionOperation();
    ControlServer& server = context.server();
    auto busy = server.busy_sessions_.lock_unless_poisoned();
    if (!busy) return std::unexpected(poisoned());
    // `insert` reports false for an id already present, so the test and the reservation are one
    // step under one lock. Two calls for the same session cannot both pass.
    if (!(*busy)->insert(*session_id).second) {
        return std::unexpected(proto::ControlError(proto::ControlCode::bad_request,
                                                   std::string(session_busy_refusal)));
    }
    // Returning moves `op` into the result, and the emptied local is then destroyed while `busy`
    // is still locked. Its destructor must therefore return early for a null `server_`; locking
    // the set there would be a second lock from the same thread.
    SessionOperation op;
    op.server_ = &server;
    // The set took its own copy of the id above, so this one can be moved into the guard, which
    // needs it to find the entry again on release.
    op.session_ = std::move(session_id);
    return op;
}

// For code that has the session id in hand and not in request params. It must not name a session
// the same call has already reserved through dispatch, because the second insert would be refused
// as busy.
std::expected<SessionOperation, proto::ControlError> SessionOperation::for_session(
    const HandlerContext& server, std::string_view session_id) {
    return reserve(server, std::string(session_id));
}

// ---------------------------------------------------------------------------

MethodResult ControlServer::dispatch_method(std::string_view method,
                                            std::optional<json::Value> params) {
    // The envelope reader gives null params as absent; callers inside the
    // daemon get the same treatment.
    if (params && params->is_null()) params.reset();
    const MethodSpec* spec = find_spec(method);
    // An unknown name gets default gates and, with a null `spec`, an empty reservation. It passes
    // through the first four steps and is refused at the fifth.
    const MethodGates g = spec ? gates_of_row(*spec) : MethodGates{};

    // 1. Note check: a note has no terminal.
    if (g.note_checked) {
        const json::Value* p = params ? &*params : nullptr;
        // Params that name no session leave nothing to check here, and the call goes on to the
        // next step.
        if (auto session = telemetry::request_session(p)) {
            auto registry = registry_->lock_unless_poisoned();
            if (!registry) return std::unexpected(poisoned());
            const bool note = (*registry)->is_note(*session);
            // The answer has been copied into `note`, so the registry is free again while the
            // refusal is put together.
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
    // Both start out unlocked. At most one of them is taken, since the table allows no row with
    // both flags.
    std::shared_lock<std::shared_mutex> reader(account_gate_, std::defer_lock);
    // A busy gate means an immediate refusal, not a wait. Two session.spawn calls can hold the
    // shared side together, but while account.add holds the exclusive side a session.spawn is
    // turned away, and account.add is turned away while any spawn is still running.
    if (g.account_writer && !writer.try_lock()) {
        return std::unexpected(proto::ControlError(proto::ControlCode::bad_request,
                                                   std::string(account_writer_refusal)));
    }
    if (g.account_reader && !reader.try_lock()) {
        return std::unexpected(proto::ControlError(proto::ControlCode::bad_request,
                                                   std::string(account_reader_refusal)));
    }

    // 4. The session operation guard.
    auto operation = SessionOperation::acquire(*this, spec, params);
    // Returning here also releases whichever side of the account gate was taken above, so a busy
    // session does not keep the gate closed.
    if (!operation) return std::unexpected(std::move(operation.error()));

    // 5. The name and the call.
    if (spec == nullptr) return std::unexpected(unknown_method(method));
    // These methods belong to the connection they arrived on, and dispatch is given only a name
    // and params, so it cannot answer them.
    if (spec->per_connection()) {
        return std::unexpected(proto::ControlError(
            proto::ControlCode::bad_request,
            std::string(method) + " is answered per connection, not dispatched"));
    }
    // An override sees the call after all the gates, so a replaced method is refused in the same
    // cases as the real one. It may decline by returning nothing, and then the table's handler
    // runs. For that reason `params` is moved only in the call below, not here.
    if (handler_override_) {
        if (auto answer = handler_override_(method, params)) return std::move(*answer);
    }
    // The handler runs with the account gate and the session reservation still held, because they
    // are locals of this function. That protection ends when the handler returns, so work it
    // leaves running on another thread is no longer covered. A handler that dispatches a further
    // method goes through these gates again.
    return spec->binding.handler(*this, method, std::move(params));
    // 6. The guard, then the reader share, then the writer side go here.
}

}  // namespace pemu::engine::control
