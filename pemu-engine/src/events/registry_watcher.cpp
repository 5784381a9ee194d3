#include "pemu/engine/events/registry_watcher.hpp"

#include "pemu/engine/registry/completed_terminal.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::engine::events {

std::vector<std::pair<std::string, proto::SessionRecord>> RegistryWatcher::changed_since(
    const Registry& registry) {
    std::vector<std::pair<std::string, proto::SessionRecord>> changed;
    std::map<std::string, std::string, std::less<>> now;
    for (auto& record : registry.records()) {
        std::string bytes = *EventBus::encode_record(record);
        auto it = seen_.find(record.id.value);
        if (it == seen_.end() || it->second != bytes) changed.emplace_back(record.id.value, record);
        now.emplace(record.id.value, std::move(bytes));
    }
    seen_ = std::move(now);
    return changed;
}

bool RegistryWatcher::pass(RegistryMutex& registry, EventBus& bus) {
    std::vector<std::pair<std::string, proto::SessionRecord>> changed;
    std::vector<completed_terminal::Publication> publications;
    {
        auto guard = registry.lock_unless_poisoned();
        if (!guard) return false;
        (*guard)->bind_completed_runs();
        // Taken before the records are compared, so that an exit a capture
        // carries into its record is published in this same pass.
        publications = (*guard)->take_completed_publications();
        changed = changed_since(**guard);
        bool newly_exited = false;
        for (const auto& [id, record] : changed) {
            const bool exited = record.status.which == proto::SessionStatus::Case::exited;
            if (exited && exited_.insert(id).second) newly_exited = true;
            if (!exited) exited_.erase(id);
        }
        // A failed write leaves the registry owing it; the flusher retries.
        if (newly_exited && !(*guard)->persist_now()) (*guard)->mark_dirty();
    }
    for (const auto& [id, record] : changed) bus.publish_encoded("session.updated", record, id);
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
