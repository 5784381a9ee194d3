#include "pemu/engine/events/registry_watcher.hpp"

#include <iterator>

#include "pemu/engine/registry/completed_terminal.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::engine::events {

RegistryWatcher::Candidates RegistryWatcher::collect(Registry& registry) {
    std::vector<std::pair<std::string, proto::SessionRecord>> viewed = registry.changed_since(cursor_);
    std::map<std::string_view, proto::SessionRecord*, std::less<>> fresh;
    for (auto& [id, record] : viewed) fresh.emplace(id, &record);

    // The stored records also change outside the live views (a hook's
    // metadata, a resource sample, a rename); the registry notes each one
    // it changed, folding the views above included. The first pass knows
    // nothing yet and looks at every record.
    std::set<std::string, std::less<>> ids = registry.take_changed_records();
    if (!primed_) {
        registry.for_each_stored(
            [&](const proto::SessionRecord& stored) { ids.insert(stored.id.value); });
        primed_ = true;
    }
    Candidates candidates;
    candidates.reserve(ids.size());
    for (const std::string& id : ids) {
        Candidate candidate{id, std::nullopt, {}};
        if (const proto::SessionRecord* stored = registry.stored(id)) {
            candidate.stored = *stored;
            // Published as clients read it: with the live view folded in.
            if (auto found = fresh.find(id); found != fresh.end()) {
                candidate.published = std::move(*found->second);
            } else if (auto folded = registry.record(id)) {
                candidate.published = std::move(*folded);
            }
        }
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

std::vector<std::pair<std::string, proto::SessionRecord>> RegistryWatcher::compare(
    Candidates candidates) {
    std::vector<std::pair<std::string, proto::SessionRecord>> changed;
    for (Candidate& candidate : candidates) {
        if (!candidate.stored) {
            seen_.erase(candidate.id);
            continue;
        }
        // Comparing the stored form drops a change undone before the pass
        // and a view that moved nothing the record keeps.
        std::string bytes = *EventBus::encode_record(*candidate.stored);
        ++encoded_;
        auto it = seen_.find(candidate.id);
        if (it != seen_.end() && it->second == bytes) continue;
        seen_.insert_or_assign(candidate.id, std::move(bytes));
        changed.emplace_back(std::move(candidate.id), std::move(candidate.published));
    }
    return changed;
}

std::vector<std::pair<std::string, proto::SessionRecord>> RegistryWatcher::changed_since(
    Registry& registry) {
    return compare(collect(registry));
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

void publish_signals(EventBus& bus, const TerminalSignals& taken) {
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

}  // namespace

bool RegistryWatcher::pass(RegistryMutex& registry, EventBus& bus) {
    Candidates candidates;
    std::vector<completed_terminal::Publication> publications;
    std::vector<std::string> bells;
    std::vector<std::string> relaunches;
    RefreshScan scan;
    // Signals of sessions whose records did not change; those of changed
    // ones are taken after their record goes out.
    std::vector<TerminalSignals> quiet;
    {
        auto guard = registry.lock_unless_poisoned();
        if (!guard) return false;
        Registry& locked = **guard;
        locked.bind_completed_runs();
        // Taken before the records are compared, so that an exit a capture
        // carries into its record is published in this same pass.
        publications = locked.take_completed_publications();
        candidates = collect(locked);
        std::set<std::string_view, std::less<>> noted;
        for (const Candidate& c : candidates) noted.insert(c.id);
        locked.for_each_live([&](const std::string& id, LiveSession& live) {
            // Each flag is read and cleared in one step, so it is reported once.
            if (live.take_bell()) bells.push_back(id);
            if (live.take_relaunch_request()) relaunches.push_back(id);
            if (noted.contains(id)) return;
            TerminalSignals taken{id, {}, live.take_clipboard(), live.take_notifications()};
            if (!taken.clipboard && taken.notifications.empty()) return;
            if (const proto::SessionRecord* stored = locked.stored(id)) taken.created_at = stored->created_at;
            quiet.push_back(std::move(taken));
        });
        if (refresh) scan = refresh(locked);
    }
    std::vector<std::string> noted;
    for (const Candidate& c : candidates) noted.push_back(c.id);
    // Encoding the records is the costly part of comparing them; it needs
    // no lock, since the copies are the watcher's own.
    Changed changed = compare(std::move(candidates));
    for (const std::string& id : bells) {
        bus.publish("session.bell", json::Value(json::Object{{"sessionId", json::Value(id)}}), id);
    }
    for (const std::string& id : relaunches) bus.publish("session.relaunch_requested", json::Value(json::Object{}), id);

    if (!publications.empty()) {
        // The store's file work happens with the registry lock released.
        for (const auto& publication : publications) {
            if (auto published = publication.publish(); !published) {
                platform::diagnostic_as_is("pemu-engine: completed terminal for " + publication.record.id.value +
                                           " was not retained: " + published.error().display());
            }
        }
        std::optional<completed_terminal::Retention> retention;
        if (auto guard = registry.lock_unless_poisoned()) retention = (*guard)->completed_retention();
        if (retention) {
            if (auto pruned = retention->apply(); !pruned) {
                platform::diagnostic_as_is("pemu-engine: completed terminal retention failed: " +
                                           pruned.error().display());
            }
        }
    }

    // The slow refreshes read files with no lock held; only results take
    // the lock again.
    std::optional<RefreshApply> apply;
    if (scan) apply = scan();
    if (apply && *apply) {
        auto guard = registry.lock_unless_poisoned();
        if (!guard) return false;
        for (auto& entry : (*apply)(**guard)) changed.push_back(std::move(entry));
    }

    bool interrupted = false;
    for (const auto& [id, record] : changed) {
        interrupted = interrupted || (record.status.which == proto::SessionStatus::Case::exited &&
                                      record.status.exit.interrupted);
    }
    if (interrupted && on_interrupted_exit) on_interrupted_exit();

    // A session's clipboard and notifications follow its own record, taken
    // after that record went out.
    auto take_signals = [&](const std::string& id) {
        TerminalSignals taken{id, {}, {}, {}};
        auto guard = registry.lock();
        if (auto live = guard->get(id)) {
            taken.clipboard = live->take_clipboard();
            taken.notifications = live->take_notifications();
        }
        if (const proto::SessionRecord* stored = guard->stored(id)) taken.created_at = stored->created_at;
        return taken;
    };
    std::set<std::string, std::less<>> published;
    for (const auto& [id, record] : changed) {
        bus.publish_encoded("session.updated", record, id);
        published.insert(id);
        publish_signals(bus, take_signals(id));
    }
    // What a program raised without its record changing is not held back
    // until the record next changes.
    for (const std::string& id : noted) {
        if (!published.contains(id)) publish_signals(bus, take_signals(id));
    }
    for (const TerminalSignals& taken : quiet) publish_signals(bus, taken);
    return true;
}

void run_registry_watcher(const std::atomic<bool>& stop, const SharedRegistry& registry,
                          EventBus bus, std::function<void()> on_interrupted_exit,
                          std::function<RegistryWatcher::RefreshScan(Registry&)> refresh) {
    RegistryWatcher watcher;
    watcher.on_interrupted_exit = std::move(on_interrupted_exit);
    watcher.refresh = std::move(refresh);
    try {
        while (!stop.load()) {
            if (!watcher.pass(*registry, bus)) return;
            std::this_thread::sleep_for(watcher_period);
        }
    } catch (const FatalStop&) {
        // The poisoned lock has been named on standard error already.
    }
}

std::function<RegistryWatcher::RefreshScan(Registry&)> store_refresh(std::optional<std::filesystem::path> home) {
    return [home = std::move(home)](Registry& registry) -> RegistryWatcher::RefreshScan {
        auto cursor = registry.cursor_refresh_requests();
        auto titles = registry.native_title_refresh_requests();
        if ((cursor.empty() && titles.empty()) || !home) return {};
        return [cursor = std::move(cursor), titles = std::move(titles),
                home]() -> std::optional<RegistryWatcher::RefreshApply> {
            auto cursor_results = history::scan_cursor_refreshes(cursor, home);
            auto title_results = history::scan_native_title_refreshes(titles, home);
            if (cursor_results.empty() && title_results.empty()) return std::nullopt;
            return [cursor_results = std::move(cursor_results),
                    title_results = std::move(title_results)](Registry& locked) {
                auto changed = locked.apply_cursor_refreshes(cursor_results);
                auto retitled = locked.apply_native_title_refreshes(title_results);
                std::move(retitled.begin(), retitled.end(), std::back_inserter(changed));
                return changed;
            };
        };
    };
}

std::thread spawn_registry_watcher(std::shared_ptr<std::atomic<bool>> stop, SharedRegistry registry,
                                   EventBus bus, std::function<void()> on_interrupted_exit,
                                   std::function<RegistryWatcher::RefreshScan(Registry&)> refresh) {
    return std::thread([stop = std::move(stop), registry = std::move(registry), bus,
                        on_exit = std::move(on_interrupted_exit), refresh = std::move(refresh)]() mutable {
        platform::set_current_thread_name(watcher_thread_name);
        run_registry_watcher(*stop, registry, bus, std::move(on_exit), std::move(refresh));
    });
}

}  // namespace pemu::engine::events
