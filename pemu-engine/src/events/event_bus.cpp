/*
 * Numbers published events, keeps the recent ones in a bounded ring for replay, and fans them out
 * to one bounded queue per subscriber. EventBus and its streams share one Shared object, which a
 * stream keeps alive by itself. A publish passes through the duplicate check for session updates,
 * the activity log and then enqueue, while a reader takes events from its own queue through
 * EventStream. Slow readers never block publishers: their oldest events are dropped and reported
 * as a notice. Locks nest in the order "last updates", then "activity log" or "bus", with "queue"
 * innermost under "bus".
 */
#include "pemu/engine/events/event_bus.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "pemu/engine/activity/activity_log.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/diagnostics.hpp"

namespace pemu::engine {

namespace events_detail {

using EventPtr = std::shared_ptr<const Event>;

constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();

// Compares against the remaining room, because a + b itself could already have wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxSeq - a ? kMaxSeq : a + b; }

class SubscriberQueue {
public:
    SubscriberQueue(Filter filter, std::size_t event_limit, std::size_t byte_limit)
        : filter_(std::move(filter)),
          unfiltered_(!filter_.sessions && !filter_.events),
          event_limit_(event_limit),
          byte_limit_(byte_limit) {}

    // Called under the "bus" lock. The event itself is shared with the ring
    // and every other queue, so a push copies no bytes.
    void push(const EventPtr& event, std::size_t size) {
        bool wake = false;
        {
            std::lock_guard queue(mutex_);
            if (closed_) return;
            if (!unfiltered_ && !filter_.accepts(*event)) return;
            // Evicts from the front until both limits allow the new event. With a byte limit of
            // 100 and events of 30 and 50 queued, a new one of 40 exceeds the 20 left, so the 30
            // goes and the total becomes 90. An event larger than the whole limit is still queued
            // once the queue is empty; bytes_ then exceeds byte_limit_, and the min keeps the
            // subtraction from wrapping.
            while (!events_.empty() &&
                   (events_.size() >= event_limit_ || size > byte_limit_ - std::min(bytes_, byte_limit_))) {
                lose(events_.front()->seq, 1);
                bytes_ -= events_.front()->size();
                events_.pop_front();
            }
            events_.push_back(event);
            bytes_ += size;
            // Read under the lock that recv holds while it changes waiters_, so a reader about to
            // wait is either counted here or sees the event itself.
            wake = waiters_ != 0;
        }
        // A reader that is not waiting finds the event when it next looks.
        if (wake) ready_.notify_all();
    }

    // Events that can no longer be replayed count as lost.
    void lose_range(std::uint64_t first, std::uint64_t last) {
        std::lock_guard queue(mutex_);
        // lose records `first` as both ends of the gap, so the upper end is set afterwards. The
        // filter cannot be applied to these events, so the count covers the whole range: 5 to 7
        // counts 3.
        lose(first, last - first + 1);
        dropped_last_ = last;
    }

    std::optional<Event> recv(std::chrono::milliseconds timeout, const std::stop_token& stop = {}) {
        // A stop wakes the wait at once instead of at its deadline; taking
        // the lock first means a waiter that has just checked the token is
        // already waiting when the notice comes.
        std::stop_callback wake_on_stop(stop, [this] {
            { std::lock_guard queue(mutex_); }
            ready_.notify_all();
        });
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Must come after the stop callback. If stop was already requested, the callback runs in
        // its constructor on this thread and takes the same mutex. On return the lock is released
        // first, so the callback's destructor can wait for a callback still running in another
        // thread without a deadlock.
        std::unique_lock queue(mutex_);
        for (;;) {
            // Checked before pop, so a requested stop wins even when events are queued.
            if (stop.stop_requested()) return std::nullopt;
            // Tried before the deadline is examined, so a timeout of zero still returns an event
            // that is already there.
            if (auto item = pop()) return item;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            ++waiters_;
            const auto woke = ready_.wait_until(queue, deadline);
            --waiters_;
            // An event or a loss may arrive just as the wait times out; the loop then goes round
            // once more to deliver it. Spurious wakeups also just go round.
            if (woke == std::cv_status::timeout && events_.empty() && dropped_ == 0) return std::nullopt;
        }
    }

    void close() {
        {
            std::lock_guard queue(mutex_);
            // From here on push returns at once, which covers the time between closing and removal
            // from the subscriber list.
            closed_ = true;
            events_.clear();
            bytes_ = 0;
        }
        ready_.notify_all();
    }

private:
    // Extends the current gap, or opens one if none is pending. The count can be smaller than the
    // range: if 5 and 9 are evicted and the filter refused 6 to 8, the notice says 2 dropped, from
    // 5 to 9.
    void lose(std::uint64_t seq, std::uint64_t count) {
        if (dropped_ == 0) dropped_first_ = seq;
        dropped_last_ = seq;
        dropped_ = saturating_add(dropped_, count);
    }

    std::optional<Event> pop() {
        if (dropped_ != 0) {
            // The loss is reported before anything queued after it.
            Event notice;
            notice.name = "events.dropped";
            notice.payload = std::make_shared<const std::string>(
                "{\"dropped\":" + std::to_string(dropped_) + ",\"fromSeq\":" + std::to_string(dropped_first_) +
                ",\"toSeq\":" + std::to_string(dropped_last_) + "}");
            // Clearing the count closes the gap, so each loss is reported once and the next one
            // starts a new range.
            dropped_ = 0;
            return notice;
        }
        if (events_.empty()) return std::nullopt;
        Event event = *events_.front();
        // size() has to give the same value that push added, or the unsigned total drifts and can
        // wrap.
        bytes_ -= event.size();
        events_.pop_front();
        return event;
    }

    std::mutex mutex_;  // "queue"
    std::condition_variable ready_;
    std::deque<EventPtr> events_;  // sizes are recomputed, to keep the entries small
    std::size_t bytes_ = 0;
    Filter filter_;
    // Computed from filter_ in the constructor, so it must stay declared after filter_; members
    // are initialized in declaration order.
    bool unfiltered_;
    std::size_t event_limit_;
    std::size_t byte_limit_;
    // Zero means no loss is pending, and the two ends below have no meaning then.
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_first_ = 0;
    std::uint64_t dropped_last_ = 0;
    bool closed_ = false;
    std::size_t waiters_ = 0;
};

struct Inner {
    // Each event is stored with its size, so eviction subtracts exactly what was added to
    // ring_bytes.
    std::deque<std::pair<EventPtr, std::size_t>> ring;
    // By subscriber id, which only grows: appending keeps the order.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<SubscriberQueue>>> subscribers;
    // Starting at 1 leaves 0 free as a subscribe position that means everything from the
    // beginning.
    std::uint64_t next_seq = 1;
    std::size_t ring_bytes = 0;
    std::uint64_t next_subscriber = 0;
};

struct Shared {
    std::mutex last_updates_mutex;  // "last updates"
    // The last published "session.updated" payload for each session, used to suppress repeats;
    // removal of the session erases it.
    std::map<std::string, EventBytes> last_updates;
    mutable std::mutex activity_mutex;  // "activity log"
    // Empty until enable_activity_log succeeds; appends do nothing before that.
    std::optional<ActivityLog> activity;
    std::mutex bus_mutex;  // "bus"
    Inner inner;
    std::size_t ring_events = EventBus::kRingEvents;
    std::size_t ring_bytes = EventBus::kRingBytes;
    std::size_t queue_events = 2 * EventBus::kRingEvents;
    std::size_t queue_bytes = 2 * EventBus::kRingBytes;

    void enqueue(std::string_view name, EventBytes payload, std::optional<std::string> session) {
        // Held across numbering, the ring and all pushes, so every queue receives events in
        // sequence order and subscribe sees either all or none of a publish.
        std::lock_guard bus(bus_mutex);
        auto event = std::make_shared<const Event>(
            Event{std::string(name), std::move(session), std::move(payload), inner.next_seq++});
        const std::size_t size = event->size();
        if (ring_events != 0 && ring_bytes != 0) {
            inner.ring.emplace_back(event, size);
            inner.ring_bytes += size;
            // An event larger than ring_bytes pushes out everything, itself included. The ring is
            // then empty and the event reaches only the current subscribers.
            while (!inner.ring.empty() && (inner.ring.size() > ring_events || inner.ring_bytes > ring_bytes)) {
                inner.ring_bytes -= inner.ring.front().second;
                inner.ring.pop_front();
            }
        }
        for (auto& [id, queue] : inner.subscribers) queue->push(event, size);
    }

    // Under "last updates".
    void note_activity(const proto::SessionRecord& record) {
        std::optional<proto::ActivityKind> kind;
        using Case = proto::SessionStatus::Case;
        // Starting and working both log as started, while an unknown status logs nothing.
        switch (record.status.which) {
            case Case::starting:
            case Case::working: kind = proto::ActivityKind::started; break;
            case Case::idle: kind = proto::ActivityKind::finished; break;
            case Case::needs_input: kind = proto::ActivityKind::needs_input; break;
            case Case::exited: kind = proto::ActivityKind::exited; break;
            case Case::unknown: break;
        }
        if (!kind) return;
        append_activity(record, *kind);
    }

    void append_activity(const proto::SessionRecord& record, proto::ActivityKind kind) {
        std::lock_guard activity_lock(activity_mutex);
        if (!activity) return;
        // A failed append is only reported; the event that caused it is still published.
        if (auto appended = activity->append(record, kind); !appended)
            platform::diagnostic_as_is("pemu-engine: activity log append failed: " + appended.error().message);
    }
};

}  // namespace events_detail

using events_detail::SubscriberQueue;

Filter::Filter(const std::optional<std::vector<std::string>>& session_ids,
               const std::optional<std::vector<std::string>>& event_names) {
    // An empty list is treated like a missing one and lets everything through, rather than
    // matching nothing.
    if (session_ids && !session_ids->empty()) sessions.emplace(session_ids->begin(), session_ids->end());
    if (event_names && !event_names->empty()) events.emplace(event_names->begin(), event_names->end());
}

bool Filter::accepts(const Event& event) const {
    if (events && !events->contains(event.name)) return false;
    // With a session filter set, events that carry no session are refused.
    if (sessions && (!event.session || !sessions->contains(*event.session))) return false;
    return true;
}

EventStream::EventStream(std::shared_ptr<events_detail::Shared> shared, std::shared_ptr<SubscriberQueue> queue, std::uint64_t id)
    : shared_(std::move(shared)), queue_(std::move(queue)), id_(id) {}

EventStream::~EventStream() { unsubscribe(); }

EventStream& EventStream::operator=(EventStream&& other) noexcept {
    if (this != &other) {
        // The old subscription has to be removed while shared_, queue_ and id_ still describe it.
        // The moved-from stream has no queue afterwards, so its destructor does nothing.
        unsubscribe();
        shared_ = std::move(other.shared_);
        queue_ = std::move(other.queue_);
        id_ = other.id_;
    }
    return *this;
}

void EventStream::unsubscribe() {
    if (!queue_) return;
    // close releases the queue lock before the bus lock is taken. Holding both here would reverse
    // the order used by enqueue and could deadlock.
    queue_->close();
    std::lock_guard bus(shared_->bus_mutex);
    std::erase_if(shared_->inner.subscribers, [&](const auto& entry) { return entry.first == id_; });
    queue_.reset();
}

std::optional<Event> EventStream::recv(std::chrono::milliseconds timeout) {
    if (!queue_) return std::nullopt;
    return queue_->recv(timeout);
}

std::optional<Event> EventStream::recv(std::chrono::milliseconds timeout, const std::stop_token& stop) {
    if (!queue_) return std::nullopt;
    return queue_->recv(timeout, stop);
}

EventBus::EventBus() : EventBus(with_capacities(kRingEvents, kRingBytes, std::nullopt)) {}

EventBus EventBus::with_capacities(std::size_t ring_events, std::size_t ring_bytes,
                                   std::optional<std::size_t> queue_events) {
    auto shared = std::make_shared<events_detail::Shared>();
    shared->ring_events = ring_events;
    shared->ring_bytes = ring_bytes;
    const std::size_t ring_floor = std::max<std::size_t>(ring_events, 1);
    // An explicit queue limit is raised to at least 1. Otherwise it is twice the ring, which
    // leaves room for a full replay plus as many new events: 100 gives 200, and 0 gives 2.
    // Doubling stops at the maximum instead of wrapping.
    shared->queue_events = queue_events ? std::max<std::size_t>(*queue_events, 1)
                           : ring_floor > std::numeric_limits<std::size_t>::max() / 2
                               ? std::numeric_limits<std::size_t>::max()
                               : 2 * ring_floor;
    // A ring byte limit of 0 turns replay off but must not choke live delivery, so the queues then
    // get no practical byte limit.
    shared->queue_bytes = ring_bytes == 0 || ring_bytes > std::numeric_limits<std::size_t>::max() / 2
                              ? std::numeric_limits<std::size_t>::max()
                              : 2 * ring_bytes;
    return EventBus(std::move(shared));
}

std::expected<void, platform::Error> EventBus::enable_activity_log(const std::string& path) {
    // Loaded before the lock is taken, so appends do not wait for it, and a failed load leaves the
    // present log in place.
    auto loaded = ActivityLog::load(path);
    if (!loaded) return std::unexpected(loaded.error());
    std::lock_guard activity(shared_->activity_mutex);
    shared_->activity = std::move(*loaded);
    return {};
}

void EventBus::publish_bytes(std::string_view name, EventBytes payload, std::optional<std::string> session,
                             const proto::SessionRecord* record) {
    // The code below dereferences the payload, so a null pointer becomes the JSON text "null".
    if (!payload) payload = std::make_shared<const std::string>("null");
    if (session && name == "session.updated") {
        std::lock_guard last(shared_->last_updates_mutex);
        auto it = shared_->last_updates.find(*session);
        // The pointer test saves comparing the bytes when the same buffer is published again. A
        // repeat uses no sequence number and logs no activity.
        if (it != shared_->last_updates.end() && (it->second == payload || *it->second == *payload)) return;
        if (record != nullptr) {
            shared_->note_activity(*record);
        } else if (auto decoded = record::read_bytes<proto::SessionRecord>(*payload)) {
            shared_->note_activity(*decoded);
        }
        shared_->last_updates[*session] = payload;
        // Still under "last updates", so concurrent updates are numbered in the order in which
        // they were compared and stored.
        shared_->enqueue(name, std::move(payload), std::move(session));
        return;
    }
    if (session && name == "session.removed") {
        std::lock_guard last(shared_->last_updates_mutex);
        // Forgetting the payload lets a later update of the same session go out even if its bytes
        // equal the last ones.
        shared_->last_updates.erase(*session);
    }
    shared_->enqueue(name, std::move(payload), std::move(session));
}

void EventBus::publish(std::string_view name, const json::Value& params, std::optional<std::string> session) {
    publish_bytes(name, encode(params), std::move(session));
}

EventStream EventBus::subscribe(std::optional<std::uint64_t> since, Filter filter) {
    auto queue = std::make_shared<SubscriberQueue>(std::move(filter), shared_->queue_events, shared_->queue_bytes);
    // Held over both replay and registration, so no event can fall between them or be delivered
    // twice.
    std::lock_guard bus(shared_->bus_mutex);
    auto& inner = shared_->inner;
    if (since) {
        // With an empty ring everything before next_seq is gone: for next_seq 10 and a position of
        // 6, events 7 to 9 are reported lost.
        const std::uint64_t oldest = inner.ring.empty() ? inner.next_seq : inner.ring.front().first->seq;
        // The loss is recorded before the replay so that its notice comes first. The maximum is
        // excluded because adding 1 to it would wrap to 0.
        if (*since != events_detail::kMaxSeq && oldest > *since + 1) queue->lose_range(*since + 1, oldest - 1);
        for (const auto& [event, size] : inner.ring)
            if (event->seq > *since) queue->push(event, size);
    }
    const std::uint64_t id = inner.next_subscriber++;
    inner.subscribers.emplace_back(id, queue);
    return EventStream(shared_, std::move(queue), id);
}

void EventBus::record_removed(const proto::SessionRecord& record) {
    // Writes only to the activity log; no event is published and the stored last update is
    // untouched.
    shared_->append_activity(record, proto::ActivityKind::exited);
}

std::vector<proto::ActivityEntry> EventBus::recent_activity(std::size_t limit) const {
    std::lock_guard activity(shared_->activity_mutex);
    if (!shared_->activity) return {};
    const auto& entries = shared_->activity->entries();
    const std::size_t n = std::min(limit, entries.size());
    // Copies the last `n` entries in reverse order while the lock is held. The min keeps the
    // iterator within the entries when `limit` is larger.
    return {entries.rbegin(), entries.rbegin() + static_cast<std::ptrdiff_t>(n)};
}

EventBytes encode(const json::Value& value) { return std::make_shared<const std::string>(json::to_text(value)); }

// Maps several spellings to one status, matching case exactly. An unrecognized word gives false,
// just like a status not yet reached, so a caller cannot tell the two apart. Unlike in the
// activity log, starting does not count as working here.
bool satisfies_wait_target(const proto::SessionStatus& status, std::string_view word) {
    using Case = proto::SessionStatus::Case;
    const Case c = status.which;
    if (word == "idle" || word == "done") return c == Case::idle;
    if (word == "dead" || word == "exited") return c == Case::exited;
    if (word == "working") return c == Case::working;
    if (word == "starting") return c == Case::starting;
    if (word == "unknown") return c == Case::unknown;
    if (word == "blocked" || word == "needs_me" || word == "needsInput" || word == "needs_input" ||
        word == "needs-input")
        return c == Case::needs_input;
    return false;
}

}  // namespace pemu::engine
