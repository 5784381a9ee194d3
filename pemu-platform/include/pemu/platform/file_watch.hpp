#pragma once

// One queue a thread sleeps in until a watched file changes, another thread
// posts a wake, or a borrowed descriptor turns readable. Built on epoll with
// an eventfd for the wakes and inotify for the file; the file is watched by
// path, so after it is deleted or renamed away the owner watches the path
// again and follows the new file.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::platform {

class FileWatchQueue {
  public:
    static Result<FileWatchQueue> create();

    // The descriptor other threads post wakes to (EventQueue::post_user_wake).
    int user_wake_fd() const { return wake_.get(); }
    // Takes a posted wake without sleeping; true when one was pending. For
    // an owner that polls `user_wake_fd` itself beside another descriptor.
    bool take_wake();
    // The queue's own descriptor: readable while any of its events waits,
    // so another queue can sleep on this one.
    int descriptor() const { return epoll_.get(); }

    // Watches `path` for writes, attribute changes, deletion and renames,
    // replacing any earlier watch; false (and no watch) when the file cannot
    // be watched, for instance because it does not exist yet.
    bool watch(const std::string& path);
    bool watching() const { return watch_ >= 0; }

    // A one-shot registration of a descriptor the caller keeps: reported as
    // `readable` once, then forgotten. Remove it before closing it.
    Result<void> add_readable_once(int fd);
    void remove(int fd);

    struct Events {
        bool woken = false;
        bool file_changed = false;
        // The watched file was deleted or moved away: the watch is gone.
        bool file_gone = false;
        bool readable = false;
        bool any() const { return woken || file_changed || file_gone || readable; }
    };
    // Waits at most `timeout` (zero: only look) and takes every queued event.
    Result<Events> wait(std::chrono::milliseconds timeout);

  private:
    FileWatchQueue(UniqueFd epoll, UniqueFd wake, UniqueFd inotify)
        : epoll_(std::move(epoll)), wake_(std::move(wake)), inotify_(std::move(inotify)) {}
    void read_inotify(Events& events);

    UniqueFd epoll_;
    UniqueFd wake_;
    UniqueFd inotify_;
    int watch_ = -1;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace pemu::platform
