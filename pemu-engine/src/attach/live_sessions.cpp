// The hub's questions answered by the live sessions of the registry.

#include "pemu/engine/attach/live_sessions.hpp"

#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/registry/registry.hpp"

namespace pemu::engine {

// The visitor runs its callback before it returns, so the local can be captured by reference. No
// session leaves the result empty.
std::shared_ptr<GridWake> LiveAttachSessions::grid_wake(const std::string& session_id) {
    std::shared_ptr<GridWake> wake;
    visit_(session_id, [&](const Session* s) {
        if (s != nullptr) wake = s->shared()->grid_wake;
    });
    return wake;
}

// The caller's baseline is handed on by reference, so the session works on that same object.
std::optional<TerminalPublication> LiveAttachSessions::terminal_publication(
    const std::string& session_id, PublicationBaseline& baseline) {
    std::optional<TerminalPublication> out;
    visit_(session_id, [&](const Session* s) {
        if (s != nullptr) out = s->terminal_publication(baseline);
    });
    return out;
}

std::optional<AttachmentSeed> LiveAttachSessions::preview_seed(const std::string& session_id) {
    std::optional<AttachmentSeed> out;
    visit_(session_id, [&](const Session* s) {
        if (s != nullptr) out = s->preview_seed();
    });
    return out;
}

// A missing session gives true: its absence is not a keyboard refusal.
bool LiveAttachSessions::allows_keyboard_controller(const std::string& session_id, bool enhanced) {
    bool allowed = true;
    visit_(session_id, [&](const Session* s) {
        if (s != nullptr) allowed = s->allows_keyboard_controller(enhanced);
    });
    return allowed;
}

std::shared_ptr<AttachSessions> registry_attach_sessions(const SharedRegistryLock& registry) {
    // The lambda holds its own share of the registry lock object, so these answers work after the
    // connection that made them has ended.
    return std::make_shared<LiveAttachSessions>(
        [registry](const std::string& session_id, const std::function<void(const Session*)>& with) {
            auto guard = registry->lock_unless_poisoned();
            if (!guard) {
                // A poisoned registry looks like a missing session, and the callback still runs
                // once.
                with(nullptr);
                return;
            }
            // Held here, with the lock, while the callback uses the raw pointer.
            const std::shared_ptr<Session> session = engine_session((*guard)->get(session_id));
            with(session.get());
        });
}

}  // namespace pemu::engine
