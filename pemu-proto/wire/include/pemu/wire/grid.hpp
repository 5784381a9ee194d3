#pragma once
// Grid rows and grid updates: the binary picture of terminal cells that
// viewers, checkpoints and the remote stream exchange, with the per-row
// annotations (links, grapheme clusters, underline and overline styles)
// that travel beside the cells as JSON.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "pemu/platform/expected.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

// ---- colours and cells ------------------------------------------------------

enum class ColorForm : std::uint8_t {
    default_foreground = 0,
    default_background = 1,
    indexed = 2,
    direct = 3,
};

// One colour in one of the four wire forms, kept as its wire word. Words
// are normalised when made, so two colours are equal exactly when their
// forms are and, for indexed, the index, for direct, the three bytes are.
class GridColor {
  public:
    constexpr GridColor() = default;

    static constexpr GridColor default_foreground() { return GridColor(0x00000000u); }
    static constexpr GridColor default_background() { return GridColor(0x01000000u); }
    static constexpr GridColor indexed(std::uint8_t index) {
        return GridColor(0x02000000u | index);
    }
    static constexpr GridColor direct(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return GridColor(0x03000000u | (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b);
    }
    // The first byte selects the form; 3 and every larger byte read as
    // direct. The bytes a form does not use are dropped.
    static constexpr GridColor from_word(std::uint32_t w) {
        constexpr std::uint32_t used[4] = {0, 0, 0xFFu, 0xFFFFFFu};
        const std::uint32_t form = w >> 24 > 3 ? 3 : w >> 24;
        return GridColor((form << 24) | (w & used[form]));
    }

    // The 32-bit word on the wire.
    constexpr std::uint32_t word() const { return word_; }
    constexpr ColorForm form() const { return static_cast<ColorForm>(word_ >> 24); }
    constexpr std::uint8_t index() const { return static_cast<std::uint8_t>(word_); }
    constexpr std::uint32_t rgb() const { return word_ & 0xFFFFFFu; }

    friend constexpr bool operator==(const GridColor&, const GridColor&) = default;

  private:
    constexpr explicit GridColor(std::uint32_t w) : word_(w) {}
    std::uint32_t word_ = 0;
};

// Attribute bits of GridCell::flags.
namespace cell_flags {
inline constexpr std::uint16_t bold = 0x0001;
inline constexpr std::uint16_t underline = 0x0002;
inline constexpr std::uint16_t blink = 0x0004;
inline constexpr std::uint16_t inverse = 0x0008;
inline constexpr std::uint16_t hidden = 0x0010;
inline constexpr std::uint16_t dim = 0x0020;
inline constexpr std::uint16_t italic = 0x0040;
inline constexpr std::uint16_t strike = 0x0080;
inline constexpr std::uint16_t soft_wrap = 0x0100;
inline constexpr std::uint16_t wide_spacer = 0x0200;
// The five shell-integration marks, in order.
inline constexpr std::uint16_t mark_first = 0x0400;
inline constexpr std::uint16_t marks = 0x7C00;
}  // namespace cell_flags

// One screen cell. `ch` is carried unchecked: U+0020 for an empty cell and 0
// for the spacer that follows a wide character.
struct GridCell {
    std::uint32_t ch = U' ';
    GridColor fg = GridColor::default_foreground();
    GridColor bg = GridColor::default_background();
    std::uint16_t flags = 0;
    // Always 0: every byte of a cell is defined, so the codec compares and
    // copies cells as whole 16-byte words.
    std::uint16_t reserved = 0;

    friend constexpr bool operator==(const GridCell&, const GridCell&) = default;
};
static_assert(sizeof(GridCell) == 16 && std::has_unique_object_representations_v<GridCell>);

// ---- errors and the read cursor -------------------------------------------

struct GridCodecError {
    enum class Kind : std::uint8_t {
        InvalidMetadata,
        UnexpectedEnd,
        TooManyRows,
        TooManyCells,
        DecodedRowTooLong,
        // A whole update would expand to more than max_decoded_cells.
        TooManyDecodedCells,
    };
    Kind kind = Kind::InvalidMetadata;
    std::size_t offset = 0;     // UnexpectedEnd
    std::size_t needed = 0;     // UnexpectedEnd
    std::size_t remaining = 0;  // UnexpectedEnd
    std::size_t count = 0;      // TooManyRows, TooManyCells, DecodedRowTooLong

    static GridCodecError invalid_metadata() { return {}; }
    static GridCodecError unexpected_end(std::size_t offset, std::size_t needed,
                                         std::size_t remaining) {
        return {Kind::UnexpectedEnd, offset, needed, remaining, 0};
    }
    static GridCodecError with_count(Kind kind, std::size_t count) {
        return {kind, 0, 0, 0, count};
    }

    // The fixed English text shown to users and peers.
    std::string display() const;
    // The variant and its fields, for logs and test failures.
    std::string debug() const;

    friend bool operator==(const GridCodecError&, const GridCodecError&) = default;
};

template <class T>
using GridResult = platform::Expected<T, GridCodecError>;

// The most cells one decoded update may expand to: far above any real
// screen, far below what 1 MB of runs could otherwise claim.
inline constexpr std::size_t max_decoded_cells = 4'194'304;
// The longest row either side writes or reads.
inline constexpr std::size_t max_row_cells = 65'535;
// The longest metadata block JSON.
inline constexpr std::size_t max_metadata_bytes = 262'144;

// A read position over a byte slice; every read checks what is left.
class Cursor {
  public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }
    // Skips n bytes; n must not exceed remaining().
    void advance(std::size_t n) { pos_ += n; }

    GridResult<std::uint8_t> u8();
    GridResult<std::uint16_t> u16();
    GridResult<std::uint32_t> u32();
    // Unsigned LEB128 of up to 64 bits (at most 10 bytes).
    GridResult<std::uint64_t> varint();
    // The next n bytes, without copying.
    GridResult<std::span<const std::uint8_t>> bytes(std::size_t n);

  private:
    GridResult<void> need(std::size_t n) const;
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Appends v as unsigned LEB128.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v);

// ---- row encoding -----------------------------------------------------------

struct GridRowCodec {
    // Appends one run-length row; TooManyCells at 65,536 cells or more.
    static GridResult<void> append_row(std::vector<std::uint8_t>& out,
                                       std::span<const GridCell> cells);
    static GridResult<std::vector<std::uint8_t>> encode_rows(
        std::span<const std::vector<GridCell>> rows);
    // Reads one row and advances the cursor. `budget`, when given, is the
    // number of cells the caller still allows; a run that would exceed it
    // fails with TooManyDecodedCells before it is expanded.
    static GridResult<std::vector<GridCell>> read_row_from_cursor(Cursor& cursor,
                                                                  std::size_t* budget = nullptr);
    // Exactly `count` rows from the start of `bytes`; what follows is ignored.
    static GridResult<std::vector<std::vector<GridCell>>> decode_rows(
        std::span<const std::uint8_t> bytes, std::size_t count);
};

// ---- row annotations --------------------------------------------------------

enum class UnderlineKind : std::uint8_t { none, single, double_, curly, dotted, dashed };
PEMU_ENUM(UnderlineKind);

// Cells start to end - 1 are a hyperlink to uri.
struct LinkSpan {
    std::uint16_t start = 0;
    std::uint16_t end = 0;
    std::string uri;
    friend bool operator==(const LinkSpan&, const LinkSpan&) = default;
};
PEMU_RECORD(LinkSpan);

// The text of the grapheme cluster shown at one column; [column, text].
struct GraphemeEntry {
    std::uint16_t column = 0;
    std::string text;
    friend bool operator==(const GraphemeEntry&, const GraphemeEntry&) = default;
};
PEMU_CODEC(GraphemeEntry);

struct StyleSpan {
    std::uint16_t start = 0;
    std::uint16_t end = 0;
    UnderlineKind underline = UnderlineKind::none;
    std::optional<std::uint32_t> underline_color;  // a colour word
    bool overline = false;
    friend bool operator==(const StyleSpan&, const StyleSpan&) = default;
};
PEMU_RECORD(StyleSpan);

struct RowMetadata {
    std::vector<LinkSpan> links;
    std::vector<GraphemeEntry> graphemes;
    std::vector<StyleSpan> styles;

    bool empty() const { return links.empty() && graphemes.empty() && styles.empty(); }
    // Whether the annotations are acceptable for a row of `cols` cells.
    bool validate(std::size_t cols) const;
    // The style span covering `column`, or none.
    const StyleSpan* style_at(std::size_t column) const;

    friend bool operator==(const RowMetadata&, const RowMetadata&) = default;
};
PEMU_RECORD(RowMetadata);

// The links and graphemes of one row, for receivers that predate styles.
// Write-only; it refers to the row's lists.
struct LegacyRowMetadata {
    const std::vector<LinkSpan>* links = nullptr;
    const std::vector<GraphemeEntry>* graphemes = nullptr;

    static LegacyRowMetadata of(const RowMetadata& m) { return {&m.links, &m.graphemes}; }
};
PEMU_CODEC(LegacyRowMetadata);

// One entry of the metadata block: [row index, annotations].
struct MetadataBlockEntry {
    std::uint16_t row = 0;
    RowMetadata metadata;
    friend bool operator==(const MetadataBlockEntry&, const MetadataBlockEntry&) = default;
};
PEMU_CODEC(MetadataBlockEntry);

// ---- grid updates -----------------------------------------------------------

struct ChangedRow {
    std::uint16_t row = 0;
    std::vector<GridCell> cells;
    RowMetadata metadata;
    friend bool operator==(const ChangedRow&, const ChangedRow&) = default;
};

struct GridHistory {
    std::uint64_t origin = 0;  // absolute index of the oldest retained row
    std::uint64_t rows = 0;    // retained history rows
    friend bool operator==(const GridHistory&, const GridHistory&) = default;
};

struct GridUpdate {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::uint16_t cursor_col = 0;
    std::uint16_t cursor_row = 0;
    bool cursor_visible = false;
    bool full = false;
    std::uint8_t cursor_shape = 0;  // 0 block, 1 underline, 2 bar
    bool cursor_steady = false;
    std::optional<GridHistory> history;
    std::vector<ChangedRow> changed_rows;

    // Styled encoding carries the cursor shape, steadiness and style spans.
    GridResult<std::vector<std::uint8_t>> encode_with(bool styles, bool history) const;
    GridResult<std::vector<std::uint8_t>> encode_without_history() const {
        return encode_with(true, false);
    }
    static GridResult<GridUpdate> decode(std::span<const std::uint8_t> bytes);
    // Writes the changed rows into a row-major cols × rows grid; a grid of
    // another size (or a full update) starts from blank cells.
    void apply(std::vector<GridCell>& grid) const;
    bool has_style_extensions() const;

    friend bool operator==(const GridUpdate&, const GridUpdate&) = default;
};

// A grid update read and checked whole, as GridUpdate::decode reads and
// checks it, whose rows keep the run form of the bytes they were read from.
// A receiver that keeps a grid applies it and the runs are expanded straight
// into the grid rows: no row lists are built, and a refused update has
// touched nothing. It refers to those bytes, which must outlive it.
class GridUpdateRuns {
  public:
    static GridResult<GridUpdateRuns> decode(std::span<const std::uint8_t> bytes);

    // Every field; each changed row carries its index and annotations but
    // no cells (they stay in the runs until applied).
    const GridUpdate& update() const { return update_; }
    // What GridUpdate::apply does with the update the runs stand for.
    void apply(std::vector<GridCell>& grid) const;

  private:
    GridUpdate update_;
    // The changed rows as they were read: index, run count, runs.
    std::span<const std::uint8_t> rows_bytes_;
};

}  // namespace pemu::proto
