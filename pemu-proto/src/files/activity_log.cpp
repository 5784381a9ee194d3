// The activity log file: one entry per line, appended with a single write.

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "pemu/platform/files.hpp"
#include "pemu/proto/session/companions.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace {

std::error_code code_of(const platform::Error& error) {
    return {error.os_error, std::generic_category()};
}

// Whether the file's last byte is a line feed (an empty file counts as ended):
// a line left cut by an earlier crash must not swallow the next entry.
std::expected<bool, std::error_code> ends_with_line_feed(int fd) {
    auto size = platform::file_size(fd);
    if (!size) return std::unexpected(code_of(size.error()));
    if (*size == 0) return true;
    char last = 0;
    auto got = platform::read_at(fd, &last, 1, *size - 1);
    if (!got) return std::unexpected(code_of(got.error()));
    return *got == 1 && last == '\n';
}

}  // namespace

std::string activity_log_line(const ActivityEntry& entry) {
    std::string line = record::write_text(entry);
    line.push_back('\n');
    return line;
}

std::expected<void, std::error_code> append_activity_entry(const std::filesystem::path& file,
                                                           const ActivityEntry& entry) {
    auto fd = platform::open_file(file.string(), O_RDWR | O_APPEND | O_CREAT, 0600);
    if (!fd) return std::unexpected(code_of(fd.error()));

    auto ended = ends_with_line_feed(fd->get());
    if (!ended) return std::unexpected(ended.error());
    std::string line = *ended ? std::string() : std::string("\n");
    line += activity_log_line(entry);

    // One write call, so concurrent appenders never interleave inside a line.
    auto wrote = platform::write_some(fd->get(), line);
    if (!wrote) return std::unexpected(code_of(wrote.error()));
    if (*wrote != line.size()) {
        // The partial line stays behind without its line feed; the next
        // append starts a fresh line and the next load drops the cut one.
        return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    // The history people read survives a power cut: each line reaches the
    // disk before the append counts as done.
    auto synced = platform::full_sync(fd->get());
    if (!synced) return std::unexpected(code_of(synced.error()));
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
    auto content = platform::read_file(file.string());
    if (!content) {
        if (content.error().os_error == ENOENT) return std::vector<ActivityEntry>{};
        return std::unexpected(code_of(content.error()));
    }
    return parse_activity_log(*content);
}

}  // namespace pemu::proto
