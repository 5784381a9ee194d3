#include "pemu/engine/held/log_watcher.hpp"

namespace pemu::engine {

using namespace std::chrono_literals;

std::optional<LogWatcher> LogWatcher::create(std::string path) {
    auto queue = platform::FileWatchQueue::create();
    if (!queue) return std::nullopt;
    LogWatcher watcher(std::move(path), std::move(*queue));
    watcher.arm();
    return watcher;
}

void LogWatcher::arm() { (void)queue_.watch(path_); }

bool LogWatcher::drain_events() {
    auto events = queue_.wait(0ms);
    if (!events || !events->file_gone) return false;
    arm();
    return true;
}

}  // namespace pemu::engine
