#pragma once
// output.log: the newest 32 MiB of a session's terminal output, in a ring of
// 512 pages of 64 KiB. Every page has two header copies carrying a SHA-256
// of its start offset and data; data is written before the header that
// covers it and a growing page writes the copy that is not the valid one, so
// a Holder killed at any moment leaves a log that opens again with every
// byte a valid header covered. Offsets count from the session's first byte
// and keep growing as old pages are overwritten.
//
// A log is owned by one Holder; callers serialize access.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "pemu/platform/fd.hpp"
#include "pemu/remote/digest.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote {

namespace output_log_layout {
inline constexpr std::uint32_t version = 3;
inline constexpr std::uint64_t file_header = 16;
inline constexpr std::uint64_t page_header = 64;
inline constexpr std::uint64_t page_size = 65536;
inline constexpr std::uint64_t slot_count = 512;
inline constexpr std::uint64_t slot_size = 2 * page_header + page_size;  // 65,664
inline constexpr std::uint64_t max_file_size = file_header + slot_count * slot_size;
inline constexpr std::uint64_t legacy_max_data = 33554432;

constexpr std::uint64_t slot_of(std::uint64_t start) { return (start / page_size) % slot_count; }
constexpr std::uint64_t header_offset(std::uint64_t slot, int copy) {
    return file_header + slot * slot_size + page_header * static_cast<std::uint64_t>(copy);
}
constexpr std::uint64_t data_offset(std::uint64_t slot) {
    return file_header + slot * slot_size + 2 * page_header;
}
}  // namespace output_log_layout

class RemoteOutputLog {
  public:
    struct PageEntry {
        std::uint64_t start = 0;
        std::uint64_t len = 0;
        int header_copy = 0;  // the copy holding the page's newest valid header
        friend bool operator==(const PageEntry&, const PageEntry&) = default;
    };
    struct Chunk {
        std::uint64_t offset = 0;
        std::string bytes;
    };

    // Opens the log, creating an empty one when the path has none, and
    // rebuilds its state from what the file proves.
    static Result<RemoteOutputLog> open(const std::string& path);

    // The offset the next appended byte gets.
    std::uint64_t end_offset() const noexcept;
    // Appends; answers the offset of the first byte (the end before the call).
    // After a failure the log must not be appended to again: reopen it.
    Result<std::uint64_t> append(std::string_view bytes);
    // At most `max` bytes from `offset`, clamped to what is retained.
    Result<Chunk> read_from(std::uint64_t offset, std::size_t max) const;
    // Makes the written data durable (a data-only sync).
    Result<> sync_data() const;

    bool legacy() const noexcept { return legacy_; }
    // The page table, oldest first (empty for a version 1 log).
    const std::deque<PageEntry>& pages() const noexcept { return pages_; }

  private:
    explicit RemoteOutputLog(platform::UniqueFd file) : file_(std::move(file)) {}
    Result<> write_at(std::string_view bytes, std::uint64_t offset) const;

    platform::UniqueFd file_;
    bool legacy_ = false;
    std::uint64_t legacy_base_ = 0;
    std::uint64_t legacy_len_ = 0;
    std::deque<PageEntry> pages_;
    Sha256 running_;  // the newest page: its start's 8 bytes and all its data
};

}  // namespace pemu::remote
