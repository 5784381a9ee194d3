#include "pemu/engine/events/registry_watcher.hpp"

#include "pemu/engine/holder/frozen_orphans.hpp"
#include "pemu/engine/registry/completed_terminal.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::engine::events {

std::vector<std::pair<std::string, proto::SessionRecord>> RegistryWatcher::changed_since(Registry& registry) {
    std::vector<std::pair<std::string, proto::SessionRecord>> viewed = registry.changed_since(cursor_);
    std::map<std::string_view, proto::SessionRecord*, std::less<>> fresh;
    for (auto& [id, record] : viewed) fresh.emplace(id, &record);

    // The stored records also change outside the live views (a hook's
    // metadata, a resource sample, a rename): comparing their stored form
    // finds every change without asking any session for its view.
    std::vector<std::pair<std::string, proto::SessionRecord>> changed;
    std::map<std::string, std::string, std::less<>> now;
    registry.for_each_stored([&](const proto::SessionRecord& stored) {
        std::string bytes = *EventBus::encode_record(stored);
        const std::string& id = stored.id.value;
        auto it = seen_.find(id);
        if (it == seen_.end() || it->second != bytes) {
            if (auto found = fresh.find(id); found != fresh.end()) {
                changed.emplace_back(id, std::move(*found->second));
            } else {
                changed.emplace_back(id, proto::SessionRecord{});
            }
        }
        now.emplace(id, std::move(bytes));
    });
    seen_ = std::move(now);
    // Records changed outside a view are published as clients read them.
    for (auto& [id, record] : changed) {
        if (!fresh.contains(id)) {
            if (auto folded = registry.record(id)) record = std::move(*folded);
        }
    }
    return changed;
}

namespace {

// What one live session's program signalled through its terminal.
struct TerminalSignals {
    std::string id;
    proto::DateMillis created_at{};
    std::optional<std::string> clipboard;
    std::vector<std::pair<std::string, std::string>> notifications;
};

std::string notification_id() {
    static std::atomic<std::uint64_t> counter{0};
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = since_epoch.count() < 0
                        ? 0
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return "osc-" + std::to_string(ns) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

bool RegistryWatcher::pass(RegistryMutex& registry, EventBus& bus) {
    std::vector<std::pair<std::string, proto::SessionRecord>> changed;
    std::vector<completed_terminal::Publication> publications;
    std::vector<std::string> bells;
    std::vector<std::string> relaunches;
    std::vector<TerminalSignals> signals;
    {
        auto guard = registry.lock_unless_poisoned();
        if (!guard) return false;
        Registry& locked = **guard;
        for (const std::string& id : locked.live_ids()) {
            const std::shared_ptr<LiveSession> live = locked.get(id);
            if (!live) continue;
            // Each flag is read and cleared in one step, so it is reported once.
            if (live->take_bell()) bells.push_back(id);
            if (live->take_relaunch_request()) relaunches.push_back(id);
            TerminalSignals taken{id, {}, live->take_clipboard(), live->take_notifications()};
            if (!taken.clipboard && taken.notifications.empty()) continue;
            if (auto record = locked.record(id)) taken.created_at = record->created_at;
            signals.push_back(std::move(taken));
        }
        (*guard)->bind_completed_runs();
        // Taken before the records are compared, so that an exit a capture
        // carries into its record is published in this same pass.
        publications = (*guard)->take_completed_publications();
        changed = changed_since(**guard);
    }
    for (const std::string& id : bells) {
        bus.publish("session.bell", json::Value(json::Object{{"sessionId", json::Value(id)}}), id);
    }
    for (const std::string& id : relaunches) bus.publish("session.relaunch_requested", json::Value(json::Object{}), id);
    bool interrupted = false;
    for (const auto& [id, record] : changed) {
        bus.publish_encoded("session.updated", record, id);
        interrupted = interrupted || (record.status.which == proto::SessionStatus::Case::exited &&
                                      record.status.exit.interrupted);
    }
    // A session's clipboard and notifications follow its own record.
    for (const TerminalSignals& taken : signals) {
        const proto::DateMillis now = proto::DateMillis::now();
        if (taken.clipboard) {
            bus.publish_encoded("session.clipboard",
                                proto::SessionClipboardEvent{proto::SessionId{taken.id}, taken.created_at, now,
                                                             *taken.clipboard},
                                taken.id);
        }
        for (const auto& [title, body] : taken.notifications) {
            bus.publish_encoded("session.notification",
                                proto::SessionNotificationEvent{notification_id(), proto::SessionId{taken.id},
                                                                taken.created_at, now, title, body},
                                taken.id);
        }
    }
    if (interrupted && on_interrupted_exit) on_interrupted_exit();
    if (publications.empty()) return true;

    // The store's file work happens with the registry lock released.
    for (const auto& publication : publications) {
        if (auto published = publication.publish(); !published) {
            platform::diagnostic_as_is("pemu-engine: completed terminal for " + publication.record.id.value +
                                       " was not retained: " + published.error().display());
        }
    }
    completed_terminal::Retention retention;
    {
        auto guard = registry.lock_unless_poisoned();
        if (!guard) return false;
        retention = (*guard)->completed_retention();
    }
    if (auto pruned = retention.apply(); !pruned) {
        platform::diagnostic_as_is("pemu-engine: completed terminal retention failed: " +
                                   pruned.error().display());
    }
    return true;
}

std::thread spawn_registry_watcher(std::shared_ptr<std::atomic<bool>> stop, SharedRegistry registry,
                                   EventBus bus) {
    return std::thread([stop = std::move(stop), registry = std::move(registry), bus]() mutable {
        platform::set_current_thread_name(watcher_thread_name);
        RegistryWatcher watcher;
        // Processes an interrupted session left stopped are swept.
        watcher.on_interrupted_exit = [registry] { frozen_orphans::request_sweep(registry); };
        try {
            while (!stop->load()) {
                if (!watcher.pass(*registry, bus)) return;
                std::this_thread::sleep_for(watcher_period);
            }
        } catch (const FatalStop&) {
            // The poisoned lock has been named on standard error already.
        }
    });
}

}  // namespace pemu::engine::events
