#pragma once

// A session's output log: "<id>.bin", a 16-byte header ("PEMT", version 1,
// the logical offset of the first data byte) followed by the raw output, plus
// an in-memory ring of the newest output. Offsets are logical and never
// change when the file is cut. The daemon writes it for direct sessions, the
// holder program for held ones (tail capacity 0), so this area depends on the
// platform layer alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::engine {

namespace log {

// Opens an existing file write-only, neither creating nor truncating it,
// with every write going to its end.
platform::Result<platform::UniqueFd> open_for_append(const std::string& path);

}  // namespace log

struct LogRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const LogRange&) const = default;
};

struct LogRead {
    // The logical offset of the first byte (the end when there are none).
    std::uint64_t offset = 0;
    std::string bytes;
    bool operator==(const LogRead&) const = default;
};

class OutputLog {
  public:
    static constexpr std::uint64_t daemon_tail_capacity = 4 * 1024 * 1024;
    static constexpr std::uint64_t daemon_file_capacity = 8 * 1024 * 1024;
    // What the holder uses when its launch spec gives zero or less.
    static constexpr std::uint64_t holder_default_file_capacity = 32 * 1024 * 1024;
    static constexpr std::size_t header_size = 16;
    static constexpr std::uint32_t format_version = 1;
    static constexpr std::size_t max_clear_offsets = 64;
    static constexpr std::chrono::seconds sync_interval{2};

    // The record without touching the disk: empty, all offsets 0, no handles.
    static OutputLog view(std::string_view folder, std::string_view session_id,
                          std::uint64_t tail_capacity, std::uint64_t file_capacity, bool read_only);
    // A writer with the daemon's capacities, its folder created owner-only.
    static platform::Result<OutputLog> writer(std::string_view folder, std::string_view session_id);
    // A read-only view for a held session whose holder may not have created
    // the file yet: a missing file is an empty log.
    static platform::Result<OutputLog> reader_before_launch(std::string_view folder,
                                                            std::string_view session_id);

    // Reads the header and opens the handle the mode needs. A writer on a
    // missing, short or foreign file starts a new log; a view reports it.
    platform::Result<void> open_or_recover();

    // Appends output; the logical range it occupies. The memory state
    // advances even when the file write fails (the failure is returned).
    platform::Result<LogRange> append(std::string_view bytes);

    // Writes the file's data to disk now (not for views or a log without a
    // file) and notes the time as the last sync.
    platform::Result<void> sync();

    // Up to `limit` bytes from `offset`, raised to the oldest offset held.
    // Never fails: a failure reads as (end, nothing).
    LogRead read(std::uint64_t offset, std::size_t limit);

    // The writer's final sync (a session's end): the open file to disk, and
    // the sync time remembered; nothing for a view.
    platform::Result<void> sync_now();

    // Views only: re-reads the header and size; true when end or base moved.
    bool refresh_from_disk();

    // The next read or refresh opens the file anew (after it was replaced).
    void drop_read_handle() { read_fd_.reset(); }

    const std::string& path() const { return path_; }
    std::uint64_t end() const { return end_; }
    std::uint64_t base() const { return base_; }
    std::uint64_t tail_start() const { return tail_start_; }
    std::uint64_t file_length() const { return file_length_; }
    bool read_only() const { return read_only_; }
    // Logical offsets of the newest screen clears, oldest first.
    const std::vector<std::uint64_t>& clear_offsets() const { return clear_offsets_; }

  private:
    OutputLog() = default;

    void note_clears(std::string_view chunk, std::uint64_t start);
    void record_clear(std::uint64_t offset);
    void push_tail(std::string_view chunk);
    void copy_tail(std::uint64_t from, std::size_t count, std::string& out) const;
    void drop_clears_below(std::uint64_t offset);
    platform::Result<void> write_to_file(std::string_view chunk, std::uint64_t start);
    platform::Result<void> start_file_at(std::uint64_t new_base);
    platform::Result<void> cut();
    platform::Result<void> open_read_handle();
    std::string temporary_path() const;

    // The ring: `tail_len_` bytes from `tail_head_`, wrapping at
    // `tail_size_`. Left unfilled, so memory is taken only as output comes
    // in: most sessions never print their 4 MiB.
    std::unique_ptr<char[]> tail_;
    std::size_t tail_size_ = 0;
    std::size_t tail_head_ = 0;
    std::size_t tail_len_ = 0;
    std::string path_;
    std::vector<std::uint64_t> clear_offsets_;
    std::string carry_;
    std::chrono::steady_clock::time_point last_sync_{};
    std::uint64_t tail_capacity_ = 0;
    std::uint64_t file_capacity_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t tail_start_ = 0;
    std::uint64_t base_ = 0;
    std::uint64_t file_length_ = 0;
    platform::UniqueFd write_fd_;
    platform::UniqueFd read_fd_;
    bool read_only_ = false;
    // A write or cut failed: the next append starts the file anew at its
    // own start offset, so no later byte lands at a wrong offset.
    bool restart_pending_ = false;
};

}  // namespace pemu::engine
