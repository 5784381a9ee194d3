/*
 * Applies agent hook reports to the session registry in the order they are submitted, normally
 * without making the caller wait for a busy registry lock. With nothing pending, a submit tries
 * the lock and applies the report on the calling thread; otherwise the report goes through a
 * bounded channel to one applier thread, started on first need. Both paths do the same work: apply
 * under the lock, note what a Codex title lookup needs, unlock, look the title up, then lock again
 * to store it. The shared pending counter tells a submit whether the direct path is open.
 */
#include "pemu/engine/control/hook_queue.hpp"

#include <condition_variable>
#include <deque>
#include <system_error>

#include "pemu/engine/history/codex_titles.hpp"
#include "pemu/engine/registry/titles.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/telemetry/metrics.hpp"

namespace pemu::engine::control {

namespace hook_queue {

using Clock = std::chrono::steady_clock;

// A bounded channel with one receiver. `send` waits for room; it fails once
// the receiver is gone (or never came), so the sender can apply the report
// itself.
class Channel {
public:
    struct Item {
        HookReport report;
        // Taken before `send`, so the measured wait includes time spent blocked on a full channel.
        Clock::time_point enqueued;
    };

    // False (the report handed back) when nobody receives.
    bool send(Item& item) {
        std::unique_lock lock(mutex_);
        // `closed_` is part of the condition so that a sender asleep on a full channel wakes when
        // the receiver goes away.
        room_.wait(lock, [&] { return closed_ || items_.size() < capacity; });
        // Checked before the move, so a refused item is still whole in the caller's hands.
        if (closed_) return false;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }

    std::optional<Item> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        // The wait ends with an empty queue only once the channel is closed. With three items
        // queued at close, three more calls return them and the fourth returns nothing, which ends
        // the receiver's loop.
        if (items_.empty()) return std::nullopt;
        Item item = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return item;
    }

    // Ends the channel; items already in it are still received.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Either side may be asleep, the receiver on `ready_` and senders on `room_`, so both are
        // woken.
        ready_.notify_all();
        room_.notify_all();
    }

    // The receiver is gone: senders fail from now on.
    void close_receiving() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Discards items without touching the pending counter, so it suits a channel that nothing
        // has been sent to yet.
        items_.clear();
        room_.notify_all();
    }

private:
    // Guards `items_` and `closed_`; both conditions wait on it.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Item> items_;
    bool closed_ = false;
};

// A Codex session's own thread title, asked of Codex's databases without the
// registry lock.
struct CodexTitleAsk {
    // Owned copies, because the record may change once the registry lock is released.
    std::string session;
    std::string thread;
    std::optional<proto::AgentAccountProfile> profile;
    std::string home;
};

// Title sources that a Codex thread title may replace. Any other source stops the lookup before
// Codex's databases are touched.
bool takes_native_title(proto::TitleSource source) {
    using proto::TitleSource;
    return source == TitleSource::initial || source == TitleSource::prompt ||
           source == TitleSource::agent_reported || source == TitleSource::terminal ||
           source == TitleSource::unknown;
}

// Call with the registry locked. Gives nothing for a session with a host, another kind of agent, a
// session without a known thread, or a title that must stay.
std::optional<CodexTitleAsk> codex_title_ask(const Registry& registry, const std::string& id) {
    auto record = registry.record(id);
    if (!record || record->host || record->kind.id != "codex" || !record->agent_session_id ||
        !registry.home() || !takes_native_title(record->title_source)) {
        return std::nullopt;
    }
    return CodexTitleAsk{id, *record->agent_session_id, record->account_profile, *registry.home()};
}

// Asked with the registry free, applied under it again.
void refresh_codex_title(const SharedRegistry& registry, EventBus& events,
                         const std::optional<CodexTitleAsk>& ask) {
    if (!ask) return;
    // The caller must have released the registry lock by now, since this same thread takes it
    // again below.
    const auto titles = history::profile_codex_title_details(ask->profile ? &*ask->profile : nullptr,
                                                             ask->home, {ask->thread});
    const auto found = titles.find(ask->thread);
    if (found == titles.end()) return;
    auto guard = registry->lock_unless_poisoned();
    if (!guard) return;
    Registry& current = **guard;
    // Stays false when the record has moved to another thread or the title brings no change; then
    // there is no dirty mark and no event.
    bool changed = false;
    current.update_record(ask->session, [&](proto::SessionRecord& record) {
        // The thread may have moved on while the lock was free.
        if (record.agent_session_id != ask->thread) return;
        changed = apply_provider_title(record, ProviderTitle{found->second.text, found->second.source});
        if (changed) record.updated_at = proto::DateMillis::now();
    });
    if (!changed) return;
    current.mark_dirty();
    if (auto record = current.record(ask->session)) {
        events.publish_encoded("session.updated", *record, record->id.value);
    }
}

// The caller holds the registry lock. The event goes out even if the report changed nothing; only
// the dirty mark depends on a change.
void apply(Registry& registry, EventBus& events, const HookReport& report) {
    if (report.agent_session_ended) {
        if (auto live = registry.get(report.session)) live->note_agent_ended();
    }
    if (registry.apply_hook_report(report.session, report.parsed)) registry.mark_dirty();
    if (auto record = registry.record(report.session)) {
        events.publish_encoded("session.updated", *record, record->id.value);
    }
}

namespace {

// Runs until the channel is closed and drained. `std::thread` keeps its own copies of the
// arguments, so these references do not depend on the submitting call.
void run_applier(const std::shared_ptr<Channel>& channel, const SharedRegistry& registry,
                 EventBus events, const std::shared_ptr<std::atomic<std::uint64_t>>& pending) {
    platform::set_current_thread_name("pemu-hook-applier");
    while (auto item = channel->receive()) {
        auto guard = registry->lock_unless_poisoned();
        // A poisoned registry drops the report but still counts it down and keeps receiving, so
        // senders waiting for room are not left stuck.
        if (!guard) {
            pending->fetch_sub(1);
            continue;
        }
        pemu::telemetry::metrics::observe("hook.apply_wait", Clock::now() - item->enqueued);
        apply(**guard, events, item->report);
        const auto ask = codex_title_ask(**guard, item->report.session);
        guard->unlock();
        refresh_codex_title(registry, events, ask);
        // Counted down after the title refresh, so a submit that reads zero cannot overtake any
        // part of this report.
        pending->fetch_sub(1);
    }
}

}  // namespace

}  // namespace hook_queue

HookQueue::HookQueue() : pending_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

HookQueue::~HookQueue() {
    // Closing must come before the join: it lets the applier finish the queued reports and leave
    // its loop, while joining an open channel would wait forever.
    if (channel_) channel_->close();
    if (applier_.joinable()) applier_.join();
}

HookQueue::Outcome HookQueue::apply_inline(const SharedRegistry& registry, const EventBus& events,
                                           const HookReport& report) {
    EventBus bus = events;
    // Declared outside the block so that it outlives the lock, which `refresh_codex_title` needs
    // to take again.
    std::optional<hook_queue::CodexTitleAsk> ask;
    {
        auto guard = registry->lock_unless_poisoned();
        if (!guard) return Outcome::poisoned;
        hook_queue::apply(**guard, bus, report);
        ask = hook_queue::codex_title_ask(**guard, report.session);
    }
    hook_queue::refresh_codex_title(registry, bus, ask);
    return Outcome::applied;
}

HookQueue::Outcome HookQueue::submit(const SharedRegistry& registry, const EventBus& events,
                                     HookReport report) {
    // Held for the whole call, even while waiting for room, so reports enter in one order and the
    // thread is started once.
    std::lock_guard sender(sender_mutex_);
    // Read under the sender mutex: zero means every earlier report has been
    // applied, so this one may overtake nothing.
    if (pending_->load() == 0) {
        RegistryMutex::TryResult why{};
        if (auto guard = registry->try_lock(&why)) {
            EventBus bus = events;
            hook_queue::apply(**guard, bus, report);
            const auto ask = hook_queue::codex_title_ask(**guard, report.session);
            guard->unlock();
            hook_queue::refresh_codex_title(registry, bus, ask);
            return Outcome::applied;
        }
        // A poisoned registry is reported at once; one that is merely busy falls through to the
        // queue.
        if (why == RegistryMutex::TryResult::poisoned) return Outcome::poisoned;
    }
    // Created once. If the thread does not start, the closed channel stays in place, so later
    // queued submits fail in `send` and go inline without another attempt.
    if (!channel_) {
        channel_ = std::make_shared<hook_queue::Channel>();
        bool started = false;
        if (!refuse_applier_) {
            try {
                applier_ = std::thread(hook_queue::run_applier, channel_, registry, events, pending_);
                started = true;
            } catch (const std::system_error&) {
            }
        }
        if (!started) {
            channel_->close_receiving();
            platform::diagnostic_as_is(
                "pemu-engine: hook applier thread did not start; applying hooks inline");
        }
    }
    // Counted before sending, because the applier may finish the report before `send` returns.
    // Counting afterwards could take the unsigned counter from 0 to its largest value.
    pending_->fetch_add(1);
    pemu::telemetry::metrics::count("hook.queued", 1);
    hook_queue::Channel::Item item{std::move(report), hook_queue::Clock::now()};
    if (channel_->send(item)) return Outcome::queued;
    pending_->fetch_sub(1);
    return apply_inline(registry, events, item.report);
}

}  // namespace pemu::engine::control
