#pragma once
// Everything the daemon announces to its clients goes through one bus: each
// event gets a global number, a bounded ring keeps recent ones for clients
// that reconnect, and every subscriber has a bounded queue of its own. A
// slow subscriber never holds up publishers: it loses its oldest events and
// is told so by an "events.dropped" event before the ones queued after the
// loss.
//
// Lock order: "last updates" before "activity log" and before "bus"; "bus"
// before "queue". Nothing else is held while a subscriber waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/proto/session/companions.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine {

// An event's parameters as compact JSON, shared by the ring and every queue.
using EventBytes = std::shared_ptr<const std::string>;

struct Event {
    std::string name;
    std::optional<std::string> session;
    EventBytes payload;
    std::uint64_t seq = 0;  // 0 only for "events.dropped"

    // What the byte limits count.
    std::size_t size() const {
        return name.size() + (payload ? payload->size() : 0) + (session ? session->size() : 0) + 16;
    }
};

// Which events a subscriber wants; an absent set does not restrict.
struct Filter {
    std::optional<std::set<std::string>> sessions;
    std::optional<std::set<std::string>> events;

    Filter() = default;
    // An empty list counts as absent.
    Filter(const std::optional<std::vector<std::string>>& session_ids,
           const std::optional<std::vector<std::string>>& event_names);

    bool accepts(const Event& event) const;
};

namespace events_detail {
struct Shared;
class SubscriberQueue;
}  // namespace events_detail

// One subscription; dropping it unsubscribes.
class EventStream {
public:
    EventStream(std::shared_ptr<events_detail::Shared> shared,
                std::shared_ptr<events_detail::SubscriberQueue> queue, std::uint64_t id);
    ~EventStream();
    EventStream(EventStream&&) noexcept = default;
    EventStream& operator=(EventStream&&) noexcept;
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The next event, or nothing once the timeout passed without one.
    std::optional<Event> recv(std::chrono::milliseconds timeout);
    // The same, or nothing as soon as `stop` is requested.
    std::optional<Event> recv(std::chrono::milliseconds timeout, const std::stop_token& stop);
    std::uint64_t id() const { return id_; }

private:
    void unsubscribe();

    std::shared_ptr<events_detail::Shared> shared_;
    std::shared_ptr<events_detail::SubscriberQueue> queue_;
    std::uint64_t id_ = 0;
};

// Cheap to copy; copies share all state.
class EventBus {
public:
    static constexpr std::size_t kRingEvents = 4096;
    static constexpr std::size_t kRingBytes = 8 * 1024 * 1024;

    // Rings of 4096 events and 8 MiB, subscriber queues of 8192 events and
    // 16 MiB.
    EventBus();
    static EventBus with_capacities(std::size_t ring_events, std::size_t ring_bytes,
                                    std::optional<std::size_t> queue_events);

    // Loads the activity log and feeds it from now on; on failure the log
    // the bus had stays.
    std::expected<void, platform::Error> enable_activity_log(const std::string& path);

    // Numbers the event and hands it to every subscriber that wants it. A
    // "session.updated" whose bytes equal the session's last ones is dropped.
    void publish_bytes(std::string_view name, EventBytes payload, std::optional<std::string> session,
                       const proto::SessionRecord* record = nullptr);
    void publish(std::string_view name, const json::Value& params, std::optional<std::string> session);
    // One form for each payload record, written through its description.
    template <class T>
    void publish_encoded(std::string_view name, const T& payload, std::optional<std::string> session) {
        publish_bytes(name, encode_record(payload), std::move(session));
    }
    void publish_encoded(std::string_view name, const proto::SessionRecord& record,
                         std::optional<std::string> session) {
        publish_bytes(name, encode_record(record), std::move(session), &record);
    }

    // Without `since` only later events arrive; with it, the retained events
    // after it come first, after an "events.dropped" for those already gone.
    EventStream subscribe(std::optional<std::uint64_t> since, Filter filter);

    // An "exited" history entry for a session that was removed.
    void record_removed(const proto::SessionRecord& record);
    // At most `limit` history entries, newest first.
    std::vector<proto::ActivityEntry> recent_activity(std::size_t limit) const;

    template <class T>
    static EventBytes encode_record(const T& payload) {
        auto text = std::make_shared<std::string>();
        text->reserve(128);
        record::detail::write_text(record::codec_of<T>(), &payload, *text);
        return text;
    }

private:
    explicit EventBus(std::shared_ptr<events_detail::Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<events_detail::Shared> shared_;
};

// Compact JSON bytes of the value.
EventBytes encode(const json::Value& value);

// Whether the status matches one word of an `events.wait` target list.
bool satisfies_wait_target(const proto::SessionStatus& status, std::string_view word);

}  // namespace pemu::engine
