/*
 * Turns grid cores into strings, or into a yes-or-no verdict, that a test can check. screen_text
 * calls row_text to get the visible characters, while core_state calls row_state to dump the
 * contents behind style, cluster and link references. same_state walks both cores by absolute row
 * number from dropped_rows up and stops at the first difference. Live rows are read straight from
 * their pages; once either side's page is packed, both rows go through read_row and packed_wrapped
 * instead.
 */
#pragma once
// Helpers shared by the grid tests: reading a core's screen back as text and
// comparing two cores cell by cell.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <pemu/platform/utf8.hpp>

#include "core_probe.hpp"
#include "pemu/term/grid/cell.hpp"
#include "pemu/term/grid/core.hpp"
#include "pemu/term/grid/packed_page.hpp"

namespace pemu::term::testing {

inline std::string utf8(char32_t c) { return platform::utf8::encode(c); }

inline std::string utf8(std::u32string_view text) {
    std::string s;
    for (char32_t c : text) s += utf8(c);
    return s;
}

// One screen row as text: empty cells as '.', spacers left out, zero-width
// characters after their base; trailing empty cells trimmed.
inline std::string row_text(const Core& core, std::size_t row) {
    std::string s;
    for (std::size_t c = 0; c < core.cols; ++c) {
        const PageCell cell = core.cell_at(row, c);
        // A wide character is printed from its first cell, so skipping the spacer keeps it from
        // adding a stray blank to the text.
        if (cell.content & cellbits::kSpacers) continue;
        const char32_t ch = cell.ch();
        // An empty cell and a written full stop both give '.', so this text cannot tell them
        // apart; core_state can.
        s += ch == 0 ? std::string(".") : utf8(ch);
        for (char32_t z : CoreProbe::zerowidth_hot(core, row, c)) s += utf8(z);
    }
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

inline std::vector<std::string> screen_text(const Core& core) {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < core.rows; ++r) out.push_back(row_text(core, r));
    return out;
}

// Every observable fact of a row, with page-local ids resolved, so that two
// cores whose pages interned in a different order still compare equal.
inline std::string row_state(const Core& core, const Page& page, std::size_t pr) {
    // Reads page.meta and page.cells directly, so the page must be live; core_state checks that
    // before calling. pr counts rows within the page, not absolute rows.
    std::ostringstream o;
    const RowMeta& m = page.meta[pr];
    const Style& bs = page.styles.get(m.blank_style);
    o << "w" << m.width << " bs" << bs.flags << "/" << int(bs.bg.tag) << ":" << bs.bg.named_code()
      << " fd" << m.first_damaged << " wr" << int(m.wrapped) << " d" << int(m.dirty) << " b"
      << int(m.blank) << " |";
    // Stops at the row's width: cells past it are not part of the row and may hold leftovers.
    for (std::size_t c = 0; c < m.width; ++c) {
        const PageCell cell = page.cells[pr * core.cols + c];
        const Style& s = page.styles.get(cell.style);
        // The cluster bit is masked out because the cluster's characters follow in brackets.
        // std::hex stays set on a stream, so each use is paired with std::dec to keep later
        // numbers decimal.
        o << " " << std::hex << (cell.content & ~cellbits::kCluster) << std::dec << "/" << s.flags
          << ":" << int(s.fg.tag) << s.fg.named_code() << int(s.fg.g) << int(s.fg.b) << ":"
          << int(s.bg.tag) << s.bg.named_code();
        if (cell.content & cellbits::kCluster) {
            o << "[";
            for (std::uint32_t i = 0; i < page.clusters.length_of(cell.cluster); ++i) {
                o << std::hex << static_cast<std::uint32_t>(page.clusters.begin_of(cell.cluster)[i])
                  << std::dec << ",";
            }
            o << "]";
        }
        if (cell.content & cellbits::kLink) {
            // Links are looked up by the cell's index in the whole page: row 2, column 5 of 80
            // columns is 165. A cell flagged as linked but without an entry prints as "?".
            const Link* l = page.link_of(static_cast<std::uint32_t>(pr * core.cols + c));
            o << "<" << (l ? l->uri : std::string("?")) << ">";
        }
    }
    return o.str();
}

inline std::string core_state(const Core& core) {
    std::ostringstream o;
    o << "cursor " << core.cursor_row << "," << core.cursor_col << " pw" << core.pending_wrap
      << " total " << core.pages.total_rows << " dropped " << core.pages.dropped_rows << " offset "
      << core.pages.origin_offset << "\n";
    const Pages& p = core.pages;
    const std::uint64_t first = p.dropped_rows;
    // Rows below dropped_rows are gone from the store, so the walk starts there.
    for (std::uint64_t abs = first; abs < p.total_rows; ++abs) {
        const Page& page = p.pages[p.page_of(abs)];
        // A packed page has no live cells to print, so only its state is noted; two cores with
        // different packed text can give equal strings here. same_state does compare that text.
        if (page.packed) {
            o << abs << ": packed\n";
            continue;
        }
        o << abs << ": " << row_state(core, page, p.row_in_page(abs)) << "\n";
    }
    return o.str();
}

}  // namespace pemu::term::testing

namespace pemu::term::testing {

// The soft-wrap flag of a row as the store reads it back, packed or not.
inline bool packed_wrapped(const Pages& p, std::uint64_t abs) {
    const std::size_t page = p.page_of(abs);
    const std::size_t r = p.row_in_page(abs);
    if (!p.pages[page].packed) return p.pages[page].meta[r].wrapped != 0;
    const Unpacked& u = fill_read_cache(p, page);
    // A row the decoded page does not contain counts as not wrapped.
    return r < u.meta.size() && u.meta[r].wrapped != 0;
}

// Fast structural comparison of two cores' cursors and rows (ids resolved);
// packed rows compare by what readers get back.
inline bool same_state(const Core& a, const Core& b) {
    // Equal totals and dropped counts must be established first, because the loop below uses a's
    // row range to index into both cores.
    if (a.cursor_row != b.cursor_row || a.cursor_col != b.cursor_col ||
        a.pending_wrap != b.pending_wrap || a.pages.total_rows != b.pages.total_rows ||
        a.pages.dropped_rows != b.pages.dropped_rows ||
        a.pages.origin_offset != b.pages.origin_offset) {
        return false;
    }
    const Pages& pa = a.pages;
    const Pages& pb = b.pages;
    for (std::uint64_t abs = pa.dropped_rows; abs < pa.total_rows; ++abs) {
        const Page& ga = pa.pages[pa.page_of(abs)];
        const Page& gb = pb.pages[pb.page_of(abs)];
        if (ga.packed || gb.packed) {
            // Packed history compares by what readers get back.
            const auto line =
                static_cast<std::int32_t>(static_cast<std::int64_t>(abs) -
                                          static_cast<std::int64_t>(pa.total_rows - pa.lines));
            std::vector<Cell> ra, rb;
            read_row(pa, line, ra);
            read_row(pb, line, rb);
            if (ra.size() != rb.size() || packed_wrapped(pa, abs) != packed_wrapped(pb, abs))
                return false;
            for (std::size_t c = 0; c < ra.size(); ++c) {
                const Cell& x = ra[c];
                const Cell& y = rb[c];
                if (x.c != y.c || !(x.fg == y.fg) || !(x.bg == y.bg) || x.flags != y.flags)
                    return false;
                // A missing zero-width list and an empty one count as equal; only lists with
                // characters are compared.
                const bool xz = x.zerowidth() && !x.zerowidth()->empty();
                const bool yz = y.zerowidth() && !y.zerowidth()->empty();
                if (xz != yz || (xz && *x.zerowidth() != *y.zerowidth())) return false;
                // Links on this path are compared by URI alone, while the live path below compares
                // the whole Link.
                const bool xl = x.extra && x.extra->hyperlink;
                const bool yl = y.extra && y.extra->hyperlink;
                if (xl != yl || (xl && x.extra->hyperlink->uri() != y.extra->hyperlink->uri()))
                    return false;
            }
            continue;
        }
        const std::size_t r = pa.row_in_page(abs);
        const RowMeta& ma = ga.meta[r];
        const RowMeta& mb = gb.meta[r];
        // Live rows must also agree on bookkeeping such as damage and dirty state, which the
        // packed path leaves out. Blank styles are compared by value, as their ids may differ
        // between pages.
        if (ma.width != mb.width || ma.first_damaged != mb.first_damaged ||
            ma.wrapped != mb.wrapped || ma.dirty != mb.dirty || ma.blank != mb.blank ||
            !(ga.styles.get(ma.blank_style) == gb.styles.get(mb.blank_style))) {
            return false;
        }
        for (std::size_t c = 0; c < ma.width; ++c) {
            const PageCell ca = ga.cells[r * a.cols + c];
            const PageCell cb = gb.cells[r * b.cols + c];
            // Equal content means equal cluster and link flags too, so testing ca's flags below
            // covers both cells.
            if (ca.content != cb.content || !(ga.styles.get(ca.style) == gb.styles.get(cb.style))) {
                return false;
            }
            if (ca.content & cellbits::kCluster) {
                const std::uint32_t n = ga.clusters.length_of(ca.cluster);
                // The lengths must match before the loop, or an index valid for one cluster could
                // run past the other.
                if (n != gb.clusters.length_of(cb.cluster)) return false;
                for (std::uint32_t i = 0; i < n; ++i) {
                    if (ga.clusters.begin_of(ca.cluster)[i] !=
                        gb.clusters.begin_of(cb.cluster)[i]) {
                        return false;
                    }
                }
            }
            if (ca.content & cellbits::kLink) {
                const Link* la = ga.link_of(static_cast<std::uint32_t>(r * a.cols + c));
                const Link* lb = gb.link_of(static_cast<std::uint32_t>(r * b.cols + c));
                // A linked cell with no entry on either side counts as a difference, even when
                // both lack it.
                if (!la || !lb || !(*la == *lb)) return false;
            }
        }
    }
    return true;
}

}  // namespace pemu::term::testing
