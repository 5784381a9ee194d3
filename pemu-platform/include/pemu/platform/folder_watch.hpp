#pragma once

// Change notices for watched folders (inotify on Linux): a watcher with a
// callback, folders watched with or without their subfolders, and the
// notices handed to the callback on a thread of the watcher's own. A notice
// names the paths concerned; when the kernel dropped notices it asks for a
// rescan instead. Only changes that can bring a new or changed file are
// watched, so access events never arrive.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pemu/platform/error.hpp"

namespace pemu::platform {

struct FolderEvent {
    std::vector<std::string> paths;  // absolute; may be empty with `rescan`
    bool rescan = false;             // notices were lost: look at everything again
};

class FolderWatcher {
  public:
    // Called on the watcher's thread with each notice or watcher error; it
    // must not call back into the watcher.
    using Callback = std::function<void(Result<FolderEvent>)>;

    static Result<std::unique_ptr<FolderWatcher>> create(Callback callback,
                                                         std::string thread_name);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Watches the folder, and with `recursive` every folder below it,
    // including those created later. Links are not followed.
    Result<void> watch(const std::string& folder, bool recursive);
    // Stops watching a folder given to `watch` (and its subfolders).
    Result<void> unwatch(const std::string& folder);

    struct State;

  private:
    explicit FolderWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace pemu::platform
