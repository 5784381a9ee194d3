#include "pemu/proto/files/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace pemu::proto {

namespace fs = std::filesystem;

namespace {

IoErrorKind kind_of(int err) {
    switch (err) {
        case ENOENT:
            return IoErrorKind::not_found;
        case EEXIST:
            return IoErrorKind::already_exists;
        case EACCES:
        case EPERM:
            return IoErrorKind::permission_denied;
        case EINTR:
            return IoErrorKind::interrupted;
        case ENOTEMPTY:
            return IoErrorKind::directory_not_empty;
        case EINVAL:
            return IoErrorKind::invalid_input;
        default:
            return IoErrorKind::other;
    }
}

// One counter for every atomic write of the process, so two threads never
// pick the same temporary name.
std::atomic<std::uint64_t> temp_counter{0};

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir with mode 0700; a folder we create is set to 0700 explicitly because
// the umask may have taken bits off (a 0500 folder could not even hold the
// file we are about to write).
int make_private_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return errno;
    if (::chmod(path.c_str(), 0700) != 0) return errno;
    return 0;
}

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Makes a finished rename durable. A file system that cannot sync folders
// says EINVAL; the rename itself has happened, so that is not a failure.
int sync_folder(const fs::path& folder) {
    const fs::path target = folder.empty() ? fs::path(".") : folder;
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = fsync_retrying(fd);
    ::close(fd);
    if (err == EINVAL) err = 0;
    return err;
}

}  // namespace

IoError IoError::from_errno(int err, std::string_view context) {
    IoError e;
    e.kind = kind_of(err);
    e.os_error = err;
    e.message = std::string(context) + ": " + std::strerror(err) + " (os error " +
                std::to_string(err) + ")";
    return e;
}

IoError IoError::invalid_data(std::string message) {
    return IoError{IoErrorKind::invalid_data, 0, std::move(message)};
}

IoError IoError::invalid_input(std::string message) {
    return IoError{IoErrorKind::invalid_input, 0, std::move(message)};
}

std::expected<void, IoError> create_private_directory(const fs::path& folder) {
    if (folder.empty()) return {};
    int err = make_private_folder(folder);
    if (err == 0) return {};
    if (err != ENOENT) {
        if (is_folder(folder)) return {};
        return std::unexpected(IoError::from_errno(err, "cannot create folder " + folder.string()));
    }
    fs::path parent = folder.parent_path();
    // "/a/b/" names the same folder as "/a/b"; step over the empty last part.
    if (!folder.has_filename() && parent != folder) parent = parent.parent_path();
    if (parent.empty() || parent == folder) {
        return std::unexpected(IoError::from_errno(err, "cannot create folder " + folder.string()));
    }
    if (auto made = create_private_directory(parent); !made) return made;
    err = make_private_folder(folder);
    if (err == 0 || is_folder(folder)) return {};
    return std::unexpected(IoError::from_errno(err, "cannot create folder " + folder.string()));
}

std::expected<void, IoError> write_atomic(const fs::path& folder, std::string_view file_name,
                                          const AtomicContentWriter& content) {
    if (auto made = create_private_directory(folder); !made) return made;

    const std::string prefix =
        "." + std::string(file_name) + ".tmp-" + std::to_string(::getpid()) + "-";
    std::uint64_t n = temp_counter.fetch_add(1);

    std::string buffer;
    buffer.reserve(128);
    if (auto filled = content(buffer); !filled) return filled;

    fs::path temp;
    int fd = -1;
    for (;;) {
        temp = folder / (prefix + std::to_string(n));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        // A leftover of an earlier process that had our pid must not block
        // every later write: step to the next name.
        if (err == EEXIST) {
            n = temp_counter.fetch_add(1);
            continue;
        }
        return std::unexpected(IoError::from_errno(err, "cannot create " + temp.string()));
    }

    int err = 0;
    std::string what;
    // The umask may have taken bits off the creation mode.
    if (::fchmod(fd, 0600) != 0) {
        err = errno;
        what = "cannot set the mode of ";
    } else if ((err = write_all(fd, buffer)) != 0) {
        what = "cannot write ";
    } else if ((err = fsync_retrying(fd)) != 0) {
        what = "cannot sync ";
    }
    ::close(fd);
    if (err != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(IoError::from_errno(err, what + temp.string()));
    }

    const fs::path target = folder / file_name;
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(
            IoError::from_errno(err, "cannot rename " + temp.string() + " to " + target.string()));
    }
    if ((err = sync_folder(folder)) != 0) {
        return std::unexpected(IoError::from_errno(err, "cannot sync folder " + folder.string()));
    }
    return {};
}

std::expected<void, IoError> write_bytes_atomic(const fs::path& folder, std::string_view file_name,
                                                std::string_view bytes) {
    return write_atomic(folder, file_name,
                        [bytes](std::string& buffer) -> std::expected<void, IoError> {
                            buffer.assign(bytes);
                            return {};
                        });
}

namespace detail {
std::uint64_t peek_atomic_write_counter() { return temp_counter.load(); }
}  // namespace detail

}  // namespace pemu::proto
