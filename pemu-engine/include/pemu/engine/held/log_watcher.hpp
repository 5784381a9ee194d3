#pragma once

// The output-log watcher: the held pump's event queue, woken by writes to
// the log, by the log being replaced, and by the session's pump wake.

#include <optional>
#include <string>
#include <utility>

#include "pemu/platform/file_watch.hpp"

namespace pemu::engine {

class LogWatcher {
  public:
    static std::optional<LogWatcher> create(std::string path);
    // Watches the file at the path again; without a file, no file events.
    void arm();
    bool armed() const { return queue_.watching(); }
    // Takes every queued event without waiting; true when the file was
    // deleted or moved away and the watcher now follows the path again.
    bool drain_events();
    platform::FileWatchQueue& queue() { return queue_; }
    int user_wake_fd() const { return queue_.user_wake_fd(); }
    int descriptor() const { return queue_.descriptor(); }

  private:
    LogWatcher(std::string path, platform::FileWatchQueue queue)
        : path_(std::move(path)), queue_(std::move(queue)) {}
    std::string path_;
    platform::FileWatchQueue queue_;
};

}  // namespace pemu::engine
