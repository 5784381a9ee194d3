// The activity log file: one entry per line, appended with a single write.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pemu/proto/session/companions.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Whether the file's last byte is a line feed (an empty file counts as ended):
// a line left cut by an earlier crash must not swallow the next entry.
std::expected<bool, std::error_code> ends_with_line_feed(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    if (st.st_size == 0) return true;
    char last = 0;
    ssize_t got;
    do {
        got = ::pread(fd, &last, 1, st.st_size - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(last_error());
    return got == 1 && last == '\n';
}

}  // namespace

std::string activity_log_line(const ActivityEntry& entry) {
    std::string line = record::write_text(entry);
    line.push_back('\n');
    return line;
}

std::expected<void, std::error_code> append_activity_entry(const std::filesystem::path& file,
                                                           const ActivityEntry& entry) {
    Fd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(last_error());

    auto ended = ends_with_line_feed(fd.get());
    if (!ended) return std::unexpected(ended.error());
    std::string line = *ended ? std::string() : std::string("\n");
    line += activity_log_line(entry);

    ssize_t wrote;
    do {
        wrote = ::write(fd.get(), line.data(), line.size());
    } while (wrote < 0 && errno == EINTR);
    if (wrote < 0) return std::unexpected(last_error());
    if (static_cast<std::size_t>(wrote) != line.size()) {
        // The partial line stays behind without its line feed; the next
        // append starts a fresh line and the next load drops the cut one.
        return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    return {};
}

std::vector<ActivityEntry> parse_activity_log(std::string_view content) {
    std::vector<ActivityEntry> entries;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        const std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        if (line.empty()) continue;
        if (auto read = record::read_bytes<ActivityEntry>(line))
            entries.push_back(std::move(*read));
    }
    return entries;
}

std::expected<std::vector<ActivityEntry>, std::error_code> load_activity_log(
    const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::vector<ActivityEntry>{};
        return std::unexpected(last_error());
    }
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return parse_activity_log(content);
}

}  // namespace pemu::proto
