#pragma once
// The paged row store of one screen: every row the screen has produced,
// history and visible screen alike, in fixed-size pages. The newest `lines`
// rows are the screen; scrolling appends a row instead of copying any.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pemu/term/grid/page_cell.hpp"
#include "pemu/term/grid/style.hpp"

namespace pemu::term {

// Most zero-width characters one cell keeps; output that stacks more marks on
// one base loses the surplus, so no input can grow a cell without bound.
inline constexpr std::size_t kMaxZeroWidthPerCell = 255;

// A hyperlink as pages store it.
struct Link {
    std::string uri;
    std::optional<std::string> id;
    friend bool operator==(const Link&, const Link&) = default;
};

// Ids of a page's styles by value: open addressing over a power-of-two table
// of style words. Interning runs for every run of text written in a new pen,
// so finding needs no allocation and clearing keeps the table's room.
class StyleIndex {
  public:
    // The id kept for s, or 0 when s has none.
    std::uint16_t find(const Style& s) const;
    // Keeps id for s unless s already has one.
    void emplace(const Style& s, std::uint16_t id);
    void clear();
    std::size_t size() const { return count_; }

  private:
    struct Slot {
        std::uint64_t colours = 0;
        std::uint64_t rest = 0;
        std::uint16_t id = 0;  // 0: an empty slot
    };
    std::size_t home(const Style& s) const { return StyleHash{}(s) & (slots_.size() - 1); }
    void grow();

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// Styles of one page; id 0 is always the default style and is never interned.
struct StyleTable {
    std::vector<Style> styles;
    std::unique_ptr<StyleIndex> index;

    // The id of a style that is not the default. Ids are 16 bits: once a page
    // has told 65,536 styles apart, further new styles get the default id.
    std::uint16_t intern_other(const Style& s);
    // The id of any style (the default is 0).
    std::uint16_t intern(const Style& s) { return s.is_default() ? 0 : intern_other(s); }
    // The style of an id; 0 or an unknown id gives the default style.
    const Style& get(std::uint16_t id) const {
        return id == 0 || id >= styles.size() ? kDefaultStyle : styles[id];
    }
    void clear();
};

// Zero-width characters of a page's cells.
struct Clusters {
    struct Entry {
        std::uint32_t start = 0;
        std::uint32_t length = 0;
    };
    std::vector<Entry> entries;
    std::vector<char32_t> chars;

    static constexpr std::size_t kMaxEntries = 65535;
    static constexpr std::size_t kMaxChars = 1048575;

    // Appends ch to entry e, moving its run to the end first when needed.
    void push(std::uint16_t e, char32_t ch);
    const char32_t* begin_of(std::uint16_t e) const { return chars.data() + entries[e].start; }
    std::uint32_t length_of(std::uint16_t e) const { return entries[e].length; }
    bool full() const { return entries.size() >= kMaxEntries || chars.size() >= kMaxChars; }
    void clear() {
        entries.clear();
        chars.clear();
    }
};

inline constexpr std::size_t kMaxLinks = 65536;
inline constexpr std::uint32_t kNoLink = 0xFFFFFFFF;

struct LinkHash {
    std::size_t operator()(const Link& l) const noexcept;
};

// Links of a page's cells, keyed by cell index within the page.
struct Links {
    std::vector<Link> links;
    std::unordered_map<std::uint32_t, std::uint32_t> cells;
    // Position of each link in `links`, for `Page::link_id`; rebuilt from the
    // list whenever the two disagree.
    std::unordered_map<Link, std::uint32_t, LinkHash> index;
};

// Pre-encoded row streams (the plain row form of the packed page format), one
// entry per row slot; lets packing copy rows written left to right.
struct TextLog {
    struct Entry {
        std::uint32_t start = kInvalid;
        std::uint32_t length = 0;
    };
    static constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

    std::vector<std::uint8_t> bytes;
    std::vector<Entry> entries;
    bool enabled = false;

    static TextLog create(std::size_t entries, bool enabled);
    void invalidate(std::size_t row) { entries[row] = Entry{}; }
    // Starts an empty stream for a row at the end of the log.
    void reset_row(std::size_t row) {
        entries[row] = Entry{static_cast<std::uint32_t>(bytes.size()), 0};
    }
    bool is_last(std::size_t row) const {
        const Entry& e = entries[row];
        return e.start != kInvalid && e.start + e.length == bytes.size();
    }
    void leading(std::size_t row);
    void blanks(std::size_t row, std::size_t n);
    void clear();
};

// Where a page's packed bytes live once it has been packed. Filled in by the
// packed page format and the cold store.
struct StoredPage;
struct Packed {
    enum class Kind : std::uint8_t { Raw, Compressed, Stored };
    Kind kind = Kind::Raw;
    std::vector<std::uint8_t> bytes;     // Raw and Compressed
    std::shared_ptr<StoredPage> stored;  // Stored
};

// One page of rows.
struct Page {
    std::optional<Packed> packed;  // absent while the page is live
    StyleTable styles;
    Clusters clusters;
    TextLog text;
    std::vector<PageCell> cells;  // rows_per_page × cols, row-major
    std::vector<RowMeta> meta;    // rows_per_page
    std::uint64_t id = 0;
    std::uint32_t rows = 0;  // rows in use
    std::unique_ptr<Links> links;

    // The index of a link in this page's list, adding it when new. A page
    // tells at most kMaxLinks links apart (their index is 16 bits once
    // packed); when the list is full it is first compacted to the links its
    // cells still use, and when that frees nothing the answer is kNoLink.
    std::uint32_t link_id(const Link& link);
    void set_link(std::uint32_t cell, std::uint32_t index);
    // Removes the link entry of a cell (its hyperlink bit is the caller's).
    void clear_link(std::uint32_t cell);
    const Link* link_of(std::uint32_t cell) const;
    // Appends ch to the cell's zero-width list, opening one when the cell has
    // none; rebuilds the store first when it is full.
    void push_zerowidth(std::uint32_t cell, char32_t ch);
};

// The read cache's content: one page unpacked for readers.
struct Unpacked {
    std::vector<RowMeta> meta;
    std::vector<PageCell> cells;
    Clusters clusters;
    std::unordered_map<std::uint32_t, std::uint32_t> link_cells;
    std::vector<Style> styles;
    std::uint64_t id = 0;
};

// Buffers given back by packing, kept for the next page.
struct PageBuffers {
    std::vector<PageCell> cells;
    std::vector<RowMeta> meta;
    TextLog text;
    Clusters clusters;
};

class Pages {
  public:
    // Builds a store holding `lines` blank rows. A given rows-per-page count
    // must be a power of two; otherwise it follows from the width (about
    // 64 KiB of cells per page, at least 16 rows).
    static Pages create(std::size_t lines, std::size_t cols, std::size_t history_limit,
                        std::optional<std::uint64_t> budget,
                        std::optional<std::size_t> rows_per_page);

    static unsigned default_shift(std::size_t cols);

    // Appends one blank row of the given style at the tail.
    void push_row(const Style& blank);
    Page new_page();
    void pop_front_page();
    // Packs every page that lies wholly in history (only while a budget is set).
    void seal();
    // Applies the history limit, then the memory budget.
    void trim();

    const Style& style(std::size_t page, std::uint16_t id) const;
    std::optional<Link> read_link(std::size_t page, std::uint32_t cell) const;

    // Row addressing.
    std::size_t rows_per_page() const { return std::size_t{1} << shift; }
    std::size_t row_mask() const { return rows_per_page() - 1; }
    // Absolute row of screen row r (r may be negative for history rows).
    std::uint64_t absolute_row(std::int64_t r) const {
        return total_rows - lines + static_cast<std::uint64_t>(r);
    }
    std::size_t page_of(std::uint64_t absolute) const {
        return static_cast<std::size_t>((absolute - dropped_rows) >> shift);
    }
    std::size_t row_in_page(std::uint64_t absolute) const {
        return static_cast<std::size_t>(absolute & row_mask());
    }
    // Rows of history currently retained (not counting the floor).
    std::uint64_t history_rows() const {
        return total_rows - dropped_rows > lines ? total_rows - dropped_rows - lines : 0;
    }
    // Visible history: the limit, the floor and the dropped rows applied.
    std::uint64_t visible_history() const;
    // Absolute number of the oldest visible history row (0 without a limit).
    std::uint64_t history_origin() const;

    // Byte accounting.
    std::uint64_t unpacked_page_size() const;
    std::uint64_t page_footprint(const Page& page) const;
    std::uint64_t history_footprint() const;

    std::optional<std::uint64_t> budget;
    std::optional<std::size_t> requested_rows_per_page;  // `rows_per_page` as given
    std::optional<Page> spare_page;
    std::deque<Page> pages;
    std::vector<PageBuffers> spare_buffers;  // at most 2
    std::vector<std::uint8_t> pack_scratch, style_refs_scratch, lz_scratch;
    std::size_t cols = 0;
    std::size_t lines = 0;
    std::size_t history_limit = 0;
    std::uint64_t dropped_rows = 0;
    std::uint64_t total_rows = 0;
    std::uint64_t history_floor = 0;
    std::uint64_t packed_pages = 0;
    std::uint64_t packed_bytes = 0;
    std::uint64_t compressed_pages = 0;
    std::uint64_t next_page_id = 1;
    mutable std::optional<Unpacked> read_cache;
    std::uint64_t origin_offset = 0;
    unsigned shift = 0;
    bool compress_paying = false;
    std::uint8_t compress_skip = 0;

  private:
    bool boundary(std::uint64_t t) const;
};

}  // namespace pemu::term
