#pragma once

// A session's sealed scrollback swap: the cold store the headless screen
// pages idle history out to. Records are sealed with AES-256-GCM under a key
// that exists only in this process's memory, so a swap file is garbage to
// anybody else, this user's later daemons included. The file has no header
// and no index; the screen keeps each record's offset and length.
//
// Record: [counter u64 BE][payload sealed][16-byte tag], n + 24 bytes.
// Nonce: the process's 4-byte prefix and the record's counter bytes.
// Authenticated data: file id, record offset, payload length (u64 BE each).
//
// Locks: "swap extents" serialises store and release with their disk
// writes; "swap reading" serialises loads and the held read descriptor.
// No operation holds both.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/term/grid/cold_pages.hpp"

namespace pemu::engine {

namespace history_swap {

inline constexpr std::size_t record_overhead = 24;
inline constexpr std::size_t write_buffer_bytes = 65'536;
inline constexpr std::uint64_t tail_cut_bytes = 1'048'576;
inline constexpr std::chrono::milliseconds default_idle{60'000};

struct Seal {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 4> nonce_prefix{};
};

// The process's seal, drawn from the system's randomness on first use; none
// when no randomness could be had.
const std::optional<Seal>& seal();
// Installs a chosen seal before any use (tests that open records by hand);
// false when the seal was already fixed.
bool install_seal(const Seal& chosen);
// The process-wide record counter; every record takes the next value.
std::uint64_t next_counter();
// "<pid>-<16 hex digits>", fixed for the process; none without randomness.
const std::optional<std::string>& instance();

// How long an idle held session waits before sealing its history away:
// none when PEMU_HISTORY_SWAP is "0", else PEMU_HISTORY_SWAP_IDLE_MS (plain
// decimal) or 60 s. `page_out_idle` reads the variables once per process.
std::optional<std::chrono::milliseconds> parse_page_out_idle(const char* swap, const char* idle_ms);
std::optional<std::chrono::milliseconds> page_out_idle();

}  // namespace history_swap

// The free space bookkeeping of one swap file.
struct Extents {
    std::uint64_t end = 0;
    std::map<std::uint64_t, std::uint64_t> free;  // offset -> length
    std::uint64_t live = 0;
    bool created = false;

    // First fit, else at the end.
    std::uint64_t allocate(std::uint64_t size);
    struct Released {
        bool end_moved = false;
        std::uint64_t start = 0;
    };
    // Frees and merges with its neighbours; a free tail of 1 MiB or more is
    // cut off the file instead of being kept.
    Released release(std::uint64_t offset, std::uint64_t size);
};

class SwapFile : public term::ColdStore, public std::enable_shared_from_this<SwapFile> {
  public:
    // Forms the path under `folder`/history-swap/<instance>/; creates nothing.
    static platform::Result<std::shared_ptr<SwapFile>> create(const std::string& folder);
    ~SwapFile() override;

    platform::Result<std::vector<std::uint64_t>> store_records(
        std::span<const std::span<const std::uint8_t>> payloads);
    platform::Result<std::vector<std::uint8_t>> load_record(std::uint64_t offset, std::uint64_t length);
    void release_record(std::uint64_t offset, std::uint64_t length);

    // The cold store: the same operations with the emulator's error type.
    std::expected<std::vector<std::uint64_t>, term::ColdStoreError> store(
        std::span<const std::span<const std::uint8_t>> payloads) override;
    std::expected<std::vector<std::uint8_t>, term::ColdStoreError> load(std::uint64_t slot,
                                                                        std::uint64_t len) override;
    void release(std::uint64_t slot, std::uint64_t len) override;

    const std::string& path() const { return path_; }
    std::uint64_t id() const { return id_; }
    Extents extents() const;

    // Keeps one read descriptor and the last record open while it lives
    // (a checkpoint capture reads the same pages again and again).
    class Reading {
      public:
        explicit Reading(std::shared_ptr<SwapFile> file);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
        Reading(Reading&& other) noexcept : file_(std::move(other.file_)) {}
        Reading& operator=(Reading&&) = delete;

      private:
        std::shared_ptr<SwapFile> file_;
    };

  private:
    struct HeldReader {
        platform::UniqueFd fd;
        std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> cache;
    };

    SwapFile(std::string path, std::uint64_t id) : path_(std::move(path)), id_(id) {}
    platform::Result<std::vector<std::uint64_t>> store_locked(
        std::span<const std::span<const std::uint8_t>> payloads);
    void release_locked(std::uint64_t offset, std::uint64_t length);
    void forget_cached_record();

    std::string path_;
    std::uint64_t id_;
    mutable std::mutex extents_mutex_;  // "swap extents"
    Extents extents_;
    std::mutex reading_mutex_;  // "swap reading"
    std::optional<HeldReader> reader_;
};

// Creates the folder and its parents 0700; refuses a folder that is not the
// effective user's own folder (a symbolic link included); tightens one with
// group or other bits to the owner's.
platform::Result<void> ensure_private_directory(const std::string& path);

struct SwapSweep {
    std::uint64_t folders = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t live = 0;
    bool operator==(const SwapSweep&) const = default;
};
// Removes the swap folders of daemon processes that no longer run (and of
// an earlier process that had this pid), at start-up.
SwapSweep sweep_stale(const std::string& logs_folder);

}  // namespace pemu::engine
