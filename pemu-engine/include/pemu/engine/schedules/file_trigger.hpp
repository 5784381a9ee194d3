#pragma once
// The pure building blocks of file triggers: the file-name pattern language,
// the names that never count, the listing of a watched folder, the tracker
// that decides when arriving files have settled and hands them out in
// batches, the check of a folder a user wants watched, and the prompt a run
// sends. Nothing here keeps global state, takes a lock or starts a thread;
// nothing changes the file system.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::engine::file_trigger {

inline constexpr std::size_t max_pattern_bytes = 500;
inline constexpr std::size_t max_patterns = 64;
inline constexpr std::size_t max_scan_files = 20'000;
inline constexpr int max_scan_depth = 32;  // folders below this depth are not entered
inline constexpr std::int64_t overdue_ms = 30'000;
inline constexpr std::size_t max_batch = 25;

// File-name patterns, already lower-cased: "*" any run, "?" one character.
struct Glob {
    std::vector<std::u32string> patterns;

    // None: the text held no pattern, so every file counts.
    static std::expected<std::optional<Glob>, std::string> parse(std::string_view text);
    bool matches(std::string_view name) const;
};

// The expansions of one comma-separated piece; stops building once more
// than `limit` alternatives exist (the caller then refuses the pattern).
std::expected<std::vector<std::string>, std::string> expand_braces(
    std::string_view piece, std::size_t limit = max_patterns);

bool ignored_name(std::string_view name);

// Nanoseconds since the epoch; wider than 64 bits, as file times can be.
__extension__ typedef unsigned __int128 Nanoseconds;

struct Entry {
    std::string path;  // relative, "/" between levels
    std::uint64_t size = 0;
    Nanoseconds modified = 0;  // 0 when unreadable
    std::int64_t changed = 0;  // ms: the later of modification and status change

    friend bool operator==(const Entry&, const Entry&) = default;
};

struct ScanError {
    bool too_many = false;  // more than max_scan_files; otherwise `text` says why
    std::string text;
};

std::expected<std::vector<Entry>, ScanError> scan(const std::string& folder, bool recursive,
                                                  const std::optional<Glob>& glob);

struct Pending {
    Nanoseconds modified = 0;
    std::uint64_t size = 0;
    std::int64_t changed = 0;
    std::int64_t last_change = 0;
    std::int64_t first_seen = 0;
};

struct Ready {
    std::vector<std::string> paths;
    std::int64_t earliest_change = 0;
};

// The files of one trigger that wait to settle, ordered by path bytes.
struct Settle {
    std::map<std::string, Pending> pending;

    void observe(const std::vector<Entry>& entries, const std::set<std::string>& handled,
                 std::int64_t now);
    std::optional<Ready> ready(std::int64_t now, std::int64_t quiet_ms) const;
    std::optional<std::int64_t> next_check_after(std::int64_t reference,
                                                 std::int64_t quiet_ms) const;
};

// The canonical folder, or the message that refuses it.
std::expected<std::string, std::string> validate_folder(std::string_view folder,
                                                        const std::optional<std::string>& home);

// A JSON-style quoted text in which control characters and bidirectional
// marks are escaped, so a file name cannot reorder or break the prompt.
std::string quote(std::string_view text);

std::string prompt(std::string_view base, std::string_view folder,
                   const std::vector<std::string>& paths);

// The command line a shell-kind run types: the schedule's command, after
// the arrived files' absolute paths are made the shell's positional
// parameters ("$1", "$@"), each one word quoted for typing, so that no part
// of a name is ever code: `set -- '/in/a.txt' '/in/b c.txt'; command`.
std::string shell_command(std::string_view command, std::string_view folder,
                          const std::vector<std::string>& paths);

}  // namespace pemu::engine::file_trigger
