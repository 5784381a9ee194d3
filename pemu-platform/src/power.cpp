/*
 * Answers power queries and requests from small files in one state folder, and puts the machine to
 * sleep by running a command. Scheduled events sit in a text file with one tab-separated line
 * each: time, type, scheduler. Adding or cancelling one reads all lines, builds the new text in
 * memory and replaces the file. Times in the file count from the Unix epoch while callers pass and
 * receive reference-date seconds, so the offset is added on the way in and taken off on the way
 * out. Wake reason, console owner and idle time are single-value files that are only read here.
 */
#include "pemu/platform/power.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "pemu/platform/child.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/process_watch.hpp"

namespace pemu::platform::power {
namespace {

// The value files hold a line or a number; anything longer is not ours.
constexpr std::size_t value_file_bound = 4096;

// Blank text returns early, so the second search is sure to find a character.
std::string_view trim(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
    // The number must fill the trimmed text: " 501\n" gives 501, while "501x", "" or a value too
    // large for T gives none. For an unsigned T a minus sign fails too.
    text = trim(text);
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// A value file's bytes; none when it is absent, not a regular file, a link,
// or longer than the bound.
std::optional<std::string> read_value_file(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the fstat below then turns
    // such a file away.
    auto fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // One byte over the bound is asked for so that a file of 4097 bytes or more can be told from
    // one of exactly 4096.
    auto bytes = read_all(fd->get(), value_file_bound + 1);
    if (!bytes || bytes->size() > value_file_bound) return std::nullopt;
    return std::move(*bytes);
}

// Errors without an OS code become EIO, since 0 would read as success to the caller.
ReturnCode code_of(const Error& error) { return error.os_error != 0 ? error.os_error : EIO; }

// One line of the events file, as written and as understood.
struct EventLine {
    std::string text;
    ScheduledEvent event;  // time in seconds since the Unix epoch here
};

// A line with fewer than two tabs keeps its text but gets a blank event; a bad time leaves only
// the time unset. Keeping the text lets a rewrite carry lines that were not understood.
// "12.5\twake\tme" gives time 12.5, type "wake" and scheduler "me".
EventLine parse_line(std::string_view line) {
    EventLine out{std::string(line), {}};
    const auto first = line.find('\t');
    if (first == std::string_view::npos) return out;
    const auto second = line.find('\t', first + 1);
    if (second == std::string_view::npos) return out;
    const std::string_view time = line.substr(0, first);
    out.event.event_type = std::string(line.substr(first + 1, second - first - 1));
    out.event.scheduled_by = std::string(line.substr(second + 1));
    double seconds = 0;
    const char* end = time.data() + time.size();
    const auto [ptr, ec] = std::from_chars(time.data(), end, seconds, std::chars_format::general);
    if (!time.empty() && ec == std::errc() && ptr == end && std::isfinite(seconds)) {
        out.event.time = seconds;
    }
    return out;
}

// Every non-empty line of the events file; an absent file has none.
Result<std::vector<EventLine>> read_events(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        if (bytes.error().os_error == ENOENT) return std::vector<EventLine>{};
        return std::unexpected(bytes.error());
    }
    std::vector<EventLine> lines;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        // On a last line without a line feed, newline is npos and substr takes all that remains.
        const std::string_view line = rest.substr(0, newline);
        if (!line.empty()) lines.push_back(parse_line(line));
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    return lines;
}

std::string format_seconds(double seconds) {
    char buffer[64];
    const auto [ptr, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buffer, ptr);
}

// A tab or line feed inside a field would shift the columns or split the line when parse_line
// reads it back.
bool fits_a_field(std::string_view text) {
    return !text.empty() && text.find_first_of("\t\n") == std::string_view::npos;
}

}  // namespace

FileLayer::FileLayer(std::string state_dir, std::vector<std::string> sleep_command,
                     std::chrono::milliseconds sleep_limit)
    : state_dir_(std::move(state_dir)),
      sleep_command_(std::move(sleep_command)),
      sleep_limit_(sleep_limit) {}

// A variable set to the empty string counts as unset. The command variable names one program and
// is not split at spaces, so it cannot carry arguments.
FileLayer FileLayer::from_environment() {
    const char* dir = std::getenv(std::string(state_dir_variable).c_str());
    const char* command = std::getenv(std::string(sleep_command_variable).c_str());
    std::vector<std::string> sleep = {"/usr/bin/systemctl", "suspend"};
    if (command != nullptr && *command != '\0') sleep = {command};
    return FileLayer(
        dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(default_state_dir),
        std::move(sleep));
}

std::string FileLayer::path_of(std::string_view file) const {
    return state_dir_ + "/" + std::string(file);
}

// Lines that were not understood still yield an entry, with no time set. A read failure gives an
// empty list, the same as having no events.
std::vector<ScheduledEvent> FileLayer::scheduled_events() {
    auto lines = read_events(path_of(events_file));
    if (!lines) return {};
    std::vector<ScheduledEvent> events;
    events.reserve(lines->size());
    for (auto& line : *lines) {
        ScheduledEvent event = std::move(line.event);
        if (event.time) *event.time -= static_cast<double>(reference_date_offset_s);
        events.push_back(std::move(event));
    }
    return events;
}

ReturnCode FileLayer::schedule_event(double time, std::string_view scheduled_by,
                                     std::string_view type) {
    if (!std::isfinite(time) || !fits_a_field(scheduled_by) || !fits_a_field(type)) return EINVAL;
    const std::string path = path_of(events_file);
    auto lines = read_events(path);
    // Going on after a failed read would replace the existing events with the new one alone.
    if (!lines) return code_of(lines.error());
    std::string bytes;
    for (const auto& line : *lines) bytes += line.text + "\n";
    bytes += format_seconds(time + static_cast<double>(reference_date_offset_s)) + "\t" +
             std::string(type) + "\t" + std::string(scheduled_by) + "\n";
    if (auto made = create_private_folders(state_dir_); !made) return code_of(made.error());
    if (auto written = replace_durably(path, path, bytes); !written) {
        return code_of(written.error());
    }
    return 0;
}

ReturnCode FileLayer::cancel_event(double time, std::string_view scheduled_by,
                                   std::string_view type) {
    const std::string path = path_of(events_file);
    auto lines = read_events(path);
    if (!lines) return code_of(lines.error());
    // The same addition as in schedule_event, so equal inputs give the same double and can be
    // compared exactly.
    const double seconds = time + static_cast<double>(reference_date_offset_s);
    bool removed = false;
    std::string bytes;
    for (const auto& line : *lines) {
        const ScheduledEvent& e = line.event;
        // Only the first match goes; an event scheduled twice needs two calls.
        if (!removed && e.time && *e.time == seconds && e.scheduled_by == scheduled_by &&
            e.event_type == type) {
            removed = true;
            continue;
        }
        bytes += line.text + "\n";
    }
    // With no match the file is left untouched.
    if (!removed) return ENOENT;
    if (auto written = replace_durably(path, path, bytes); !written) {
        return code_of(written.error());
    }
    return 0;
}

std::optional<std::string> FileLayer::wake_reason() {
    auto text = read_value_file(path_of(wake_reason_file));
    if (!text) return std::nullopt;
    // The line feed an editor or `echo` leaves is not part of the reason.
    if (text->ends_with('\n')) text->pop_back();
    // Taken after the line feed, so "lid\r\n" becomes "lid". An empty file gives an empty reason,
    // not none.
    if (text->ends_with('\r')) text->pop_back();
    return text;
}

std::optional<uid_t> FileLayer::console_owner() {
    auto text = read_value_file(path_of(console_uid_file));
    if (!text) return std::nullopt;
    return parse_number<uid_t>(*text);
}

std::optional<std::int64_t> FileLayer::idle_time_ns() {
    auto text = read_value_file(path_of(idle_time_file));
    if (!text) return std::nullopt;
    return parse_number<std::int64_t>(*text);
}

Result<int> FileLayer::sleep_now() {
    if (sleep_command_.empty()) return fail(ErrorKind::invalid_input, "no sleep command");
    ChildCommand command;
    command.program = sleep_command_.front();
    command.args.assign(sleep_command_.begin() + 1, sleep_command_.end());
    command.stdin_mode = Stdio::null;
    command.stdout_mode = Stdio::null;
    command.stderr_mode = Stdio::null;
    auto child = spawn_child(command);
    if (!child) return std::unexpected(child.error());
    // The time limit holds only if a pidfd can be opened; otherwise the wait below has no bound.
    if (auto watch = open_pidfd(child->pid())) {
        auto ended = wait_pidfd(watch->get(), sleep_limit_);
        // A false result means the child had not ended within the limit. It is killed so that the
        // wait below, which runs in either case, can finish.
        if (ended && !*ended) (void)child->kill(SIGKILL);
    }
    return child->wait();
}

}  // namespace pemu::platform::power
