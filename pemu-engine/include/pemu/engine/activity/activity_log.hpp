#pragma once
// The daemon's history of what agents did, at the level a person cares
// about: started working, needed input, finished, exited. An append-only
// file of JSON lines, read back newest first; in memory a repeat of a
// session's newest kind replaces the older entry.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/proto/session/companions.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine {

class ActivityLog {
public:
    static constexpr std::size_t kKeep = 300;        // entries in memory
    static constexpr std::size_t kCompactAt = 600;   // lines in the file
    static constexpr std::string_view kFileName = "activity-log.jsonl";

    // The log at `path`; a missing file is an empty log. Lines that do not
    // read as entries (a line cut by a crash) are skipped but still counted.
    static std::expected<ActivityLog, platform::Error> load(std::string path);

    // Adds an entry for the record unless it would repeat the session's
    // newest entry. The line is on disk before the entry counts; a file of
    // 600 lines or more is then rewritten with the entries in memory.
    std::expected<void, platform::Error> append(const proto::SessionRecord& record, proto::ActivityKind kind,
                                                proto::DateMillis now = proto::DateMillis::now());

    const std::string& path() const { return path_; }
    // Oldest first.
    const std::vector<proto::ActivityEntry>& entries() const { return entries_; }
    // The lines the file is believed to hold.
    std::size_t lines() const { return lines_; }

private:
    std::expected<void, platform::Error> compact();

    std::string path_;
    std::vector<proto::ActivityEntry> entries_;
    std::size_t lines_ = 0;
};

// Adds the entry at the end; the session's newest entry goes when it has
// the same kind.
void append_collapsing(std::vector<proto::ActivityEntry>& entries, proto::ActivityEntry entry);
// Keeps the newest `ActivityLog::kKeep` entries.
void trim(std::vector<proto::ActivityEntry>& entries);

}  // namespace pemu::engine
