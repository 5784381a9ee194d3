#include "pemu/engine/activity/activity_log.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <ranges>

#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine {

namespace {

using proto::ActivityEntry;

// "a_" and 16 hex digits of 8 random bytes; without a random source, of the
// entry's time as a double, most significant byte first, which still tells
// entries apart in practice.
std::string new_entry_id(proto::DateMillis now) {
    unsigned char bytes[8] = {};
    if (!platform::random_bytes(bytes, sizeof bytes)) {
        const auto bits = std::bit_cast<std::uint64_t>(now.millis);
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(bits >> (8 * (sizeof bytes - 1 - i)));
    }
    std::string id = "a_";
    platform::append_hex(id, bytes);
    return id;
}

ActivityEntry entry_for(const proto::SessionRecord& record, proto::ActivityKind kind, proto::DateMillis now) {
    ActivityEntry e;
    e.session_id = record.id;
    e.kind = kind;
    e.at = now;
    e.title = record.title;
    e.agent_id = record.foreground_agent ? record.foreground_agent->id : record.kind.id;
    e.project_id = record.project_id;
    e.cwd = record.cwd;
    e.host = record.host;
    return e;
}

// Everything a person would see as different; the time and id are not.
bool same_content(const ActivityEntry& a, const ActivityEntry& b) {
    return a.kind == b.kind && a.title == b.title && a.agent_id == b.agent_id && a.project_id == b.project_id &&
           a.cwd == b.cwd && a.host == b.host;
}

platform::Error io_error(std::error_code code, std::string_view context) {
    return platform::Error::from_errno(code.value(), context);
}

std::size_t count_lines(std::string_view text) {
    std::size_t lines = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return lines + 1;  // a final unterminated piece
        if (end > 0) ++lines;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

void append_collapsing(std::vector<ActivityEntry>& entries, ActivityEntry entry) {
    const auto newest = std::ranges::find_if(entries | std::views::reverse, [&](const ActivityEntry& e) {
        return e.session_id == entry.session_id;
    });
    if (newest != (entries | std::views::reverse).end() && newest->kind == entry.kind)
        entries.erase(std::prev(newest.base()));
    entries.push_back(std::move(entry));
}

void trim(std::vector<ActivityEntry>& entries) {
    if (entries.size() > ActivityLog::kKeep)
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - ActivityLog::kKeep));
}

std::expected<ActivityLog, platform::Error> ActivityLog::load(std::string path) {
    ActivityLog log;
    log.path_ = std::move(path);
    auto content = platform::read_file(log.path_);
    if (!content) {
        if (content.error().os_error == ENOENT) return log;
        return std::unexpected(content.error().in_context("cannot read " + log.path_));
    }
    log.lines_ = count_lines(*content);
    for (auto& entry : proto::parse_activity_log(*content)) {
        append_collapsing(log.entries_, std::move(entry));
        trim(log.entries_);
    }
    return log;
}

std::expected<void, platform::Error> ActivityLog::append(const proto::SessionRecord& record, proto::ActivityKind kind,
                                                         proto::DateMillis now) {
    ActivityEntry entry = entry_for(record, kind, now);
    const auto newest = std::ranges::find_if(entries_ | std::views::reverse, [&](const ActivityEntry& e) {
        return e.session_id == record.id;
    });
    if (newest != (entries_ | std::views::reverse).end() && same_content(*newest, entry)) return {};
    entry.id = new_entry_id(now);

    const std::filesystem::path file(path_);
    if (file.has_parent_path()) {
        if (auto made = platform::create_private_folders(file.parent_path().string()); !made)
            return std::unexpected(made.error());
    }
    if (auto wrote = proto::append_activity_entry(file, entry); !wrote)
        return std::unexpected(io_error(wrote.error(), "cannot append to " + path_));

    ++lines_;
    append_collapsing(entries_, std::move(entry));
    trim(entries_);
    if (lines_ >= kCompactAt) return compact();
    return {};
}

// Rewrites the file with the entries in memory. On failure the new line is
// already in the file and `lines_` stays high, so the next append tries again.
std::expected<void, platform::Error> ActivityLog::compact() {
    const std::filesystem::path file(path_);
    std::string name = file.filename().string();
    if (name.empty() || !platform::utf8::valid(name)) name = std::string(kFileName);
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");

    std::string text;
    for (const auto& e : entries_) text += proto::activity_log_line(e);
    auto replaced = platform::replace_durably((folder / ("." + name)).string(), path_, text);
    if (!replaced) return std::unexpected(replaced.error());
    lines_ = entries_.size();
    return {};
}

}  // namespace pemu::engine
