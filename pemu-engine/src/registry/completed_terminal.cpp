/*
 * Stores the final screen of an ended terminal run as one checksummed file and reads it back. A
 * capture becomes a CompletedTerminal, encode() turns that into a header, JSON metadata and four
 * payload sections, and Store::publish() puts the file in place under a name derived from the run
 * key. Store::load() goes the other way, and decode() checks sizes, run, hash and structure before
 * it builds the terminal. Loads, publications and trimming share a process-wide limit of two
 * operations at a time and answer busy beyond it.
 */
#include "pemu/engine/registry/completed_terminal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <random>
#include <tuple>

#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::completed_terminal {

namespace rec = pemu::record;
using Kind = StorageError::Kind;

// The JSON part of the file. Unknown fields are refused, so a reader without a newly added field
// rejects files that carry it. The keyboard is written as null when absent.
PEMU_RECORD(Metadata) {
    using M = Metadata;
    static const rec::RecordDesc d = rec::Record<M>("Metadata")
                                         .field("version", &M::version)
                                         .field("key", &M::key)
                                         .field("exit", &M::exit)
                                         .field("checkpointSha256", &M::checkpoint_sha256)
                                         .field("logOffset", &M::log_offset)
                                         .field("historyRows", &M::history_rows)
                                         .field("altScreen", &M::alt_screen)
                                         .field("bracketedPaste", &M::bracketed_paste)
                                         .field("mouse", &M::mouse)
                                         .field("keyboard", &M::keyboard, rec::null_when_absent)
                                         .refuse_unknown();
    return d;
}

namespace {

// Eight bytes at the start of the file. The metadata length follows at offset 8 and the payload
// length at offset 12, which puts the metadata at offset 20.
constexpr std::string_view magic = "VURAROD1";
constexpr std::uint8_t grid_flag_full = 0x02;
constexpr std::uint8_t grid_flag_annotations = 0x04;
// Cursor visibility, full update, annotations, cursor shape and steadiness:
// everything the grid encoder writes except history fields.
constexpr std::uint8_t grid_flags_allowed = 0x3F;
// Columns, rows, cursor column and cursor row at two bytes each, one byte of flags at offset 8,
// and a two-byte row count at offset 9.
constexpr std::size_t grid_header = 11;
// The size of one encoded run of cells. Its first two bytes are the length in cells; the rest is
// left to the grid decoder.
constexpr std::size_t run_bytes = 16;

StorageError fail(Kind kind) { return StorageError::of(kind); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Big-endian readers without bounds checks; the caller must have made sure the bytes exist. The
// bytes 01 2C give 300.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}
std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}
// Most significant byte first, matching be32(): 300 is written as 00 00 01 2C.
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}

// The payload under construction: never longer than the payload limit.
class LimitedBytes {
  public:
    Result<void> append(std::string_view bytes) {
        // Compared by subtraction, which cannot wrap because the content never exceeds the limit.
        // A refused append leaves the content unchanged.
        if (bytes.size() > max_payload_bytes - content_.size()) {
            return std::unexpected(StorageError::from_io(
                platform::Error::make(platform::ErrorKind::other, "completed checkpoint exceeds limit")));
        }
        content_.append(bytes);
        return {};
    }
    const std::string& content() const { return content_; }

  private:
    std::string content_;
};

// Writes a four-byte length and then the bytes. The length also counts towards the payload limit.
// If the second append fails, the length is already in `out`, so the caller must drop the whole
// payload, as encode() does.
Result<void> append_section(LimitedBytes& out, std::string_view bytes) {
    if (bytes.size() > UINT32_MAX) return std::unexpected(fail(Kind::too_large));
    std::string length;
    put32(length, static_cast<std::uint32_t>(bytes.size()));
    if (auto ok = out.append(length); !ok) return ok;
    return out.append(bytes);
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Whether a record keeps no keyboard enhancements.
bool reports_no_enhancements(const std::optional<proto::KeyboardState>& keyboard) {
    return !keyboard || !keyboard->enhancements;
}

// The keyboard section must agree with the keyboard state beside it.
bool keyboard_agrees(const std::optional<term::KeyboardSnapshot>& snapshot,
                     const std::optional<proto::KeyboardState>& keyboard) {
    // Without a snapshot the state must not claim enhancements. With one, the state's bits must
    // equal the snapshot's active flags, so the two can never restore different keyboards.
    if (!snapshot) return reports_no_enhancements(keyboard);
    return keyboard && keyboard->enhancements && keyboard->enhancements->bits == snapshot->active;
}

// Rows without annotations are left out. The list only serves to measure the annotation JSON in
// check_capture_size().
std::vector<proto::MetadataBlockEntry> annotated_rows(const proto::GridUpdate& grid) {
    std::vector<proto::MetadataBlockEntry> rows;
    for (const proto::ChangedRow& row : grid.changed_rows) {
        if (!row.metadata.empty()) rows.push_back({row.row, row.metadata});
    }
    return rows;
}

// The tree's compact JSON of `value`, or too large past `limit` bytes.
template <class T>
Result<std::string> json_within(const T& value, std::size_t limit) {
    // The length is counted before anything is written, so an oversized value is refused without
    // building its text.
    if (rec::write_count(value) > limit) return std::unexpected(fail(Kind::too_large));
    return rec::write_text(value);
}

// Translates the screen's numbers into protocol modes. Numbers without a case, such as encoding 2,
// become unknown.
proto::MouseModes mouse_of(std::uint8_t tracking, std::uint8_t encoding) {
    proto::MouseModes m;
    switch (tracking) {
        case 0: m.tracking = proto::MouseTrackingMode::off; break;
        case 1: m.tracking = proto::MouseTrackingMode::button_events; break;
        case 2: m.tracking = proto::MouseTrackingMode::button_motion; break;
        case 3: m.tracking = proto::MouseTrackingMode::any_motion; break;
        default: m.tracking = proto::MouseTrackingMode::unknown; break;
    }
    switch (encoding) {
        case 0: m.encoding = proto::MouseEncoding::legacy; break;
        case 1: m.encoding = proto::MouseEncoding::sgr; break;
        case 3: m.encoding = proto::MouseEncoding::sgr_pixels; break;
        default: m.encoding = proto::MouseEncoding::unknown; break;
    }
    return m;
}

// The way back from mouse_of(), used when a screen is restored. Unknown has no number of its own
// and becomes 0, the same as off.
std::uint8_t tracking_number(proto::MouseTrackingMode mode) {
    switch (mode) {
        case proto::MouseTrackingMode::button_events: return 1;
        case proto::MouseTrackingMode::button_motion: return 2;
        case proto::MouseTrackingMode::any_motion: return 3;
        default: return 0;
    }
}

// As with tracking, unknown falls back to 0, which is the legacy encoding.
std::uint8_t encoding_number(proto::MouseEncoding encoding) {
    switch (encoding) {
        case proto::MouseEncoding::sgr: return 1;
        case proto::MouseEncoding::sgr_pixels: return 3;
        default: return 0;
    }
}

// Four sections, each a length and its bytes, and nothing after them.
Result<std::array<std::span<const std::uint8_t>, 4>> split_sections(std::span<const std::uint8_t> payload) {
    // The order is grid, history, annotations, keyboard. The spans point into the payload, so that
    // must outlive them.
    std::array<std::span<const std::uint8_t>, 4> sections;
    std::size_t at = 0;
    for (auto& section : sections) {
        // `at` never passes the end, so the subtraction cannot wrap. Four empty sections take 16
        // bytes.
        if (payload.size() - at < 4) return std::unexpected(fail(Kind::invalid));
        const std::uint32_t length = be32(payload, at);
        at += 4;
        if (length > payload.size() - at) return std::unexpected(fail(Kind::invalid));
        section = payload.subspan(at, length);
        at += length;
    }
    if (at != payload.size() || sections[3].size() > max_keyboard_section ||
        sections[2].size() > max_annotation_json) {
        return std::unexpected(fail(Kind::invalid));
    }
    return sections;
}

// Operations running now across all stores in the process; OperationSlot raises and lowers it.
std::atomic<std::size_t> active{0};

// Whether `runs` runs from `at` (advanced past them) lie inside the section,
// each at least one cell long, and cover exactly `cols` cells.
bool runs_cover(std::span<const std::uint8_t> s, std::size_t& at, std::size_t runs, std::size_t cols) {
    std::size_t covered = 0;
    for (std::size_t r = 0; r < runs; ++r) {
        if (s.size() - at < run_bytes) return false;
        const std::size_t length = be16(s, at);
        covered += length;
        // Checked after each run, so the sum stays small however many runs are claimed. For 80
        // columns, runs of 50 and 30 pass, while 50 and 31 fail at the second.
        if (length == 0 || covered > cols) return false;
        at += run_bytes;
    }
    // No runs at all also fail, because callers pass at least one column.
    return covered == cols;
}

StorageError io_error(int number, std::string_view context) {
    return StorageError::from_io(platform::Error::from_errno(number, context));
}

bool is_artifact_name(std::string_view name) {
    // "completed-" has 10 characters, the SHA-256 in hex 64 and ".bin" 4, together 78. Names that
    // fail here are ignored by the trimming, so it leaves foreign files alone.
    if (name.size() != 78 || !name.starts_with("completed-") || !name.ends_with(".bin")) return false;
    return std::all_of(name.begin() + 10, name.end() - 4,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The checks of a record and key that a load or publication begins with.
Result<void> check_run(const proto::SessionRecord& record, const proto::CompletedRunKey& key) {
    if (record.host) return std::unexpected(fail(Kind::unsupported_exit));
    if (key.session_id != record.id || !(key.record_created_at.millis == record.created_at.millis)) {
        return std::unexpected(fail(Kind::wrong_run));
    }
    return {};
}

// With an exit given, the record must have ended in just that way; without one, any exited status
// will do.
bool record_exited_with(const proto::SessionRecord& record, const std::optional<proto::ExitInfo>& exit) {
    if (record.status.which != proto::SessionStatus::Case::exited) return false;
    return !exit || record.status.exit == *exit;
}

}  // namespace

std::string StorageError::display() const {
    switch (kind) {
        case Kind::unsupported_exit: return "completed terminal requires a supported local exit";
        case Kind::wrong_run: return "completed terminal does not match the expected run";
        case Kind::invalid: return "invalid completed terminal artifact";
        case Kind::too_large: return "completed terminal exceeds storage limits";
        case Kind::busy: return "completed terminal storage is busy";
        case Kind::io: return io.message;
    }
    return "invalid completed terminal artifact";
}

// Builds a key without touching the disk. Remote records are refused, as are a creation time that
// is not finite and an id over the length limit.
Result<proto::CompletedRunKey> bind(const proto::SessionRecord& record, const proto::ProcessIdentity& child,
                                    std::uint64_t epoch_offset) {
    if (record.host) return std::unexpected(fail(Kind::unsupported_exit));
    if (!std::isfinite(record.created_at.millis) || record.id.value.size() > max_session_id_bytes) {
        return std::unexpected(fail(Kind::invalid));
    }
    return proto::CompletedRunKey{record.id, record.created_at, child, epoch_offset};
}

// A creation time of NaN or infinity has no JSON number, so it is refused before owner_id() hashes
// the key's JSON.
Result<std::string> artifact_name(const proto::CompletedRunKey& key) {
    if (!std::isfinite(key.record_created_at.millis)) return std::unexpected(fail(Kind::invalid));
    return owner_id(key) + ".bin";
}

// The hash covers the key's JSON text, so equal keys give equal names. Changing how the key is
// written would change the names and leave existing files unfound.
std::string owner_id(const proto::CompletedRunKey& key) {
    return "completed-" + platform::sha256_hex(rec::write_text(key));
}

// Requires a consistent exit: a normal one has a code and no signal, a signaled one has a positive
// signal and no code. Other reasons cannot be stored.
bool supported_exit(const proto::ExitInfo& exit) {
    if (exit.reason == proto::ExitReason::exited) return exit.code.has_value() && !exit.signal;
    if (exit.reason == proto::ExitReason::signaled) return exit.signal && *exit.signal > 0 && !exit.code;
    return false;
}

// Copies the screen state out of a capture and translates its numbers into protocol types; nothing
// is validated here, that happens in encode().
CompletedTerminal CompletedTerminal::from_capture(const CompletedCapture& capture) {
    const ScreenCheckpoint& c = capture.screen;
    CompletedTerminal t;
    t.grid = c.grid;
    t.history = c.history_rows;
    t.history_metadata = c.history_metadata;
    t.marker_buffer = c.marker_buffer;
    t.keyboard_snapshot = c.keyboard_snapshot;
    t.log_offset = c.log_offset;
    // An unknown enhancement state leaves the keyboard empty instead of recording a guess.
    if (c.keyboard_enhancements != KeyboardEnhancements::unknown) {
        term::ScreenKeyboardState state;
        // The cast relies on both enums using the same numbers for the same states.
        state.enhancements = static_cast<term::ScreenKeyboardState::Enhancements>(c.keyboard_enhancements);
        state.flags = c.keyboard_flags;
        state.application_cursor_keys = c.application_cursor_keys;
        state.application_keypad = c.application_keypad;
        t.keyboard = state.wire();
    }
    t.mouse = mouse_of(c.mouse_tracking, c.mouse_encoding);
    t.alt_screen = c.alt_screen;
    t.bracketed_paste = c.bracketed_paste;
    t.exit = capture.exit;
    return t;
}

// Rebuilds a screen with the stored size, history and modes. It returns nothing when restore()
// refuses the data.
std::optional<term::HeadlessScreen> CompletedTerminal::screen() const {
    auto screen = term::HeadlessScreen::new_screen(grid.cols, grid.rows);
    if (!screen.restore(history, history.size(), grid, alt_screen, bracketed_paste,
                        encoding_number(mouse.encoding), tracking_number(mouse.tracking))) {
        return std::nullopt;
    }
    // Row annotations go in after the history they belong to.
    if (!history_metadata.empty()) screen.restore_history_metadata(history_metadata, history.size());
    (void)screen.take_replies();
    return screen;
}

// ---- checks ----

Result<std::size_t> preflight_grid(std::span<const std::uint8_t> s, std::size_t history_rows) {
    // Walks the encoded grid without building anything, so bad sizes are refused before the
    // decoder sees them. On success it returns the column count, which the history and annotation
    // checks need.
    if (s.size() < grid_header) return std::unexpected(fail(Kind::invalid));
    const std::size_t cols = be16(s, 0);
    const std::size_t rows = be16(s, 2);
    const std::size_t cursor_col = be16(s, 4);
    const std::size_t cursor_row = be16(s, 6);
    const std::uint8_t flags = s[8];
    const std::size_t changed = be16(s, 9);
    // history_rows is tested first, which keeps the product below small. For 80 columns, 1000
    // history rows and 24 screen rows the count is 80 * 1024 = 81920 cells.
    if (history_rows > max_history_rows || cols == 0 || rows == 0 ||
        cols * (history_rows + rows) > max_cells) {
        return std::unexpected(fail(Kind::too_large));
    }
    // Only a full update can stand alone as a screen: each row must be present, the cursor must
    // lie inside the grid, and no unexpected flag may be set.
    if ((flags & grid_flag_full) == 0 || (flags & ~grid_flags_allowed) != 0 || changed != rows ||
        cursor_col >= cols || cursor_row >= rows) {
        return std::unexpected(fail(Kind::invalid));
    }
    std::size_t at = grid_header;
    for (std::size_t row = 0; row < rows; ++row) {
        // Rows must come in order from 0 without gaps or duplicates. Each begins with its index
        // and its number of runs, two bytes each.
        if (s.size() - at < 4 || be16(s, at) != row) return std::unexpected(fail(Kind::invalid));
        const std::size_t runs = be16(s, at + 2);
        at += 4;
        if (runs == 0) return std::unexpected(fail(Kind::invalid));
        if (!runs_cover(s, at, runs, cols)) return std::unexpected(fail(Kind::invalid));
    }
    if ((flags & grid_flag_annotations) != 0) {
        // The annotation block is a byte of value 1, a four-byte length and the text, which must
        // reach exactly to the end of the section.
        if (s.size() - at < 5 || s[at] != 1) return std::unexpected(fail(Kind::invalid));
        const std::size_t length = be32(s, at + 1);
        at += 5;
        if (length > max_annotation_json || s.size() - at != length) return std::unexpected(fail(Kind::invalid));
        at += length;
    }
    // Without annotations this refuses bytes left over after the last row.
    if (at != s.size()) return std::unexpected(fail(Kind::invalid));
    return cols;
}

// History rows have no index, just a two-byte run count, and must be as wide as the screen. Zero
// rows require an empty section.
Result<void> preflight_history(std::span<const std::uint8_t> s, std::size_t rows, std::size_t cols) {
    std::size_t at = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        if (s.size() - at < 2) return std::unexpected(fail(Kind::invalid));
        const std::size_t runs = be16(s, at);
        at += 2;
        if (!runs_cover(s, at, runs, cols)) return std::unexpected(fail(Kind::invalid));
    }
    if (at != s.size()) return std::unexpected(fail(Kind::invalid));
    return {};
}

// The limits for a capture still in memory, tested before encode() serializes it. Files being read
// get theirs from the two preflight functions.
Result<void> check_capture_size(const CompletedTerminal& c) {
    if (c.history.size() > max_history_rows) return std::unexpected(fail(Kind::too_large));
    std::size_t cells = 0;
    const auto add = [&cells](std::size_t n) {
        // Compares with the room that is left instead of adding first, so the sum cannot overflow.
        if (n > max_cells - std::min(cells, max_cells)) return false;
        cells += n;
        return true;
    };
    for (const auto& row : c.history) {
        if (!add(row.size())) return std::unexpected(fail(Kind::too_large));
    }
    for (const auto& row : c.grid.changed_rows) {
        if (!add(row.cells.size())) return std::unexpected(fail(Kind::too_large));
    }
    if (!c.history_metadata.empty()) {
        // Annotations are all or nothing: either the list is empty or it has one entry for each
        // history row, and each entry must fit the column count.
        if (c.history_metadata.size() != c.history.size()) return std::unexpected(fail(Kind::invalid));
        for (const auto& m : c.history_metadata) {
            if (!m.validate(c.grid.cols)) return std::unexpected(fail(Kind::invalid));
        }
    }
    if (auto json = json_within(c.history_metadata, max_annotation_json); !json) return std::unexpected(json.error());
    if (auto json = json_within(annotated_rows(c.grid), max_annotation_json); !json) {
        return std::unexpected(json.error());
    }
    return {};
}

// ---- the file ----

Result<std::string> encode(const CompletedTerminal& c, const proto::CompletedRunKey& key,
                           const proto::ExitInfo& exit) {
    // An offset before the run's epoch cannot belong to this run. Leftover marker bytes are
    // refused because the file has no field or section for them.
    if (c.log_offset < key.epoch_offset || !c.marker_buffer.empty()) return std::unexpected(fail(Kind::invalid));
    if (auto ok = check_capture_size(c); !ok) return std::unexpected(ok.error());
    LimitedBytes payload;

    auto grid = c.grid.encode_without_history();
    if (!grid) return std::unexpected(fail(Kind::invalid));
    // The same preflight that decode() runs is applied to our own output, so a grid that could not
    // be read back is never written.
    auto cols = preflight_grid(*grid, c.history.size());
    if (!cols) return std::unexpected(cols.error());
    if (auto ok = append_section(payload, as_text(*grid)); !ok) return std::unexpected(ok.error());

    auto history = proto::GridRowCodec::encode_rows(c.history);
    if (!history) return std::unexpected(fail(Kind::invalid));
    if (auto ok = preflight_history(*history, c.history.size(), *cols); !ok) return std::unexpected(ok.error());
    if (auto ok = append_section(payload, as_text(*history)); !ok) return std::unexpected(ok.error());

    // The size of this JSON was already limited by check_capture_size().
    if (auto ok = append_section(payload, rec::write_text(c.history_metadata)); !ok) return std::unexpected(ok.error());

    if (!keyboard_agrees(c.keyboard_snapshot, c.keyboard)) return std::unexpected(fail(Kind::invalid));
    // No snapshot becomes an empty section, which decode() reads as absent again.
    const std::string keyboard = c.keyboard_snapshot ? c.keyboard_snapshot->encode() : std::string();
    if (auto ok = append_section(payload, keyboard); !ok) return std::unexpected(ok.error());

    Metadata meta;
    meta.key = key;
    meta.exit = exit;
    // The hash covers the four sections with their lengths, but not the header or the metadata. It
    // must be taken after the last section is appended.
    meta.checkpoint_sha256 = platform::sha256(payload.content());
    meta.log_offset = c.log_offset;
    meta.history_rows = static_cast<std::uint32_t>(c.history.size());
    meta.alt_screen = c.alt_screen;
    meta.bracketed_paste = c.bracketed_paste;
    meta.mouse = c.mouse;
    meta.keyboard = c.keyboard;
    auto metadata = json_within(meta, max_metadata_bytes);
    if (!metadata) return std::unexpected(metadata.error());

    // decode() reads these lengths at fixed offsets, so order and widths must stay as they are.
    // With 300 bytes of metadata and 5000 of payload the file has 20 + 300 + 5000 = 5320 bytes.
    std::string file(magic);
    put32(file, static_cast<std::uint32_t>(metadata->size()));
    put64(file, payload.content().size());
    file += *metadata;
    file += payload.content();
    return file;
}

// The checks go from cheap to costly, and each one relies on those before it: total size, header,
// lengths, run, hash, then the sections.
Result<CompletedTerminal> decode(std::string_view file, const proto::CompletedRunKey& key,
                                 const proto::ExitInfo& expected_exit) {
    if (file.size() > max_file_bytes) return std::unexpected(fail(Kind::too_large));
    const auto bytes = bytes_of(file);
    if (bytes.size() < header_bytes) {
        return std::unexpected(StorageError::from_io(
            platform::Error::make(platform::ErrorKind::unexpected_eof, "failed to fill whole buffer")));
    }
    if (file.substr(0, magic.size()) != magic) return std::unexpected(fail(Kind::invalid));
    const std::uint64_t m = be32(bytes, 8);
    const std::uint64_t p = be64(bytes, 12);
    // Both limits are tested before the lengths are added up below, so the sum cannot wrap to a
    // matching size.
    if (m > max_metadata_bytes || p > max_payload_bytes) return std::unexpected(fail(Kind::too_large));
    // The size must match exactly; a file cut short and one with extra bytes are both refused.
    if (bytes.size() != header_bytes + m + p) return std::unexpected(fail(Kind::invalid));

    auto meta = rec::read_text<Metadata>(file.substr(header_bytes, m));
    if (!meta) return std::unexpected(fail(Kind::invalid));
    // An unknown version is reported as wrong_run too, together with another key or a different
    // exit.
    if (meta->version != 1 || !(meta->key == key) || !(meta->exit == expected_exit)) {
        return std::unexpected(fail(Kind::wrong_run));
    }
    const auto payload = bytes.subspan(header_bytes + m, p);
    // Compared before the sections are parsed, so damaged payload bytes do not reach the decoders.
    if (platform::sha256(payload) != meta->checkpoint_sha256) return std::unexpected(fail(Kind::invalid));

    auto sections = split_sections(payload);
    if (!sections) return std::unexpected(sections.error());
    const auto& [grid_bytes, history_bytes, annotations, keyboard] = *sections;
    // The row count comes from the metadata, which the hash does not cover. The preflight checks
    // hold it against the limits and against the history bytes themselves.
    auto cols = preflight_grid(grid_bytes, meta->history_rows);
    if (!cols) return std::unexpected(cols.error());
    if (auto ok = preflight_history(history_bytes, meta->history_rows, *cols); !ok) return std::unexpected(ok.error());

    CompletedTerminal t;
    auto grid = proto::GridUpdate::decode(grid_bytes);
    if (!grid) return std::unexpected(fail(Kind::invalid));
    t.grid = std::move(*grid);
    auto history = proto::GridRowCodec::decode_rows(history_bytes, meta->history_rows);
    if (!history) return std::unexpected(fail(Kind::invalid));
    t.history = std::move(*history);

    const std::string_view annotation_text(reinterpret_cast<const char*>(annotations.data()), annotations.size());
    auto metadata = rec::read_text<std::vector<proto::RowMetadata>>(annotation_text);
    if (!metadata) return std::unexpected(fail(Kind::invalid));
    // An empty list means no row has annotations; otherwise the count must match the history.
    if (!metadata->empty()) {
        if (metadata->size() != meta->history_rows) return std::unexpected(fail(Kind::invalid));
        for (const auto& row : *metadata) {
            if (!row.validate(*cols)) return std::unexpected(fail(Kind::invalid));
        }
    }
    t.history_metadata = std::move(*metadata);

    if (!keyboard.empty()) {
        t.keyboard_snapshot = term::KeyboardSnapshot::decode(
            std::string_view(reinterpret_cast<const char*>(keyboard.data()), keyboard.size()));
        if (!t.keyboard_snapshot) return std::unexpected(fail(Kind::invalid));
    }
    if (!keyboard_agrees(t.keyboard_snapshot, meta->keyboard)) return std::unexpected(fail(Kind::invalid));
    // The same rule encode() applies when writing.
    if (meta->log_offset < key.epoch_offset) return std::unexpected(fail(Kind::invalid));

    // marker_buffer stays empty, since the file holds none.
    t.log_offset = meta->log_offset;
    t.keyboard = meta->keyboard;
    t.mouse = meta->mouse;
    t.alt_screen = meta->alt_screen;
    t.bracketed_paste = meta->bracketed_paste;
    t.exit = meta->exit;
    return t;
}

// ---- the store ----

Result<OperationSlot> OperationSlot::take() {
    // A failed exchange loads the current count into `seen`, so the limit is tested again before
    // the next try. When two operations are running the caller gets busy at once instead of
    // waiting.
    std::size_t seen = active.load();
    do {
        if (seen >= 2) return std::unexpected(fail(Kind::busy));
    } while (!active.compare_exchange_weak(seen, seen + 1));
    return OperationSlot();
}

OperationSlot::~OperationSlot() {
    // Only a slot that still holds its place gives it back, so one place is not returned twice.
    if (held_) active.fetch_sub(1);
}

std::size_t active_operations() { return active.load(); }

Result<Store> Store::open(const std::filesystem::path& folder) {
    namespace sec = platform::security;
    // The last path component must be a real directory, not a link. The descriptor is kept, and
    // files are later opened, linked and removed relative to it.
    auto opened = platform::open_file(folder.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) {
        const int number = opened.error().os_error;
        // A link in the folder's place is a folder that failed the test, not
        // a missing one.
        if (number == ELOOP || number == ENOTDIR) return std::unexpected(fail(Kind::invalid));
        // Keeps the system error, so callers can tell a missing folder from other failures.
        return std::unexpected(io_error(number, "completed terminals folder"));
    }
    platform::UniqueFd owned = std::move(*opened);
    if (auto valid = sec::validate_directory(folder.string(), S_IRWXG | S_IRWXO); !valid) {
        return std::unexpected(fail(Kind::invalid));
    }
    return Store(folder, std::move(owned));
}

Result<std::optional<CompletedTerminal>> Store::load(const proto::SessionRecord& record,
                                                     const proto::CompletedRunKey& key) const {
    // Held until the function returns, so reading and decoding both count towards the limit.
    auto slot = OperationSlot::take();
    if (!slot) return std::unexpected(slot.error());
    if (auto ok = check_run(record, key); !ok) return std::unexpected(ok.error());
    // The record must have exited in a way the store supports; its exit is then compared with the
    // one in the file.
    if (!record_exited_with(record, std::nullopt) || !supported_exit(record.status.exit)) {
        return std::unexpected(fail(Kind::unsupported_exit));
    }
    auto name = artifact_name(key);
    if (!name) return std::unexpected(name.error());
    // O_NOFOLLOW refuses a link in the file's place, and O_NONBLOCK keeps the open from hanging on
    // a FIFO.
    auto opened = platform::open_at(fd_.get(), *name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened) {
        // Only a missing file means there is no stored screen; other failures are errors.
        if (opened.error().os_error == ENOENT) return std::optional<CompletedTerminal>();
        return std::unexpected(io_error(opened.error().os_error, *name));
    }
    platform::UniqueFd file = std::move(*opened);
    if (auto valid = platform::security::validate_file(file.get(), true); !valid) {
        return std::unexpected(fail(Kind::invalid));
    }
    auto facts = platform::files::facts(file.get());
    if (!facts) return std::unexpected(io_error(facts.error().os_error, *name));
    // Tested before the buffer is allocated.
    if (facts->size > max_file_bytes) return std::unexpected(fail(Kind::too_large));
    std::string bytes(static_cast<std::size_t>(facts->size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = platform::read_some(file.get(), bytes.data() + got, bytes.size() - got);
        if (!n) return std::unexpected(io_error(n.error().os_error, *name));
        // The file became shorter after its size was read. The buffer is cut to what arrived, and
        // decode() then refuses it because the lengths no longer match.
        if (*n == 0) break;
        got += *n;
    }
    bytes.resize(got);
    auto terminal = decode(bytes, key, record.status.exit);
    if (!terminal) return std::unexpected(terminal.error());
    return std::optional<CompletedTerminal>(std::move(*terminal));
}

// Writes under a temporary name, syncs, links the final name and removes the temporary one, so a
// reader finds either no file or a complete one.
Result<void> Store::publish(const proto::SessionRecord& record, const proto::CompletedRunKey& key,
                            const CompletedTerminal& capture, const proto::ExitInfo& exit) const {
    auto slot = OperationSlot::take();
    if (!slot) return std::unexpected(slot.error());
    if (auto ok = check_run(record, key); !ok) return std::unexpected(ok.error());
    // Needs the record to show the same exit already, which the registry sets before it builds the
    // publication.
    if (!supported_exit(exit) || !record_exited_with(record, exit)) {
        return std::unexpected(fail(Kind::unsupported_exit));
    }
    auto file = encode(capture, key, exit);
    if (!file) return std::unexpected(file.error());
    auto name = artifact_name(key);
    if (!name) return std::unexpected(name.error());

    std::array<std::uint8_t, 16> random{};
    std::random_device source;
    for (auto& byte : random) byte = static_cast<std::uint8_t>(source());
    // The 16 random bytes give 32 hex digits. The leading dot keeps the name from passing
    // is_artifact_name(), so trimming does not delete a file that is still being written.
    std::string temporary = ".completed-";
    platform::append_hex(temporary, random);
    temporary += ".tmp";

    // O_EXCL fails on a name that exists instead of reusing the file, and mode 0600 limits access
    // to the owner.
    auto opened = platform::open_at(fd_.get(), temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!opened) return std::unexpected(io_error(opened.error().os_error, temporary));
    platform::UniqueFd out = std::move(*opened);
    const auto written = [&]() -> Result<void> {
        if (auto all = platform::write_all(out.get(), *file); !all) {
            return std::unexpected(io_error(all.error().os_error, temporary));
        }
        // The data must be on disk before the link below, or a crash could leave the final name on
        // incomplete content.
        if (::fdatasync(out.get()) != 0) return std::unexpected(io_error(errno, temporary));
        // The final name appears only now, and never over an existing one.
        if (::linkat(fd_.get(), temporary.c_str(), fd_.get(), name->c_str(), 0) != 0) {
            // For a run that was published before, this is EEXIST: the earlier file stays as it is
            // and the caller gets an io error.
            return std::unexpected(io_error(errno, *name));
        }
        return {};
    }();
    // Runs after a failure as well, so the temporary name does not stay behind. After a successful
    // link the content lives on under the final name.
    const bool removed = ::unlinkat(fd_.get(), temporary.c_str(), 0) == 0;
    // Saved right away, because later calls may overwrite errno. It is only used when the removal
    // failed.
    const int removal_error = errno;
    // The write error comes first, as it explains more than a failed cleanup.
    if (!written) return written;
    if (!removed) return std::unexpected(io_error(removal_error, temporary));
    // Syncing the folder makes the new name itself survive a crash.
    if (::fsync(fd_.get()) != 0) return std::unexpected(io_error(errno, folder_.string()));
    return {};
}

// Works in two steps: artifacts outside `keep` are deleted first, then the oldest of the rest
// until both the count and the bytes fit. Being in `keep` therefore does not protect a file from
// the limits.
Result<void> Store::retain_within(const std::set<std::string>& keep, std::size_t most,
                                  std::uint64_t most_bytes) const {
    auto slot = OperationSlot::take();
    if (!slot) return std::unexpected(slot.error());
    struct Kept {
        std::int64_t mtime_ns;
        std::uint64_t size;
        std::string name;
    };
    std::vector<Kept> kept;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder_, ec);
    if (ec) return std::unexpected(io_error(ec.value(), folder_.string()));
    // On an error increment() turns the iterator into the end iterator and the loop stops, so `ec`
    // is looked at once more after it.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(io_error(ec.value(), folder_.string()));
        const std::string name = it->path().filename().string();
        if (!is_artifact_name(name)) continue;
        auto facts = platform::files::facts_at(fd_.get(), name);
        if (!facts) return std::unexpected(io_error(facts.error().os_error, name));
        // A folder or link with a matching name is neither deleted nor counted.
        if (!facts->regular) continue;
        if (!keep.contains(name)) {
            if (auto gone = unlink(name); !gone) return gone;
            continue;
        }
        // Seconds and nanoseconds are joined into one number, so files written within the same
        // second still sort by age.
        kept.push_back({facts->modified_s * 1'000'000'000 + facts->modified_ns, facts->size, name});
    }
    if (ec) return std::unexpected(io_error(ec.value(), folder_.string()));
    // Oldest first. Size and name break ties, so the choice does not depend on the order of the
    // directory listing.
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        return std::tie(a.mtime_ns, a.size, a.name) < std::tie(b.mtime_ns, b.size, b.name);
    });
    std::uint64_t total = 0;
    for (const Kept& k : kept) total += k.size;
    std::size_t count = kept.size();
    for (const Kept& k : kept) {
        // With at most 3 files allowed and 5 kept, the two oldest go; more follow if the remaining
        // bytes are still over the limit.
        if (count <= most && total <= most_bytes) break;
        if (auto gone = unlink(k.name); !gone) return gone;
        --count;
        total -= k.size;
    }
    return {};
}

Result<void> Store::unlink(const std::string& name) const {
    // A file that is already gone counts as removed, so two removals of one name do not disturb
    // each other.
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(io_error(errno, name));
    }
    return {};
}

// Removes one run's artifact and succeeds if there is none. It takes no operation slot, so it is
// not refused as busy.
Result<void> Store::discard(const proto::CompletedRunKey& key) const {
    auto name = artifact_name(key);
    if (!name) return std::unexpected(name.error());
    return unlink(*name);
}

}  // namespace pemu::engine::completed_terminal
