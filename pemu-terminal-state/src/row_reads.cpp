// Row readers over the one page access routine.

#include "pemu/term/row_reads.hpp"

#include <pemu/platform/utf8.hpp>

namespace pemu::term {

namespace {

// The span points into the cluster storage, so it must not outlive the page view. A cell without
// the cluster bit, or with an index past the entries, gives an empty span.
std::span<const char32_t> zerowidth_of(const Clusters& clusters, PageCell word) {
    if (!(word.content & cellbits::kCluster) || word.cluster >= clusters.entries.size()) return {};
    return {clusters.begin_of(word.cluster), clusters.length_of(word.cluster)};
}

// Style flags that only a metadata record carries: the underline kinds other
// than single, and the overline.
constexpr std::uint32_t kMetadataFlags = 0x207800;

}  // namespace

// Each reader here goes through this check first. Rows from dropped_rows up to but not including
// total_rows are valid; others end in fatal.
RowLocation locate_line(const Pages& pages, std::int64_t line) {
    const std::uint64_t abs = pages.absolute_row(line);
    if (abs < pages.dropped_rows || abs >= pages.total_rows) fatal("out of bounds access");
    const std::size_t index = pages.page_of(abs);
    if (index >= pages.pages.size()) fatal("out of bounds access");
    return RowLocation{index, pages.row_in_page(abs)};
}

RowMeta read_meta(const Pages& pages, std::int64_t line) {
    const RowLocation at = locate_line(pages, line);
    // The lambda returns by value, so the caller gets a copy of the record and not a reference
    // into the page.
    return read_styled(pages, at.page, [&](const PageView& v) { return v.meta[at.row]; });
}

PageCell read_cell(const Pages& pages, std::int64_t line, std::size_t col) {
    const RowLocation at = locate_line(pages, line);
    if (col >= pages.cols) fatal("out of bounds access");
    return read_styled(pages, at.page,
                       [&](const PageView& v) { return v.cell(at.row, col, pages.cols); });
}

std::vector<char32_t> read_zerowidth(const Pages& pages, std::int64_t line, std::size_t col) {
    const RowLocation at = locate_line(pages, line);
    if (col >= pages.cols) fatal("out of bounds access");
    return read_styled(pages, at.page, [&](const PageView& v) {
        // Copied into a vector before the read ends, so that the result does not depend on the
        // page.
        const auto zw = zerowidth_of(v.clusters, v.cell(at.row, col, pages.cols));
        return std::vector<char32_t>(zw.begin(), zw.end());
    });
}

std::string read_text(const Pages& pages, std::int64_t line) {
    const RowLocation at = locate_line(pages, line);
    return read_styled(pages, at.page, [&](const PageView& v) {
        std::string out;
        for (std::size_t c = 0; c < pages.cols; ++c) {
            const PageCell w = v.cell(at.row, c, pages.cols);
            if (w.content & cellbits::kSpacers) continue;
            const char32_t ch = w.ch();
            platform::utf8::append(out, ch < 0x20 ? U' ' : ch);
            for (char32_t z : zerowidth_of(v.clusters, w)) platform::utf8::append(out, z);
        }
        // For a row of spaces only, find_last_not_of returns npos, and npos + 1 wraps to 0, so the
        // whole string is erased.
        out.erase(out.find_last_not_of(' ') + 1);
        return out;
    });
}

// Collects the columns of linked cells in ascending order and returns their total. The first 64 go
// to fixed and the rest to overflow, so 70 links leave 6 in overflow. Slots of fixed past the
// total keep their old contents.
std::size_t link_columns(const Pages& pages, std::int64_t line, std::size_t n,
                         std::array<std::uint16_t, 64>& fixed,
                         std::vector<std::uint16_t>& overflow) {
    const RowLocation at = locate_line(pages, line);
    overflow.clear();
    return read_styled(pages, at.page, [&](const PageView& v) {
        // The row's own width also bounds the scan, because the loop indexes v.cells directly.
        const std::size_t end = std::min({n, pages.cols, std::size_t{v.meta[at.row].width}});
        std::size_t count = 0;
        for (std::size_t c = 0; c < end; ++c) {
            if (!(v.cells[at.row * pages.cols + c].content & cellbits::kLink)) continue;
            if (count < fixed.size()) {
                fixed[count] = static_cast<std::uint16_t>(c);
            } else {
                overflow.push_back(static_cast<std::uint16_t>(c));
            }
            ++count;
        }
        return count;
    });
}

// Turns a default or indexed colour into a direct one. Entries 0 to 255 are the indexed colours,
// 256 the default foreground and 257 the default background.
GridColor resolve(const GridColor& c, const Palette& palette) {
    std::size_t entry = 0;
    switch (c.form()) {
        case proto::ColorForm::default_foreground:
            entry = 256;
            break;
        case proto::ColorForm::default_background:
            entry = 257;
            break;
        case proto::ColorForm::indexed:
            entry = c.index();
            break;
        case proto::ColorForm::direct:
            return c;
    }
    const std::optional<Rgb>& rgb = palette[entry];
    // A palette entry without a value leaves the colour in its symbolic form.
    if (!rgb) return c;
    return GridColor::direct(rgb->r, rgb->g, rgb->b);
}

// Converts a row into out and returns whether the written cells need metadata besides. Cells past
// the shorter of the row and out are left alone.
bool wire_row(const Pages& pages, std::int64_t line, WireCellFn convert, std::span<GridCell> out,
              WireRowMode mode, const Palette* palette, bool* changed) {
    const RowLocation at = locate_line(pages, line);
    return read_styled(pages, at.page, [&](const PageView& v) {
        const std::size_t c = pages.cols;
        const RowMeta& m = v.meta[at.row];
        const bool wrapped = m.wrapped != 0;
        bool needs_meta = false;
        bool have_prev = false;
        std::uint64_t prev_key = 0;
        GridCell prev{};
        // Character, cluster and link bits are left out of the key, so neighbours that differ only
        // in these share one conversion.
        constexpr std::uint32_t kKeyMask =
            ~(cellbits::kCharMask | cellbits::kCluster | cellbits::kLink);
        for (std::size_t i = 0; i < c && i < out.size(); ++i) {
            const PageCell x = v.cell(at.row, i, c);
            // Only the last column can carry the wrap mark. It is part of the key, so that cell
            // does not reuse an unwrapped neighbour.
            const bool wrap = i + 1 == c && wrapped;
            const std::uint64_t key = std::uint64_t{x.content & kKeyMask} |
                                      (std::uint64_t{x.style} << 32) |
                                      (wrap ? std::uint64_t{1} << 48 : 0);
            GridCell cell;
            if (have_prev && key == prev_key) {
                cell = prev;
                if (x.content & cellbits::kSpacers) {
                    cell.ch = prev.ch;
                } else {
                    // An empty cell holds character 0 and is sent as a space.
                    cell.ch = x.ch() == 0 ? U' ' : x.ch();
                }
            } else {
                const Style& style = v.style(x.style);
                cell = convert(StyledCell{style, x, zerowidth_of(v.clusters, x), wrap});
                if (palette) {
                    cell.fg = resolve(cell.fg, *palette);
                    cell.bg = resolve(cell.bg, *palette);
                }
                // Testing this only on a fresh conversion is enough: cells that reuse it have the
                // same style, and needs_meta is never cleared.
                if ((style.flags & kMetadataFlags) || !style.underline.is_none()) needs_meta = true;
                prev_key = key;
                have_prev = true;
            }
            // Links and clusters are not in the key, so they have to be tested on every cell.
            if (x.content & (cellbits::kLink | cellbits::kCluster)) needs_meta = true;
            prev = cell;
            // The comparison must come before the overwrite. The flag is only ever raised, so the
            // caller has to clear it first.
            if (mode == WireRowMode::Update && changed && !(out[i] == cell)) *changed = true;
            out[i] = cell;
        }
        return needs_meta;
    });
}

}  // namespace pemu::term
