/*
 * Builds the published catalog of control methods from a static table. Each row joins a method's
 * name, summary and result type with a function that makes its parameter schema, a function that
 * checks a parameter value, and sometimes a hand-written example. On first use, methods() hands
 * the table to publish(), which sorts it by method_order, runs the schema functions and fills
 * missing examples by walking the finished schema with instance(). The outcome is kept for the
 * life of the process, and find() searches that kept list. Schemas and checks are both driven by
 * the same record types, so what is documented and what is accepted share one source.
 */
#include "pemu/proto/methods/api_catalog.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "pemu/json/error.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/proto/agents/readiness.hpp"
#include "pemu/proto/methods/api.hpp"
#include "pemu/proto/methods/api_request.hpp"
#include "pemu/proto/methods/app_actions.hpp"
#include "pemu/proto/methods/computer.hpp"
#include "pemu/proto/methods/voice.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/json_schema.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/proto/methods/worktree_methods.hpp"
#include "pemu/proto/schedules/schedules.hpp"
#include "pemu/proto/search/search.hpp"
#include "pemu/proto/tasks/tasks.hpp"
#include "pemu/proto/terminal/terminal_settings.hpp"
#include "pemu/proto/workspace/workspace_mutation.hpp"
#include "pemu/record/record.hpp"
#include "pemu/record/schema.hpp"

namespace pemu::proto::api_catalog {

namespace {

using json::Array;
using json::Object;
using json::Value;
using Check = std::expected<void, std::string>;

// Stamped as "$schema" on the documents made by root_document() and pass_through_schema(), so a
// reader knows which JSON Schema rules apply.
constexpr std::string_view dialect = "https://json-schema.org/draft/2020-12/schema";
// Start of a reference to a local definition. Its length is also used to cut the name out:
// "#/$defs/TaskGetParams" minus these 8 characters leaves "TaskGetParams".
constexpr std::string_view defs_prefix = "#/$defs/";

// Whether a "$ref" to `target` occurs anywhere inside `v`.
bool refers_to(const Value& v, std::string_view target) {
    // The walk follows the nesting of the document and does not jump through references, so
    // definitions that refer to each other in a circle cannot make it run forever.
    if (const Object* o = v.if_object()) {
        for (const auto& [k, member] : *o) {
            // The whole string is compared, so "#/$defs/Foo" is not mistaken for "#/$defs/FooBar".
            // A "$ref" key holding something other than a string is searched below like an
            // ordinary member.
            if (k == "$ref" && member.is_string() && member.as_string() == target) return true;
            // The search goes below keys of every name, because a reference can sit under
            // "properties", "items", "oneOf" or deeper still.
            if (refers_to(member, target)) return true;
        }
    } else if (const Array* a = v.if_array()) {
        // Lists matter too: the branches of "oneOf" and "anyOf" are array items and often hold
        // nothing but a reference.
        for (const Value& item : *a)
            if (refers_to(item, target)) return true;
    }
    // Strings, numbers, booleans and null end up here directly, as do containers in which no match
    // was found.
    return false;
}

// The frame's generator describes a record as a reference to its own
// definition. A catalog document has the type's own schema at its root
// instead, with the definition kept only where something inside refers to
// it, a "title" and the dialect.
Value root_document(Value generated, std::string_view title) {
    // Input that is not an object leaves this empty, and the result is then a document with just
    // the title and the dialect.
    Object doc;
    if (Object* o = generated.if_object()) doc = std::move(*o);
    // The definitions are taken out first so they can be trimmed on their own. They go back in at
    // the end if some are left.
    Object defs;
    if (Value* d = doc.find("$defs"); d && d->is_object()) defs = std::move(d->as_object());
    // This has to follow the move above, since that pointer refers to a member stored inside doc.
    doc.erase("$defs");
    // A schema whose root is not a local reference already has its body in place, so it skips the
    // inlining and just gets its title and dialect.
    if (const Value* ref = doc.find("$ref"); ref && ref->is_string() && ref->as_string().starts_with(defs_prefix)) {
        const std::string target = ref->as_string();
        const std::string name = target.substr(defs_prefix.size());
        // When no object definition goes by that name, the root keeps its "$ref" as generated.
        if (const Value* body = defs.find(name); body && body->is_object()) {
            // A copy, not a move: the definition may have to stay whole in defs for other
            // references, and if it is erased instead, body points at nothing.
            Object own = body->as_object();
            bool kept = false;
            // The scan includes the definition itself, so a record that contains itself keeps its
            // entry, as does one used by another definition. For a plain record nothing matches
            // and the entry goes, since its body now stands at the root.
            for (const auto& [k, def] : defs)
                if (refers_to(def, target)) kept = true;
            if (!kept) defs.erase(name);
            // The reference has to go before the body is merged in. Otherwise the root would both
            // point at the definition and repeat its content.
            doc.erase("$ref");
            for (auto& [k, v] : own) doc.emplace(k, std::move(v));
        }
    }
    // Runs after the inlining, so a title that came with the definition counts as present and is
    // left alone. The given title fills in when there is none.
    if (!doc.contains("title")) doc.insert_or_assign("title", Value(title));
    // Overwrites a dialect the generator may have set, so these documents agree on one.
    doc.insert_or_assign("$schema", Value(dialect));
    // An empty "$defs" is left out altogether, which is why later code has to test for the key
    // before using it.
    if (!defs.empty()) doc.insert_or_assign("$defs", Value(std::move(defs)));
    return doc;
}

// A type's name as a template argument: every document's title is the
// params type's own name, whatever its description calls itself.
template <std::size_t N>
struct Title {
    // Public because a class type used as a template argument must have public members. N includes
    // the closing null character, so "EmptyParams" gives N = 12.
    char text[N];
    // Being constexpr and taking an array reference, this lets a bare string literal stand in a
    // template argument list, with N worked out from the literal.
    constexpr Title(const char (&s)[N]) { std::copy_n(s, N, text); }
    // Drops the closing null: 12 stored characters give a view of 11. The view stays valid because
    // a template argument object of class type lives as long as the program.
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// Type and title are both template arguments, so each instantiation is a function without
// parameters and can be put straight into the table. The schema is not built until the row's
// function is called.
template <class T, Title N>
Value record_schema() {
    // The generated schema is passed as a temporary, which root_document() takes by value and
    // pulls apart without copying the whole tree.
    return root_document(record::json_schema<T>(), N.view());
}

// Checks a value by decoding it as T and throwing the result away. A value passes exactly when the
// record reader accepts it, so there is no second set of rules to keep in step. On failure just
// the message survives, without the rest of the error.
template <class T>
Check check_record(const Value& v) {
    if (auto r = record::read_value<T>(v); !r) return std::unexpected(std::move(r.error().message));
    return {};
}

// Records whose keys partly belong to an embedded record take no
// positional form.
template <class T>
Check check_object_only(const Value& v) {
    // Same outcome handling as check_record(), but through the object reader. A row for a record
    // that embeds another must name this function in place of check_record(), as "schedule.update"
    // and "session.list_dir" do.
    if (auto r = record::read_object<T>(v); !r) return std::unexpected(std::move(r.error().message));
    return {};
}

// Joins two records into one document: the envelope supplies the root, while the schema for its
// "spawn" member comes from SessionSpawnParams. The definitions of both have to end up in one
// "$defs", because references are resolved from the document root.
Value spawn_tracked_schema() {
    Value doc = record_schema<SessionSpawnTrackedParams, "SessionSpawnTrackedParams">();
    Object& top = doc.as_object();
    // The record keeps `spawn` raw for fingerprinting; what a client may
    // send there is a spawn request.
    const std::string spawn_ref = std::string(defs_prefix) + "SessionSpawnParams";
    // Replaces the schema generated for the raw member with a reference. The target is not there
    // yet at this point; the merge of definitions below supplies it.
    if (Value* props = top.find("properties"); props && props->is_object())
        props->as_object().insert_or_assign("spawn", Object{{"$ref", Value(spawn_ref)}});
    // Uses the plain generator, not record_schema(). That one would lift the body of
    // SessionSpawnParams to the root and could drop its definition, leaving the reference set
    // above without a target.
    Value spawn = record::json_schema<SessionSpawnParams>();
    Object defs;
    // The envelope has no "$defs" if root_document() found nothing to keep, and the merge then
    // starts from an empty set.
    if (Value* d = top.find("$defs"); d && d->is_object()) defs = std::move(d->as_object());
    // Brings in the spawn request's own definition along with those it depends on, so nested
    // references inside it resolve as well.
    if (Value* d = spawn.as_object().find("$defs"); d && d->is_object())
        for (auto& [k, v] : d->as_object()) defs.emplace(k, std::move(v));
    // Has to come after both sets are gathered, since the envelope's own definitions were moved
    // out of the document above.
    top.insert_or_assign("$defs", Value(std::move(defs)));
    // Replaces any description that came with the envelope's record.
    top.insert_or_assign("description", "`session.spawn_tracked`'s envelope, decoded by the Engine itself.");
    return doc;
}

// Works in two stages because the envelope reader leaves "spawn" undecoded, so a faulty spawn
// request would pass the first stage unnoticed. An envelope error is reported first, and the inner
// request is then not looked at.
Check check_spawn_tracked(const Value& v) {
    auto tracked = record::read_value<SessionSpawnTrackedParams>(v);
    if (!tracked) return std::unexpected(std::move(tracked.error().message));
    // The raw member is judged by the same check as the parameters of "session.spawn", so both
    // methods accept the same requests.
    return check_record<SessionSpawnParams>(tracked->spawn);
}

// Text that does not parse gives a default Value and no error, so a typing slip in one of the
// literals below shows up in the published example and not at build time. Check new literals by
// hand.
Value parsed(std::string_view text) {
    auto v = json::parse(text);
    return v ? std::move(*v) : Value();
}

// Used for "workspace.mutate". A row with its own example skips instance(). Ids in angle brackets
// follow the placeholder form that instance() writes, so both kinds of example read alike.
Value example_e1() {
    return parsed(R"({"expectedRevision":3,"mutation":{"paneId":"<paneId>","tabId":"<tabId>","type":"zoomPane"}})");
}
// Used for "session.spawn" and shows a shell session with a concrete directory, where a generated
// string would just be a placeholder such as "<cwd>".
Value example_e2() { return parsed(R"({"cwd":"/Users/me/project","kind":"shell"})"); }
// Used for "session.send_key". The key is an object with a "named" member, not a bare string,
// which is easy to get wrong from the summary alone.
Value example_e3() { return parsed(R"({"key":{"named":"enter"},"sessionID":"<sessionID>"})"); }
// Used for "session.send_text". It shows "submit" as true, where instance() would write false for
// a plain boolean.
Value example_e4() { return parsed(R"({"sessionID":"<sessionID>","submit":true,"text":"npm test"})"); }
// Used for "app.perform". The empty "args" object shows the shape for an action called without
// arguments.
Value example_e5() { return parsed(R"({"action":"split-pane-right","args":{}})"); }
// Used for "api.describe". The name is a row of the table above, so if that row is renamed this
// text has to change with it.
Value example_e6() { return parsed(R"({"name":"session.send_text"})"); }

// Declared in published order.
const Entry rows[] = {
    {"workspace.snapshot", "Workspaces, their tabs and each tab's split layout.", "WorkspaceSnapshot", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"workspace.mutate", "Change workspaces, tabs or splits at an expected revision; a stale revision is rejected.", "WorkspaceSnapshot", record_schema<WorkspaceMutationParams, "WorkspaceMutationParams">, check_record<WorkspaceMutationParams>, example_e1},
    {"hello", "Open a control session: protocol version and client build; answers the Engine's identity.", "HelloResult", record_schema<HelloParams, "HelloParams">, check_record<HelloParams>, nullptr},
    {"session.spawn_tracked", "Start a session on behalf of a sender, deduplicated by operation id.", "SessionRecord", spawn_tracked_schema, check_spawn_tracked, nullptr},
    {"task.submit", "Assign a tracked task to an Agent.", "TaskRecord", record_schema<TaskSubmitParams, "TaskSubmitParams">, check_record<TaskSubmitParams>, nullptr},
    {"task.get", "Read one task by id or request id.", "TaskRecord", record_schema<TaskGetParams, "TaskGetParams">, check_record<TaskGetParams>, nullptr},
    {"task.report", "Acknowledge or report a task you were assigned.", "TaskRecord", record_schema<TaskReportParams, "TaskReportParams">, check_record<TaskReportParams>, nullptr},
    {"task.answer", "Answer a task you submitted.", "TaskRecord", record_schema<TaskAnswerParams, "TaskAnswerParams">, check_record<TaskAnswerParams>, nullptr},
    {"task.cancel", "Withdraw a task you submitted.", "TaskRecord", record_schema<TaskCancelParams, "TaskCancelParams">, check_record<TaskCancelParams>, nullptr},
    {"task.list", "Tasks you sent or were assigned.", "TaskListResult", record_schema<TaskListParams, "TaskListParams">, check_record<TaskListParams>, nullptr},
    {"schedule.create", "Schedule Agent runs owned by Pemu.", "ScheduleRecord", record_schema<ScheduleSpec, "ScheduleSpec">, check_record<ScheduleSpec>, nullptr},
    {"schedule.update", "Change a schedule.", "ScheduleRecord", record_schema<ScheduleUpdateParams, "ScheduleUpdateParams">, check_object_only<ScheduleUpdateParams>, nullptr},
    {"schedule.delete", "Delete a schedule.", "{}", record_schema<ScheduleIdParams, "ScheduleIdParams">, check_record<ScheduleIdParams>, nullptr},
    {"schedule.list", "Every schedule with its next due time.", "ScheduleListResult", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"schedule.run_now", "Start one run now without moving the schedule.", "ScheduleRecord", record_schema<ScheduleIdParams, "ScheduleIdParams">, check_record<ScheduleIdParams>, nullptr},
    {"session.spawn", "Start an Agent or shell session.", "SessionRecord", record_schema<SessionSpawnParams, "SessionSpawnParams">, check_record<SessionSpawnParams>, example_e2},
    {"session.list", "Every session record and project.", "SessionListResult", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"session.kill", "Stop a session's process; the record stays.", "{}", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.remove", "Stop a session and delete its record.", "{}", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.rename", "Rename a session.", "SessionRecord", record_schema<SessionRenameParams, "SessionRenameParams">, check_record<SessionRenameParams>, nullptr},
    {"session.process_info", "Foreground program, working directory and process facts.", "SessionProcessInfo", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.reconnect", "Reconnect a remote session to its Holder.", "SessionRecord", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.resume", "Resume an exited session's conversation.", "SessionRecord", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.fork", "Fork a session's conversation into a new session.", "SessionRecord", record_schema<SessionForkParams, "SessionForkParams">, check_record<SessionForkParams>, nullptr},
    {"session.deliver_message", "Deliver a message to an Agent with at-most-once identity.", "DeliverMessageResult", record_schema<DeliverMessageParams, "DeliverMessageParams">, check_record<DeliverMessageParams>, nullptr},
    {"session.send_key", "Press one named key in a session's terminal.", "{}", record_schema<SendKeyParams, "SendKeyParams">, check_record<SendKeyParams>, example_e3},
    {"session.send_text", "Type text into a session's terminal, optionally pressing Return.", "{}", record_schema<SendTextParams, "SendTextParams">, check_record<SendTextParams>, example_e4},
    {"session.resize", "Resize a session's terminal.", "{}", record_schema<ResizeParams, "ResizeParams">, check_record<ResizeParams>, nullptr},
    {"session.read_screen", "The visible screen as text.", "ReadScreenResult", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.terminal_title", "The terminal's current OSC title.", "TerminalTitleResult", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.reset_terminal", "Reset the emulator without touching the process.", "{}", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.clear_scrollback", "Drop the scrollback and clear the screen; the process keeps running.", "{}", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.list_dir", "List a directory as the session sees it, local or remote, relative to its working directory.", "SessionListDirResult", record_schema<SessionListDirParams, "SessionListDirParams">, check_object_only<SessionListDirParams>, nullptr},
    {"session.capture_find", "Screen plus history as text, for find.", "CaptureFindResult", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.find_history", "One bounded page of a search over a session's whole history, by stable row.", "FindHistoryResult", record_schema<FindHistoryParams, "FindHistoryParams">, check_record<FindHistoryParams>, nullptr},
    {"search.global", "One bounded search over every session's screen, history and live Claude/Codex conversation.", "GlobalSearchResult", record_schema<GlobalSearchParams, "GlobalSearchParams">, check_record<GlobalSearchParams>, nullptr},
    {"session.read_scrollback", "The terminal history as text.", "ReadScrollbackResult", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.read_scrollback_cells", "A window of history rows with styles.", "ScrollbackCells", record_schema<ReadScrollbackCellsParams, "ReadScrollbackCellsParams">, check_record<ReadScrollbackCellsParams>, nullptr},
    {"session.read_diff", "The git diff of a session's working tree.", "SessionDiff", record_schema<SessionReadDiffParams, "SessionReadDiffParams">, check_record<SessionReadDiffParams>, nullptr},
    {"session.read_image", "One chunk of an inline image the terminal placed.", "InlineImageChunk", record_schema<SessionReadImageParams, "SessionReadImageParams">, check_record<SessionReadImageParams>, nullptr},
    {"session.read_transcript", "The latest conversation turns of an Agent.", "ReadTranscriptResult", record_schema<ReadTranscriptParams, "ReadTranscriptParams">, check_record<ReadTranscriptParams>, nullptr},
    {"session.mark_seen", "Mark a session's finished turn as seen.", "{}", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.mark_unread", "Return a finished turn to unseen.", "{}", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.hibernate", "Put an idle Agent to sleep, freeing its memory.", "SessionRecord", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.wake", "Wake a sleeping Agent.", "SessionRecord", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.archive", "Stop a session and move it to the archive.", "{}", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.unarchive", "Restore an archived session's record.", "{}", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.reopen_last", "Reopen the most recently closed session.", "SessionRecord", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"session.delete_note", "Close a note's tab and move its file to the notes trash.", "{}", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.reveal", "Ask the app to show a session without taking focus.", "{}", record_schema<SessionIdParams, "SessionIdParams">, check_record<SessionIdParams>, nullptr},
    {"session.open_api_request", "Open a prefilled HTTP request in a session's API tab.", "{}", record_schema<SessionOpenApiRequestParams, "SessionOpenApiRequestParams">, check_record<SessionOpenApiRequestParams>, nullptr},
    {"computer.act", "One Cua Driver step under the caller's own cursor.", "Value", record_schema<ComputerActParams, "ComputerActParams">, check_record<ComputerActParams>, nullptr},
    {"computer.status", "Whether computer use is installed and allowed.", "ComputerStatus", record_schema<ComputerStatusParams, "ComputerStatusParams">, check_record<ComputerStatusParams>, nullptr},
    {"computer.setup", "Install or restart computer use.", "ComputerStatus", record_schema<ComputerSetupParams, "ComputerSetupParams">, check_record<ComputerSetupParams>, nullptr},
    {"session.migrate", "Move a Claude session between this Mac and a host.", "SessionRecord", record_schema<SessionMigrateParams, "SessionMigrateParams">, check_record<SessionMigrateParams>, nullptr},
    {"session.reparent_worktree", "Record that a session now works in another worktree.", "SessionRecord", record_schema<SessionReparentWorktreeParams, "SessionReparentWorktreeParams">, check_record<SessionReparentWorktreeParams>, nullptr},
    {"host.sync_prefs", "Push Agent preferences to a remote host.", "PrefsSyncReport", record_schema<HostSyncPrefsParams, "HostSyncPrefsParams">, check_record<HostSyncPrefsParams>, nullptr},
    {"host.locate_repo", "Find a session's repository on a host.", "HostLocateRepoResult", record_schema<HostLocateRepoParams, "HostLocateRepoParams">, check_record<HostLocateRepoParams>, nullptr},
    {"host.initialize", "Install or verify the remote Helper on a host.", "HostInitializeResult", record_schema<HostInitializeParams, "HostInitializeParams">, check_record<HostInitializeParams>, nullptr},
    {"host.usage", "Agent usage on a host.", "Value", record_schema<HostUsageParams, "HostUsageParams">, check_record<HostUsageParams>, nullptr},
    {"host.list_directories", "One level of folders on a host.", "HostListDirectoriesResult", record_schema<HostListDirectoriesParams, "HostListDirectoriesParams">, check_record<HostListDirectoriesParams>, nullptr},
    {"host.list", "Configured hosts.", "HostsConfig", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"session.history", "Past Agent conversations that can be resumed.", "SessionHistoryResult", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"activity.list", "Recent session activity, newest first.", "ActivityListResult", record_schema<ActivityListParams, "ActivityListParams">, check_record<ActivityListParams>, nullptr},
    {"session.resume_from_history", "Open a session resuming a past conversation.", "SessionRecord", record_schema<ResumeFromHistoryParams, "ResumeFromHistoryParams">, check_record<ResumeFromHistoryParams>, nullptr},
    {"worktree.create", "Create a git worktree.", "WorktreeInfo", record_schema<WorktreeCreateParams, "WorktreeCreateParams">, check_record<WorktreeCreateParams>, nullptr},
    {"worktree.list", "A repository's worktrees.", "WorktreeListResult", record_schema<WorktreeListParams, "WorktreeListParams">, check_record<WorktreeListParams>, nullptr},
    {"worktree.cleanup", "Remove finished worktrees.", "WorktreeCleanupResult", record_schema<WorktreeCleanupParams, "WorktreeCleanupParams">, check_record<WorktreeCleanupParams>, nullptr},
    {"worktree.remove", "Remove one worktree.", "{}", record_schema<WorktreeRemoveParams, "WorktreeRemoveParams">, check_record<WorktreeRemoveParams>, nullptr},
    {"worktree.scan", "Scan for worktrees, a page at a time.", "WorktreeScanPage", record_schema<WorktreeScanParams, "WorktreeScanParams">, check_record<WorktreeScanParams>, nullptr},
    {"worktree.overview", "Every worktree Pemu knows with its sessions.", "WorktreeOverviewResult", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"worktree.integrate", "Merge one session's branch into another's.", "WorktreeIntegrateResult", record_schema<WorktreeIntegrateParams, "WorktreeIntegrateParams">, check_record<WorktreeIntegrateParams>, nullptr},
    {"project.add", "Add a project folder.", "Project", record_schema<ProjectAddParams, "ProjectAddParams">, check_record<ProjectAddParams>, nullptr},
    {"client.set_active", "Tell the Engine whether the app is in front.", "{}", record_schema<ClientActiveParams, "ClientActiveParams">, check_record<ClientActiveParams>, nullptr},
    {"governor.configure", "Idle and memory limits for sleeping Agents.", "{}", record_schema<GovernorSettingsParams, "GovernorSettingsParams">, check_record<GovernorSettingsParams>, nullptr},
    {"terminal.configure", "Terminal settings the Engine applies.", "{}", record_schema<TerminalConfigureParams, "TerminalConfigureParams">, check_record<TerminalConfigureParams>, nullptr},
    {"agent.readiness", "Installed Agents and their descriptors.", "AgentReadinessResult", record_schema<AgentReadinessParams, "AgentReadinessParams">, check_record<AgentReadinessParams>, nullptr},
    {"agent.configure", "Paths, arguments and visibility of an Agent.", "AgentReadinessResult", record_schema<AgentConfigureParams, "AgentConfigureParams">, check_record<AgentConfigureParams>, nullptr},
    {"account.profiles.list", "Saved Agent accounts (no secrets).", "AgentAccountCatalog", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"account.profiles.save", "Save an account profile.", "AgentAccountCatalog", record_schema<AgentAccountProfile, "AgentAccountProfile">, check_record<AgentAccountProfile>, nullptr},
    {"account.profiles.remove", "Remove an account profile.", "AgentAccountCatalog", record_schema<AgentAccountId, "AgentAccountId">, check_record<AgentAccountId>, nullptr},
    {"account.codex.login", "Start a Codex sign-in for a profile.", "AgentAccountLogin", record_schema<AgentAccountId, "AgentAccountId">, check_record<AgentAccountId>, nullptr},
    {"account.codex.capture", "Save the signed-in Codex account.", "AgentAccountCatalog", record_schema<AgentAccountId, "AgentAccountId">, check_record<AgentAccountId>, nullptr},
    {"account.claude.login", "Start a Claude sign-in for a profile.", "AgentAccountLogin", record_schema<AgentAccountId, "AgentAccountId">, check_record<AgentAccountId>, nullptr},
    {"account.claude.capture", "Save the signed-in Claude account.", "AgentAccountCatalog", record_schema<AgentAccountId, "AgentAccountId">, check_record<AgentAccountId>, nullptr},
    {"account.switch_all", "Switch every open tab of an Agent to a saved account.", "SwitchAccountResult", record_schema<SwitchAccountParams, "SwitchAccountParams">, check_record<SwitchAccountParams>, nullptr},
    {"account.overview", "Accounts in use and limits.", "AgentAccountOverview", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"account.adopt", "Save the Agent's current login as a profile.", "AgentAccountCatalog", record_schema<AgentAccountAgent, "AgentAccountAgent">, check_record<AgentAccountAgent>, nullptr},
    {"account.add", "Add another account for an Agent.", "AgentAccountLogin", record_schema<AgentAccountAgent, "AgentAccountAgent">, check_record<AgentAccountAgent>, nullptr},
    {"session.continue_with_account", "Continue a conversation under another saved account.", "SessionRecord", record_schema<ContinueAccountParams, "ContinueAccountParams">, check_record<ContinueAccountParams>, nullptr},
    {"events.subscribe", "Stream events on this connection, replaying from sinceSeq.", "{subscribed}", record_schema<EventsSubscribeParams, "EventsSubscribeParams">, check_record<EventsSubscribeParams>, nullptr},
    {"events.wait", "Wait for a session to reach a status.", "EventsWaitResult", record_schema<EventsWaitParams, "EventsWaitParams">, check_record<EventsWaitParams>, nullptr},
    {"hook.report", "An Agent hook or notify callback.", "{}", record_schema<HookReportParams, "HookReportParams">, check_record<HookReportParams>, nullptr},
    {"voice.state", "Whether Talk with your agent is on.", "VoiceStateResult", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"voice.speak", "An Agent's spoken summary of its turn.", "{}", record_schema<SpeakParams, "SpeakParams">, check_record<SpeakParams>, nullptr},
    {"voice.spoken", "Collect a session's spoken summary.", "SpokenResult", record_schema<SpokenParams, "SpokenParams">, check_record<SpokenParams>, nullptr},
    {"voice.latest_spoken", "Read the latest spoken summary without collecting it.", "LatestSpokenResult", record_schema<LatestSpokenParams, "LatestSpokenParams">, check_record<LatestSpokenParams>, nullptr},
    {"voice.phone_reader", "Get or set whether a phone wants spoken summaries.", "PhoneReaderResult", record_schema<PhoneReaderParams, "PhoneReaderParams">, check_record<PhoneReaderParams>, nullptr},
    {"test.run", "Run a browser test step in the shared pool.", "Value", pass_through_schema, check_pass_through, nullptr},
    {"browser.act", "One step of the shared browser.", "Value", pass_through_schema, check_pass_through, nullptr},
    {"state.snapshot", "Alias of session.list.", "SessionListResult", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"daemon.prepare_shutdown", "Flush state before the Engine stops.", "{}", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"daemon.shutdown_if_idle", "Stop the Engine if nothing needs it.", "DaemonShutdownIfIdleResult", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"daemon.shutdown", "Stop the Engine; sessions in Holders keep running.", "{}", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"telemetry.upload_now", "Upload diagnostics now.", "TelemetryUploadNowResult", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"app.actions.publish", "The app's exported actions; this connection performs them.", "{registered}", record_schema<AppActionsPublishParams, "AppActionsPublishParams">, check_record<AppActionsPublishParams>, nullptr},
    {"app.actions.list", "The connected app's actions with argument schemas.", "AppActionsListResult", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"app.perform", "Run one app action in the window and wait for its answer.", "AppPerformResult", record_schema<AppPerformParams, "AppPerformParams">, check_record<AppPerformParams>, example_e5},
    {"app.reply", "The app's answer to app.perform_requested.", "{}", record_schema<AppReplyParams, "AppReplyParams">, check_record<AppReplyParams>, nullptr},
    {"api.list", "Every method and app action, one line each.", "ApiListResult", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
    {"api.describe", "One method's or action's schema and example.", "ApiDescribeResult", record_schema<ApiDescribeParams, "ApiDescribeParams">, check_record<ApiDescribeParams>, example_e6},
    {"api.llms", "The whole API as compact text for an Agent.", "ApiTextResult", record_schema<EmptyParams, "EmptyParams">, check_record<EmptyParams>, nullptr},
};
// Compares counts, not names. A new method needs a row above, a name in method_order and a higher
// method_count; a name spelled differently in the two lists still compiles and is sorted to the
// end by publish().
static_assert(std::size(rows) == method_count);

// The branch of a non-empty "oneOf"/"anyOf" an example follows: the first
// that is not plainly null, else the first.
const Value* branch_of(const Array& branches) {
    // The result points into the given array, so it is valid no longer than the schema it came
    // from.
    for (const Value& b : branches) {
        // A branch with no "type", such as a bare reference, counts as usable. From
        // [{"type":"null"}, {"$ref":"#/$defs/X"}] the second is picked, so an optional record is
        // shown filled in and not as null.
        const Value* t = b.find("type");
        if (!t || !t->is_string() || t->as_string() != "null") return &b;
    }
    // Needs at least one branch, which instance() makes sure of before calling. Reached when each
    // branch is null, and the example then becomes a default Value.
    return &branches.front();
}

}  // namespace

// The sort key for publish(): a method's index here is its place in the catalog. More names than
// method_count fail to compile, while fewer leave empty names at the end, so the length alone does
// not prove that the list is complete.
const std::array<std::string_view, method_count> method_order{{
    "workspace.snapshot",
    "workspace.mutate",
    "hello",
    "session.spawn_tracked",
    "task.submit",
    "task.get",
    "task.report",
    "task.answer",
    "task.cancel",
    "task.list",
    "schedule.create",
    "schedule.update",
    "schedule.delete",
    "schedule.list",
    "schedule.run_now",
    "session.spawn",
    "session.list",
    "session.kill",
    "session.remove",
    "session.rename",
    "session.process_info",
    "session.reconnect",
    "session.resume",
    "session.fork",
    "session.deliver_message",
    "session.send_key",
    "session.send_text",
    "session.resize",
    "session.read_screen",
    "session.terminal_title",
    "session.reset_terminal",
    "session.clear_scrollback",
    "session.list_dir",
    "session.capture_find",
    "session.find_history",
    "search.global",
    "session.read_scrollback",
    "session.read_scrollback_cells",
    "session.read_diff",
    "session.read_image",
    "session.read_transcript",
    "session.mark_seen",
    "session.mark_unread",
    "session.hibernate",
    "session.wake",
    "session.archive",
    "session.unarchive",
    "session.reopen_last",
    "session.delete_note",
    "session.reveal",
    "session.open_api_request",
    "computer.act",
    "computer.status",
    "computer.setup",
    "session.migrate",
    "session.reparent_worktree",
    "host.sync_prefs",
    "host.locate_repo",
    "host.initialize",
    "host.usage",
    "host.list_directories",
    "host.list",
    "session.history",
    "activity.list",
    "session.resume_from_history",
    "worktree.create",
    "worktree.list",
    "worktree.cleanup",
    "worktree.remove",
    "worktree.scan",
    "worktree.overview",
    "worktree.integrate",
    "project.add",
    "client.set_active",
    "governor.configure",
    "terminal.configure",
    "agent.readiness",
    "agent.configure",
    "account.profiles.list",
    "account.profiles.save",
    "account.profiles.remove",
    "account.codex.login",
    "account.codex.capture",
    "account.claude.login",
    "account.claude.capture",
    "account.switch_all",
    "account.overview",
    "account.adopt",
    "account.add",
    "session.continue_with_account",
    "events.subscribe",
    "events.wait",
    "hook.report",
    "voice.state",
    "voice.speak",
    "voice.spoken",
    "voice.latest_spoken",
    "voice.phone_reader",
    "test.run",
    "browser.act",
    "state.snapshot",
    "daemon.prepare_shutdown",
    "daemon.shutdown_if_idle",
    "daemon.shutdown",
    "telemetry.upload_now",
    "app.actions.publish",
    "app.actions.list",
    "app.perform",
    "app.reply",
    "api.list",
    "api.describe",
    "api.llms",
}};

// A view of the static table in the order it is written, without a copy. Sorting happens in
// publish(), and the table itself stays untouched.
std::span<const Entry> entries() { return rows; }

// Makes a sample value from a schema in two steps: the loop moves from node to node until it
// reaches one with a concrete shape, then the type of that node decides the value. `root` stays
// the same through the recursion because references are resolved from there, and `name` is the
// property being filled, used as the placeholder text for strings.
Value instance(const Value& start, const Value& root, std::optional<std::string_view> name, std::size_t depth) {
    // Shared by nesting and by jumps through references and branches, since both add to depth. It
    // is what stops schemas that contain themselves.
    constexpr std::size_t limit = 16;
    // Depth 16 is still worked on and 17 gives a default Value, so a record that requires itself
    // ends in a default Value after a bounded number of levels.
    if (depth > limit) return Value();
    // A pointer, so that the loop can move through the schema without copying parts of it.
    const Value* node = &start;
    for (;;) {
        // Follows references within the same document, the ones starting with "#". Others are
        // passed over and the rest of the node is used.
        if (const Value* ref = node->find("$ref"); ref && ref->is_string() && ref->as_string().starts_with('#')) {
            // Removing the "#" leaves a JSON Pointer: "#/$defs/X" becomes "/$defs/X". If it does
            // not resolve, the node's other keywords get their turn below.
            if (const Value* target = json_schema::resolve_pointer(root, std::string_view(ref->as_string()).substr(1))) {
                node = target;
                // A schema that refers to itself would otherwise keep the loop going for good.
                // Starting at depth 0, the 17th jump gives up.
                if (++depth > limit) return Value();
                // Starts over on the target, which may itself be a reference, a constant or a
                // choice of branches.
                continue;
            }
        }
        // Comes before the type is looked at, because a fixed value is the one answer that fits.
        // This gives a tagged record its proper tag instead of a placeholder.
        if (const Value* c = node->find("const")) return *c;
        // The first listed value stands for the set. An empty list is skipped, since front() needs
        // at least one element.
        if (const Value* e = node->find("enum"); e && e->is_array() && !e->as_array().empty())
            return e->as_array().front();
        // "oneOf" goes first, and "anyOf" is read when "oneOf" is missing, not a list or empty.
        const Value* branches = node->find("oneOf");
        if (!branches || !branches->is_array() || branches->as_array().empty()) branches = node->find("anyOf");
        // Repeats the test because branches may now be the "anyOf" list, or null. It also provides
        // the non-empty list that branch_of() relies on.
        if (branches && branches->is_array() && !branches->as_array().empty()) {
            // Moves into the branch and leaves the node behind, so keywords beside the "oneOf" or
            // "anyOf" play no part in the example.
            node = branch_of(branches->as_array());
            if (++depth > limit) return Value();
            // The branch is often a reference, so it has to pass through the steps above before
            // its type is read.
            continue;
        }
        // Reached when the node offers nothing more to follow, and its own "type" decides.
        break;
    }

    // Views text owned by the schema, or the literal "object" below, so nothing is copied and the
    // schema must outlive this call.
    std::string_view type;
    const Value* t = node->find("type");
    if (t && t->is_string()) {
        type = t->as_string();
    } else if (t && t->is_array()) {
        // For a nullable type the first entry other than "null" is taken: ["null","integer"] is
        // treated as "integer".
        for (const Value& item : t->as_array())
            if (item.is_string() && item.as_string() != "null") {
                type = item.as_string();
                break;
            }
        // The list named nothing but "null", or held no usable string.
        if (type.empty()) return Value();
    } else if (node->find("properties")) {
        // A schema may list properties without stating a type, and it is then treated as an
        // object.
        type = "object";
    } else {
        // With neither a type nor properties there is nothing to base a sample on.
        return Value();
    }

    if (type == "object") {
        Object out;
        const Value* props = node->find("properties");
        const Value* required = node->find("required");
        // Without both properties and a list of required names the sample is an empty object, so
        // parameters that are all optional are shown as {}.
        if (props && props->is_object() && !props->as_object().empty() && required && required->is_array()) {
            for (const auto& [key, schema] : props->as_object()) {
                const Array& needed = required->as_array();
                // Optional properties are left out, which keeps the sample to the smallest call.
                // The key is wrapped in a Value because the required list holds JSON values, not
                // plain strings.
                if (std::find(needed.begin(), needed.end(), Value(key)) == needed.end()) continue;
                // Passing the key on is what makes placeholders readable: a required "sessionID"
                // of type string comes out as {"sessionID":"<sessionID>"}. Each level of nesting
                // uses up one step of the depth limit.
                out.insert_or_assign(key, instance(schema, root, key, depth + 1));
            }
        }
        return out;
    }
    // A string at the top level has no property name and becomes "<text>".
    if (type == "string") return Value("<" + std::string(name.value_or("text")) + ">");
    if (type == "number" || type == "integer") {
        // A field with a minimum of 1 gets 1, as 0 would be out of range. A minimum that is not
        // held as an unsigned number is ignored and 0 is used.
        if (const Value* m = node->find("minimum"); m && m->is_number() && m->as_number().is_u64())
            return Value(m->as_number());
        return Value(0);
    }
    if (type == "boolean") return Value(false);
    // Left empty whatever "items" describes, so element schemas are not visited.
    if (type == "array") return Value(Array{});
    // Covers "null" as well as type names not handled above.
    return Value();
}

// Turns table rows into finished catalog entries in published order. It works on the rows it is
// given and not on the table directly, so a different set of rows can be passed through the same
// steps.
std::vector<ApiMethod> publish(std::span<const Entry> given) {
    auto position = [](std::string_view name) {
        // A linear search for each comparison, which is acceptable because methods() runs the sort
        // a single time per process.
        const auto at = std::find(method_order.begin(), method_order.end(), name);
        return static_cast<std::size_t>(at - method_order.begin());  // method_count when absent
    };
    // Sorts pointers, so the rows given by the caller are neither copied nor moved. They have to
    // stay alive until this function returns.
    std::vector<const Entry*> order;
    order.reserve(given.size());
    for (const Entry& e : given) order.push_back(&e);
    // Names missing from method_order share the position method_count, so they go last. Because
    // the sort is stable, they keep the order in which they were given, as do rows with the same
    // name.
    std::stable_sort(order.begin(), order.end(),
                     [&](const Entry* a, const Entry* b) { return position(a->name) < position(b->name); });
    std::vector<ApiMethod> out;
    out.reserve(order.size());
    for (const Entry* e : order) {
        ApiMethod m;
        m.name = e->name;
        m.summary = e->summary;
        m.result = e->result;
        // Has to be set before the example, which may be derived from it. A row without a schema
        // function gets a default Value.
        m.params = e->schema ? e->schema() : Value();
        // A hand-written example wins. Otherwise the finished schema serves as both start and
        // root, which works because root_document() puts the type's own body at the root beside
        // the "$defs" it refers to.
        m.example = e->example ? e->example() : instance(m.params, m.params, std::nullopt, 0);
        out.push_back(std::move(m));
    }
    return out;
}

// Builds the catalog on the first call and returns the same list from then on. C++ guarantees that
// a local static is initialised once, even if several threads arrive together.
const std::vector<ApiMethod>& methods() {
    // Nothing changes the list afterwards, so references to it and pointers to its elements stay
    // valid while the program runs normally.
    static const std::vector<ApiMethod> published = publish(entries());
    return published;
}

// Matches the full name, with case, and gives null for an unknown one. The result points into the
// list kept by methods(), so the caller must not free it. The first call also pays for building
// the catalog.
const ApiMethod* find(std::string_view name) {
    for (const ApiMethod& m : methods())
        if (m.name == name) return &m;
    return nullptr;
}

// Leaves the JSON shape to the record writer, so no field of ApiMethod is listed by hand here.
Value to_value(const ApiMethod& m) { return record::write_value(m); }

// Written by hand because "test.run" and "browser.act" have no parameter record to generate it
// from. It must stay in step with check_pass_through(), which is equally loose.
Value pass_through_schema() {
    // With no "properties" and no "required", instance() yields {} as the example for both
    // methods.
    return Object{{"$schema", Value(dialect)},
                  {"additionalProperties", true},
                  {"description", "A browser or test step, passed through to the browser pool as is."},
                  {"title", "PassThrough"},
                  {"type", "object"}};
}

// Requires an object and looks no further, so wrong or unknown members inside it are not reported
// by this check.
Check check_pass_through(const Value& v) {
    if (v.is_object()) return {};
    // Goes through the JSON library's own type error, naming the kind of value found and the kind
    // expected, and keeps just the message, as the record checks do.
    return std::unexpected(json::invalid_type(v.describe(), "a map").message);
}

}  // namespace pemu::proto::api_catalog
