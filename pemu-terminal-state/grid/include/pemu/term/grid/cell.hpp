#pragma once
// The plain cell record that everything outside the pages works with, and
// the routines that move cells between it and the page cell words.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pemu/term/grid/pages.hpp"
#include "pemu/term/grid/style.hpp"

namespace pemu::term {

// Per-cell flags of the record (never part of a style).
namespace cellflag {
inline constexpr std::uint32_t kWrapLine = 0x10;
inline constexpr std::uint32_t kWide = 0x20;
inline constexpr std::uint32_t kTrailingSpacer = 0x40;
inline constexpr std::uint32_t kLeadingSpacer = 0x400;
inline constexpr std::uint32_t kMarkShift = 15;  // 0x8000 .. 0x80000: the five marks
inline constexpr std::uint32_t kMarks = 0xF8000;
// Style flags as a read cell carries them.
inline constexpr std::uint32_t kReadStyleMask = 0xfff07b8f;
// What makes a cell non-empty for reflow.
inline constexpr std::uint32_t kNonEmptyMask = 0x7e59;
}  // namespace cellflag

// The id a link read from a page without an id carries.
inline const std::string kNoIdMarker{"\0core-v2", 8};

struct HyperlinkInner {
    std::string id;
    std::string uri;
};

class Hyperlink {
  public:
    // With an id, copies it; without, generates one.
    static Hyperlink make(std::optional<std::string> id, std::string uri);
    const std::string& id() const { return inner_->id; }
    const std::string& uri() const { return inner_->uri; }
    bool same(const Hyperlink& other) const { return inner_ == other.inner_; }
    friend bool operator==(const Hyperlink& a, const Hyperlink& b) {
        return a.inner_ == b.inner_ || (a.id() == b.id() && a.uri() == b.uri());
    }

  private:
    std::shared_ptr<const HyperlinkInner> inner_;
};

struct CellExtra {
    std::vector<char32_t> zerowidth;
    std::optional<Color> underline_color;
    std::optional<Hyperlink> hyperlink;
};

struct Cell {
    char32_t c = U' ';
    Color fg = Color::named(kNamedForeground);
    Color bg = Color::named(kNamedBackground);
    std::uint32_t flags = 0;
    std::shared_ptr<CellExtra> extra;

    void set_hyperlink(std::optional<Hyperlink> link);
    void set_underline_color(std::optional<Color> color);
    const std::vector<char32_t>* zerowidth() const { return extra ? &extra->zerowidth : nullptr; }
    // The empty-cell test of reflow.
    bool is_empty() const;
};

namespace cell_write {
Hyperlink new_link(std::string uri);
void append_zerowidth(Cell& cell, char32_t c);
}  // namespace cell_write

// The stored pieces of one screen line (negative: history), from its live
// page or, for a packed page, the store's read cache: valid until the store
// is read or changed again.
struct StoredRow {
    const RowMeta* meta;
    const PageCell* cells;
    const std::vector<Style>* styles;
    const Clusters* clusters;
    const std::unordered_map<std::uint32_t, std::uint32_t>* link_cells;
    const Page* page;
    std::size_t row;  // within the page
};
StoredRow stored_row(const Pages& pages, std::int64_t line);

// Fills `out` with exactly cols cells of screen line `line` (negative lines
// are history rows, -1 the newest).
void read_row(const Pages& pages, std::int32_t line, std::vector<Cell>& out);
// Writes one cell into a live page.
void store(Pages& pages, std::size_t page, std::size_t row, std::size_t col, const Cell& cell);
// Replaces a row's contents (line relative to the top screen row).
void store_row(Pages& pages, std::int32_t line, const std::vector<Cell>& cells);

}  // namespace pemu::term
