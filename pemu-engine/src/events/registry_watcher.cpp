#include "pemu/engine/events/registry_watcher.hpp"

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
    {
        auto guard = registry.lock_unless_poisoned();
        if (!guard) return false;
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
