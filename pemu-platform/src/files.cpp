/*
 * Wraps file system calls so that failures come back as results, with interrupted reads and writes
 * repeated. On top of these it builds larger operations: private folders, temporary files, locks,
 * copies between descriptors, and a durable replace that goes through a temporary file. Two pieces
 * of state are shared by the whole process: the counter that names temporary files, and the queue
 * of descriptors that a detached thread closes.
 */
#include "pemu/platform/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "pemu/platform/thread_name.hpp"

namespace pemu::platform {
namespace {

// One counter for every temporary file of the process.
std::atomic<std::uint64_t> temporary_counter{0};

// stat follows symlinks, so a link to a folder counts as one. A failed lookup counts as no folder.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir with mode 0700; a folder we create is set to 0700 explicitly because
// the umask may have taken bits off (a 0500 folder could not even hold the
// file we are about to write).
int make_private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return errno;
    if (::chmod(path.c_str(), 0700) != 0) return errno;
    return 0;
}

// The folder that holds `path` ("." for a bare name).
std::string parent_of(const std::string& path) {
    // "a/b" gives "a", "/x" gives "/" and "x" gives ".".
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The descriptors waiting for the closing thread. Never destroyed: the
// thread may still be closing while the process exits.
struct Closer {
    // Bounds the open descriptors that can pile up behind a slow close; past it, the caller closes
    // its own.
    static constexpr std::size_t max_waiting = 256;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<int> waiting;
    // Guarded by the mutex. Set once the thread has started and never cleared, because run() does
    // not return.
    bool running = false;

    [[noreturn]] void run() {
        (void)set_current_thread_name("pemu-fd-closer");
        for (;;) {
            int fd = -1;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return !waiting.empty(); });
                fd = waiting.front();
                waiting.pop_front();
            }
            // The close happens after the lock is released, so a slow one does not hold up callers
            // that queue more.
            UniqueFd closing(fd);
        }
    }
};

Closer& closer() {
    static Closer* const instance = new Closer;
    return *instance;
}

}  // namespace

// Close-on-exec is added whatever flags the caller gives. The mode matters when the flags can
// create a file, and the umask still applies to it.
Result<UniqueFd> open_file(const std::string& path, int flags, mode_t mode) {
    for (;;) {
        UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
        if (fd) return fd;
        if (errno != EINTR) return last_os_error();
    }
}

Result<UniqueFd> open_at(int folder, const std::string& name, int flags, mode_t mode) {
    for (;;) {
        UniqueFd fd(::openat(folder, name.c_str(), flags | O_CLOEXEC, mode));
        if (fd) return fd;
        if (errno != EINTR) return last_os_error();
    }
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

Result<std::size_t> write_some(int fd, std::string_view bytes) {
    for (;;) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = write_some(fd, bytes);
        if (!n) return std::unexpected(n.error());
        // A write that takes nothing would otherwise be repeated forever.
        if (*n == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        bytes.remove_prefix(*n);
    }
    return {};
}

// The deadline holds for a non-blocking descriptor; on a blocking one the write itself can wait
// past it. Bytes written before a timeout stay written, and the error does not say how many.
Result<void> write_all_until(int fd, std::string_view bytes,
                             std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) return os_error(error);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than one counts as expired. The
        // write comes first in the loop, so even a deadline already past gets one attempt.
        if (left <= std::chrono::milliseconds::zero()) {
            return fail(ErrorKind::timed_out, "write deadline expired");
        }
        // An interrupted wait needs no retry of its own: the loop writes again.
        pollfd watch{fd, POLLOUT, 0};
        // Each wait lasts at most 100 ms: with 250 ms left it polls for up to 100, then tries the
        // write and works out the remainder anew.
        const int waited = ::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
        if (waited < 0 && errno != EINTR) return last_os_error();
    }
    return {};
}

// Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. The signal
// is blocked in this thread during the write, and the one left pending is taken before the old
// mask returns; restoring the mask first would deliver it. The caller sees a plain EPIPE error.
Result<void> write_all_to_pipe(int fd, std::string_view bytes) {
    sigset_t pipe_only;
    ::sigemptyset(&pipe_only);
    ::sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    ::sigemptyset(&pending);
    ::sigpending(&pending);
    // Asked before the write, because a standard signal is pending at most once: afterwards an
    // older SIGPIPE could not be told from our own.
    const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    auto written = write_all(fd, bytes);
    if (!written && written.error().os_error == EPIPE && !was_pending) {
        // Only the signal this write raised is taken; one that was already
        // waiting stays for whoever expects it.
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

Result<std::string> canonical_path(const std::string& path) {
    // Given no buffer, realpath allocates the result, which has to go back through free. The path
    // must exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return last_os_error();
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::optional<std::int64_t> birth_time_seconds(const std::string& path) {
    struct statx facts {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &facts) != 0) return std::nullopt;
    // The call can succeed on a file system that keeps no birth times; the mask says whether the
    // field was filled.
    if ((facts.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return static_cast<std::int64_t>(facts.stx_btime.tv_sec);
}

Result<std::string> read_all(int fd, std::size_t bound) {
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) return bytes;
        const auto got = static_cast<std::size_t>(n);
        // Reading goes on to the end even past the bound and drops the surplus, so a writer at the
        // other end of a pipe is not left blocked. With a bound of 20000 and full reads, 16384
        // bytes are kept from the first and 3616 from the second.
        if (bytes.size() < bound) bytes.append(buffer, std::min(got, bound - bytes.size()));
    }
}

Result<std::size_t> read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        // pread leaves the file position alone, so it does not disturb plain reads on the same
        // descriptor.
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

// Asking for 10 bytes where 6 remain fails with unexpected_eof, with those 6 already in the
// buffer. A size of zero succeeds without reading.
Result<void> read_exact(int fd, void* buffer, std::size_t size) {
    auto* at = static_cast<char*>(buffer);
    while (size > 0) {
        auto n = read_some(fd, at, size);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        at += *n;
        size -= *n;
    }
    return {};
}

Result<void> read_exact_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    auto* at = static_cast<char*>(buffer);
    while (size > 0) {
        auto n = read_at(fd, at, size, offset);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        at += *n;
        size -= *n;
        offset += *n;
    }
    return {};
}

Result<void> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        // A short write moves the view and the offset together: 100 bytes at offset 500 with 40
        // written go on as 60 bytes at 540.
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<std::uint64_t> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_os_error();
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> read_file(const std::string& path) {
    auto fd = open_file(path, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    return read_all(fd->get());
}

// fdatasync may leave out metadata that reading the data back does not need, such as the
// modification time; full_sync flushes that as well.
Result<void> data_sync(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    return {};
}

// Takes the descriptor over, so it is gone whatever the result. release() keeps the destructor
// from closing the same number a second time.
Result<void> close_checked(UniqueFd fd) {
    // An interrupted close has closed the descriptor all the same on Linux.
    if (::close(fd.release()) != 0 && errno != EINTR) return last_os_error();
    return {};
}

Result<void> full_sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    return {};
}

// Copies from the given offset of one file to the current position of the other. The source's own
// position stays put while the target's advances. The result is smaller than count when the source
// ends early.
Result<std::uint64_t> copy_file_range_at(int from, std::uint64_t offset, int to,
                                         std::uint64_t count) {
    std::uint64_t done = 0;
    auto position = static_cast<loff_t>(offset);
    bool in_kernel = true;
    std::string buffer;  // sized when the kernel first refuses
    while (done < count) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, 1U << 30));
        if (in_kernel) {
            const ssize_t n = ::copy_file_range(from, &position, to, nullptr, want, 0);
            if (n > 0) {
                done += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) break;
            if (errno == EINTR) continue;
            // Files the kernel will not copy between (another file system
            // type, an old kernel) are copied through a buffer instead.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                return last_os_error();
            }
            // The remaining rounds use the buffer. Both position and done already include what the
            // kernel copied, so the copy goes on where it stopped.
            in_kernel = false;
        }
        constexpr std::size_t buffer_size = 256 * 1024;
        if (buffer.empty()) buffer.resize(buffer_size);
        auto n = read_at(from, buffer.data(), std::min(want, buffer.size()),
                         static_cast<std::uint64_t>(position));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (auto written = write_all(to, {buffer.data(), *n}); !written) {
            return std::unexpected(written.error());
        }
        position += static_cast<loff_t>(*n);
        done += *n;
    }
    return done;
}

// Reserves blocks without changing the visible file size. Failure is ignored, so a caller cannot
// count on the space being there.
void reserve_space(int fd, std::uint64_t size) {
    while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 &&
           errno == EINTR) {
    }
}

// Hands the descriptor to the closing thread, which the first call starts. If the thread cannot
// start or the queue is full, the parameter still owns the descriptor and it closes in the
// caller's thread.
void close_in_background(UniqueFd fd) {
    if (!fd) return;
    Closer& c = closer();
    std::lock_guard lock(c.mutex);
    if (!c.running) {
        // The thread starts with every signal blocked, so a program that
        // waits for its signals on one thread still gets all of them there.
        sigset_t all{};
        sigset_t before{};
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            std::thread([&c] { c.run(); }).detach();
            c.running = true;
        } catch (const std::system_error&) {
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (!c.running) return;  // `fd` closes here.
    }
    if (c.waiting.size() >= Closer::max_waiting) return;
    c.waiting.push_back(fd.release());
    c.wake.notify_one();
}

Result<void> sync_folder(const std::string& folder) {
    auto fd = open_file(folder.empty() ? std::string(".") : folder, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    auto synced = full_sync(fd->get());
    // Some file systems cannot sync a folder and answer EINVAL, which is taken as nothing left to
    // do.
    if (!synced && synced.error().os_error == EINVAL) return {};
    return synced;
}

Result<void> change_mode(const std::string& path, mode_t mode) {
    while (::chmod(path.c_str(), mode) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    return {};
}

Result<void> rename_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    return {};
}

Result<void> rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // A taken name gives EEXIST and returns here. Only the two errors that can mean the flag is
    // not supported go on to the link.
    if (errno != EINVAL && errno != ENOSYS) return last_os_error();
    // A file system without the flag: a hard link refuses a taken name just
    // the same, and the old name goes once the new one exists.
    if (::link(from.c_str(), to.c_str()) != 0) return last_os_error();
    ::unlink(from.c_str());
    return {};
}

Result<void> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return last_os_error();
    return {};
}

Result<void> remove_folder(const std::string& path) {
    if (::rmdir(path.c_str()) != 0) return last_os_error();
    return {};
}

Result<void> remove_tree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    // A path that does not exist is not an error for remove_all, so removing a missing tree
    // succeeds.
    if (error) return std::unexpected(Error::from_errno(error.value(), "cannot remove " + path));
    return {};
}

// A flock lock belongs to the open file, not the process: duplicates of fd share it, while a
// second open of the same path contends with it even within one process.
Result<void> lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    return {};
}

Result<bool> try_lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return last_os_error();
    }
    return true;
}

// Creating with O_EXCL first shows whether the file is new, so that the mode is set only on a file
// made here and an existing one keeps its own. The lock lasts while the returned descriptor, or a
// duplicate of it, stays open.
Result<UniqueFd> lock_file(const std::string& path) {
    auto fd = open_file(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) {
        ::fchmod(fd->get(), 0600);
    } else if (fd.error().os_error == EEXIST) {
        fd = open_file(path, O_RDWR);
    }
    if (!fd) return std::unexpected(fd.error().in_context("cannot open " + path));
    if (auto locked = lock_exclusive(fd->get()); !locked) {
        return std::unexpected(locked.error().in_context("cannot lock " + path));
    }
    return fd;
}

// Tries the folder itself first and climbs to the parent only on ENOENT. For "/a/b/c" with just
// "/a" present, the first attempt fails, the call for "/a/b" makes that folder, and then "c" is
// made. Folders that already exist keep their mode.
Result<void> create_private_folders(const std::string& folder) {
    if (folder.empty()) return {};
    const auto failed = [&folder](int err) {
        return std::unexpected(Error::from_errno(err, "cannot create folder " + folder));
    };
    int err = make_private_folder(folder);
    if (err == 0) return {};
    if (err != ENOENT) {
        if (is_folder(folder)) return {};
        return failed(err);
    }
    // "/a/b/" names the same folder as "/a/b"; step over the empty last part.
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) return failed(err);
    const std::string parent = slash == 0 ? std::string("/") : trimmed.substr(0, slash);
    if (parent == folder) return failed(err);
    if (auto made = create_private_folders(parent); !made) return made;
    err = make_private_folder(folder);
    // Another process may have made the folder in the meantime, which serves just as well.
    if (err == 0 || is_folder(folder)) return {};
    return failed(err);
}

Result<TemporaryFile> create_temporary(const std::string& base) {
    // Base "state" in process 42 gives "state.tmp-42-0", then "state.tmp-42-1". The pid separates
    // processes, and the shared atomic counter separates threads.
    const std::string prefix = base + ".tmp-" + std::to_string(::getpid()) + "-";
    for (;;) {
        TemporaryFile temporary;
        temporary.path = prefix + std::to_string(temporary_counter.fetch_add(1));
        auto fd = open_file(temporary.path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!fd) {
            // A leftover of an earlier process that had our pid must not
            // block every later write: step to the next name.
            if (fd.error().os_error == EEXIST) continue;
            return std::unexpected(fd.error().in_context("cannot create " + temporary.path));
        }
        temporary.fd = std::move(*fd);
        // The umask may have taken bits off the creation mode.
        if (::fchmod(temporary.fd.get(), 0600) != 0) {
            const int err = errno;
            ::unlink(temporary.path.c_str());
            return std::unexpected(
                Error::from_errno(err, "cannot set the mode of " + temporary.path));
        }
        return temporary;
    }
}

// Shows the number the next temporary file would take, without using it up.
std::uint64_t peek_temporary_counter() { return temporary_counter.load(); }

// The order carries the guarantee: the bytes are synced before the rename, so the target's name
// does not come to point at data that is not yet on disk, and the folder is synced after it so
// that the new name lasts. The temporary base must lie on the target's file system, because rename
// does not cross file systems.
Result<void> replace_durably(const std::string& temporary_base, const std::string& target,
                             std::string_view bytes) {
    auto temporary = create_temporary(temporary_base);
    if (!temporary) return std::unexpected(temporary.error());
    const std::string& temp = temporary->path;
    auto done = [&]() -> Result<void> {
        if (auto written = write_all(temporary->fd.get(), bytes); !written) {
            return std::unexpected(written.error().in_context("cannot write " + temp));
        }
        if (auto synced = full_sync(temporary->fd.get()); !synced) {
            return std::unexpected(synced.error().in_context("cannot sync " + temp));
        }
        temporary->fd.reset();
        if (auto renamed = rename_file(temp, target); !renamed) {
            return std::unexpected(
                renamed.error().in_context("cannot rename " + temp + " to " + target));
        }
        return {};
    }();
    // Up to here the target still has its old content, so removing the temporary file undoes the
    // attempt.
    if (!done) {
        ::unlink(temp.c_str());
        return done;
    }
    const std::string folder = parent_of(target);
    // The target already has the new content; an error from here means that the rename might not
    // survive a crash.
    if (auto synced = sync_folder(folder); !synced) {
        return std::unexpected(synced.error().in_context("cannot sync folder " + folder));
    }
    return {};
}

// getrandom may return fewer bytes than asked, so the loop fills the rest. On false the buffer may
// be partly filled and must not be used.
bool random_bytes(unsigned char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(buffer + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace pemu::platform
