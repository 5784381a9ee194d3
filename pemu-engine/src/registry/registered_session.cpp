/*
 * Wraps an engine Session as a LiveSession, so that holders of the interface can query it, feed it
 * signals and end it. Most methods forward to the session or read its shared state, whose fields
 * are locked or loaded one by one, so two calls may see different moments. Hook reports and cursor
 * turns enter through the feed methods, and fold_view carries the resulting view into a record.
 * register_session does the wrapping; engine_session and running_session get the Session back out.
 */
#include "pemu/engine/registry/registered_session.hpp"

#include <variant>

#include "pemu/engine/hooks/parse.hpp"
#include "pemu/engine/registry/fold.hpp"
#include "pemu/engine/session/deferred_launch.hpp"
#include "pemu/engine/status/reducer.hpp"

namespace pemu::engine {

bool RegisteredSession::held() const {
    if (!session_->held()) return false;
    // A deferred launch that has not started its holder yet runs nothing.
    const auto& deferred = session_->deferred();
    return !deferred || session_->shared()->exec_at.lock()->has_value();
}

proto::SessionStatus RegisteredSession::status() const {
    // The temporary guard lives until the return value is copied, so the lock covers the whole
    // read.
    return *session_->shared()->status.lock();
}

platform::Result<SessionExitStatus> RegisteredSession::terminate(std::chrono::milliseconds grace) {
    // Callers ending the same session take turns: a second one waits for the first to finish, then
    // makes its own terminate call.
    const std::lock_guard lock(ending_);
    auto ended = session_->terminate(grace);
    if (!ended) return std::unexpected(ended.error());
    return SessionExitStatus{ended->code, ended->signal};
}

platform::Result<std::vector<SignalledProcess>> RegisteredSession::signal_tree(int signal) {
    auto reached = session_->signal_tree(signal);
    if (!reached) return std::unexpected(reached.error());
    std::vector<SignalledProcess> out;
    out.reserve(reached->size());
    for (const HolderProcessSample& sample : *reached) {
        // The start second goes along with the pid because the system can reuse a pid once its
        // process is gone.
        out.push_back(SignalledProcess{sample.pid, sample.start_sec});
    }
    return out;
}

platform::Result<void> RegisteredSession::set_hibernated(bool hibernated) {
    return session_->set_hibernated(hibernated);
}

void RegisteredSession::fold_view(proto::SessionRecord& record,
                                  const std::optional<std::string>& home) const {
    fold_session_view(record, session_->view(), home);
}

std::optional<std::uint64_t> RegisteredSession::change_counter() const {
    return session_->shared()->revision.load();
}

void RegisteredSession::feed_hook(const hooks::ParsedHook& report) {
    // Only prompts submitted to the main agent are counted; a subagent's report is still fed
    // below. Counting comes first, so whatever reacts to the signal already sees the raised
    // number.
    if (const auto* claude = std::get_if<hooks::ClaudeReport>(&report.report);
        claude != nullptr && !claude->from_subagent &&
        claude->hook.event == hooks::ClaudeHook::Event::user_prompt_submit) {
        session_->shared()->prompt_submit_reports.fetch_add(1);
    }
    (void)session_->feed_identified_signal(status::signal_of(report),
                                           status::identity_of(report.metadata().identity));
}

// True means the feed changed the status or its evidence, not merely that it was accepted.
bool RegisteredSession::feed_cursor_turn(bool running, std::uint64_t size) {
    const auto moved = [](const ReducerOutcome& outcome) { return outcome.status || outcome.evidence; };
    if (running) return moved(session_->feed_identified_signal(status::signal::CursorWorking{size}, {}));
    // The tick lets the reducer settle the ended turn at once.
    const bool ended = moved(session_->feed_identified_signal(status::signal::CursorIdle{size}, {}));
    // The tick stands left of the || so that it always runs; the other way round, an idle signal
    // that already changed something would skip it.
    return moved(session_->feed_identified_signal(status::signal::Tick{}, {})) || ended;
}

void RegisteredSession::note_agent_ended() { session_->note_agent_ended(); }

std::optional<ChildRun> RegisteredSession::child_run() const {
    // Asks the session itself, not held() above, so a deferred launch is not checked here; without
    // a recorded child identity the result is empty anyway.
    if (!session_->held()) return std::nullopt;
    auto& shared = *session_->shared();
    const std::optional<proto::ProcessIdentity> child = *shared.child_identity.lock();
    if (!child) return std::nullopt;
    return ChildRun{*child, shared.child_epoch.load()};
}

bool RegisteredSession::process_ended() const { return session_->shared()->exited.load(); }

// A session with no deferred launch gives false, as there is nothing left to start.
bool RegisteredSession::launch_unstarted() const {
    const std::shared_ptr<DeferredLaunch>& deferred = session_->deferred();
    return deferred && !deferred->started();
}

std::shared_ptr<CompletedCapture> RegisteredSession::take_completed_capture() {
    return session_->take_completed_capture();
}

// The exchange reads and clears in one step, so a bell rung meanwhile is not lost. Several bells
// between two calls count as one.
bool RegisteredSession::take_bell() { return session_->shared()->bell.exchange(false); }

bool RegisteredSession::take_relaunch_request() {
    return session_->shared()->relaunch_requested.exchange(false);
}

std::optional<std::string> RegisteredSession::take_clipboard() { return session_->take_clipboard(); }

std::vector<std::pair<std::string, std::string>> RegisteredSession::take_notifications() {
    std::vector<std::pair<std::string, std::string>> taken;
    for (auto& notification : session_->take_notifications()) {
        taken.emplace_back(std::move(notification.title), std::move(notification.body));
    }
    return taken;
}

std::shared_ptr<LiveSession> register_session(Session session) {
    return std::make_shared<RegisteredSession>(std::move(session));
}

// Gives null for a null pointer as well as for a LiveSession of another type, since the cast fails
// in both cases.
std::shared_ptr<Session> engine_session(const std::shared_ptr<LiveSession>& live) {
    const auto* registered = dynamic_cast<const RegisteredSession*>(live.get());
    if (registered == nullptr) return nullptr;
    return registered->session();
}

std::shared_ptr<Session> running_session(const std::shared_ptr<LiveSession>& live) {
    // Only an ended process is ruled out here; a launch that has not started yet still gets its
    // session. A null pointer falls through to engine_session, which returns null.
    if (live && live->process_ended()) return nullptr;
    return engine_session(live);
}

}  // namespace pemu::engine
