#pragma once
// The final terminal of a finished run, kept in one file so that clients can
// still read and view a finished session's screen after its live session is
// gone: the run key that names the run, the artifact's layout and limits, the
// checks its writer makes before writing and its reader before trusting a
// file, and the store folder ("completed-terminals") that names, writes,
// reads and prunes the artifacts.
//
// An artifact: "VURAROD1", a big-endian u32 metadata length and u64 payload
// length, the metadata as compact JSON, then the payload: four sections
// (grid, history rows, history annotations, keyboard snapshot), each a
// big-endian u32 length and its bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/engine/held/held_checkpoint.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/term/headless/headless_screen.hpp"
#include "pemu/wire/grid.hpp"
#include "pemu/wire/terminal.hpp"
#include "pemu/wire/terminal_input.hpp"

namespace pemu::engine::completed_terminal {

// Every artifact and store operation fails with one of these.
struct StorageError {
    enum class Kind : std::uint8_t { unsupported_exit, wrong_run, invalid, too_large, busy, io };
    Kind kind = Kind::invalid;
    platform::Error io;  // for `io`

    static StorageError of(Kind kind) { return StorageError{kind, {}}; }
    static StorageError from_io(platform::Error error) { return StorageError{Kind::io, std::move(error)}; }
    std::string display() const;
    friend bool operator==(const StorageError& a, const StorageError& b) {
        return a.kind == b.kind && (a.kind != Kind::io || a.io.message == b.io.message);
    }
};

template <class T>
using Result = platform::Expected<T, StorageError>;

inline constexpr std::size_t max_metadata_bytes = 4'096;
inline constexpr std::size_t max_payload_bytes = 16'777'216;
inline constexpr std::size_t header_bytes = 20;
inline constexpr std::size_t max_file_bytes = header_bytes + max_metadata_bytes + max_payload_bytes;
inline constexpr std::size_t max_history_rows = 10'000;
inline constexpr std::size_t max_cells = 1'048'576;
inline constexpr std::size_t max_annotation_json = 262'144;
inline constexpr std::size_t max_keyboard_section = 8'198;
inline constexpr std::size_t max_session_id_bytes = 256;

// The key of the run of `record` whose child is `child`, begun at
// `epoch_offset` in its output log. A remote record has no supported
// completed run; a record with a non-finite creation time or a longer id
// than 256 bytes has an invalid one.
Result<proto::CompletedRunKey> bind(const proto::SessionRecord& record, const proto::ProcessIdentity& child,
                                    std::uint64_t epoch_offset);

// "completed-" + the digest of the key's compact JSON + ".bin" (78
// characters), and the owner id of its retained terminal (without ".bin").
Result<std::string> artifact_name(const proto::CompletedRunKey& key);
std::string owner_id(const proto::CompletedRunKey& key);

// The record at the head of every artifact.
struct Metadata {
    std::uint32_t version = 1;
    proto::CompletedRunKey key;
    proto::ExitInfo exit;
    platform::Sha256Digest checkpoint_sha256{};
    std::uint64_t log_offset = 0;
    std::uint32_t history_rows = 0;
    bool alt_screen = false;
    bool bracketed_paste = false;
    proto::MouseModes mouse;
    std::optional<proto::KeyboardState> keyboard;

    friend bool operator==(const Metadata&, const Metadata&) = default;
};
PEMU_RECORD(Metadata);

// One decoded artifact (and the writer's view of a capture).
struct CompletedTerminal {
    proto::GridUpdate grid;
    std::vector<std::vector<proto::GridCell>> history;
    std::vector<proto::RowMetadata> history_metadata;
    std::string marker_buffer;
    std::optional<term::KeyboardSnapshot> keyboard_snapshot;
    std::uint64_t log_offset = 0;
    std::optional<proto::KeyboardState> keyboard;
    proto::MouseModes mouse;
    bool alt_screen = false;
    bool bracketed_paste = false;
    proto::ExitInfo exit;

    // The session's capture in this form (its keyboard and mouse modes read
    // as their wire records).
    static CompletedTerminal from_capture(const CompletedCapture& capture);
    // A screen showing the terminal: history, grid, modes and the history's
    // annotations; none when the screen refuses the restore.
    std::optional<term::HeadlessScreen> screen() const;

    friend bool operator==(const CompletedTerminal&, const CompletedTerminal&) = default;
};

// ---- the format's checks, for the writer and the reader ----

// Columns of a grid section (a full update without history fields) whose
// rows all cover exactly the columns.
Result<std::size_t> preflight_grid(std::span<const std::uint8_t> section, std::size_t history_rows);
// A history section of exactly `rows` rows of `cols` cells.
Result<void> preflight_history(std::span<const std::uint8_t> section, std::size_t rows, std::size_t cols);
// The size limits and annotation checks of a capture, before encoding.
Result<void> check_capture_size(const CompletedTerminal& capture);

// The file's bytes for a run: header, metadata and payload.
Result<std::string> encode(const CompletedTerminal& capture, const proto::CompletedRunKey& key,
                           const proto::ExitInfo& exit);
// The terminal of a file, checked against the run and exit it must belong to.
Result<CompletedTerminal> decode(std::string_view file, const proto::CompletedRunKey& key,
                                 const proto::ExitInfo& expected_exit);

// Whether the exit of a local record is one that can be kept: exited with a
// code and no signal, or signaled with a signal above 0 and no code.
bool supported_exit(const proto::ExitInfo& exit);

// ---- the store ----

class Store {
  public:
    // The folder must be a private directory of this user (no link, no
    // group or other bits): `invalid` otherwise; every other failure (a
    // missing folder included) is `io` with the system's error.
    static Result<Store> open(const std::filesystem::path& folder);

    // The run's terminal; none when the run has no artifact.
    Result<std::optional<CompletedTerminal>> load(const proto::SessionRecord& record,
                                                  const proto::CompletedRunKey& key) const;
    // Writes the run's artifact under its final name, which it never
    // replaces.
    Result<void> publish(const proto::SessionRecord& record, const proto::CompletedRunKey& key,
                         const CompletedTerminal& capture, const proto::ExitInfo& exit) const;
    // Removes every artifact not in `keep`, then the oldest kept ones while
    // more than `most` remain or they take more than `most_bytes`.
    Result<void> retain_within(const std::set<std::string>& keep, std::size_t most,
                               std::uint64_t most_bytes) const;
    Result<void> unlink(const std::string& name) const;
    Result<void> discard(const proto::CompletedRunKey& key) const;

    const std::filesystem::path& folder() const { return folder_; }

  private:
    Store(std::filesystem::path folder, platform::UniqueFd fd) : folder_(std::move(folder)), fd_(std::move(fd)) {}
    std::filesystem::path folder_;
    platform::UniqueFd fd_;
};

// One of the two loads, publications or prunes that may run at once in
// this process; a third is refused as busy, and nothing waits for a slot.
class OperationSlot {
  public:
    static Result<OperationSlot> take();
    OperationSlot(OperationSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    OperationSlot& operator=(OperationSlot&&) = delete;
    ~OperationSlot();

  private:
    OperationSlot() = default;
    bool held_ = true;
};
std::size_t active_operations();

}  // namespace pemu::engine::completed_terminal
