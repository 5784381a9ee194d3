/*
 * Waits on one epoll descriptor for three kinds of source: a wake-up eventfd, an inotify watch on
 * a single file, and descriptors lent by the caller. Slot numbers tell them apart, and one wait
 * folds whatever is ready into a single set of flags. The watch number, path, device and inode are
 * recorded when the watch is set and compared when its events are read. Once the file is reported
 * gone the watch is dropped, and it must be set again to see further changes.
 */
#include "pemu/platform/file_watch.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

namespace pemu::platform {

namespace {

constexpr std::uint64_t wakeup_slot = 0;
constexpr std::uint64_t inotify_slot = 1;
// Borrowed descriptors are registered as their number plus this.
constexpr std::uint64_t borrowed_base = 2;

constexpr std::uint32_t watched_events = IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

Result<void> add(int epoll, int fd, std::uint32_t events, std::uint64_t slot) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = slot;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) return last_os_error();
    return {};
}

}  // namespace

Result<FileWatchQueue> FileWatchQueue::create() {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return last_os_error();
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return last_os_error();
    UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify) return last_os_error();
    if (auto added = add(epoll.get(), wake.get(), EPOLLIN, wakeup_slot); !added) {
        return std::unexpected(added.error());
    }
    if (auto added = add(epoll.get(), inotify.get(), EPOLLIN, inotify_slot); !added) {
        return std::unexpected(added.error());
    }
    return FileWatchQueue(std::move(epoll), std::move(wake), std::move(inotify));
}

bool FileWatchQueue::watch(const std::string& path) {
    // The old watch goes first and watch_ stays -1 until the new one succeeds, so a false return
    // leaves nothing watched.
    if (watch_ >= 0) {
        (void)::inotify_rm_watch(inotify_.get(), watch_);
        watch_ = -1;
    }
    path_ = path;
    struct stat facts {};
    // c_str() would end at an embedded NUL and name a different file, so such a path is refused.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &facts) != 0) return false;
    const int added = ::inotify_add_watch(inotify_.get(), path.c_str(), watched_events);
    if (added < 0) return false;
    watch_ = added;
    device_ = facts.st_dev;
    inode_ = facts.st_ino;
    return true;
}

Result<void> FileWatchQueue::add_readable_once(int fd) {
    // Descriptor 7 gets slot 9. After one report epoll keeps a one-shot descriptor registered but
    // disabled, so it has to be removed before it can be added again.
    return add(epoll_.get(), fd, EPOLLIN | EPOLLONESHOT,
               borrowed_base + static_cast<std::uint64_t>(fd));
}

void FileWatchQueue::remove(int fd) { (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void FileWatchQueue::read_inotify(Events& events) {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        std::size_t at = 0;
        while (at + sizeof(inotify_event) <= static_cast<std::size_t>(got)) {
            inotify_event event{};
            __builtin_memcpy(&event, buffer.data() + at, sizeof event);
            // Records vary in length: event.len bytes of name follow the fixed part.
            at += sizeof(inotify_event) + event.len;
            // Events of an earlier watch, its closing IN_IGNORED among them, can still be queued
            // after its removal. Their watch number differs from the current one, which keeps them
            // from marking the new file as gone.
            if (event.wd != watch_ || watch_ < 0) continue;
            if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                events.file_gone = true;
            } else if ((event.mask & IN_ATTRIB) != 0) {
                // An unlink only changes the link count while a writer keeps
                // the file open: the path tells whether it still is the file.
                struct stat facts {};
                // A plain chmod leaves device and inode the same and sets no flag; a path that is
                // missing or names another inode means the file is gone.
                if (::stat(path_.c_str(), &facts) != 0 || facts.st_dev != device_ ||
                    facts.st_ino != inode_) {
                    events.file_gone = true;
                }
            } else if ((event.mask & IN_MODIFY) != 0) {
                events.file_changed = true;
            }
        }
    }
}

bool FileWatchQueue::take_wake() {
    std::uint64_t value = 0;
    for (;;) {
        // One read returns the sum of the posted wakes and sets the counter to zero, so several
        // wakes count as one.
        if (::read(wake_.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
        if (errno != EINTR) return false;
    }
}

Result<FileWatchQueue::Events> FileWatchQueue::wait(std::chrono::milliseconds timeout) {
    Events events;
    // A negative timeout becomes zero, since epoll_wait would take -1 as a wait without end, and a
    // large one is held to INT_MAX.
    const auto ms = timeout.count() < 0 ? 0 : (timeout.count() > INT_MAX ? INT_MAX : timeout.count());
    int wait_ms = static_cast<int>(ms);
    for (;;) {
        std::array<epoll_event, 8> ready{};
        const int count = ::epoll_wait(epoll_.get(), ready.data(), static_cast<int>(ready.size()), wait_ms);
        if (count < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t slot = ready[static_cast<std::size_t>(i)].data.u64;
            if (slot == wakeup_slot) {
                (void)take_wake();
                events.woken = true;
            } else if (slot == inotify_slot) {
                read_inotify(events);
            } else {
                events.readable = true;
            }
        }
        // Whatever else is queued is taken too, without waiting again.
        if (count == 0) break;
        // The rounds come to an end because each source falls silent once handled: the eventfd and
        // inotify are drained, and a borrowed descriptor is one-shot.
        wait_ms = 0;
    }
    if (events.file_gone && watch_ >= 0) {
        (void)::inotify_rm_watch(inotify_.get(), watch_);
        watch_ = -1;
    }
    return events;
}

}  // namespace pemu::platform
