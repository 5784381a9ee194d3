#pragma once
// The session methods of the control server: starting sessions
// (`session.spawn`), reading their terminals and typing into them. Each
// handler takes the request's params and answers a result or a control
// error; what a launch is built from is here too, so other launch
// paths build theirs the same way.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/agent/descriptor.hpp"
#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/registry/live_session.hpp"
#include "pemu/engine/session/launch_spec.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/proto/hosts/hosts.hpp"
#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/proto/search/search.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/proto/terminal/terminal_settings.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::engine {
class Session;
}
namespace pemu::engine::remote {
class RemoteManager;
}

namespace pemu::engine::control {

// The request limits of a command line, shared with `terminal.json`'s
// `shellCommand`.
inline constexpr std::size_t max_argv_entries = 512;
inline constexpr std::size_t max_argv_bytes = 1'048'576;

// "s_" and 12 lower-case hexadecimal digits from the system's random source.
proto::SessionId next_session_id();

// The first record of a session: starting, live, titled by its kind.
proto::SessionRecord new_record(const proto::SessionId& id, std::string_view kind,
                                const std::string& cwd);

// Makes sure the folder's project (of this machine, or of the host) exists;
// a new one is announced with "project.updated". The caller holds the
// registry lock.
void ensure_published_project(const HandlerContext& server, Registry& registry, const std::string& root,
                              const std::optional<std::string>& host = std::nullopt);

// A command line within the request limits: 1 to 512 entries, a non-empty
// first entry, no NUL byte, at most 1 MiB in all.
bool usable_command_line(const std::vector<std::string>& argv);
// Whether `path` names a folder, following links.
bool is_folder(const std::string& path);

// The user's login shell: `SHELL` when set (and valid UTF-8), else "/bin/zsh".
std::string login_shell(const DaemonEnvironment& environment);
// [shell, "-l"], or [shell, "-lc", command line] with one.
std::vector<std::string> local_shell_argv(const DaemonEnvironment& environment,
                                          const std::optional<std::string>& command_line);
// `terminal.json` of the configuration folder, or the defaults when it
// cannot be read whole.
proto::TerminalConfigureParams terminal_settings(const std::filesystem::path& config_dir);
// The configured shell command when usable, else the login shell.
std::vector<std::string> local_terminal_argv(const DaemonEnvironment& environment,
                                             const std::filesystem::path& config_dir);
// Puts the session variables into `env` (after removing any it held); with
// injection off it only removes them.
void name_session(const HandlerContext& server, platform::EnvPairs& env, std::string_view session_id,
                  const std::optional<std::string>& recovery_dir,
                  const std::optional<std::string>& mcp_token);
// The environment of a terminal session: the base without the descriptor's
// scrubbed prefixes, the colour variables forced, the session variables added.
platform::EnvPairs local_terminal_environment(const HandlerContext& server,
                                              std::string_view session_id,
                                              const agent::AgentDescriptor& descriptor,
                                              platform::EnvPairs base);

// The developer instructions a Codex launch gets: the read-aloud request
// (with the notify hook, for a session read aloud) and the naming request
// (with the MCP server, when naming is on); none, or "-c" and
// "developer_instructions=" with the texts as a TOML string.
std::vector<std::string> codex_developer_args(bool codex_notify, bool codex_mcp, bool read_aloud,
                                              bool naming);

// Types `text` into a live session as it is (a submitted text goes through
// `type_submitted`). A write error is "internal".
std::expected<void, proto::ControlError> type_into(const Session& session, std::string_view text);
// Before a submitted text is typed: waits, with the registry lock free,
// while a dialog holds the agent's keyboard; "busy" (nothing was sent)
// when it still does after `typed_dialog_wait` or at `deadline`.
std::expected<void, proto::ControlError> wait_for_typing(const SharedRegistry& registry,
                                                         std::string_view id,
                                                         std::chrono::steady_clock::time_point deadline);
// Types a submitted text with the caller's registry lock in `guard`. A
// dialog before the paste refuses with "busy". For an agent that reports
// its submissions the text counts as submitted only on that report, which
// is waited for with the lock given up (`guard` comes back empty); without
// it the answer is "busy", typed but not submitted. For other programs the
// paste, then, once no dialog holds the keyboard, its one Enter; a dialog
// that opens after the paste is waited out with the lock given up (and
// held again on return). Nothing is typed after `typed_dialog_wait` of
// dialogs or after `deadline`.
std::expected<void, proto::ControlError> type_submitted(const SharedRegistry& registry,
                                                        std::optional<RegistryMutex::Guard>& guard,
                                                        std::string_view id, std::string_view text,
                                                        std::chrono::steady_clock::time_point deadline);
// `session.deliver_message`: one message written at most once per sender,
// session and message id, with a receipt kept in SQLite.
MethodResult session_deliver_message(const HandlerContext& server,
                                     const proto::DeliverMessageParams& params);

// Stops the live session under `id`, allowing it `grace` to end by
// itself; none when nothing was live. Takes the registry lock itself.
std::expected<std::optional<SessionExitStatus>, proto::ControlError> terminate_session_unlocked(
    const HandlerContext& server, std::string_view id, std::chrono::milliseconds grace);
// `session.reconnect`: a new channel for a remote session whose channel
// failed, once its host confirms the session is the preserved one.
std::expected<proto::SessionReconnectResult, proto::ControlError> session_reconnect(
    const HandlerContext& server, const proto::SessionIdParams& params);
// Ends a remote session on its host before its record is removed or
// archived: a live one through its pump, one with no live owner through its
// binding, if it has one; a local session is left alone.
std::expected<void, proto::ControlError> stop_remote_before_lifecycle(const HandlerContext& server,
                                                                      std::string_view id);
// Ending and parking sessions: session.kill, session.remove,
// session.archive, session.unarchive, session.hibernate, session.wake.
MethodResult session_kill(const HandlerContext& server, const proto::SessionIdParams& params);
MethodResult session_remove(const HandlerContext& server, const proto::SessionIdParams& params);
MethodResult session_archive(const HandlerContext& server, const proto::SessionIdParams& params);
MethodResult session_unarchive(const HandlerContext& server, const proto::SessionIdParams& params);
MethodResult session_hibernate(const HandlerContext& server, const proto::SessionIdParams& params);
MethodResult session_wake(const HandlerContext& server, const proto::SessionIdParams& params);

// session.spawn, placed and unplaced; a scheduled run marks the new record
// with its run.
MethodResult session_spawn_identified(
    const HandlerContext& server, const std::optional<json::Value>& params,
    const std::optional<proto::SessionId>& preset,
    const std::optional<proto::ScheduledRunInfo>& scheduled_run = std::nullopt);
MethodResult session_spawn_unplaced(
    const HandlerContext& server, const std::optional<json::Value>& params,
    const std::optional<proto::SessionId>& preset,
    const std::optional<proto::ScheduledRunInfo>& scheduled_run = std::nullopt);

// After a spawn answered `answer`: a non-empty `prompt` is delivered
// before the answer goes back (`initial_prompt_delivery_failed` when its
// arrival stays unconfirmed; the session keeps running); a Claude Code
// session without one gets its first-run screens answered in the
// background.
MethodResult deliver_spawn_prompt(const HandlerContext& server, json::Value answer, std::string_view kind,
                                  std::optional<proto::TerminalAppearance> appearance,
                                  const std::optional<std::string>& prompt);

// Starts a prepared launch outside the registry lock and makes it live: a
// new session with `record` (its id must be unknown), or a relaunch of the
// record the registry holds. With `persist_first` the record is written
// before anything starts. Nothing is published here.
// "resume", "fork" or "a fresh launch", as refusals name a conversation mode.
std::string_view conversation_mode_word(agent::ConversationKind mode);

// The launch of the agent `agent_id` on this machine as the session
// `session_id` in `cwd`, for a fresh, resumed or forked conversation; the
// caller holds the registry lock. Writes the session's injection files but
// starts nothing.
std::expected<SessionSpec, proto::ControlError> local_conversation_spec(
    const HandlerContext& server, Registry& registry, std::string_view session_id,
    std::string_view agent_id, const std::string& cwd,
    const std::optional<std::string>& conversation, agent::ConversationKind mode);

// The launch of the agent `agent_id` on the host of `record` as the session
// `session_id` in the record's folder, resuming or forking the record's
// conversation. Takes the registry lock itself, briefly; every SSH step
// runs without it.
std::expected<SessionSpec, proto::ControlError> remote_conversation_spec(const HandlerContext& server,
                                                                         const proto::SessionRecord& record,
                                                                         std::string_view session_id,
                                                                         std::string_view agent_id,
                                                                         agent::ConversationKind mode);
// Where the agent's program is on a host, and the host's login environment
// it was looked for in.
struct RemoteAgentProgram {
    std::string program;
    proto::EnvironmentCaptureResult environment;
};
// The agent's program on `host`: the path agents.json configures for it
// there once the host confirms it, else the one the host finds on its login
// PATH; `agent_unavailable` naming the host when neither is usable.
std::expected<RemoteAgentProgram, proto::ControlError> discover_remote_agent_for_launch(
    const HandlerContext& server, const remote::RemoteManager& manager, const proto::HostEntry& host,
    const std::string& agent_id, const std::string& binary, const std::string& cwd);
// The agent's per-session storage on the host: under the last non-empty
// HOME of its login environment; none without one.
std::optional<std::string> remote_session_storage(const std::vector<proto::EnvironmentVariable>& environment,
                                                  std::string_view session_id);
// 64 lower-case hexadecimal digits from the secure random source: the
// secret a remote session's Holder checks on every attach.
std::expected<proto::SessionToken, proto::ControlError> random_session_token();

// session.resume: the program of an existing session launched again under
// the same id and record.
MethodResult session_resume(const HandlerContext& server, const proto::SessionIdParams& params);

// session.fork: a new session whose agent branches the source's conversation.
MethodResult session_fork(const HandlerContext& server, const proto::SessionForkParams& params);

// session.migrate: a Claude Code session moved with its git work and its
// conversation between this computer and a host, then resumed there.
MethodResult session_migrate(const HandlerContext& server, const proto::SessionMigrateParams& params);

// session.history: the agent conversations no session tracks, newest
// first; session.resume_from_history opens a session resuming one.
MethodResult session_history(const HandlerContext& server, const proto::EmptyParams& params);
MethodResult session_resume_from_history(const HandlerContext& server,
                                         const proto::ResumeFromHistoryParams& params);

// session.read_transcript: the last turns of the session's agent
// conversation, or the reason there are none.
MethodResult session_read_transcript(const HandlerContext& server,
                                     const proto::ReadTranscriptParams& params);
// session.read_image: one chunk of an inline image a live session's screen
// holds, or the session's host holds for it.
MethodResult session_read_image(const HandlerContext& server, const proto::SessionReadImageParams& params);

// The turns of the record's transcript, or why it cannot be read.
std::expected<std::vector<proto::TranscriptTurnRecord>, std::string> transcript_turns(
    const proto::SessionRecord& record, const std::optional<std::string>& home);
// The last agent turn carries the finished turn's number once the agent
// stopped working.
void mark_finished_turn(std::vector<proto::TranscriptTurnRecord>& turns,
                        const std::optional<proto::AttentionState>& attention);

// Whether a Claude Code conversation of the record can be resumed from
// disk: `verified` with the conversation found, `unwritten` when the record
// names one that was never written, `not_applicable` otherwise (another
// agent, a remote session, no home folder or project store, nothing named).
struct ResumeTarget {
    enum class Kind : std::uint8_t { not_applicable, verified, unwritten };
    Kind kind = Kind::not_applicable;
    std::string conversation_id;  // for `verified`
};
ResumeTarget claude_resume_target(const proto::SessionRecord& record,
                                  const std::optional<std::string>& home);

// The launch of a plain shell session again, in `cwd_override` or else the
// record's folder.
std::expected<SessionSpec, proto::ControlError> shell_restart_spec(
    const HandlerContext& server, const proto::SessionRecord& record,
    const std::optional<std::string>& cwd_override);

// The answer of every resume: the record out of the archive, saved soon,
// announced, and read back. The caller holds the registry lock.
MethodResult restored_resume_result(const HandlerContext& server, Registry& registry, std::string_view id);

// A local launch of `pty` as the session `id`: held when the daemon has a
// holder, waiting for its first window size.
SessionSpec local_session_spec(const HandlerContext& server, std::string_view id,
                               std::string_view agent_id, const agent::AgentDescriptor& descriptor,
                               const pty::PtySpec& pty);

std::expected<void, proto::ControlError> spawn_session_with_intent(
    const HandlerContext& server, const SessionSpec& spec, std::optional<proto::SessionRecord> record,
    bool persist_first);

// The reads of a session's terminal.
MethodResult session_read_screen(const HandlerContext& server, const std::optional<json::Value>& params);
MethodResult session_read_scrollback(const HandlerContext& server, const std::optional<json::Value>& params);
MethodResult session_read_scrollback_cells(const HandlerContext& server,
                                           const proto::ReadScrollbackCellsParams& params);
MethodResult session_capture_find(const HandlerContext& server,
                                  const proto::SessionIdParams& params);
MethodResult session_find_history(const HandlerContext& server,
                                  const proto::FindHistoryParams& params);

// The final terminal of an ended local session, rebuilt from the store,
// and the owner id of the captured screen.
struct RetainedTerminal {
    term::HeadlessScreen screen;
    std::string owner_id;
};
// None when nothing is retained; `completed_terminal_unavailable` with the
// store's text for an artifact that cannot be used, and
// `completed_terminal_stale` when the session changed its run while the
// artifact was read.
std::expected<std::optional<RetainedTerminal>, proto::ControlError> completed_terminal(const HandlerContext& server,
                                                                                       std::string_view id);

// The answer for a session that is not live and has no retained terminal:
// `not_found` with the id for an unknown one, else `terminal_not_retained`.
proto::ControlError no_retained_terminal(const HandlerContext& server, std::string_view id);

// Typing into a session's terminal and commanding it.
// These five hold the registry lock for the whole operation (resize
// excepted: the screen reflows outside it).
MethodResult session_send_text(const HandlerContext& server, const proto::SendTextParams& request);
std::expected<proto::SendKeyResult, proto::ControlError> session_send_key(
    const HandlerContext& server, const proto::SendKeyParams& request);
MethodResult session_resize(const HandlerContext& server, const proto::ResizeParams& request);
MethodResult session_reset_terminal(const HandlerContext& server, const proto::SessionIdParams& request);
MethodResult session_clear_scrollback(const HandlerContext& server, const proto::SessionIdParams& request);

// A size from a request: below 2 is 2, above 65535 is 65535.
std::uint16_t clamp_terminal_side(std::int64_t value);

}  // namespace pemu::engine::control
