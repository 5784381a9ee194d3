/*
 * Creates, replaces, checks and tightens files and folders meant for their owner alone. Replacing
 * writes a temporary file in full, closes it and renames it over the final path, so readers see
 * the old content or the new. The security functions mostly open first and then check type, owner,
 * link count and mode on the descriptor, so the file checked is the file used. PrivateDirectory
 * goes further: it checks a folder once, keeps its descriptor and reaches entries relative to it
 * by plain names. Its publish step links a finished file to its final name, and a separate unlink
 * drops the temporary one.
 */
#include "pemu/platform/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace pemu::platform {
namespace {

constexpr std::string_view unsafe_file = "file ownership or permissions are unsafe";
constexpr std::string_view unsafe_directory = "directory ownership or permissions are unsafe";

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

// The shared tail of both atomic replaces: on any failure the temporary file goes.
template <typename Fill>
Result<void> replace_with(const std::string& temporary, const std::string& final_path, Fill fill) {
    // Gathers every early exit into one result, so the cleanup below stands in one place.
    auto result = [&]() -> Result<void> {
        auto fd = private_files::create(temporary);
        if (!fd) return std::unexpected(fd.error());
        if (auto filled = fill(fd->get()); !filled) return filled;
        // Closing comes before the rename because some write errors show only at close; the old
        // final file is then still in place.
        if (auto closed = close_checked(std::move(*fd)); !closed) return closed;
        return rename_file(temporary, final_path);
    }();
    if (!result) remove_quietly(temporary);
    return result;
}

}  // namespace

// Bytes that do not fit force a flush first, which keeps the output in order when a large piece
// then goes straight to the descriptor. A piece that exactly fills the free space is still
// buffered.
Result<void> BufferedWriter::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > capacity) {
        if (auto flushed = flush(); !flushed) return flushed;
        if (bytes.size() >= capacity) return write_all(fd_, bytes);
    }
    buffer_.append(bytes);
    return {};
}

Result<void> BufferedWriter::flush() {
    auto written = write_all(fd_, buffer_);
    // Cleared even when the write failed, so a later flush does not send the same bytes again.
    buffer_.clear();
    return written;
}

namespace private_files {

// A link as the last part of the path makes the open fail. The mode counts only when the open
// creates the file.
Result<UniqueFd> open_append(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                       owner_only_file_mode));
    if (!fd) return last_os_error();
    return fd;
}

Result<UniqueFd> create(const std::string& path) {
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only_file_mode));
    if (!fd) return last_os_error();
    // The mode given to open has no effect on a file that already exists, so its permissions are
    // tightened here.
    if (auto tightened = restrict(fd.get()); !tightened) return std::unexpected(tightened.error());
    return fd;
}

Result<void> restrict(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_os_error();
    // Files already tight need no fchmod.
    if ((st.st_mode & group_or_other_bits) == 0) return {};
    if (::fchmod(fd, st.st_mode & tighten_mask) != 0) return last_os_error();
    return {};
}

Result<void> create_dir_all(const std::string& path) {
    if (path.empty()) return os_error(ENOENT);
    // Walk down from the root, creating each missing level.
    std::size_t pos = 0;
    // Searching from pos + 1 skips a leading slash: "/a/b" tries "/a", then "/a/b". Levels that
    // exist are accepted and keep their mode.
    while (true) {
        pos = path.find('/', pos + 1);
        std::string prefix = path.substr(0, pos);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), owner_only_dir_mode) != 0 &&
            errno != EEXIST) {
            return last_os_error();
        }
        if (pos == std::string::npos) break;
    }
    struct stat st {};
    // EEXIST is also what mkdir gives for a plain file, so the final path must still prove to be a
    // folder. stat follows links, so a link to a folder passes.
    if (::stat(path.c_str(), &st) != 0) return last_os_error();
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    return {};
}

// Writes in place: the old content is gone once the file is opened, and a failure leaves what was
// written so far. replace_via avoids both.
Result<void> write(const std::string& path, std::string_view bytes) {
    auto fd = create(path);
    if (!fd) return std::unexpected(fd.error());
    if (auto written = write_all(fd->get(), bytes); !written) return written;
    return close_checked(std::move(*fd));
}

Result<void> replace_via(const std::string& temporary, const std::string& final_path,
                         std::string_view bytes) {
    return replace_with(temporary, final_path, [&](int fd) { return write_all(fd, bytes); });
}

Result<void> replace_streamed(const std::string& temporary, const std::string& final_path,
                              const StreamWriter& writer) {
    return replace_with(temporary, final_path, [&](int fd) -> Result<void> {
        BufferedWriter buffered(fd);
        // Only the writer's message is kept; its error kind becomes other.
        if (auto produced = writer(buffered); !produced) {
            return fail(ErrorKind::other, produced.error().message);
        }
        // Pushes out the last buffered bytes before replace_with closes the descriptor.
        return buffered.flush();
    });
}

// Walks the tree with an explicit stack instead of recursion. The limit bounds entries examined,
// not changed: with limit 2 and a root holding three files, the root and one file are looked at.
// Entries that cannot be read are skipped, so the counts are the only report.
TightenCounts tighten_tree(const std::string& root, std::uint64_t limit) {
    TightenCounts counts;
    std::vector<std::string> stack{root};
    const uid_t me = ::geteuid();
    while (!stack.empty()) {
        if (counts.examined >= limit) break;
        std::string path = std::move(stack.back());
        stack.pop_back();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        ++counts.examined;
        // Links and other users' entries count as examined but are neither changed nor entered.
        if (st.st_uid != me || S_ISLNK(st.st_mode)) continue;
        if ((st.st_mode & group_or_other_bits) != 0 &&
            ::chmod(path.c_str(), st.st_mode & tighten_mask) == 0) {
            ++counts.changed;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_fd < 0) continue;
        DIR* dir = ::fdopendir(dir_fd);
        // Until fdopendir succeeds the descriptor must be closed here; afterwards closedir closes
        // it along with the stream.
        if (dir == nullptr) {
            ::close(dir_fd);
            continue;
        }
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            stack.push_back(path + "/" + std::string(name));
        }
        ::closedir(dir);
    }
    return counts;
}

}  // namespace private_files

namespace security {

Result<UniqueFd> open_regular(const std::string& path, bool write, bool create, bool create_new) {
    // O_NONBLOCK keeps a FIFO from stalling the open before the type check below can refuse it.
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (create) flags |= O_CREAT;
    if (create_new) flags |= O_CREAT | O_EXCL;
    UniqueFd fd(::open(path.c_str(), flags, owner_only_file_mode));
    if (!fd) return last_os_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_os_error();
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::other, "expected a regular file");
    return fd;
}

Result<UniqueFd> create_private(const std::string& path) {
    // With O_EXCL, anything already at the path, even a dangling link, makes this fail.
    return open_regular(path, true, true, true);
}

Result<UniqueFd> open_private_rw(const std::string& path) {
    auto fd = open_regular(path, true, true, false);
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return last_os_error();
    // A second hard link would let the same file be reached under another name, so exactly one is
    // allowed.
    if (st.st_nlink != 1 || st.st_uid != ::geteuid()) {
        return fail(ErrorKind::other, std::string(unsafe_file));
    }
    // Through the checked descriptor rather than the path, so that a path
    // swapped after the check cannot pass the mode change on to another file.
    if (::fchmod(fd->get(), owner_only_file_mode) != 0) return last_os_error();
    return fd;
}

Result<UniqueFd> read_owned(const std::string& path, bool strict) {
    auto fd = open_regular(path, false, false, false);
    if (!fd) return fd;
    if (auto valid = validate_file(fd->get(), strict); !valid) {
        return std::unexpected(valid.error());
    }
    return fd;
}

// Strict adds the permission check to those on type, owner and link count. A file already unlinked
// has a count of 0 and fails as well.
Result<void> validate_file(int fd, bool strict) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_os_error();
    const bool safe = S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
                      (!strict || (st.st_mode & group_or_other_bits) == 0);
    if (!safe) return fail(ErrorKind::other, std::string(unsafe_file));
    return {};
}

Result<void> owner_only(const std::string& path, bool executable) {
    if (::chmod(path.c_str(), executable ? 0700 : 0600) != 0) return last_os_error();
    return {};
}

Result<void> private_dir_all(const std::string& path) {
    if (auto made = private_files::create_dir_all(path); !made) {
        // A link to a folder passes creation; report the link below instead.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return fail(ErrorKind::other, "private directory is a symlink");
        }
        return made;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_os_error();
    if (S_ISLNK(st.st_mode)) return fail(ErrorKind::other, "private directory is a symlink");
    // Only the last level has its mode set; parents that already existed keep theirs.
    if (::chmod(path.c_str(), owner_only_dir_mode) != 0) return last_os_error();
    return {};
}

// lstat does not follow links, so a link to a folder fails the type check. The caller picks the
// forbidden mode bits; 0 leaves only type and owner to check.
Result<void> validate_directory(const std::string& path, mode_t forbidden) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_os_error();
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & forbidden) != 0) {
        return fail(ErrorKind::other, std::string(unsafe_directory));
    }
    return {};
}

Result<void> sync_directory(const std::string& path) { return sync_folder(path); }

}  // namespace security

Result<PrivateDirectory> PrivateDirectory::open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    if (!fd) {
        // Linux reports a link here as "not a directory"; name it as the link it is.
        struct stat link {};
        if (errno == ENOTDIR && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return os_error(ELOOP);
        }
        return last_os_error();
    }
    struct stat st {};
    // Checks the opened folder itself, the one all later entry calls work in, even if the path
    // comes to name another.
    if (::fstat(fd.get(), &st) != 0) return last_os_error();
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & group_or_other_bits) != 0) {
        return fail(ErrorKind::invalid_data, std::string(unsafe_directory));
    }
    return PrivateDirectory(std::move(fd));
}

Result<void> PrivateDirectory::name(std::string_view entry) {
    // The length 4 is given because the set ends in a NUL, at which a plain C string would stop.
    // "a/b" and ".." are refused, while "..x" passes.
    if (entry.empty() || entry == "." || entry == ".." ||
        entry.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos) {
        return fail(ErrorKind::invalid_input, "");
    }
    return {};
}

Result<UniqueFd> PrivateDirectory::open_file(std::string_view entry, bool create) const {
    if (auto valid = name(entry); !valid) return std::unexpected(valid.error());
    const std::string path(entry);
    // Creating demands a new name and opens for writing only; otherwise the entry must exist and
    // is opened for reading.
    const int flags = create ? (O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC)
                             : (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    UniqueFd fd(::openat(fd_.get(), path.c_str(), flags, owner_only_file_mode));
    if (!fd) return last_os_error();
    return fd;
}

Result<void> PrivateDirectory::publish(std::string_view temporary,
                                       std::string_view final_name) const {
    if (auto valid = name(temporary); !valid) return valid;
    if (auto valid = name(final_name); !valid) return valid;
    const std::string from(temporary);
    const std::string to(final_name);
    // Unlike a rename, linkat fails if the final name is taken, so nothing is overwritten. The
    // temporary name stays until unlink removes it.
    if (::linkat(fd_.get(), from.c_str(), fd_.get(), to.c_str(), 0) != 0) return last_os_error();
    return {};
}

Result<void> PrivateDirectory::unlink(std::string_view entry) const {
    if (auto valid = name(entry); !valid) return valid;
    const std::string path(entry);
    if (::unlinkat(fd_.get(), path.c_str(), 0) != 0) return last_os_error();
    return {};
}

// publish and unlink do not sync the folder, so a caller that needs the name change to last calls
// this afterwards.
Result<void> PrivateDirectory::sync() const { return full_sync(fd_.get()); }

}  // namespace pemu::platform
