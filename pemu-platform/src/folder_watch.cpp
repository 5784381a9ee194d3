#include "pemu/platform/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pemu/platform/fd.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::platform {

namespace {

constexpr std::uint32_t change_mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO |
                                      IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

struct FolderWatcher::State {
    struct Watched {
        std::string path;  // the folder this descriptor watches
        std::string root;  // the folder given to watch()
        bool recursive = false;
    };

    UniqueFd inotify;
    UniqueFd stop;
    Callback callback;
    std::mutex mutex;  // guards the maps; never held while the callback runs
    // One descriptor per folder inode: nested or repeated roots share it, so
    // each keeps its own entry and the watch ends with the last of them.
    std::map<int, std::vector<Watched>> by_descriptor;
    std::map<std::string, bool> roots;  // folder given to watch() -> recursive
    std::thread thread;

    // Adds a watch on `folder` and, when recursive, on every folder below it.
    Result<void> add_tree(const std::string& folder, const std::string& root, bool recursive,
                          bool is_root) {
        const int wd = ::inotify_add_watch(inotify.get(), folder.c_str(), change_mask);
        if (wd < 0) {
            if (is_root) return last_os_error();
            return {};  // a subfolder that vanished or cannot be read
        }
        auto& entries_here = by_descriptor[wd];
        const bool known =
            std::any_of(entries_here.begin(), entries_here.end(),
                        [&](const Watched& w) { return w.root == root && w.path == folder; });
        if (!known) entries_here.push_back(Watched{folder, root, recursive});
        if (!recursive) return {};
        auto entries = files::list_folder(folder);
        if (!entries) return {};
        for (const auto& e : *entries) {
            if (e.kind == files::FolderEntry::Kind::directory) {
                (void)add_tree(folder + "/" + e.name, root, true, false);
            }
        }
        return {};
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        while (true) {
            pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                callback(last_os_error());
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) return;
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                callback(last_os_error());
                return;
            }
            FolderEvent event;
            {
                std::lock_guard lock(mutex);
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                    if ((e->mask & IN_Q_OVERFLOW) != 0) {
                        event.rescan = true;
                        continue;
                    }
                    auto it = by_descriptor.find(e->wd);
                    if (it == by_descriptor.end()) continue;
                    if ((e->mask & IN_IGNORED) != 0) {
                        by_descriptor.erase(it);
                        continue;
                    }
                    const std::vector<Watched> watchers = it->second;
                    for (const Watched& w : watchers) {
                        const std::string path = e->len > 0 ? w.path + "/" + e->name : w.path;
                        if (std::find(event.paths.begin(), event.paths.end(), path) ==
                            event.paths.end()) {
                            event.paths.push_back(path);
                        }
                        // A folder created or moved in below a recursive watch is watched
                        // too, and what it already holds counts as changed.
                        if (w.recursive && (e->mask & IN_ISDIR) != 0 &&
                            (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                            (void)add_tree(path, w.root, true, false);
                            event.rescan = true;
                        }
                    }
                }
            }
            if (!event.paths.empty() || event.rescan) callback(std::move(event));
        }
    }
};

FolderWatcher::FolderWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::create(Callback callback,
                                                             std::string thread_name) {
    auto state = std::make_unique<State>();
    state->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!state->inotify) return last_os_error();
    state->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->stop) return last_os_error();
    state->callback = std::move(callback);
    State* raw = state.get();
    state->thread = std::thread([raw, name = std::move(thread_name)] {
        set_current_thread_name(name);
        raw->run();
    });
    return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(state)));
}

FolderWatcher::~FolderWatcher() {
    const std::uint64_t one = 1;
    (void)!::write(state_->stop.get(), &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
}

Result<void> FolderWatcher::watch(const std::string& folder, bool recursive) {
    std::lock_guard lock(state_->mutex);
    if (state_->roots.contains(folder))
        return fail(ErrorKind::already_exists, folder + " is watched already");
    auto added = state_->add_tree(folder, folder, recursive, true);
    if (!added) return added;
    state_->roots[folder] = recursive;
    return {};
}

Result<void> FolderWatcher::unwatch(const std::string& folder) {
    std::lock_guard lock(state_->mutex);
    if (state_->roots.erase(folder) == 0)
        return fail(ErrorKind::not_found, folder + " is not watched");
    for (auto it = state_->by_descriptor.begin(); it != state_->by_descriptor.end();) {
        std::erase_if(it->second, [&](const State::Watched& w) { return w.root == folder; });
        if (it->second.empty()) {
            ::inotify_rm_watch(state_->inotify.get(), it->first);
            it = state_->by_descriptor.erase(it);
        } else {
            ++it;
        }
    }
    return {};
}

}  // namespace pemu::platform
