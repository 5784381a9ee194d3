#pragma once
// transcripts.json: what the transcript store already knows, so that a scan
// reads only what was appended. One compact JSON document, replaced by
// rename; any problem reading it is an empty cache.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pemu/usage/parser.hpp"
#include "pemu/usage/usage.hpp"

namespace pemu::usage {

inline constexpr std::uint32_t usage_cache_version = 6;

using SeenMap = std::map<std::int64_t, std::vector<std::uint64_t>>;

struct UsageFileEntry {
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // the end of the last complete line read
    std::uint64_t modified_ns = 0;
    std::optional<std::uint64_t> device;
    std::optional<std::uint64_t> inode;
    std::uint64_t tail_hash = 0;
    HourMap hours;
    DetailMap details;
    std::optional<std::string> model;  // Codex: the model in effect at `offset`
    std::optional<CodexTotal> codex_total;
    friend bool operator==(const UsageFileEntry&, const UsageFileEntry&) = default;
};
PEMU_RECORD(UsageFileEntry);

// Carried through unchanged but for the retention cut; nothing fills them.
struct CursorFetchWindow {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::uint32_t next_page = 0;
    std::int64_t newest_event_ms = 0;
    friend bool operator==(const CursorFetchWindow&, const CursorFetchWindow&) = default;
};
PEMU_RECORD(CursorFetchWindow);

struct CursorLedger {
    std::int64_t last_event_ms = 0;
    std::optional<CursorFetchWindow> pending;
    HourMap hours;
    SeenMap seen;
    DetailMap details;
    friend bool operator==(const CursorLedger&, const CursorLedger&) = default;
};
PEMU_RECORD(CursorLedger);

struct UsageCacheFile {
    std::uint32_t version = usage_cache_version;
    std::map<std::string, UsageFileEntry> files;
    SeenMap seen;  // Claude message hashes already counted, by hour
    CursorLedger cursor;
    friend bool operator==(const UsageCacheFile&, const UsageCacheFile&) = default;
};
PEMU_RECORD(UsageCacheFile);

// Never fails: missing, unreadable, malformed or another version is empty.
UsageCacheFile load_usage_cache(const std::string& path);
// The same over a document's bytes.
UsageCacheFile parse_usage_cache(std::string_view bytes);
// Temporary file beside the path (name, ".", pid, "-", counter, ".tmp"),
// created exclusively with mode 0600, then renamed over the path. A failure
// leaves the old file and no temporary one.
Result<> save_usage_cache(const std::string& path, const UsageCacheFile& cache);

}  // namespace pemu::usage
