// The run-length row encoding and the grid update around it.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "pemu/json/writer.hpp"
#include "pemu/wire/grid.hpp"

// On x86-64 the run conversions use SSSE3 when the processor has it (every
// one of the last fifteen years does): a run and a cell are the same 16
// bytes in another order, so one shuffle turns either into the other.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PEMU_GRID_SSE 1
#include <immintrin.h>
#endif

namespace pemu::proto {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t flag_visible = 0x01;
constexpr std::uint8_t flag_full = 0x02;
constexpr std::uint8_t flag_metadata = 0x04;
constexpr std::uint8_t flag_shape_shift = 3;
constexpr std::uint8_t flag_shape_mask = 0x18;
constexpr std::uint8_t flag_steady = 0x20;
constexpr std::uint8_t flag_history = 0x40;
constexpr std::uint8_t metadata_marker = 0x01;
constexpr std::size_t run_bytes = 16;

inline std::uint8_t* put16(std::uint8_t* p, std::uint16_t v) {
    v = std::byteswap(v);
    std::memcpy(p, &v, 2);
    return p + 2;
}
inline std::uint8_t* put32(std::uint8_t* p, std::uint32_t v) {
    v = std::byteswap(v);
    std::memcpy(p, &v, 4);
    return p + 4;
}
inline std::uint16_t get16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return std::byteswap(v);
}
inline std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return std::byteswap(v);
}

// Cells that form one run: all 16 bytes equal.
inline bool same_run(const GridCell& a, const GridCell& b) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, &a, 8);
    std::memcpy(&a1, reinterpret_cast<const unsigned char*>(&a) + 8, 8);
    std::memcpy(&b0, &b, 8);
    std::memcpy(&b1, reinterpret_cast<const unsigned char*>(&b) + 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// The length of the run starting at `i`.
inline std::size_t run_length(std::span<const GridCell> cells, std::size_t i) {
    const GridCell& first = cells[i];
    const std::size_t limit = std::min(cells.size(), i + max_row_cells);
    std::size_t j = i + 1;
    while (j < limit && same_run(cells[j], first)) ++j;
    return j - i;
}

// The row's runs written at `p`, which has room for the worst case; returns
// the end. The plain form, for processors without the shuffle.
std::uint8_t* write_row_plain(std::uint8_t* p, std::span<const GridCell> cells) {
    std::uint8_t* count_at = p;
    p += 2;
    std::size_t runs = 0;
    for (std::size_t i = 0; i < cells.size(); ++runs) {
        const std::size_t n = run_length(cells, i);
        const GridCell& c = cells[i];
        p = put16(p, static_cast<std::uint16_t>(n));
        p = put32(p, c.ch);
        p = put32(p, c.fg.word());
        p = put32(p, c.bg.word());
        p = put16(p, c.flags);
        i += n;
    }
    put16(count_at, static_cast<std::uint16_t>(runs));
    return p;
}

#if PEMU_GRID_SSE
bool have_ssse3() {
    static const bool ok = __builtin_cpu_supports("ssse3") != 0;
    return ok;
}

// The same runs: each cell is compared whole with the next, and a run's 16
// bytes come from its cell by one shuffle (fields big-endian, the length in
// front instead of the reserved bytes at the end). The function starts on
// a cache line so that its short per-cell compare loop sits in one fetch
// block wherever the linker places it: split across two, encoding a blank
// screen took half as long again.
__attribute__((target("ssse3"), aligned(64))) std::uint8_t* write_row_sse(
    std::uint8_t* p, std::span<const GridCell> cells) {
    const __m128i to_wire = _mm_setr_epi8(-1, -1, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 13, 12);
    std::uint8_t* count_at = p;
    p += 2;
    std::size_t runs = 0;
    const GridCell* c = cells.data();
    const std::size_t count = cells.size();
    for (std::size_t i = 0; i < count; ++runs) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
        std::size_t j = i + 1;
        while (j < count) {
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(first, next)) != 0xFFFF) break;
            ++j;
        }
        // Rows longer than max_row_cells are refused before they get here.
        const auto n = static_cast<std::uint16_t>(j - i);
        __m128i wire = _mm_shuffle_epi8(first, to_wire);
        wire = _mm_insert_epi16(wire, static_cast<short>(std::byteswap(n)), 0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), wire);
        p += run_bytes;
        i = j;
    }
    put16(count_at, static_cast<std::uint16_t>(runs));
    return p;
}
#endif

std::uint8_t* write_row(std::uint8_t* p, std::span<const GridCell> cells) {
#if PEMU_GRID_SSE
    if (have_ssse3()) return write_row_sse(p, cells);
#endif
    return write_row_plain(p, cells);
}

inline GridCell cell_at(const std::uint8_t* run) {
    return GridCell{get32(run + 2), GridColor::from_word(get32(run + 6)),
                    GridColor::from_word(get32(run + 10)), get16(run + 14), 0};
}

bool has_links_or_graphemes(const RowMetadata& m) {
    return !m.links.empty() || !m.graphemes.empty();
}

}  // namespace

// ---- GridCodecError ---------------------------------------------------------

std::string GridCodecError::display() const {
    switch (kind) {
        case Kind::InvalidMetadata:
            return "invalid or oversized terminal annotations";
        case Kind::UnexpectedEnd:
            return "truncated grid payload at byte " + std::to_string(offset) + ": need " +
                   std::to_string(needed) + " bytes, have " + std::to_string(remaining);
        case Kind::TooManyRows:
            return "row count " + std::to_string(count) + " does not fit in u16";
        case Kind::TooManyCells:
            return "row cell count " + std::to_string(count) + " does not fit in u16";
        case Kind::DecodedRowTooLong:
            return "decoded row exceeds the u16 grid width (" + std::to_string(count) + " cells)";
        case Kind::TooManyDecodedCells:
            return "decoded grid update exceeds " + std::to_string(max_decoded_cells) + " cells";
    }
    return {};
}

std::string GridCodecError::debug() const {
    switch (kind) {
        case Kind::InvalidMetadata:
            return "InvalidMetadata";
        case Kind::UnexpectedEnd:
            return "UnexpectedEnd { offset: " + std::to_string(offset) +
                   ", needed: " + std::to_string(needed) +
                   ", remaining: " + std::to_string(remaining) + " }";
        case Kind::TooManyRows:
            return "TooManyRows(" + std::to_string(count) + ")";
        case Kind::TooManyCells:
            return "TooManyCells(" + std::to_string(count) + ")";
        case Kind::DecodedRowTooLong:
            return "DecodedRowTooLong(" + std::to_string(count) + ")";
        case Kind::TooManyDecodedCells:
            return "TooManyDecodedCells";
    }
    return {};
}

// ---- Cursor -----------------------------------------------------------------

GridResult<void> Cursor::need(std::size_t n) const {
    if (remaining() < n) {
        return std::unexpected(GridCodecError::unexpected_end(pos_, n, remaining()));
    }
    return {};
}

GridResult<std::uint8_t> Cursor::u8() {
    if (auto ok = need(1); !ok) return std::unexpected(ok.error());
    return bytes_[pos_++];
}

GridResult<std::uint16_t> Cursor::u16() {
    if (auto ok = need(2); !ok) return std::unexpected(ok.error());
    const std::uint16_t v = get16(bytes_.data() + pos_);
    pos_ += 2;
    return v;
}

GridResult<std::uint32_t> Cursor::u32() {
    if (auto ok = need(4); !ok) return std::unexpected(ok.error());
    const std::uint32_t v = get32(bytes_.data() + pos_);
    pos_ += 4;
    return v;
}

GridResult<std::uint64_t> Cursor::varint() {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (remaining() == 0) {
            return std::unexpected(GridCodecError::unexpected_end(pos_, 1, 0));
        }
        const std::uint8_t b = bytes_[pos_++];
        if (i == 9) {
            // The tenth byte holds only bit 63.
            if (b & 0x80) return std::unexpected(GridCodecError::invalid_metadata());
            return v | (std::uint64_t{b & 1u} << 63);
        }
        v |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if (!(b & 0x80)) return v;
    }
    return v;  // not reached: the tenth byte always returns
}

GridResult<std::span<const std::uint8_t>> Cursor::bytes(std::size_t n) {
    if (auto ok = need(n); !ok) return std::unexpected(ok.error());
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
}

void append_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// ---- rows ---------------------------------------------------------------------

GridResult<void> GridRowCodec::append_row(Bytes& out, std::span<const GridCell> cells) {
    if (cells.size() > max_row_cells) {
        return std::unexpected(
            GridCodecError::with_count(GridCodecError::Kind::TooManyCells, cells.size()));
    }
    // Room for one run per cell, cut back to what the runs took.
    const std::size_t start = out.size();
    out.resize(start + 2 + cells.size() * run_bytes);
    std::uint8_t* end = write_row(out.data() + start, cells);
    out.resize(static_cast<std::size_t>(end - out.data()));
    return {};
}

GridResult<Bytes> GridRowCodec::encode_rows(std::span<const std::vector<GridCell>> rows) {
    Bytes out;
    for (const auto& row : rows) {
        if (auto ok = append_row(out, row); !ok) return std::unexpected(ok.error());
    }
    return out;
}

namespace {

// The checks every run makes once its length is known, in order.
GridResult<void> admit_run(std::size_t total, std::size_t n, std::size_t* budget) {
    if (total + n > max_row_cells) {
        return std::unexpected(
            GridCodecError::with_count(GridCodecError::Kind::DecodedRowTooLong, total + n));
    }
    if (budget) {
        if (n > *budget) {
            return std::unexpected(
                GridCodecError::with_count(GridCodecError::Kind::TooManyDecodedCells, 0));
        }
        *budget -= n;
    }
    return {};
}

// The number of cells of `runs` runs at `p`. Four lengths a step, in four
// sums: a loop the compiler vectorizes gathers the lengths 16 bytes apart
// with shuffles and took twice as long.
std::size_t run_cells(const std::uint8_t* p, std::size_t runs) {
    std::size_t sum[4] = {};
    std::size_t r = 0;
    for (; r + 4 <= runs; r += 4, p += 4 * run_bytes) {
        sum[0] += get16(p);
        sum[1] += get16(p + run_bytes);
        sum[2] += get16(p + 2 * run_bytes);
        sum[3] += get16(p + 3 * run_bytes);
    }
    for (; r < runs; ++r, p += run_bytes) sum[0] += get16(p);
    return sum[0] + sum[1] + sum[2] + sum[3];
}

// Checks the row at the cursor as reading it does and moves past it: the
// number of cells it stands for, or the error reading it gives. Nothing is
// expanded, so every check of an update is made before any cell is written.
GridResult<std::size_t> scan_row(Cursor& cursor, std::size_t* budget) {
    auto runs = cursor.u16();
    if (!runs) return std::unexpected(runs.error());
    const std::size_t bytes = std::size_t{*runs} * run_bytes;
    if (cursor.remaining() >= bytes) {
        // Every run is there: only the lengths are read.
        const std::uint8_t* p = cursor.rest().data();
        const std::size_t total = run_cells(p, *runs);
        const std::size_t limit = budget ? std::min(max_row_cells, *budget) : max_row_cells;
        if (total > limit) {
            // Run by run again, so the error names the run that overflowed.
            std::size_t sum = 0;
            for (std::size_t r = 0; r < *runs; ++r) {
                const std::size_t n = get16(p + r * run_bytes);
                if (auto ok = admit_run(sum, n, budget); !ok) return std::unexpected(ok.error());
                sum += n;
            }
            return std::unexpected(GridCodecError::invalid_metadata());  // not reached
        }
        if (budget) *budget -= total;
        cursor.advance(bytes);
        return total;
    }
    // The row is cut short: field by field so the error names the field
    // that does not fit.
    std::size_t total = 0;
    for (std::size_t r = 0; r < *runs; ++r) {
        auto length = cursor.u16();
        if (!length) return std::unexpected(length.error());
        for (int word = 0; word < 3; ++word) {  // ch, fg, bg
            if (auto w = cursor.u32(); !w) return std::unexpected(w.error());
        }
        if (auto flags = cursor.u16(); !flags) return std::unexpected(flags.error());
        if (auto ok = admit_run(total, *length, budget); !ok) return std::unexpected(ok.error());
        total += *length;
    }
    return total;
}

// Cells from `out` to `end` set to `c`, as whole 16-byte copies (the
// field-by-field stores of a plain fill stall on these hot paths).
inline void fill_cells(GridCell* out, GridCell* end, const GridCell& c) {
    unsigned char pattern[sizeof(GridCell)];
    std::memcpy(pattern, &c, sizeof pattern);
    for (; out != end; ++out) std::memcpy(out, pattern, sizeof pattern);
}

// Where an expansion stopped: the first run not written and the end of
// the cells written.
struct Expanded {
    const std::uint8_t* run;
    GridCell* out;
};

// Writes the cells of the checked runs from `p` to `last` from `out`, run
// by run while each fits whole before `end`. The plain form, for
// processors without the shuffle.
Expanded expand_runs_plain(const std::uint8_t* p, const std::uint8_t* last, GridCell* out,
                           GridCell* end) {
    for (; p != last && out != end; p += run_bytes) {
        const std::size_t n = get16(p);
        if (n > static_cast<std::size_t>(end - out)) break;
        fill_cells(out, out + n, cell_at(p));
        out += n;
    }
    return {p, out};
}

#if PEMU_GRID_SSE
// The cell of the run at `p`: one shuffle back into cell order, then the
// two colour words made canonical as GridColor::from_word does, all bytes
// at once.
__attribute__((target("ssse3"), always_inline)) inline __m128i run_cell_sse(const std::uint8_t* p) {
    const __m128i from_wire = _mm_setr_epi8(5, 4, 3, 2, 9, 8, 7, 6, 13, 12, 11, 10, 15, 14, -1, -1);
    // Byte by byte: the colours' form bytes (7 and 11) are clamped to 3;
    // each colour byte is kept when its form (spread over the word) is
    // above the byte's threshold: the low byte from form 2, the next two
    // only for form 3, the form byte always. Lanes 0 and 3 stay whole.
    const __m128i clamp =
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, 3, -1, -1, -1, 3, -1, -1, -1, -1);
    const __m128i spread =
        _mm_setr_epi8(-1, -1, -1, -1, 7, 7, 7, 7, 11, 11, 11, 11, -1, -1, -1, -1);
    const __m128i above = _mm_setr_epi8(-1, -1, -1, -1, 1, 2, 2, -1, 1, 2, 2, -1, -1, -1, -1, -1);
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), from_wire);
    v = _mm_min_epu8(v, clamp);
    return _mm_and_si128(v, _mm_cmpgt_epi8(_mm_shuffle_epi8(v, spread), above));
}

// Appends the cells of `runs` runs starting at `p` to the empty `cells`,
// for readers that want the row itself; the row's length is checked as it
// grows. Cells are gathered in a small buffer and appended in blocks, so a
// row of up to 256 cells is allocated once at its size without a sizing
// pass, and no cell is written twice into the row. False, with nothing
// expanded past it, as soon as the row would pass `limit` cells.
__attribute__((target("ssse3"))) bool append_runs_sse(const std::uint8_t* p, std::size_t runs,
                                                      std::size_t limit,
                                                      std::vector<GridCell>& cells) {
    constexpr std::size_t block = 256;
    alignas(16) unsigned char storage[block * sizeof(GridCell)];
    GridCell* const buffer = reinterpret_cast<GridCell*>(storage);
    std::size_t used = 0;
    std::size_t total = 0;
    for (std::size_t r = 0; r < runs; ++r, p += run_bytes) {
        std::size_t n = get16(p);
        total += n;
        if (total > limit) return false;
        const __m128i v = run_cell_sse(p);
        if (n == 1 && used < block) {
            _mm_store_si128(reinterpret_cast<__m128i*>(buffer + used), v);
            ++used;
            continue;
        }
        while (n > 0) {
            if (used == block) {
                cells.insert(cells.end(), buffer, buffer + used);
                used = 0;
            }
            const std::size_t k = std::min(n, block - used);
            for (std::size_t i = 0; i < k; ++i) {
                _mm_store_si128(reinterpret_cast<__m128i*>(buffer + used + i), v);
            }
            used += k;
            n -= k;
        }
    }
    cells.insert(cells.end(), buffer, buffer + used);
    return true;
}

// Writes the cells of the checked runs from `p` to `last` from `out`, run
// by run while each fits whole before `end`, for a grid row: each run's
// cell is stored straight into place.
__attribute__((target("ssse3"))) Expanded expand_runs_sse(const std::uint8_t* p,
                                                          const std::uint8_t* last, GridCell* out,
                                                          GridCell* end) {
    auto* cell = reinterpret_cast<__m128i*>(out);
    auto* const cells_end = reinterpret_cast<__m128i*>(end);
    while (p != last && cell != cells_end) {
        // Text: runs of at most one cell cannot pass `end` while no more
        // runs are taken than cells are left, so they are counted off
        // without the two end checks. An empty run stores its cell too,
        // short of `end`, where the next run or the caller writes over it.
        std::size_t k = std::min(static_cast<std::size_t>(last - p) / run_bytes,
                                 static_cast<std::size_t>(cells_end - cell));
        std::size_t n = 0;
        __m128i v;
        for (;;) {
            n = get16(p);
            v = run_cell_sse(p);
            if (n > 1) break;
            _mm_storeu_si128(cell, v);
            cell += n;
            p += run_bytes;
            if (--k == 0) break;
        }
        if (n <= 1) continue;
        if (n > static_cast<std::size_t>(cells_end - cell)) break;
        __m128i* const stop = cell + n;
        for (; stop - cell >= 2; cell += 2) {
            _mm_storeu_si128(cell, v);
            _mm_storeu_si128(cell + 1, v);
        }
        if (cell != stop) _mm_storeu_si128(cell++, v);
        p += run_bytes;
    }
    return {p, reinterpret_cast<GridCell*>(cell)};
}
#endif

Expanded expand_runs(const std::uint8_t* p, const std::uint8_t* last, GridCell* out,
                     GridCell* end) {
#if PEMU_GRID_SSE
    if (have_ssse3()) return expand_runs_sse(p, last, out, end);
#endif
    return expand_runs_plain(p, last, out, end);
}

// A row of the grid from the checked runs from `p` to `last`: cut at the
// row's end, blank after the last cell.
void write_grid_row(const std::uint8_t* p, const std::uint8_t* last, GridCell* row, GridCell* end) {
    const Expanded e = expand_runs(p, last, row, end);
    // A run that did not fit is cut at the end of the row.
    fill_cells(e.out, end, e.run != last ? cell_at(e.run) : GridCell{});
}

}  // namespace

GridResult<std::vector<GridCell>> GridRowCodec::read_row_from_cursor(Cursor& cursor,
                                                                     std::size_t* budget) {
    auto runs = cursor.u16();
    if (!runs) return std::unexpected(runs.error());
    std::vector<GridCell> cells;
    const std::size_t bytes = std::size_t{*runs} * run_bytes;
    if (cursor.remaining() >= bytes) {
        // Every run is there.
        const std::uint8_t* p = cursor.rest().data();
        const std::size_t limit = budget ? std::min(max_row_cells, *budget) : max_row_cells;
        auto refuse = [&]() -> GridResult<std::vector<GridCell>> {
            // Run by run again, so the error names the run that overflowed.
            std::size_t sum = 0;
            for (std::size_t r = 0; r < *runs; ++r) {
                const std::size_t n = get16(p + r * run_bytes);
                if (auto ok = admit_run(sum, n, budget); !ok) return std::unexpected(ok.error());
                sum += n;
            }
            return std::unexpected(GridCodecError::invalid_metadata());  // not reached
        };
#if PEMU_GRID_SSE
        if (have_ssse3()) {
            if (!append_runs_sse(p, *runs, limit, cells)) return refuse();
            if (budget) *budget -= cells.size();
            cursor.advance(bytes);
            return cells;
        }
#endif
        std::size_t total = 0;
        for (std::size_t r = 0; r < *runs; ++r) {
            total += get16(p + r * run_bytes);
            if (total > limit) return refuse();
        }
        if (budget) *budget -= total;
        cells.reserve(total);
        // Runs of one cell (text) are appended, longer runs are filled with
        // whole 16-byte copies (the field-by-field stores of a plain fill
        // stall on this hot path).
        for (std::size_t r = 0; r < *runs; ++r, p += run_bytes) {
            const std::size_t n = get16(p);
            const GridCell c = cell_at(p);
            if (n == 1) {
                cells.push_back(c);
                continue;
            }
            const std::size_t at = cells.size();
            cells.resize(at + n);
            unsigned char pattern[sizeof(GridCell)];
            std::memcpy(pattern, &c, sizeof pattern);
            for (std::size_t k = 0; k < n; ++k)
                std::memcpy(cells.data() + at + k, pattern, sizeof pattern);
        }
        cursor.advance(bytes);
        return cells;
    }
    // The row is cut short: read field by field so the error names the
    // field that does not fit.
    std::size_t total = 0;
    for (std::size_t r = 0; r < *runs; ++r) {
        auto length = cursor.u16();
        if (!length) return std::unexpected(length.error());
        auto ch = cursor.u32();
        if (!ch) return std::unexpected(ch.error());
        auto fg = cursor.u32();
        if (!fg) return std::unexpected(fg.error());
        auto bg = cursor.u32();
        if (!bg) return std::unexpected(bg.error());
        auto flags = cursor.u16();
        if (!flags) return std::unexpected(flags.error());
        const std::size_t n = *length;
        if (auto ok = admit_run(total, n, budget); !ok) return std::unexpected(ok.error());
        total += n;
        cells.insert(
            cells.end(), n,
            GridCell{*ch, GridColor::from_word(*fg), GridColor::from_word(*bg), *flags, 0});
    }
    return cells;
}

GridResult<std::vector<std::vector<GridCell>>> GridRowCodec::decode_rows(
    std::span<const std::uint8_t> bytes, std::size_t count) {
    std::vector<std::vector<GridCell>> rows;
    // Every row takes at least 2 bytes, whatever the caller's count says.
    rows.reserve(std::min(count, bytes.size() / 2));
    Cursor cursor(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        auto row = read_row_from_cursor(cursor);
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

// ---- updates -------------------------------------------------------------------

GridResult<Bytes> GridUpdate::encode_with(bool styles, bool with_history) const {
    if (changed_rows.size() > max_row_cells) {
        return std::unexpected(
            GridCodecError::with_count(GridCodecError::Kind::TooManyRows, changed_rows.size()));
    }
    bool block = false;
    for (const ChangedRow& r : changed_rows) {
        if (has_links_or_graphemes(r.metadata) || (styles && !r.metadata.styles.empty())) {
            block = true;
            break;
        }
    }
    std::uint8_t flags = block ? flag_metadata : 0;
    if (cursor_visible) flags |= flag_visible;
    if (full) flags |= flag_full;
    if (styles) {
        // Only the shapes a receiver knows: anything else would spill into
        // the steady and history bits.
        if (cursor_shape == 1 || cursor_shape == 2) {
            flags |= static_cast<std::uint8_t>(cursor_shape << flag_shape_shift);
        }
        if (cursor_steady) flags |= flag_steady;
    }
    const bool write_history = with_history && history.has_value();
    if (write_history) flags |= flag_history;

    // Room for the worst case (a run per cell), cut back at the end.
    std::size_t worst = 11 + (write_history ? 20 : 0);
    for (const ChangedRow& r : changed_rows) {
        if (r.cells.size() > max_row_cells) {
            return std::unexpected(
                GridCodecError::with_count(GridCodecError::Kind::TooManyCells, r.cells.size()));
        }
        worst += 4 + r.cells.size() * run_bytes;
    }
    // The annotations are written first so that the one reservation below
    // holds them too: growing a buffer of a whole screen at the end would
    // copy every run again.
    std::string json;
    if (block) {
        for (const ChangedRow& r : changed_rows) {
            if (!r.metadata.validate(r.cells.size())) {
                return std::unexpected(GridCodecError::invalid_metadata());
            }
        }
        json.reserve(128);
        json::StringWriter w(json);
        w.begin_array();
        for (const ChangedRow& r : changed_rows) {
            if (styles ? r.metadata.empty() : !has_links_or_graphemes(r.metadata)) continue;
            w.begin_array();
            w.u64(r.row);
            if (styles) {
                record::write_to(w, r.metadata);
            } else {
                record::write_to(w, LegacyRowMetadata::of(r.metadata));
            }
            w.end_array();
        }
        w.end_array();
        if (json.size() > max_metadata_bytes) {
            return std::unexpected(GridCodecError::invalid_metadata());
        }
        worst += 5 + json.size();
    }
    // Reserved, not sized: a zero fill of the worst case would cost more
    // than the runs. Rows are written on the stack and appended; only rows
    // too wide for that buffer are written in place.
    Bytes out;
    out.reserve(worst);
    out.resize(11);
    std::uint8_t* p = out.data();
    p = put16(p, cols);
    p = put16(p, rows);
    p = put16(p, cursor_col);
    p = put16(p, cursor_row);
    *p++ = flags;
    put16(p, static_cast<std::uint16_t>(changed_rows.size()));
    constexpr std::size_t stack_cells = 511;
    alignas(16) std::uint8_t row_buffer[4 + stack_cells * run_bytes];
    for (const ChangedRow& r : changed_rows) {
        if (r.cells.size() <= stack_cells) {
            std::uint8_t* end = write_row(put16(row_buffer, r.row), r.cells);
            out.insert(out.end(), row_buffer, end);
            continue;
        }
        const std::size_t at = out.size();
        out.resize(at + 4 + r.cells.size() * run_bytes);
        std::uint8_t* end = write_row(put16(out.data() + at, r.row), r.cells);
        out.resize(static_cast<std::size_t>(end - out.data()));
    }
    if (write_history) {
        append_varint(out, history->origin);
        append_varint(out, history->rows);
    }
    if (block) {
        std::uint8_t head[5] = {metadata_marker};
        put32(head + 1, static_cast<std::uint32_t>(json.size()));
        out.insert(out.end(), head, head + 5);
        out.insert(out.end(), json.begin(), json.end());
    }
    return out;
}

namespace {

// The metadata block at the cursor, which must end the input: each entry's
// annotations go to the first changed row with its index.
GridResult<void> read_metadata_block(Cursor& c, GridUpdate& u) {
    auto marker = c.u8();
    if (!marker) return std::unexpected(marker.error());
    if (*marker != metadata_marker) return std::unexpected(GridCodecError::invalid_metadata());
    auto length = c.u32();
    if (!length) return std::unexpected(length.error());
    if (*length > max_metadata_bytes || *length != c.remaining()) {
        return std::unexpected(GridCodecError::invalid_metadata());
    }
    const auto body = c.rest();
    auto entries = record::read_bytes<std::vector<MetadataBlockEntry>>(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!entries) return std::unexpected(GridCodecError::invalid_metadata());
    // The first changed row of each index, by index.
    std::vector<std::pair<std::uint16_t, std::size_t>> first_of;
    first_of.reserve(u.changed_rows.size());
    for (std::size_t i = 0; i < u.changed_rows.size(); ++i) {
        first_of.emplace_back(u.changed_rows[i].row, i);
    }
    std::stable_sort(first_of.begin(), first_of.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> seen(first_of.size(), false);
    for (MetadataBlockEntry& e : *entries) {
        auto it = std::lower_bound(first_of.begin(), first_of.end(), e.row,
                                   [](const auto& p, std::uint16_t row) { return p.first < row; });
        if (it == first_of.end() || it->first != e.row) {
            return std::unexpected(GridCodecError::invalid_metadata());
        }
        const auto slot = static_cast<std::size_t>(it - first_of.begin());
        if (seen[slot] || !e.metadata.validate(u.cols)) {
            return std::unexpected(GridCodecError::invalid_metadata());
        }
        seen[slot] = true;
        u.changed_rows[it->second].metadata = std::move(e.metadata);
    }
    return {};
}

// Writes whole rows into a grid as GridUpdate::apply says: a full update,
// or a grid of another size, starts from blank cells. Rows are blanked on
// the way: every row below `blank_from_` is blank or written already, so
// rows given in increasing order (as every producer sends them) are each
// written once, and no list of written rows is kept.
class GridWriter {
  public:
    GridWriter(const GridUpdate& u, std::vector<GridCell>& grid)
        : grid_(grid), width_(u.cols), rows_(u.rows) {
        const std::size_t n = width_ * rows_;
        blank_from_ = u.full || grid.size() != n ? 0 : rows_;
        grid.resize(n);
    }

    std::size_t width() const { return width_; }

    // The grid row `row`, to be written whole; null when it lies outside.
    GridCell* row(std::size_t row) {
        if (row >= rows_) return nullptr;
        if (row >= blank_from_) {
            blank(blank_from_, row);
            blank_from_ = row + 1;
        }
        return grid_.data() + row * width_;
    }

    // Blanks the rows no changed row reached.
    void finish() {
        blank(blank_from_, rows_);
        blank_from_ = rows_;
    }

  private:
    void blank(std::size_t from, std::size_t to) {
        if (from < to)
            fill_cells(grid_.data() + from * width_, grid_.data() + to * width_, GridCell{});
    }

    std::vector<GridCell>& grid_;
    std::size_t width_;
    std::size_t rows_;
    std::size_t blank_from_;
};

}  // namespace

namespace {

// The fixed header into `u`: the flags byte and the changed row count.
struct Header {
    std::uint8_t flags = 0;
    std::size_t count = 0;
};

GridResult<Header> read_header(Cursor& c, GridUpdate& u) {
    auto cols = c.u16();
    if (!cols) return std::unexpected(cols.error());
    auto rows = c.u16();
    if (!rows) return std::unexpected(rows.error());
    auto cursor_col = c.u16();
    if (!cursor_col) return std::unexpected(cursor_col.error());
    auto cursor_row = c.u16();
    if (!cursor_row) return std::unexpected(cursor_row.error());
    auto flags = c.u8();
    if (!flags) return std::unexpected(flags.error());
    auto count = c.u16();
    if (!count) return std::unexpected(count.error());
    u.cols = *cols;
    u.rows = *rows;
    u.cursor_col = *cursor_col;
    u.cursor_row = *cursor_row;
    u.cursor_visible = (*flags & flag_visible) != 0;
    u.full = (*flags & flag_full) != 0;
    u.cursor_steady = (*flags & flag_steady) != 0;
    const auto shape = static_cast<std::uint8_t>((*flags & flag_shape_mask) >> flag_shape_shift);
    u.cursor_shape = (shape == 1 || shape == 2) ? shape : 0;
    // Each row takes at least 4 bytes (index and run count).
    u.changed_rows.reserve(std::min<std::size_t>(*count, c.remaining() / 4));
    return Header{*flags, *count};
}

// What follows the rows: the history varints and the metadata block.
GridResult<void> read_tail(Cursor& c, std::uint8_t flags, GridUpdate& u) {
    if (flags & flag_history) {
        auto origin = c.varint();
        if (!origin) return std::unexpected(origin.error());
        auto history_rows = c.varint();
        if (!history_rows) return std::unexpected(history_rows.error());
        u.history = GridHistory{*origin, *history_rows};
    }
    if (flags & flag_metadata) return read_metadata_block(c, u);
    return {};
}

}  // namespace

GridResult<GridUpdate> GridUpdate::decode(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    GridUpdate u;
    auto header = read_header(c, u);
    if (!header) return std::unexpected(header.error());
    std::size_t budget = max_decoded_cells;
    for (std::size_t i = 0; i < header->count; ++i) {
        auto index = c.u16();
        if (!index) return std::unexpected(index.error());
        auto cells = GridRowCodec::read_row_from_cursor(c, &budget);
        if (!cells) return std::unexpected(cells.error());
        u.changed_rows.push_back(ChangedRow{*index, std::move(*cells), {}});
    }
    if (auto ok = read_tail(c, header->flags, u); !ok) return std::unexpected(ok.error());
    return u;
}

GridResult<GridUpdateRuns> GridUpdateRuns::decode(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    GridUpdateRuns out;
    auto header = read_header(c, out.update_);
    if (!header) return std::unexpected(header.error());
    // The same checks as GridUpdate::decode, in the same order, with
    // nothing expanded.
    const std::size_t rows_at = c.position();
    std::size_t budget = max_decoded_cells;
    for (std::size_t i = 0; i < header->count; ++i) {
        auto index = c.u16();
        if (!index) return std::unexpected(index.error());
        if (auto cells = scan_row(c, &budget); !cells) return std::unexpected(cells.error());
        out.update_.changed_rows.emplace_back().row = *index;
    }
    out.rows_bytes_ = bytes.subspan(rows_at, c.position() - rows_at);
    if (auto ok = read_tail(c, header->flags, out.update_); !ok) return std::unexpected(ok.error());
    return out;
}

void GridUpdateRuns::apply(std::vector<GridCell>& grid) const {
    GridWriter writer(update_, grid);
    const std::uint8_t* p = rows_bytes_.data();
    for (const ChangedRow& r : update_.changed_rows) {
        const std::size_t runs = get16(p + 2);
        const std::uint8_t* const first = p + 4;
        p = first + runs * run_bytes;
        GridCell* dst = writer.row(r.row);
        if (!dst) continue;
        write_grid_row(first, p, dst, dst + writer.width());
    }
    writer.finish();
}

void GridUpdate::apply(std::vector<GridCell>& grid) const {
    GridWriter writer(*this, grid);
    for (const ChangedRow& r : changed_rows) {
        GridCell* dst = writer.row(r.row);
        if (!dst) continue;
        const std::size_t copied = std::min(writer.width(), r.cells.size());
        std::copy_n(r.cells.data(), copied, dst);
        fill_cells(dst + copied, dst + writer.width(), GridCell{});
    }
    writer.finish();
}

bool GridUpdate::has_style_extensions() const {
    if (cursor_steady || cursor_shape != 0) return true;
    return std::any_of(changed_rows.begin(), changed_rows.end(),
                       [](const ChangedRow& r) { return !r.metadata.styles.empty(); });
}

}  // namespace pemu::proto
