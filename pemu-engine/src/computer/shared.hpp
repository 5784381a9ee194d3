#pragma once
// The state every handle of the service shares, and the connection's free
// functions the actions use.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pemu/engine/computer/computer_use.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::engine::computer {

using Outcome = std::expected<json::Value, std::string>;

// Wakes the sweeper when the service goes.
struct StopSignal {
    std::mutex lock;
    std::condition_variable wake;
    bool stopped = false;
};

struct Inner {
    std::optional<json::Array> catalog;  // of the running driver
    std::optional<platform::ChildProcess> client;
    std::optional<Clock::time_point> last_used;
    std::optional<Clock::time_point> grants_checked_at;
    std::map<std::string, Clock::time_point, std::less<>> nudges;
    Sessions sessions;
    std::uint64_t next_id = 0;  // never reset: ids stay unique across drivers
    std::uint64_t generation = 0;
    platform::UniqueFd stdin_pipe;
    bool sweeper_started = false;
};

struct Shared {
    ComputerOptions options;
    // Taken before `pending_lock`, never while waiting for a reply.
    std::mutex inner_lock;
    Inner inner;
    std::mutex pending_lock;
    std::map<std::uint64_t, std::promise<Outcome>> pending;
    std::atomic<std::uint64_t> current_generation{0};
    // The last driver generation whose output ended: its process may not be
    // reapable yet, but it answers nothing more.
    std::atomic<std::uint64_t> ended_generation{0};
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared();
};

std::optional<std::filesystem::path> usable_driver(const std::optional<std::filesystem::path>& program);
// Called with `inner_lock` held.
std::expected<void, std::string> ensure_running(const std::shared_ptr<Shared>& shared, Inner& inner);
void terminate(Shared& shared, Inner& inner, std::string_view reason);

}  // namespace pemu::engine::computer
