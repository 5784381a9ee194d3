#include "pemu/proto/files/include_file.hpp"
#include "pemu/proto/core/unicode.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <unordered_set>

namespace pemu::proto::include {

namespace fs = std::filesystem;

namespace {

// This module's own temporary-name counter, separate from the atomic JSON
// writer's.
std::atomic<std::uint64_t> temp_counter{0};

// Decodes one UTF-8 scalar at `pos`; returns its length, 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, min = 0x80, out = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, min = 0x800, out = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, out = b0 & 0x07;
    } else {
        return 0;
    }
    if (pos + len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        out = (out << 6) | (b & 0x3F);
    }
    if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
    return len;
}

bool valid_utf8(std::string_view s) {
    char32_t c;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t n = decode_utf8(s, pos, c);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

// Trims Unicode white space at both ends; bytes that are not UTF-8 stop the
// trim like any other non-space character.
std::string_view trim(std::string_view s) { return unicode::trim(s); }

bool is_pattern(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() != '#'; }

// Reads the whole file; the errno of a failure in `err`.
bool read_file(const fs::path& path, std::string& out, int& err) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    out.clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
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

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// After the rename, so a crash cannot take the user's new patterns back. A
// file system that cannot sync folders (EINVAL) is not an error.
int sync_folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = fsync_retrying(fd);
    ::close(fd);
    return err == EINVAL ? 0 : err;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return fs::path(path.native() + std::string(suffix));
}

}  // namespace

std::string pattern_key(std::string_view pattern) {
    while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
    return std::string(pattern);
}

std::vector<std::string> pattern_lines(std::string_view content) {
    std::vector<std::string> out;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        const std::string_view line = content.substr(0, end);
        // A carriage return before the line feed is white space to trim.
        const std::string_view trimmed = trim(line);
        if (is_pattern(trimmed)) out.emplace_back(trimmed);
        if (end == std::string_view::npos) break;
        content.remove_prefix(end + 1);
    }
    return out;
}

std::string load(const fs::path& path) {
    std::string content;
    int err = 0;
    if (!read_file(path, content, err) || !valid_utf8(content)) return {};
    return content;
}

Lock::Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Lock& Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Lock, IoError> lock(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(
                IoError::from_errno(ec.value(), "cannot create folder " + parent.string()));
    }
    const fs::path lock_path = with_suffix(path, ".lock");
    // Created owner-only whatever the umask: a lock file that came out
    // read-only could not be opened for writing by the next writer.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
    } else if (errno == EEXIST) {
        fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0)
        return std::unexpected(IoError::from_errno(errno, "cannot open " + lock_path.string()));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return std::unexpected(IoError::from_errno(err, "cannot lock " + lock_path.string()));
    }
    return Lock(fd);
}

std::expected<void, IoError> store(const fs::path& path, std::string_view text) {
    auto held = lock(path);
    if (!held) return std::unexpected(std::move(held.error()));
    return store_locked(path, text);
}

std::expected<void, IoError> store_locked(const fs::path& path, std::string_view text) {
    if (!valid_utf8(text))
        return std::unexpected(IoError::invalid_input("the include file text is not UTF-8"));
    if (trim(text).empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(IoError::from_errno(errno, "cannot remove " + path.string()));
        }
        return {};
    }

    const std::string prefix = path.native() + ".tmp-" + std::to_string(::getpid()) + "-";
    fs::path temp;
    int fd = -1;
    for (;;) {
        temp = fs::path(prefix + std::to_string(temp_counter.fetch_add(1)));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        if (errno == EEXIST || errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno, "cannot create " + temp.string()));
    }

    int err = 0;
    std::string what;
    if (::fchmod(fd, 0600) != 0) {
        err = errno;
        what = "cannot set the mode of " + temp.string();
    } else if ((err = write_all(fd, text)) != 0) {
        what = "cannot write " + temp.string();
    } else if ((err = fsync_retrying(fd)) != 0) {
        what = "cannot sync " + temp.string();
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        what = "cannot rename " + temp.string() + " to " + path.string();
    }
    if (err != 0) {
        ::unlink(temp.c_str());
        ::close(fd);
        return std::unexpected(IoError::from_errno(err, what));
    }
    ::close(fd);
    if ((err = sync_folder_of(path)) != 0) {
        return std::unexpected(
            IoError::from_errno(err, "cannot sync the folder of " + path.string()));
    }
    return {};
}

std::expected<IncludeUpdate, IoError> add_patterns(const fs::path& path,
                                                   const std::vector<std::string>& patterns) {
    // Checked before anything is touched: one pattern with a line break
    // would write several lines and slip past the duplicate check.
    for (const auto& pattern : patterns) {
        if (!valid_utf8(pattern)) {
            return std::unexpected(IoError::invalid_input("an include pattern must be UTF-8 text"));
        }
        if (trim(pattern).find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
            return std::unexpected(IoError::invalid_input(
                "an include pattern cannot contain a line break or a NUL byte"));
        }
    }

    auto held = lock(path);
    if (!held) return std::unexpected(std::move(held.error()));

    std::string content;
    int err = 0;
    if (!read_file(path, content, err)) {
        if (err != ENOENT)
            return std::unexpected(IoError::from_errno(err, "cannot read " + path.string()));
        content.clear();
    } else if (!valid_utf8(content)) {
        return std::unexpected(
            IoError::invalid_data(path.string() + ": stream did not contain valid UTF-8"));
    }

    std::unordered_set<std::string> keys;
    for (const auto& line : pattern_lines(content)) keys.insert(pattern_key(line));

    IncludeUpdate update;
    update.path = path;
    for (const auto& pattern : patterns) {
        const std::string_view trimmed = trim(pattern);
        if (!is_pattern(trimmed)) continue;
        // A repeat later in the same call is skipped too.
        if (!keys.insert(pattern_key(trimmed)).second) continue;
        if (!content.empty() && content.back() != '\n') content += '\n';
        content.append(trimmed);
        content += '\n';
        update.added.emplace_back(trimmed);
    }

    if (!update.added.empty()) {
        if (auto stored = store_locked(path, content); !stored)
            return std::unexpected(std::move(stored.error()));
    }
    update.patterns = pattern_lines(content);
    update.text = std::move(content);
    return update;
}

}  // namespace pemu::proto::include
