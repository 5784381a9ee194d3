#pragma once
// Every control method the protocol knows, with the record its params read
// as, and the identity every client checks in the `hello` answer. The daemon
// and the clients share this one list; the daemon's build fingerprint is the
// SHA-256 of `method_catalog_text()`, so a client can tell whether it speaks
// exactly the daemon's catalog.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pemu::proto {

struct MethodCatalogEntry {
    std::string_view name;    // exact, case-sensitive
    std::string_view params;  // the params record's name
};

inline constexpr std::size_t method_count = 112;

inline constexpr std::array<MethodCatalogEntry, method_count> method_catalog{{
    {"hello", "HelloParams"},
    {"events.wait", "EventsWaitParams"},
    {"hook.report", "HookReportParams"},
    {"daemon.prepare_shutdown", "EmptyParams"},
    {"daemon.shutdown", "EmptyParams"},
    {"daemon.shutdown_if_idle", "EmptyParams"},
    {"client.set_active", "ClientActiveParams"},
    {"activity.list", "ActivityListParams"},
    {"telemetry.upload_now", "EmptyParams"},
    {"events.subscribe", "EventsSubscribeParams"},
    {"app.actions.publish", "AppActionsPublishParams"},
    {"app.reply", "AppReplyParams"},
    {"session.spawn", "SessionSpawnParams"},
    {"session.spawn_tracked", "SessionSpawnTrackedParams"},
    {"session.list", "EmptyParams"},
    {"state.snapshot", "EmptyParams"},
    {"session.kill", "SessionIdParams"},
    {"session.remove", "SessionIdParams"},
    {"session.rename", "SessionRenameParams"},
    {"session.reconnect", "SessionIdParams"},
    {"session.resume", "SessionIdParams"},
    {"session.fork", "SessionForkParams"},
    {"session.hibernate", "SessionIdParams"},
    {"session.wake", "SessionIdParams"},
    {"session.archive", "SessionIdParams"},
    {"session.unarchive", "SessionIdParams"},
    {"session.reopen_last", "EmptyParams"},
    {"session.delete_note", "SessionIdParams"},
    {"session.reveal", "SessionIdParams"},
    {"session.migrate", "SessionMigrateParams"},
    {"session.reparent_worktree", "SessionReparentWorktreeParams"},
    {"session.history", "EmptyParams"},
    {"session.resume_from_history", "ResumeFromHistoryParams"},
    {"session.mark_seen", "SessionIdParams"},
    {"session.mark_unread", "SessionIdParams"},
    {"session.deliver_message", "DeliverMessageParams"},
    {"session.send_key", "SendKeyParams"},
    {"session.send_text", "SendTextParams"},
    {"session.resize", "ResizeParams"},
    {"session.read_screen", "SessionIdParams"},
    {"session.terminal_title", "SessionIdParams"},
    {"session.reset_terminal", "SessionIdParams"},
    {"session.clear_scrollback", "SessionIdParams"},
    {"session.capture_find", "SessionIdParams"},
    {"session.find_history", "FindHistoryParams"},
    {"session.read_scrollback", "SessionIdParams"},
    {"session.read_scrollback_cells", "ReadScrollbackCellsParams"},
    {"session.read_transcript", "ReadTranscriptParams"},
    {"session.list_dir", "SessionListDirParams"},
    {"session.read_diff", "SessionReadDiffParams"},
    {"session.read_image", "SessionReadImageParams"},
    {"session.process_info", "SessionIdParams"},
    {"session.open_api_request", "SessionOpenApiRequestParams"},
    {"search.global", "GlobalSearchParams"},
    {"worktree.integrate", "WorktreeIntegrateParams"},
    {"task.submit", "TaskSubmitParams"},
    {"task.get", "TaskGetParams"},
    {"task.report", "TaskReportParams"},
    {"task.answer", "TaskAnswerParams"},
    {"task.cancel", "TaskCancelParams"},
    {"task.list", "TaskListParams"},
    {"schedule.create", "ScheduleSpec"},
    {"schedule.update", "ScheduleUpdateParams"},
    {"schedule.delete", "ScheduleIdParams"},
    {"schedule.list", "EmptyParams"},
    {"schedule.run_now", "ScheduleIdParams"},
    {"account.profiles.list", "EmptyParams"},
    {"account.profiles.save", "AgentAccountProfile"},
    {"account.profiles.remove", "AgentAccountId"},
    {"account.codex.login", "AgentAccountId"},
    {"account.codex.capture", "AgentAccountId"},
    {"account.claude.login", "AgentAccountId"},
    {"account.claude.capture", "AgentAccountId"},
    {"account.switch_all", "SwitchAccountParams"},
    {"account.overview", "EmptyParams"},
    {"account.adopt", "AgentAccountAgent"},
    {"account.add", "AgentAccountAgent"},
    {"session.continue_with_account", "ContinueAccountParams"},
    {"host.sync_prefs", "HostSyncPrefsParams"},
    {"host.locate_repo", "HostLocateRepoParams"},
    {"host.initialize", "HostInitializeParams"},
    {"host.usage", "HostUsageParams"},
    {"host.list_directories", "HostListDirectoriesParams"},
    {"host.list", "EmptyParams"},
    {"worktree.create", "WorktreeCreateParams"},
    {"worktree.list", "WorktreeListParams"},
    {"worktree.cleanup", "WorktreeCleanupParams"},
    {"worktree.remove", "WorktreeRemoveParams"},
    {"worktree.overview", "EmptyParams"},
    {"worktree.scan", "WorktreeScanParams"},
    {"project.add", "ProjectAddParams"},
    {"agent.readiness", "AgentReadinessParams"},
    {"agent.configure", "AgentConfigureParams"},
    {"terminal.configure", "TerminalConfigureParams"},
    {"governor.configure", "GovernorSettingsParams"},
    {"workspace.snapshot", "EmptyParams"},
    {"workspace.mutate", "WorkspaceMutationParams"},
    {"voice.state", "EmptyParams"},
    {"voice.speak", "SpeakParams"},
    {"voice.spoken", "SpokenParams"},
    {"voice.latest_spoken", "LatestSpokenParams"},
    {"voice.phone_reader", "PhoneReaderParams"},
    {"computer.act", "ComputerActParams"},
    {"computer.status", "ComputerStatusParams"},
    {"computer.setup", "ComputerSetupParams"},
    {"browser.act", "PassThrough"},
    {"test.run", "PassThrough"},
    {"app.actions.list", "EmptyParams"},
    {"app.perform", "AppPerformParams"},
    {"api.list", "EmptyParams"},
    {"api.describe", "ApiDescribeParams"},
    {"api.llms", "EmptyParams"},
}};

// The index of the method with exactly this name (no case folding, no
// trimming), or method_count when there is none.
std::size_t find_method(std::string_view name) noexcept;

// One line per entry, "<name> <params>\n", in catalog order.
std::string method_catalog_text();

// The protocol this build speaks.
inline constexpr std::uint32_t control_protocol_version = 1;

// The engine kind answered by `hello`: every client compares it with its own
// copy of this constant before it goes on.
inline constexpr std::string_view engine_kind = "pemu-engine-core";
static_assert(engine_kind.size() == 16);

// The fixed part of the daemon's build identity; 64 hexadecimal digits of
// the catalog's fingerprint follow it.
inline constexpr std::string_view engine_build_prefix = "pemu-engine-0.1.0+catalog.";

}  // namespace pemu::proto
