#pragma once

// The attach hub's view of the daemon's live sessions: every question goes
// to the engine `Session` found under the registry lock, and the answer is
// taken before the lock is released.

#include <functional>
#include <memory>
#include <string>

#include "pemu/engine/attach/attach_hub.hpp"
#include "pemu/engine/session/session.hpp"

namespace pemu::engine {

// Takes the registry lock, looks the session up and calls `with` with it
// (null when no live session has the id) before releasing the lock.
using SessionVisitor =
    std::function<void(const std::string& session_id, const std::function<void(const Session*)>& with)>;

class LiveAttachSessions : public AttachSessions {
  public:
    explicit LiveAttachSessions(SessionVisitor visit) : visit_(std::move(visit)) {}

    std::shared_ptr<GridWake> grid_wake(const std::string& session_id) override;
    std::optional<TerminalPublication> terminal_publication(const std::string& session_id,
                                                            PublicationBaseline& baseline) override;
    std::optional<AttachmentSeed> preview_seed(const std::string& session_id) override;
    bool allows_keyboard_controller(const std::string& session_id, bool enhanced) override;

  private:
    SessionVisitor visit_;
};

// The hub's questions answered by the registry's live sessions, each under
// the registry lock.
std::shared_ptr<AttachSessions> registry_attach_sessions(const SharedRegistryLock& registry);

// The first frames of a client: the seed's grid in the variant the client
// takes, then its modes frame (the capability form for enhanced-keyboard
// clients, bit 6 of the first byte carrying secret input).
platform::Result<std::vector<SharedFrame>> seed_frames(const AttachmentSeed& seed,
                                                       const SinkOptions& options);

}  // namespace pemu::engine
