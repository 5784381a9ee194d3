/*
 * Reads file metadata and folder listings, and offers small file operations that mostly report
 * failures as results. The stat variants differ in how the file is named and in whether a final
 * symlink is followed, then share one conversion into Facts. Listing a folder opens a reader,
 * pulls entries until an empty optional marks the end, and closes the stream when the reader goes
 * away.
 */
#include "pemu/platform/file_facts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pemu::platform::files {
namespace {

Facts from_stat(const struct stat& st) {
    Facts f;
    f.regular = S_ISREG(st.st_mode);
    f.directory = S_ISDIR(st.st_mode);
    f.symlink = S_ISLNK(st.st_mode);
    f.owner = st.st_uid;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
    // becomes 0644.
    f.mode = st.st_mode & 07777;
    f.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    f.modified_s = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    f.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    f.status_changed_s = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    f.status_changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    f.socket = S_ISSOCK(st.st_mode);
    f.device = st.st_dev;
    f.inode = st.st_ino;
    return f;
}

}  // namespace

Result<Facts> facts(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_os_error();
    return from_stat(st);
}

Result<Facts> facts_following(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_os_error();
    return from_stat(st);
}

Result<Facts> facts_no_follow(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_os_error();
    return from_stat(st);
}

Result<Facts> facts_at(int folder, const std::string& name) {
    struct stat st {};
    // A relative name is looked up in the open folder, and a symlink is described itself instead
    // of its target.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
    return from_stat(st);
}

Result<FolderReader> FolderReader::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    // On success the stream takes over fd and closedir closes it. On failure fd is still ours to
    // close, and errno is saved first because close may overwrite it.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int saved = errno;
        ::close(fd);
        return os_error(saved);
    }
    FolderReader reader;
    reader.dir_ = dir;
    return reader;
}

FolderReader::~FolderReader() {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

Result<std::optional<FolderEntry>> FolderReader::next() {
    auto* dir = static_cast<DIR*>(dir_);
    while (true) {
        // readdir returns null both at the end and on failure. Errno alone tells them apart, so it
        // has to be cleared before each call.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) return os_error(errno);
            return std::optional<FolderEntry>{};
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        FolderEntry entry;
        entry.name = std::string(name);
        unsigned char type = e->d_type;
        // Some file systems do not fill in d_type, so the entry is looked up. DT_FIFO merely
        // stands for whatever is not a file, folder or symlink and ends as "other". If the lookup
        // fails, the type stays DT_UNKNOWN and the entry is still returned.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISREG(st.st_mode)   ? DT_REG
                       : S_ISDIR(st.st_mode) ? DT_DIR
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_FIFO;
            }
        }
        switch (type) {
            case DT_REG: entry.kind = FolderEntry::Kind::regular; break;
            case DT_DIR: entry.kind = FolderEntry::Kind::directory; break;
            case DT_LNK: entry.kind = FolderEntry::Kind::symlink; break;
            case DT_UNKNOWN: entry.kind = FolderEntry::Kind::unknown; break;
            default: entry.kind = FolderEntry::Kind::other; break;
        }
        return std::optional<FolderEntry>(std::move(entry));
    }
}

Result<std::vector<FolderEntry>> list_folder(const std::string& path) {
    auto reader = FolderReader::open(path);
    if (!reader) return std::unexpected(reader.error());
    std::vector<FolderEntry> out;
    while (true) {
        auto entry = reader->next();
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) return out;
        out.push_back(std::move(**entry));
    }
}

Result<UniqueFd> open_read_no_follow(const std::string& path) {
    // O_NOFOLLOW makes a symlink in the last part of the path an error, and O_NONBLOCK keeps the
    // open from hanging on a FIFO that has no writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return last_os_error();
    return fd;
}

Result<std::string> read_up_to(int fd, std::size_t limit) {
    std::string out;
    // The whole limit is allocated up front and trimmed to what arrived. Longer input is cut at
    // the limit without an error.
    out.resize(limit);
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t n = ::read(fd, out.data() + filled, limit - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    out.resize(filled);
    return out;
}

Result<void> make_directory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) return last_os_error();
    // mkdir's mode passes through the umask: 0775 under a umask of 022 would come out as 0755. The
    // chmod sets the bits as asked.
    if (::chmod(path.c_str(), mode) != 0) return last_os_error();
    return {};
}

Result<void> rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    return {};
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

uid_t effective_uid() noexcept { return ::geteuid(); }
pid_t own_pid() noexcept { return ::getpid(); }

// The owner must be the effective user or root, and neither group nor others may have write
// permission: 0755 passes, while 0775 leaves 020 and fails.
bool owner_trusted(const Facts& facts) noexcept {
    const bool owner_ok = facts.owner == effective_uid() || facts.owner == 0;
    return owner_ok && (facts.mode & 022) == 0;
}

}  // namespace pemu::platform::files
