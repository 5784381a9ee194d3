#pragma once

// A session's status reducer: everything the daemon learns about one session
// (screen verdicts, hook and notify reports, the program's own status
// records, the foreground process, input, output and time) folded into its
// status, the evidence behind it and the detail shown while the agent waits.
// One per live session, used under the session's "reducer" lock; it has no
// threads and does no I/O except through its attention store. Time is always
// passed in, so callers (and tests) decide what "now" is.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pemu/engine/attention/attention_lifecycle.hpp"
#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/hooks/parse.hpp"
#include "pemu/engine/status/authority.hpp"
#include "pemu/engine/status/outcome.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/session/evidence.hpp"
#include "pemu/term/headless/program_status.hpp"

namespace pemu::engine::status {

// The reducer's timing rules, fixed when it is built.
struct ReducerSettings {
    std::chrono::milliseconds startup_grace{3000};
    std::chrono::milliseconds anti_flicker{700};
    std::chrono::milliseconds idle_confirm_window{10000};  // after a submit
    std::chrono::milliseconds staleness{60000};           // working without any signal
    std::chrono::milliseconds line_wait{750};             // process authority
    std::uint32_t idle_confirmations = 3;                 // idle verdicts that confirm idle
    std::uint32_t blocker_clear_verdicts = 2;             // non-blocker verdicts that clear a blocker

    friend constexpr bool operator==(const ReducerSettings&, const ReducerSettings&) = default;
};
inline constexpr ReducerSettings kReducerSettings{};

// The activity rules of a program watched by its output alone.
struct ActivitySettings {
    std::chrono::milliseconds echo{250};     // output this soon after input is its echo
    std::chrono::milliseconds burst{500};    // output that runs this long is work
    std::chrono::milliseconds burst_gap{1000};  // a longer pause starts a new burst
    std::chrono::milliseconds silence{3000};    // quiet this long is idle again
};
inline constexpr ActivitySettings kActivitySettings{};

// The programs whose "idle" report ends a turn: manifest ids, and the names
// of the programs that report for them. Filled once from the manifests'
// agent blocks, read-only afterwards.
struct ProgramReporters {
    std::set<std::string, std::less<>> manifest_ids;
    std::set<std::string, std::less<>> program_names;

    void idle_ends_turn(std::string_view manifest_id, std::optional<std::string_view> program = std::nullopt);

    // The table of the manifests whose agent block declares program-status
    // reporting with "idleEndsTurn" true.
    static ProgramReporters from_manifests(const detect::ManifestEngine& manifests);
};

// The daemon's one table for these manifests, built on first use.
std::shared_ptr<const ProgramReporters> program_reporters(const detect::ManifestEngine& manifests);

// Why a program's status records went away (the screen's removal index).
enum class ProgramStatusRemoval : std::uint8_t { clear = 0, reset = 1, foreground = 2, child_exited = 3 };
std::string_view name(ProgramStatusRemoval reason);
// The reason for a removal index of the screen; none for 255 and unknown values.
std::optional<ProgramStatusRemoval> program_status_removal(std::uint8_t index);

// One input of the reducer.
namespace signal {
// A Claude Code hook report.
struct ClaudeHook {
    hooks::ClaudeHook hook;
    bool from_subagent = false;
    std::optional<bool> pending_work;  // none: unknown
};
// A Codex notify report: the turn is complete.
struct CodexNotify {};
// Cursor's conversation store says a turn is running (or has ended); the
// key tells one store generation from the next.
struct CursorWorking {
    std::uint64_t key = 0;
};
struct CursorIdle {
    std::uint64_t key = 0;
};
struct Screen {
    detect::ScreenObservation observation;
};
struct Output {};
struct Input {};
struct Submit {};
// The foreground sampler: a shell runs a command.
struct ForegroundBusy {
    bool busy = false;
};
struct Exited {
    proto::ExitInfo exit;
};
struct TransportFailed {};
// The remote transport is back after a failure: the session is evaluated
// afresh from what arrives next.
struct TransportRestored {};
// The foreground job waits for a line; `line` absent: the wait ended.
struct WaitingLine {
    std::optional<std::string> text;  // the cursor row's text; absent when withheld
    bool secret = false;
};
struct LineWait {
    std::optional<WaitingLine> line;
};
// The program-status table's summary; absent when the table holds nothing
// (taken as a removal without a reason).
struct ProgramStatus {
    std::optional<term::ProgramStatusSummary> summary;
};
struct ProgramStatusRemoved {
    std::optional<ProgramStatusRemoval> reason;
};
struct Tick {};
}  // namespace signal

using StatusSignal =
    std::variant<signal::ClaudeHook, signal::CodexNotify, signal::CursorWorking, signal::CursorIdle, signal::Screen,
                 signal::Output, signal::Input, signal::Submit, signal::ForegroundBusy, signal::Exited,
                 signal::TransportFailed, signal::LineWait, signal::ProgramStatus, signal::ProgramStatusRemoved,
                 signal::Tick, signal::TransportRestored>;

// The identity of a hook report as the attention store checks it.
SignalIdentity identity_of(const hooks::SignalIdentity& ids);
// The reducer's signal for a parsed hook report.
StatusSignal signal_of(const hooks::ParsedHook& parsed);

class StatusReducer {
public:
    // A fresh reducer: "starting", started now, an attention store in memory
    // only. `manifest_id` and `manifest_version` name the manifest in force
    // and go into every evidence record; a missing reporter table counts as
    // an empty one.
    StatusReducer(StatusAuthority authority, std::optional<std::string> manifest_id,
                  std::optional<std::string> manifest_version,
                  std::shared_ptr<const ProgramReporters> reporters, proto::DateMillis now,
                  ReducerSettings settings = kReducerSettings);

    StatusReducer(StatusReducer&&) noexcept;
    StatusReducer& operator=(StatusReducer&&) noexcept;
    StatusReducer(const StatusReducer&) = delete;
    StatusReducer& operator=(const StatusReducer&) = delete;
    ~StatusReducer();

    // Opens the attention store at `path` (a new incarnation when asked) and
    // takes the status it remembers. An unavailable store leaves the reducer
    // working in memory.
    StatusReducer with_attention_storage(const std::string& path, bool new_incarnation) &&;
    void attach_attention_storage(const std::string& path, bool new_incarnation);

    // The main entry: one signal with the ids the agent gave it.
    ReducerOutcome reduce_identified(const StatusSignal& signal, SignalIdentity identity, proto::DateMillis now);
    ReducerOutcome reduce(const StatusSignal& signal, proto::DateMillis now) {
        return reduce_identified(signal, SignalIdentity{}, now);
    }

    // Foreground lending: a shell's foreground agent takes the session's
    // status decisions until it leaves.
    ReducerOutcome lend_to_agent(const std::string& manifest_id, std::optional<std::string> manifest_version,
                                 proto::DateMillis now);
    ReducerOutcome return_from_agent(bool turn_active, proto::DateMillis now);
    ReducerOutcome lend_to_activity(const std::string& program, proto::DateMillis now);

    const proto::SessionStatus& status() const;
    const std::optional<proto::NeedsInputDetail>& needs_input_detail() const;
    const std::optional<proto::StatusEvidence>& last_evidence() const;
    StatusAuthority authority() const;
    const std::optional<std::string>& manifest_id() const;
    // The manifest id of the agent lent the session's reducer, if any.
    std::optional<std::string> lent_agent() const;
    const AttentionLifecycle& attention() const;
    const ReducerSettings& settings() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace pemu::engine::status
