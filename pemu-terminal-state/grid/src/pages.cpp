/*
 * Keeps a terminal's rows in pages of a fixed power-of-two row count, new rows going into the last
 * page and old ones leaving a page at a time at the front. Cells stay small because styles,
 * zero-width characters and links sit in side tables of their page and are reached through ids
 * that mean nothing in another page. `push_row` drives the rest: at certain row counts it packs
 * history, then drops pages beyond the history limit and applies the budget. Position and size
 * sums derive from the running counters `total_rows`, `dropped_rows`, `packed_pages` and
 * `packed_bytes`, which must change together with the page list.
 */
#include "pemu/term/grid/pages.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "pemu/term/grid/fatal.hpp"
#include "pemu/term/grid/packed_page.hpp"

// g++ 12 reports moves of a page whose optional packed form is empty as reads
// of uninitialised members (a known false positive of std::optional holding
// vectors); nothing here reads an empty optional's payload.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace pemu::term {

// ---- StyleTable ----

std::uint16_t StyleIndex::find(const Style& s) const {
    // Id 0 marks an empty slot and also means "not found", so the default style's id can never be
    // stored here. The empty check also keeps the mask below from wrapping to all ones.
    if (slots_.empty()) return 0;
    const std::uint64_t colours = s.colour_word();
    const std::uint64_t rest = s.rest_word();
    const std::size_t mask = slots_.size() - 1;
    // Linear probing: a collision moves to the next slot and wraps at the end, which the mask can
    // do because the table size is a power of two. The loop has no other bound, so it relies on at
    // least one empty slot.
    for (std::size_t i = home(s);; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.id == 0) return 0;
        if (slot.colours == colours && slot.rest == rest) return slot.id;
    }
}

void StyleIndex::emplace(const Style& s, std::uint16_t id) {
    // A style already present keeps its first id; cells may already refer to it.
    if (id == 0 || find(s) != 0) return;
    // At most half full, so that every probe ends at an empty slot soon.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    // Taken after `grow`, since a doubled table needs a wider mask. With 512 slots the 256th style
    // still fits (256 * 2 = 512), and the 257th doubles the table to 1024.
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(s);
    while (slots_[i].id != 0) i = (i + 1) & mask;
    slots_[i] = Slot{s.colour_word(), s.rest_word(), id};
    ++count_;
}

// The slots keep their number, so a reused table does not have to grow again.
void StyleIndex::clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    count_ = 0;
}

void StyleIndex::grow() {
    std::vector<Slot> old = std::move(slots_);
    // A page of coloured output holds a few hundred styles: start with room
    // for them rather than growing through every smaller size.
    slots_.assign(old.empty() ? 512 : old.size() * 2, Slot{});
    // A slot's position depends on the mask, so entries are placed anew rather than copied across.
    // The hash must pick the same start as `home`, or `find` would stop at an empty slot before
    // reaching the entry. `count_` stays right because each used slot moves over once.
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.id == 0) continue;
        std::size_t i = hash_style_words(slot.colours, slot.rest) & mask;
        while (slots_[i].id != 0) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

std::uint16_t StyleTable::intern_other(const Style& s) {
    // An id is a position in `styles`, so position 0 must hold the default style before the first
    // other style gets id 1.
    if (styles.empty()) styles.push_back(kDefaultStyle);
    if (!index) index = std::make_unique<StyleIndex>();
    // Looked up before the limit is tested, so a full table still resolves the styles it knows.
    if (const std::uint16_t id = index->find(s); id != 0) return id;
    // Ids are 16 bits. A live page that has already told 65,536 styles apart
    // (a full-screen program repainting in ever new colours) shows further
    // new styles in the default style rather than under another cell's id.
    if (styles.size() > std::numeric_limits<std::uint16_t>::max()) return 0;
    const auto id = static_cast<std::uint16_t>(styles.size());
    styles.push_back(s);
    index->emplace(s, id);
    return id;
}

// List and index are emptied together; an index left behind would hand out ids of styles that are
// gone.
void StyleTable::clear() {
    styles.clear();
    if (index) index->clear();
}

// ---- Clusters ----

void Clusters::push(std::uint16_t e, char32_t ch) {
    Entry& entry = entries[e];
    // An entry's characters must be contiguous, so it can grow in place only at the end of
    // `chars`. With A at 0 to 1 and B at 2, pushing to A copies its two characters to 3 and 4,
    // moves its start to 3 and puts the new one at 5. The old copies stay as waste until
    // `push_zerowidth` rebuilds the lists.
    if (entry.start + entry.length != chars.size()) {
        const auto start = static_cast<std::uint32_t>(chars.size());
        chars.reserve(chars.size() + entry.length + 1);
        for (std::uint32_t i = 0; i < entry.length; ++i) chars.push_back(chars[entry.start + i]);
        entry.start = start;
    }
    chars.push_back(ch);
    ++entry.length;
}

// ---- TextLog ----

TextLog TextLog::create(std::size_t n, bool on) {
    TextLog log;
    log.entries.assign(n, Entry{});
    log.enabled = on;
    return log;
}

void TextLog::leading(std::size_t row) {
    bytes.push_back(5);
    entries[row].length += 1;
}

void TextLog::blanks(std::size_t row, std::size_t n) {
    std::size_t added = 0;
    // A run costs two bytes, a marker and a count of at most 255, so one or two blanks are cheaper
    // or equal as plain zero bytes. 300 blanks become 4, 255, 4, 45; 257 become 4, 255, 0, 0.
    while (n > 2) {
        const std::size_t run = std::min<std::size_t>(n, 255);
        bytes.push_back(4);
        bytes.push_back(static_cast<std::uint8_t>(run));
        added += 2;
        n -= run;
    }
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(0);
    added += n;
    // The length counts bytes written, not blanks: 4 for a run of 300.
    entries[row].length += static_cast<std::uint32_t>(added);
}

void TextLog::clear() {
    bytes.clear();
    // Row entries are reset along with the bytes, as their lengths would otherwise count bytes
    // that no longer exist. The number of entries stays.
    std::fill(entries.begin(), entries.end(), Entry{});
}

// ---- Page ----

std::size_t LinkHash::operator()(const Link& l) const noexcept {
    const std::size_t h = std::hash<std::string>{}(l.uri);
    // The multiplication keeps the two hashes from cancelling: with a plain xor, a link whose id
    // equals its address would hash to 0.
    return l.id ? h ^ (std::hash<std::string>{}(*l.id) * 0x9E3779B97F4A7C15ull + 1) : h;
}

namespace {
// The index maps a link to its position in the list. If the list holds a link twice, `emplace`
// keeps the lower position.
void rebuild_index(Links& links) {
    links.index.clear();
    for (std::size_t i = 0; i < links.links.size(); ++i) {
        links.index.emplace(links.links[i], static_cast<std::uint32_t>(i));
    }
}

// Trusts a hit only after comparing it with the list itself. A size mismatch or a stale hit
// rebuilds the index, and the second attempt then searches the fresh one.
std::optional<std::uint32_t> find_link(Links& links, const Link& link) {
    if (links.index.size() != links.links.size()) rebuild_index(links);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto it = links.index.find(link);
        if (it == links.index.end()) return std::nullopt;
        if (it->second < links.links.size() && links.links[it->second] == link) return it->second;
        rebuild_index(links);  // the list was changed behind the index
    }
    return std::nullopt;
}
}  // namespace

// Returns the link's position in this page's list, adding it if new, or `kNoLink` when the list is
// full of links still in use. Compaction renumbers only what `cells` holds, so an index not yet
// stored with `set_link` may be wrong after a later call.
std::uint32_t Page::link_id(const Link& link) {
    if (!links) links = std::make_unique<Links>();
    if (const auto found = find_link(*links, link)) return *found;
    std::vector<Link>& list = links->links;
    if (list.size() >= kMaxLinks) {
        // Output that keeps opening new links over the same rows would grow
        // the list without bound: keep only the links cells still carry.
        std::vector<Link> kept;
        // Maps old positions to new ones, with `kNoLink` for a link not met yet. If the cells
        // visited carry 3, 1, 3, link 3 becomes 0 and link 1 becomes 1. The mark also ensures that
        // each link is moved out of the old list just once.
        std::vector<std::uint32_t> renumber(list.size(), kNoLink);
        for (auto it = links->cells.begin(); it != links->cells.end();) {
            const bool live = it->first < cells.size() &&
                              (cells[it->first].content & cellbits::kLink) &&
                              it->second < list.size();
            if (!live) {
                it = links->cells.erase(it);
                continue;
            }
            if (renumber[it->second] == kNoLink) {
                renumber[it->second] = static_cast<std::uint32_t>(kept.size());
                kept.push_back(std::move(list[it->second]));
            }
            it->second = renumber[it->second];
            ++it;
        }
        list = std::move(kept);
        rebuild_index(*links);
        if (list.size() >= kMaxLinks) return kNoLink;
    }
    list.push_back(link);
    const auto index = static_cast<std::uint32_t>(list.size() - 1);
    links->index.emplace(link, index);
    return index;
}

// Writes the map only. The cell's `kLink` bit must be set as well, or the next compaction in
// `link_id` discards the entry.
void Page::set_link(std::uint32_t cell, std::uint32_t index) {
    if (!links) links = std::make_unique<Links>();
    links->cells[cell] = index;
}

void Page::clear_link(std::uint32_t cell) {
    if (links) links->cells.erase(cell);
}

// The pointer leads into the link vector, so adding a link to this page may invalidate it.
const Link* Page::link_of(std::uint32_t cell) const {
    if (!links) return nullptr;
    auto it = links->cells.find(cell);
    if (it == links->cells.end() || it->second >= links->links.size()) return nullptr;
    return &links->links[it->second];
}

void Page::push_zerowidth(std::uint32_t cell, char32_t ch) {
    // A full table may be mostly waste from relocated lists and overwritten cells. The rebuild
    // copies just the lists that cells still point to, and gives each such cell an entry of its
    // own.
    if (clusters.entries.size() > Clusters::kMaxEntries - 1 ||
        clusters.chars.size() > Clusters::kMaxChars) {
        Clusters rebuilt;
        for (PageCell& c : cells) {
            if (!(c.content & cellbits::kCluster)) continue;
            if (c.cluster >= clusters.entries.size() ||
                rebuilt.entries.size() >= Clusters::kMaxEntries) {
                // A stale cell of a reused page, or no room: it keeps no list.
                c.content &= ~cellbits::kCluster;
                continue;
            }
            const auto& old = clusters.entries[c.cluster];
            Clusters::Entry e{static_cast<std::uint32_t>(rebuilt.chars.size()), old.length};
            rebuilt.chars.insert(rebuilt.chars.end(), clusters.chars.begin() + old.start,
                                 clusters.chars.begin() + old.start + old.length);
            c.cluster = static_cast<std::uint16_t>(rebuilt.entries.size());
            rebuilt.entries.push_back(e);
        }
        clusters = std::move(rebuilt);
    }
    // Read after the rebuild, which may have renumbered this cell's list or taken its `kCluster`
    // bit away.
    PageCell& c = cells[cell];
    if (c.content & cellbits::kCluster) {
        // One cell keeps a bounded number of zero-width characters; output
        // that stacks more marks on one base loses the surplus.
        if (clusters.entries[c.cluster].length >= kMaxZeroWidthPerCell) return;
        clusters.push(c.cluster, ch);
        return;
    }
    // Still full after the rebuild: the character is dropped before the cell is touched, so its
    // bit never points to a missing entry.
    if (clusters.full()) return;
    clusters.entries.push_back(
        Clusters::Entry{static_cast<std::uint32_t>(clusters.chars.size()), 1});
    clusters.chars.push_back(ch);
    c.content |= cellbits::kCluster;
    c.cluster = static_cast<std::uint16_t>(clusters.entries.size() - 1);
}

// ---- Pages ----

unsigned Pages::default_shift(std::size_t cols) {
    // Rounds down to a power of two, with at least 16 rows. 80 columns give 65536 / 640 = 102,
    // hence shift 6 and 64 rows; 1000 columns give 8, raised to 16. Zero columns count as one to
    // avoid dividing by zero.
    const std::size_t v = std::max<std::size_t>(16, 65536 / (8 * std::max<std::size_t>(cols, 1)));
    return static_cast<unsigned>(std::bit_width(v) - 1);
}

Pages Pages::create(std::size_t lines, std::size_t cols, std::size_t history_limit,
                    std::optional<std::uint64_t> budget, std::optional<std::size_t> rows_per_page) {
    Pages p;
    p.budget = budget;
    p.requested_rows_per_page = rows_per_page;
    p.cols = cols;
    p.lines = lines;
    p.history_limit = history_limit;
    if (rows_per_page) {
        if (*rows_per_page == 0 || !std::has_single_bit(*rows_per_page)) fatal("rows per page");
        p.shift = static_cast<unsigned>(std::countr_zero(*rows_per_page));
    } else {
        p.shift = default_shift(cols);
    }
    // Comes last because `push_row` already uses the shift, sizes, limit and budget set above.
    for (std::size_t i = 0; i < lines; ++i) p.push_row(kDefaultStyle);
    return p;
}

// Tells whether a row count needs packing or trimming. With 64-row pages, 24 lines and a limit of
// 100, the tests hold for example at 64 (page full), 88 (64 rows in history), 89 (one more) and
// 188 (the oldest page is no longer needed). Differences that wrap below zero still have the right
// low bits.
bool Pages::boundary(std::uint64_t t) const {
    const std::uint64_t m = row_mask();
    return (t & m) == 0 || ((t - lines) & m) == 0 || ((t - 1 - lines) & m) == 0 ||
           ((t - lines - history_limit) & m) == 0;
}

void Pages::push_row(const Style& blank) {
    const std::size_t R = rows_per_page();
    if (pages.empty() || pages.back().rows == R) pages.push_back(new_page());
    if (pages.empty()) fatal("a tail page");
    Page& tail = pages.back();
    // A page's cells grow with the rows it holds: an idle screen keeps no
    // room for rows it has never reached (a fresh 80-column screen holds a
    // third of a page). Growth is by half again, capped at the page, with
    // the screen's height as the first step.
    const std::size_t need = (std::size_t{tail.rows} + 1) * cols;
    // With 80 columns, 64-row pages and 24 lines, the room goes from 24 rows to 36, 54 and then
    // 64.
    if (tail.cells.size() < need) {
        const std::size_t held = tail.cells.size() / std::max<std::size_t>(cols, 1);
        const std::size_t grown = std::min(R, std::max({std::size_t{tail.rows} + 1, held + held / 2, lines}));
        tail.cells.reserve(grown * cols);
        tail.cells.resize(grown * cols);
    }
    const std::uint16_t id = blank.is_default() ? 0 : tail.styles.intern_other(blank);
    // Resets the row's meta but not its cells, which in a reused page still hold earlier contents.
    tail.meta[tail.rows] = RowMeta::fresh(id);
    if (tail.text.enabled) {
        // Bounds the log: with 64 entries it is emptied once it exceeds 65,536 bytes, and the
        // page's earlier rows lose their logged text too.
        if (tail.text.bytes.size() > 1024 * tail.text.entries.size()) tail.text.clear();
        tail.text.reset_row(tail.rows);
    } else {
        tail.text.invalidate(tail.rows);
    }
    ++tail.rows;
    ++total_rows;
    if (!boundary(total_rows)) return;
    seal();
    trim();
}

// Prefers the whole page left by `pop_front_page`, then spare buffers, then fresh storage. Cells
// and meta of a reused page are not cleared here, since `push_row` sets up the meta row by row.
Page Pages::new_page() {
    const std::size_t R = rows_per_page();
    if (spare_page) {
        Page page = std::move(*spare_page);
        // Moving from an optional leaves it engaged; without the reset the next call would take
        // the emptied page again.
        spare_page.reset();
        page.styles.clear();
        page.clusters.clear();
        page.text.clear();
        page.text.enabled = budget.has_value();
        page.links.reset();
        page.packed.reset();
        page.rows = 0;
        page.id = next_page_id++;
        return page;
    }
    Page page;
    if (!spare_buffers.empty()) {
        PageBuffers& b = spare_buffers.back();
        page.cells = std::move(b.cells);
        page.meta = std::move(b.meta);
        page.text = std::move(b.text);
        page.clusters = std::move(b.clusters);
        spare_buffers.pop_back();
        page.text.enabled = budget.has_value();
        page.clusters.clear();
    } else {
        // Cells come with the rows (`push_row`).
        page.meta.assign(R, RowMeta{0, 0, 0, 0, 0, 0});
        page.text = TextLog::create(R, budget.has_value());
    }
    page.id = next_page_id++;
    return page;
}

void Pages::pop_front_page() {
    if (pages.empty()) fatal("a page");
    // Counts a whole page, so the front page must be full. `trim` ensures this by keeping at least
    // two pages.
    dropped_rows += rows_per_page();
    Page& front = pages.front();
    if (front.packed) {
        if (packed_pages > 0) --packed_pages;
        if (compressed_pages > 0) --compressed_pages;
        // Has to run while the page still exists. The `min` stops the unsigned sum from wrapping
        // if the footprint has grown since it was added.
        packed_bytes -= std::min(packed_bytes, page_footprint(front));
        // Dropping a stored page releases its cold-store slot through the
        // stored page's own cleanup.
    } else if (!spare_page) {
        spare_page.emplace(std::move(front));
    }
    pages.pop_front();
}

void Pages::seal() {
    // Packs every page that lies wholly in history (only while a budget is
    // set); the budget step in `trim` then compresses or drops packed pages.
    seal_history(*this);
}

void Pages::trim() {
    const std::uint64_t R = rows_per_page();
    // Drops the front page only if the remaining rows still cover the screen and the full history.
    // With the numbers used at `boundary`, 188 - 64 - 0 = 124 = 24 + 100, so the first page goes.
    while (pages.size() >= 2 && total_rows - R - dropped_rows >= lines + history_limit) {
        pop_front_page();
    }
    apply_budget(*this);
}

const Style& Pages::style(std::size_t page, std::uint16_t id) const {
    if (page >= pages.size()) fatal("out of bounds access");
    const Page& p = pages[page];
    if (!p.packed) return p.styles.get(id);
    const Unpacked& cache = fill_read_cache(*this, page);
    // A packed page's styles are read from its unpacked copy, and an id outside that list falls
    // back to the default style.
    return id == 0 || id >= cache.styles.size() ? kDefaultStyle : cache.styles[id];
}

std::optional<Link> Pages::read_link(std::size_t page, std::uint32_t cell) const {
    if (page >= pages.size()) fatal("out of bounds access");
    const Page& p = pages[page];
    if (!p.packed) {
        if (const Link* l = p.link_of(cell)) return *l;
        return std::nullopt;
    }
    const Unpacked& cache = fill_read_cache(*this, page);
    auto it = cache.link_cells.find(cell);
    // For a packed page the cell-to-link map comes from the cache, while the links themselves stay
    // with the page.
    if (!p.links || it == cache.link_cells.end() || it->second >= p.links->links.size()) {
        return std::nullopt;
    }
    return p.links->links[it->second];
}

std::uint64_t Pages::visible_history() const {
    const std::uint64_t floor = std::max(dropped_rows, history_floor);
    // Tested first because the subtraction below is unsigned. With 200 rows, 64 dropped, 24 lines
    // and a limit of 100, 112 rows remain and 100 are visible.
    if (total_rows < floor + lines) return 0;
    return std::min<std::uint64_t>(history_limit, total_rows - floor - lines);
}

std::uint64_t Pages::history_origin() const {
    if (history_limit == 0) return 0;
    const std::uint64_t v = visible_history();
    // Row number of the oldest visible history row: 200 + 0 - 24 - 100 = 76 in that example with
    // no offset. The clamp keeps the result within a signed 64-bit integer.
    const std::uint64_t origin = total_rows + origin_offset - lines - v;
    return std::min<std::uint64_t>(origin, (std::uint64_t{1} << 63) - 1);
}

// An estimate for a full page: 64 rows of 80 columns give 64 * 650 + 208 = 41,808. The 10 and 208
// also appear in `page_footprint` and should stay in step with it.
std::uint64_t Pages::unpacked_page_size() const { return rows_per_page() * (8 * cols + 10) + 208; }

std::uint64_t Pages::page_footprint(const Page& page) const {
    const std::uint64_t payload = page.packed ? payload_size(*page.packed) : 0;
    std::uint64_t links_text = 0;
    if (page.links) {
        for (const Link& l : page.links->links)
            links_text += l.uri.size() + (l.id ? l.id->size() : 0);
    }
    // Uses capacities, since that is the memory held. Cells are not counted, so for an unpacked
    // page this is not the full size.
    return 208 + payload + 10 * page.meta.capacity() + 16 * page.styles.styles.capacity() +
           links_text;
}

std::uint64_t Pages::history_footprint() const {
    const std::uint64_t R = rows_per_page();
    const std::uint64_t h = total_rows > lines ? total_rows - lines : 0;
    // Rows already packed or dropped are taken off the history, and the rest is rounded up to
    // pages. With 300 rows, 24 lines, 64-row pages, one dropped and one packed, 276 - 128 = 148
    // rows make 3 pages.
    const std::uint64_t e = packed_pages * R + dropped_rows;
    const std::uint64_t u = h > e ? (h - e + R - 1) / R : 0;
    const std::uint64_t live = pages.size() - std::min<std::uint64_t>(pages.size(), packed_pages);
    return packed_bytes + unpacked_page_size() * std::min(live, u);
}

}  // namespace pemu::term
