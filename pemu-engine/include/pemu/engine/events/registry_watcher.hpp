#pragma once
// The registry watcher: the daemon thread "pemu-events-watcher" that turns
// changes made inside the registry and its live sessions (not by a control
// request) into events. Every 150 ms it collects under the registry lock
// what changed and publishes "session.updated" for each changed record,
// with the lock released.
//
// The same pass publishes the bells, relaunch requests, clipboard texts and
// notifications the live sessions' programs raised, binds the held
// sessions' runs and writes the final screens of ended runs into the
// completed-terminal store, then prunes it, and runs the slow refreshes of
// records (see `refresh`) with the lock released. Order within a pass: bells,
// relaunch requests, completed terminals, then for each changed record its
// "session.updated" followed by that session's clipboard and notifications.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pemu/engine/events/event_bus.hpp"
#include "pemu/engine/registry/registry.hpp"

namespace pemu::engine::events {

inline constexpr std::chrono::milliseconds watcher_period{150};
inline constexpr const char* watcher_thread_name = "pemu-events-watcher";

// What one watcher remembers between passes: the change counter of each
// live session it viewed, and the encoded stored form of each record last
// reported, so that only records changed since come back. Only the records
// the registry noted as changed since the previous pass are encoded; an
// idle registry costs no encoding at all. Sessions that no longer exist are
// forgotten.
class RegistryWatcher {
public:
    // The (id, record) pairs that changed since the previous call, in id
    // order; the first call reports every record. Only live sessions whose
    // change counter moved are viewed. Called with the lock held.
    std::vector<std::pair<std::string, proto::SessionRecord>> changed_since(Registry& registry);

    // One pass: false when the registry lock was found poisoned (the thread
    // then ends).
    bool pass(RegistryMutex& registry, EventBus& bus);

    // Called once in a pass that saw a session end interrupted.
    std::function<void()> on_interrupted_exit;

    using Changed = std::vector<std::pair<std::string, proto::SessionRecord>>;
    // The slow refreshes of one pass (the Cursor agent's conversations and
    // the agents' own titles), in three steps: `refresh` takes the requests
    // under the registry lock; the scan it returns reads with no lock held
    // and returns, when it found results, the step that applies them under
    // the lock again and answers the records it changed. Unset: no scans.
    using RefreshApply = std::function<Changed(Registry&)>;
    using RefreshScan = std::function<std::optional<RefreshApply>()>;
    std::function<RefreshScan(Registry&)> refresh;

    // How many stored records this watcher has encoded to compare them.
    std::uint64_t encoded() const noexcept { return encoded_; }

private:
    // A record the registry noted as changed: its stored form (none once
    // removed) and the form clients read.
    struct Candidate {
        std::string id;
        std::optional<proto::SessionRecord> stored;
        proto::SessionRecord published;
    };
    using Candidates = std::vector<Candidate>;
    // Under the registry lock: copies of the noted records.
    Candidates collect(Registry& registry);
    // Without it: the candidates whose stored form moved, in id order.
    std::vector<std::pair<std::string, proto::SessionRecord>> compare(Candidates candidates);

    Registry::ChangeCursor cursor_;
    std::map<std::string, std::string, std::less<>> seen_;
    bool primed_ = false;
    std::uint64_t encoded_ = 0;
};

// The Cursor conversation and agent title refreshes as the watcher runs
// them: requests under the lock, the store reads with none, the answers
// applied under the lock again. No home folder: nothing is read.
std::function<RegistryWatcher::RefreshScan(Registry&)> store_refresh(std::optional<std::filesystem::path> home);

// Starts the thread; it runs until `stop` is set or the registry lock is
// poisoned. Failing to start it is fatal to start-up (it throws).
// `on_interrupted_exit` becomes the watcher's own (start-up sweeps the
// processes an interrupted session left stopped there).
// `refresh` becomes the watcher's slow refreshes (none when unset).
std::thread spawn_registry_watcher(std::shared_ptr<std::atomic<bool>> stop, SharedRegistry registry,
                                   EventBus bus, std::function<void()> on_interrupted_exit = {},
                                   std::function<RegistryWatcher::RefreshScan(Registry&)> refresh = {});
// The watcher's body, on the calling thread, until `stop` is set (looked at
// between passes) or the lock is found poisoned.
void run_registry_watcher(const std::atomic<bool>& stop, const SharedRegistry& registry,
                          EventBus bus, std::function<void()> on_interrupted_exit = {},
                          std::function<RegistryWatcher::RefreshScan(Registry&)> refresh = {});

}  // namespace pemu::engine::events
