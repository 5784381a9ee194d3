#pragma once
// Every control method the protocol knows, with the record its params read
// as, and the identity every client checks in the `hello` answer. The daemon
// and the clients share this one list; the daemon's build fingerprint is the
// SHA-256 of `method_catalog_text()`, so a client can tell whether it speaks
// exactly the daemon's catalog.
//
// A row names its params by the record type itself: `params` is the type's
// one tag, so the daemon's method rows can check at compile time that each
// reads its params as exactly the record the catalog names. The types are
// only declared here (clients that need the names alone stay light); a
// params type this build does not describe yet stays incomplete.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pemu::proto {

// The identity of one params record: one object per type, its name as the
// catalog text writes it.
struct ParamsRecord {
    std::string_view name;
};

// The tag of the params type T; only the types of the catalog have one.
template <class T>
inline constexpr ParamsRecord params_record{};

#define PEMU_CATALOG_PARAMS(T) \
    struct T;                  \
    template <>                \
    inline constexpr ParamsRecord params_record<T>{#T}

PEMU_CATALOG_PARAMS(ActivityListParams);
PEMU_CATALOG_PARAMS(AgentAccountAgent);
PEMU_CATALOG_PARAMS(AgentAccountId);
PEMU_CATALOG_PARAMS(AgentAccountProfile);
PEMU_CATALOG_PARAMS(AgentConfigureParams);
PEMU_CATALOG_PARAMS(AgentReadinessParams);
PEMU_CATALOG_PARAMS(ApiDescribeParams);
PEMU_CATALOG_PARAMS(AppActionsPublishParams);
PEMU_CATALOG_PARAMS(AppPerformParams);
PEMU_CATALOG_PARAMS(AppReplyParams);
PEMU_CATALOG_PARAMS(ClientActiveParams);
PEMU_CATALOG_PARAMS(ComputerActParams);
PEMU_CATALOG_PARAMS(ComputerSetupParams);
PEMU_CATALOG_PARAMS(ComputerStatusParams);
PEMU_CATALOG_PARAMS(ContinueAccountParams);
PEMU_CATALOG_PARAMS(DeliverMessageParams);
PEMU_CATALOG_PARAMS(EmptyParams);
PEMU_CATALOG_PARAMS(EventsSubscribeParams);
PEMU_CATALOG_PARAMS(EventsWaitParams);
PEMU_CATALOG_PARAMS(FindHistoryParams);
PEMU_CATALOG_PARAMS(GlobalSearchParams);
PEMU_CATALOG_PARAMS(GovernorSettingsParams);
PEMU_CATALOG_PARAMS(HelloParams);
PEMU_CATALOG_PARAMS(HookReportParams);
PEMU_CATALOG_PARAMS(HostInitializeParams);
PEMU_CATALOG_PARAMS(HostListDirectoriesParams);
PEMU_CATALOG_PARAMS(HostLocateRepoParams);
PEMU_CATALOG_PARAMS(HostSyncPrefsParams);
PEMU_CATALOG_PARAMS(HostUsageParams);
PEMU_CATALOG_PARAMS(LatestSpokenParams);
PEMU_CATALOG_PARAMS(PassThrough);
PEMU_CATALOG_PARAMS(PhoneReaderParams);
PEMU_CATALOG_PARAMS(ProjectAddParams);
PEMU_CATALOG_PARAMS(ReadScrollbackCellsParams);
PEMU_CATALOG_PARAMS(ReadTranscriptParams);
PEMU_CATALOG_PARAMS(ResizeParams);
PEMU_CATALOG_PARAMS(ResumeFromHistoryParams);
PEMU_CATALOG_PARAMS(ScheduleIdParams);
PEMU_CATALOG_PARAMS(ScheduleSpec);
PEMU_CATALOG_PARAMS(ScheduleUpdateParams);
PEMU_CATALOG_PARAMS(SendKeyParams);
PEMU_CATALOG_PARAMS(SendTextParams);
PEMU_CATALOG_PARAMS(SessionForkParams);
PEMU_CATALOG_PARAMS(SessionIdParams);
PEMU_CATALOG_PARAMS(SessionListDirParams);
PEMU_CATALOG_PARAMS(SessionMigrateParams);
PEMU_CATALOG_PARAMS(SessionOpenApiRequestParams);
PEMU_CATALOG_PARAMS(SessionReadDiffParams);
PEMU_CATALOG_PARAMS(SessionReadImageParams);
PEMU_CATALOG_PARAMS(SessionRenameParams);
PEMU_CATALOG_PARAMS(SessionReparentWorktreeParams);
PEMU_CATALOG_PARAMS(SessionSpawnParams);
PEMU_CATALOG_PARAMS(SessionSpawnTrackedParams);
PEMU_CATALOG_PARAMS(SpeakParams);
PEMU_CATALOG_PARAMS(SpokenParams);
PEMU_CATALOG_PARAMS(SwitchAccountParams);
PEMU_CATALOG_PARAMS(TaskAnswerParams);
PEMU_CATALOG_PARAMS(TaskCancelParams);
PEMU_CATALOG_PARAMS(TaskGetParams);
PEMU_CATALOG_PARAMS(TaskListParams);
PEMU_CATALOG_PARAMS(TaskReportParams);
PEMU_CATALOG_PARAMS(TaskSubmitParams);
PEMU_CATALOG_PARAMS(TerminalConfigureParams);
PEMU_CATALOG_PARAMS(WorkspaceMutationParams);
PEMU_CATALOG_PARAMS(WorktreeCleanupParams);
PEMU_CATALOG_PARAMS(WorktreeCreateParams);
PEMU_CATALOG_PARAMS(WorktreeIntegrateParams);
PEMU_CATALOG_PARAMS(WorktreeListParams);
PEMU_CATALOG_PARAMS(WorktreeRemoveParams);
PEMU_CATALOG_PARAMS(WorktreeScanParams);

#undef PEMU_CATALOG_PARAMS

struct MethodCatalogEntry {
    std::string_view name;        // exact, case-sensitive
    const ParamsRecord* params;   // the params record's tag
};

template <class T>
constexpr const ParamsRecord* params_of = &params_record<T>;

inline constexpr std::size_t method_count = 112;

inline constexpr std::array<MethodCatalogEntry, method_count> method_catalog{{
    {"hello", params_of<HelloParams>},
    {"events.wait", params_of<EventsWaitParams>},
    {"hook.report", params_of<HookReportParams>},
    {"daemon.prepare_shutdown", params_of<EmptyParams>},
    {"daemon.shutdown", params_of<EmptyParams>},
    {"daemon.shutdown_if_idle", params_of<EmptyParams>},
    {"client.set_active", params_of<ClientActiveParams>},
    {"activity.list", params_of<ActivityListParams>},
    {"telemetry.upload_now", params_of<EmptyParams>},
    {"events.subscribe", params_of<EventsSubscribeParams>},
    {"app.actions.publish", params_of<AppActionsPublishParams>},
    {"app.reply", params_of<AppReplyParams>},
    {"session.spawn", params_of<SessionSpawnParams>},
    {"session.spawn_tracked", params_of<SessionSpawnTrackedParams>},
    {"session.list", params_of<EmptyParams>},
    {"state.snapshot", params_of<EmptyParams>},
    {"session.kill", params_of<SessionIdParams>},
    {"session.remove", params_of<SessionIdParams>},
    {"session.rename", params_of<SessionRenameParams>},
    {"session.reconnect", params_of<SessionIdParams>},
    {"session.resume", params_of<SessionIdParams>},
    {"session.fork", params_of<SessionForkParams>},
    {"session.hibernate", params_of<SessionIdParams>},
    {"session.wake", params_of<SessionIdParams>},
    {"session.archive", params_of<SessionIdParams>},
    {"session.unarchive", params_of<SessionIdParams>},
    {"session.reopen_last", params_of<EmptyParams>},
    {"session.delete_note", params_of<SessionIdParams>},
    {"session.reveal", params_of<SessionIdParams>},
    {"session.migrate", params_of<SessionMigrateParams>},
    {"session.reparent_worktree", params_of<SessionReparentWorktreeParams>},
    {"session.history", params_of<EmptyParams>},
    {"session.resume_from_history", params_of<ResumeFromHistoryParams>},
    {"session.mark_seen", params_of<SessionIdParams>},
    {"session.mark_unread", params_of<SessionIdParams>},
    {"session.deliver_message", params_of<DeliverMessageParams>},
    {"session.send_key", params_of<SendKeyParams>},
    {"session.send_text", params_of<SendTextParams>},
    {"session.resize", params_of<ResizeParams>},
    {"session.read_screen", params_of<SessionIdParams>},
    {"session.terminal_title", params_of<SessionIdParams>},
    {"session.reset_terminal", params_of<SessionIdParams>},
    {"session.clear_scrollback", params_of<SessionIdParams>},
    {"session.capture_find", params_of<SessionIdParams>},
    {"session.find_history", params_of<FindHistoryParams>},
    {"session.read_scrollback", params_of<SessionIdParams>},
    {"session.read_scrollback_cells", params_of<ReadScrollbackCellsParams>},
    {"session.read_transcript", params_of<ReadTranscriptParams>},
    {"session.list_dir", params_of<SessionListDirParams>},
    {"session.read_diff", params_of<SessionReadDiffParams>},
    {"session.read_image", params_of<SessionReadImageParams>},
    {"session.process_info", params_of<SessionIdParams>},
    {"session.open_api_request", params_of<SessionOpenApiRequestParams>},
    {"search.global", params_of<GlobalSearchParams>},
    {"worktree.integrate", params_of<WorktreeIntegrateParams>},
    {"task.submit", params_of<TaskSubmitParams>},
    {"task.get", params_of<TaskGetParams>},
    {"task.report", params_of<TaskReportParams>},
    {"task.answer", params_of<TaskAnswerParams>},
    {"task.cancel", params_of<TaskCancelParams>},
    {"task.list", params_of<TaskListParams>},
    {"schedule.create", params_of<ScheduleSpec>},
    {"schedule.update", params_of<ScheduleUpdateParams>},
    {"schedule.delete", params_of<ScheduleIdParams>},
    {"schedule.list", params_of<EmptyParams>},
    {"schedule.run_now", params_of<ScheduleIdParams>},
    {"account.profiles.list", params_of<EmptyParams>},
    {"account.profiles.save", params_of<AgentAccountProfile>},
    {"account.profiles.remove", params_of<AgentAccountId>},
    {"account.codex.login", params_of<AgentAccountId>},
    {"account.codex.capture", params_of<AgentAccountId>},
    {"account.claude.login", params_of<AgentAccountId>},
    {"account.claude.capture", params_of<AgentAccountId>},
    {"account.switch_all", params_of<SwitchAccountParams>},
    {"account.overview", params_of<EmptyParams>},
    {"account.adopt", params_of<AgentAccountAgent>},
    {"account.add", params_of<AgentAccountAgent>},
    {"session.continue_with_account", params_of<ContinueAccountParams>},
    {"host.sync_prefs", params_of<HostSyncPrefsParams>},
    {"host.locate_repo", params_of<HostLocateRepoParams>},
    {"host.initialize", params_of<HostInitializeParams>},
    {"host.usage", params_of<HostUsageParams>},
    {"host.list_directories", params_of<HostListDirectoriesParams>},
    {"host.list", params_of<EmptyParams>},
    {"worktree.create", params_of<WorktreeCreateParams>},
    {"worktree.list", params_of<WorktreeListParams>},
    {"worktree.cleanup", params_of<WorktreeCleanupParams>},
    {"worktree.remove", params_of<WorktreeRemoveParams>},
    {"worktree.overview", params_of<EmptyParams>},
    {"worktree.scan", params_of<WorktreeScanParams>},
    {"project.add", params_of<ProjectAddParams>},
    {"agent.readiness", params_of<AgentReadinessParams>},
    {"agent.configure", params_of<AgentConfigureParams>},
    {"terminal.configure", params_of<TerminalConfigureParams>},
    {"governor.configure", params_of<GovernorSettingsParams>},
    {"workspace.snapshot", params_of<EmptyParams>},
    {"workspace.mutate", params_of<WorkspaceMutationParams>},
    {"voice.state", params_of<EmptyParams>},
    {"voice.speak", params_of<SpeakParams>},
    {"voice.spoken", params_of<SpokenParams>},
    {"voice.latest_spoken", params_of<LatestSpokenParams>},
    {"voice.phone_reader", params_of<PhoneReaderParams>},
    {"computer.act", params_of<ComputerActParams>},
    {"computer.status", params_of<ComputerStatusParams>},
    {"computer.setup", params_of<ComputerSetupParams>},
    {"browser.act", params_of<PassThrough>},
    {"test.run", params_of<PassThrough>},
    {"app.actions.list", params_of<EmptyParams>},
    {"app.perform", params_of<AppPerformParams>},
    {"api.list", params_of<EmptyParams>},
    {"api.describe", params_of<ApiDescribeParams>},
    {"api.llms", params_of<EmptyParams>},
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
