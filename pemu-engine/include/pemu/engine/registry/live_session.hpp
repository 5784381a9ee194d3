#pragma once
// What the registry asks of a running session: stop it, freeze and
// continue its process tree, and hold its input while it is frozen. The
// session engine's `Session` answers these; the registry knows nothing else
// of how a session runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/engine/hooks/parse.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/proto/process/process_identity.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/proto/session/session_status.hpp"

namespace pemu::engine {

// How a session's program ended: an exit code or the signal that killed it.
struct SessionExitStatus {
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
    friend bool operator==(const SessionExitStatus&, const SessionExitStatus&) = default;
};

// One process that a tree signal reached, as the transport reports it.
struct SignalledProcess {
    std::int32_t pid = 0;
    std::int64_t start_time = 0;
};

struct CompletedCapture;

// One run of a held session's agent: the child's identity and the output-log
// offset at which its run began.
struct ChildRun {
    proto::ProcessIdentity child;
    std::uint64_t epoch_offset = 0;
    friend bool operator==(const ChildRun&, const ChildRun&) = default;
};

class LiveSession {
  public:
    virtual ~LiveSession() = default;

    virtual const std::string& id() const = 0;
    // Whether the program runs inside a holder (and has started there).
    virtual bool held() const = 0;
    // The session's current status, as its reducer has it now.
    virtual proto::SessionStatus status() const = 0;
    // Ends the program: the polite request first, the kill after `grace`.
    virtual platform::Result<SessionExitStatus> terminate(std::chrono::milliseconds grace) = 0;
    // Sends the signal (a local signal number) to the program's whole
    // process tree; a transport that signals the tree as a whole reports
    // no processes.
    virtual platform::Result<std::vector<SignalledProcess>> signal_tree(int signal) = 0;
    // While the mark is set, input written to the session is queued;
    // clearing it writes the queue into the terminal, in order.
    virtual platform::Result<void> set_hibernated(bool hibernated) = 0;
    virtual bool hibernated() const = 0;
    // Copies what the running session knows now (status, progress, titles,
    // what runs in front) into a copy of its stored record; `home` is the
    // daemon's home folder, which a shell's title shows as "~".
    virtual void fold_view(proto::SessionRecord& record,
                           const std::optional<std::string>& home) const {
        (void)record;
        (void)home;
    }
    // A number that moves whenever something `fold_view` copies changes;
    // none for a session that keeps no such number (it is viewed each time).
    virtual std::optional<std::uint64_t> change_counter() const { return std::nullopt; }
    // An agent's hook report, for the session's status reducer.
    virtual void feed_hook(const hooks::ParsedHook& report) { (void)report; }
    // Cursor's store says the session's turn runs (`running`) or has ended;
    // `size`, the transcript's length, tells one state of it from the next.
    // True when the session's status or its evidence changed.
    virtual bool feed_cursor_turn(bool running, std::uint64_t size) {
        (void)running;
        (void)size;
        return false;
    }
    // The agent announced the end of its conversation.
    virtual void note_agent_ended() {}
    // The run of a held session whose child is known; none for direct and
    // remote sessions.
    virtual std::optional<ChildRun> child_run() const { return std::nullopt; }
    // Whether the session's program has ended.
    virtual bool process_ended() const { return false; }
    // Whether its launch was put off and no program was ever started for
    // it (a held launch still waiting for its first size, or cancelled
    // while it waited).
    virtual bool launch_unstarted() const { return false; }
    // The final screen the session kept when its agent ended, taken away.
    virtual std::shared_ptr<CompletedCapture> take_completed_capture() { return nullptr; }
    // What the program signalled through its terminal since the last take,
    // each reported once: a bell, a request to relaunch its agent, the
    // newest clipboard text and the desktop notifications, in order.
    virtual bool take_bell() { return false; }
    virtual bool take_relaunch_request() { return false; }
    virtual std::optional<std::string> take_clipboard() { return std::nullopt; }
    virtual std::vector<std::pair<std::string, std::string>> take_notifications() { return {}; }
};

}  // namespace pemu::engine
