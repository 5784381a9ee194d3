#pragma once

// The version history of the notes: under ".history/<id>/" one complete copy
// of the note file per version, named "<time>~<author>~<kind>.md", pruned by
// age and size after every stored version, and the note's "last" file, the
// text the programs last wrote (compared with the note file to notice edits
// made by other programs). Nothing is kept in memory between calls; writers
// run under the notes folder's lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"

namespace pemu::notes {

using platform::Error;
using platform::Result;

struct Author {
    enum Kind : std::uint8_t { User, Session, Cli, File };
    Kind kind = User;
    std::string session;  // Session only

    static Author user() { return {User, {}}; }
    static Author cli() { return {Cli, {}}; }
    static Author file() { return {File, {}}; }
    static Author of_session(std::string id) { return {Session, std::move(id)}; }
    // The session of PEMUTAL_SESSION_ID when it holds a valid id, else the
    // command line.
    static Author from_env();
    // The author a file-name tag stands for, or none.
    static std::optional<Author> from_tag(std::string_view tag);
    std::string tag() const;
    std::string describe() const;
    bool operator==(const Author&) const = default;
};

struct VersionKind {
    enum Kind : std::uint8_t { Edit, Write, BeforeWrite, BeforeRestore, Restore };
    Kind kind = Write;
    std::uint64_t restored = 0;  // Restore: the time of the version restored

    static std::optional<VersionKind> from_tag(std::string_view tag);
    std::string tag() const;
    // The lead of the change summary, empty when the kind has none.
    std::string lead() const;
    bool operator==(const VersionKind&) const = default;
};

struct Version {
    std::uint64_t time_ms = 0;
    Author author;
    VersionKind kind;
    std::string summary;
    std::filesystem::path path;
    std::uint64_t size = 0;
};

class History {
  public:
    explicit History(std::filesystem::path root) : root_(std::move(root)) {}

    // The time of the stored version, or none when the newest version
    // already has this body.
    Result<std::optional<std::uint64_t>> record(std::string_view id, std::string_view text,
                                                const Author& author, VersionKind kind,
                                                std::uint64_t now) const;
    // Newest first, each with its change summary.
    Result<std::vector<Version>> list(std::string_view id) const;
    Result<std::string> read(std::string_view id, std::uint64_t time_ms) const;
    // Oldest first, without summaries.
    Result<std::vector<Version>> files(std::string_view id) const;
    Result<void> prune(std::string_view id, std::uint64_t now) const;
    std::optional<std::string> last_written(std::string_view id) const;
    Result<void> set_last_written(std::string_view id, std::string_view text) const;

    const std::filesystem::path& root() const { return root_; }

  private:
    Result<std::filesystem::path> note_folder(std::string_view id) const;
    std::filesystem::path root_;
};

// One keep flag per version, given (time, size) pairs oldest first: the last
// hour whole, then one per 10 minutes, day and week, at most 200 versions
// and 20 MiB, the newest always.
std::vector<bool> retained(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& versions,
                           std::uint64_t now);
// "YYYY-MM-DD HH:MM" in UTC.
std::string describe_time(std::uint64_t ms);
// A history file written whole: a temporary beside it, synced, renamed.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);
// The text after the front matter.
std::string_view body(std::string_view text);
std::uint64_t now_ms();

}  // namespace pemu::notes
