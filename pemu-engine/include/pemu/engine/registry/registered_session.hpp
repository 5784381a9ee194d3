#pragma once

// A live engine `Session` as the registry keeps it. The registry sees only
// the narrow `LiveSession` face; control handlers that need the terminal
// reach the engine session through `engine_session`, which keeps it alive
// after the registry lock is released.

#include <memory>
#include <mutex>

#include "pemu/engine/registry/live_session.hpp"
#include "pemu/engine/session/session.hpp"

namespace pemu::engine {

class RegisteredSession final : public LiveSession {
  public:
    explicit RegisteredSession(Session session)
        : session_(std::make_shared<Session>(std::move(session))) {}

    const std::string& id() const override { return session_->id(); }
    bool held() const override;
    proto::SessionStatus status() const override;
    platform::Result<SessionExitStatus> terminate(std::chrono::milliseconds grace) override;
    platform::Result<std::vector<SignalledProcess>> signal_tree(int signal) override;
    platform::Result<void> set_hibernated(bool hibernated) override;
    bool hibernated() const override { return session_->hibernated(); }
    void fold_view(proto::SessionRecord& record,
                   const std::optional<std::string>& home) const override;
    std::optional<std::uint64_t> change_counter() const override;
    void feed_hook(const hooks::ParsedHook& report) override;
    bool feed_cursor_turn(bool running, std::uint64_t size) override;
    void note_agent_ended() override;
    std::optional<ChildRun> child_run() const override;
    bool process_ended() const override;
    bool launch_unstarted() const override;
    std::shared_ptr<CompletedCapture> take_completed_capture() override;
    bool take_bell() override;
    bool take_relaunch_request() override;
    std::optional<std::string> take_clipboard() override;
    std::vector<std::pair<std::string, std::string>> take_notifications() override;

    const std::shared_ptr<Session>& session() const { return session_; }

  private:
    std::shared_ptr<Session> session_;
    // One terminate at a time: it joins the pump.
    std::mutex ending_;
};

// Wraps a freshly spawned or attached session for `Registry::install_session`.
std::shared_ptr<LiveSession> register_session(Session session);

// The engine session behind a registry entry; none for an entry that is not
// an engine session (or none at all).
std::shared_ptr<Session> engine_session(const std::shared_ptr<LiveSession>& live);

// The same, but none once the session's program has ended: what needs the
// running program (its process, its terminal's current state) treats an
// ended session as not live, though its record and screen stay.
std::shared_ptr<Session> running_session(const std::shared_ptr<LiveSession>& live);

}  // namespace pemu::engine
