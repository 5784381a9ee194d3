/*
 * Builds the expected packed form of a page for comparison with pack_page. packed_bytes collects
 * row metadata, style references and row streams separately, then joins them and appends the style
 * table. Each row with a nonzero width takes the first form that applies: its bytes from the text
 * log, the plain form from plain_row, or the general form from GeneralRows. The general form
 * tracks a current style across rows, so rows must be handled in page order.
 */
#pragma once
// A plain, unhurried packer kept beside the tests: it writes a page's packed
// bytes by the format's rules one byte at a time into a vector, with the
// eight-cell blocks examined exactly where the production packer examines
// them. The production packer must produce the very same bytes.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "pemu/term/grid/packed_page.hpp"
#include "pemu/term/grid/unicode.hpp"

namespace pemu::term::reference {

using Bytes = std::vector<std::uint8_t>;
namespace rcb = cellbits;

// Spacer cells hold a space plus their flag; the packers match this whole word, so a spacer with
// any further flag is not taken for an ordinary one.
inline constexpr std::uint32_t kLeadingSpacerWord = rcb::kLeadingSpacer | 0x20;
inline constexpr std::uint32_t kTrailingSpacerWord = rcb::kTrailingSpacer | 0x20;
// Flags that rule out the short narrow forms. Cluster and link flags are absent because
// GeneralRows::cell writes those as tokens of their own.
inline constexpr std::uint32_t kNotNarrow = rcb::kWide | rcb::kSpacers | rcb::kMarks | rcb::kWrapMark;

inline bool scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }
inline unsigned width(char32_t c) { return width_of(property(c)); }
// The unsigned subtraction does both range checks at once: 0x20 to 0x7E pass, 0x1F wraps to a huge
// number and 0x7F gives 0x5F, so both fail.
inline bool text_byte(std::uint32_t c) { return c - 0x20u < 0x5Fu || c == 0x09; }

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02,
// and 0 still takes one byte.
inline void varint(Bytes& out, std::uint64_t n) {
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<std::uint8_t>(n | 0x80));
  out.push_back(static_cast<std::uint8_t>(n));
}
inline void u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void utf8(Bytes& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<std::uint8_t>(c));
  } else if (c < 0x800) {
    out.insert(out.end(), {static_cast<std::uint8_t>(0xC0 | (c >> 6)),
                           static_cast<std::uint8_t>(0x80 | (c & 0x3F))});
  } else if (c < 0x10000) {
    out.insert(out.end(), {static_cast<std::uint8_t>(0xE0 | (c >> 12)),
                           static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<std::uint8_t>(0x80 | (c & 0x3F))});
  } else {
    out.insert(out.end(), {static_cast<std::uint8_t>(0xF0 | (c >> 18)),
                           static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F)),
                           static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<std::uint8_t>(0x80 | (c & 0x3F))});
  }
}
// The run token takes two bytes, so one or two empty cells are cheaper or no dearer as 00 bytes. A
// count holds at most 255: 300 cells give 04 FF 04 2D, and 257 give 04 FF 00 00.
inline void empty_run(Bytes& out, std::size_t r) {
  for (; r > 2; r -= std::min<std::size_t>(r, 255)) {
    out.push_back(0x04);
    out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(r, 255)));
  }
  for (; r > 0; --r) out.push_back(0x00);
}

// Eight cells in style `style`: 0 when any is not a flagless ASCII cell of
// that style, else 1 all printable or tabs, 2 all empty, 3 mixed.
inline int block_of(const PageCell* c, std::uint16_t style) {
  // Reads eight cells unconditionally, so callers first check that many remain in the row. Control
  // characters and 0x7F are below 0x80 but not text, and so end up as mixed.
  bool text = true, empty = true;
  for (int k = 0; k < 8; ++k) {
    if (c[k].style != style || c[k].content >= 0x80) return 0;
    text = text && text_byte(c[k].content);
    empty = empty && c[k].content == 0;
  }
  return text ? 1 : empty ? 2 : 3;
}

// Returns false as soon as a cell does not fit, with part of the row already in out; the caller
// must cut that off.
inline bool plain_row(Bytes& out, const PageCell* cells, const RowMeta& m) {
  const std::size_t w = m.width;
  const std::uint16_t b = m.blank_style;
  const std::size_t n = std::min<std::size_t>(w, m.first_damaged);
  out.push_back(0x7F);
  // The count of skipped leading cells fits one byte up to 254; FF announces a two-byte count, so
  // 300 is written FF 2C 01.
  if (n <= 254) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0xFF);
    u16(out, static_cast<std::uint16_t>(n));
  }
  std::size_t run = 0;
  std::size_t i = n;
  while (i < w) {
    if (i + 8 <= w) {
      const int block = block_of(cells + i, b);
      if (block == 1) {
        empty_run(out, run);
        run = 0;
        for (std::size_t k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(cells[i + k].content));
        i += 8;
        continue;
      }
      // Only counted, not written, so that empty cells before and after this block join into one
      // run.
      if (block == 2) {
        run += 8;
        i += 8;
        continue;
      }
    }
    // i moves on here, so cells[i] in the tests below is the following cell.
    const PageCell& cell = cells[i++];
    if (cell.style != b) return false;
    const std::uint32_t x = cell.content;
    if (x == 0) {
      ++run;
      continue;
    }
    empty_run(out, run);
    run = 0;
    const char32_t c = x & rcb::kCharMask;
    const std::uint32_t flags = x & ~rcb::kCharMask;
    if (flags == 0 && text_byte(c)) {
      out.push_back(static_cast<std::uint8_t>(c));
    } else if (x == kLeadingSpacerWord) {
      // A wide character is written without its spacer, which the reader restores. That works only
      // if the width table says 2 and the next cell is a plain spacer in the same style; otherwise
      // the row leaves this form.
      out.push_back(0x05);
    } else if (flags == rcb::kWide && c >= 0x80 && scalar(c) && width(c) == 2 && i < w &&
               cells[i].content == kTrailingSpacerWord && cells[i].style == b) {
      push_char(out, c);
      ++i;
    } else if (flags == 0 && c >= 0xA0 && scalar(c) && width(c) <= 1) {
      push_char(out, c);
    } else {
      return false;
    }
  }
  // Empty cells at the end still lie within the row's width and must be written.
  empty_run(out, run);
  return true;
}

// Writes rows in the general form, where style changes and arbitrary cells are allowed. One object
// serves the whole page, because s, the style in force, carries over from one general row to the
// next.
struct GeneralRows {
  Bytes& out;
  Bytes& refs;
  const Page& page;
  std::uint16_t s = 0;

  // The stream gets only the marker 02; the style id goes to refs as two bytes. An "x" in style 1
  // after style 0 gives 02 78 in the rows and 01 00 in refs.
  void to(std::uint16_t t) {
    if (t == s) return;
    out.push_back(0x02);
    u16(refs, t);
    s = t;
  }

  void row(const PageCell* cells, std::size_t w, std::uint32_t row_base) {
    std::size_t run = 0;
    // Pending empty cells must go out before any other token, or the cells would be decoded in the
    // wrong order.
    auto flush = [&] {
      empty_run(out, run);
      run = 0;
    };
    std::size_t i = 0;
    while (i < w) {
      if (i + 8 <= w) {
        // Tested against the style in force, so a block wholly in another style comes back as 0
        // and goes cell by cell, where the switch is written.
        const int block = block_of(cells + i, s);
        const std::size_t end = i + 8;
        if (block == 1) {
          flush();
          for (; i < end; ++i) out.push_back(static_cast<std::uint8_t>(cells[i].content));
          continue;
        }
        if (block == 2) {
          run += 8;
          i = end;
          continue;
        }
        if (block == 3) {
          while (i < end) {
            const std::uint32_t ch = cells[i].content;
            if (ch == 0) {
              ++run;
              ++i;
            } else if (text_byte(ch)) {
              flush();
              out.push_back(static_cast<std::uint8_t>(ch));
              ++i;
            } else {
              // Only control characters and 0x7F get here, and cell writes each of them verbatim,
              // advancing by one.
              flush();
              cell(cells, w, row_base, i);
            }
          }
          continue;
        }
        // A wide pair or an empty run can carry i past end, so the next block starts wherever cell
        // stops, not at a multiple of eight.
        flush();
        while (i < end) cell(cells, w, row_base, i);
        continue;
      }
      flush();
      cell(cells, w, row_base, i);
    }
    flush();
  }

  // Writes the cell at i and advances i past all it covered. The order is link, cluster, style
  // switch, then the character, so what decorates a cell comes before it.
  void cell(const PageCell* cells, std::size_t w, std::uint32_t row_base, std::size_t& i) {
    const PageCell& c = cells[i];
    const std::uint32_t x = c.content;
    const bool link = (x & rcb::kLink) != 0;
    const bool cluster = (x & rcb::kCluster) != 0;
    if (link) {
      out.push_back(0xC0);
      u16(out, static_cast<std::uint16_t>(
                   std::min<std::uint32_t>(page.links->cells.at(static_cast<std::uint32_t>(row_base + i)),
                                           0xFFFF)));
    }
    if (cluster) {
      const auto& e = page.clusters.entries.at(c.cluster);
      // The count is one byte, so a cluster of 300 characters keeps its first 255.
      const std::uint32_t count = std::min<std::uint32_t>(e.length, 255);
      out.push_back(0x03);
      out.push_back(static_cast<std::uint8_t>(count));
      for (std::uint32_t k = 0; k < count; ++k) {
        const char32_t ch = page.clusters.chars.at(e.start + k);
        // Common combining marks shrink to one byte from 10 to 7F: U+0301 becomes 11. ASCII would
        // collide with that range and so needs the 01 prefix.
        if (ch >= 0x300 && ch <= 0x36F) {
          out.push_back(static_cast<std::uint8_t>(ch - 0x300 + 0x10));
        } else if (ch < 0x80) {
          out.push_back(0x01);
          out.push_back(static_cast<std::uint8_t>(ch));
        } else {
          utf8(out, ch);
        }
      }
    }
    const char32_t ch = x & rcb::kCharMask;
    const std::uint32_t rest = x & ~(rcb::kCharMask | rcb::kCluster | rcb::kLink);
    const bool narrow = (x & kNotNarrow) == 0;
    if (narrow && ch == 0) {
      to(c.style);
      std::size_t run = 1;
      // A link or cluster belongs to this one cell, so such a cell is never merged with its
      // neighbours.
      if (!cluster && !link) {
        while (i + run < w && run < 255 && cells[i + run].content == x &&
               cells[i + run].style == c.style)
          ++run;
      }
      if (run >= 3) {
        out.push_back(0x04);
        out.push_back(static_cast<std::uint8_t>(run));
        i += run;
      } else {
        // For a run of two, only the first cell is written; the next call handles the second.
        out.push_back(0x00);
        ++i;
      }
      return;
    }
    if (narrow && text_byte(ch)) {
      to(c.style);
      out.push_back(static_cast<std::uint8_t>(ch));
    } else if (rest == rcb::kLeadingSpacer && ch == 0x20) {
      to(c.style);
      out.push_back(0x05);
    } else if (narrow && ch >= 0x80 && scalar(ch) && width(ch) <= 1) {
      to(c.style);
      push_char(out, ch);
    } else if (rest == rcb::kWide && ch >= 0x80 && scalar(ch) && width(ch) == 2 && i + 1 < w &&
               cells[i + 1].content == kTrailingSpacerWord && cells[i + 1].style == c.style) {
      to(c.style);
      push_char(out, ch);
      ++i;
    } else {
      // Anything else is stored whole, low byte first. Cluster and link were already written as
      // tokens, so their flags and the index are cleared. No style switch is written and s stays
      // as it was.
      PageCell v = c;
      v.content &= ~(rcb::kCluster | rcb::kLink);
      v.cluster = 0;
      out.push_back(0x01);
      for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(v.word() >> (8 * k)));
    }
    ++i;
  }
};

// The packed bytes of a live page; the page does not change.
inline Bytes packed_bytes(const Page& page, std::size_t cols) {
  Bytes meta, refs, rows;
  for (std::size_t r = 0; r < page.rows; ++r) {
    varint(meta, page.meta[r].width);
    // Style id and wrap flag share one number: style 3 on a wrapped row gives 7.
    varint(meta, std::uint64_t{page.meta[r].blank_style} * 2 + (page.meta[r].wrapped ? 1 : 0));
  }
  const TextLog& log = page.text;
  auto logged = [&](std::size_t r) {
    // An entry counts only if it lies wholly inside the log; widening to size_t first keeps the
    // sum from wrapping.
    return log.enabled && r < log.entries.size() && log.entries[r].start != TextLog::kInvalid &&
           std::size_t{log.entries[r].start} + log.entries[r].length <= log.bytes.size();
  };
  GeneralRows general{rows, refs, page};
  for (std::size_t r = 0; r < page.rows; ++r) {
    const RowMeta& m = page.meta[r];
    if (m.width == 0) continue;
    const PageCell* cells = page.cells.data() + r * cols;
    // The logged bytes win over the cells and are copied unchanged.
    if (logged(r)) {
      const auto& e = log.entries[r];
      rows.insert(rows.end(), log.bytes.begin() + e.start, log.bytes.begin() + e.start + e.length);
      continue;
    }
    if (m.blank) {
      const std::size_t mark = rows.size();
      if (plain_row(rows, cells, m)) continue;
      // Drops the partial plain row before the general form starts over. plain_row never touches
      // refs or the current style, so the row bytes are all there is to undo.
      rows.resize(mark);
    }
    general.row(cells, m.width, static_cast<std::uint32_t>(r * cols));
  }
  Bytes out = meta;
  // This is the length in bytes, not the number of switches: one switch gives 2.
  varint(out, refs.size());
  out.insert(out.end(), refs.begin(), refs.end());
  out.insert(out.end(), rows.begin(), rows.end());
  const auto& styles = page.styles.styles;
  varint(out, styles.size());
  // The count includes id 0, but its entry is left out, so two styles give 02 followed by one
  // entry.
  for (std::size_t id = 1; id < styles.size(); ++id) {
    put_color(out, styles[id].fg);
    put_color(out, styles[id].bg);
    // A single 03 in place of a colour means no underline colour.
    if (styles[id].underline.is_none()) out.push_back(0x03);
    else put_color(out, styles[id].underline);
    varint(out, styles[id].flags);
  }
  return out;
}

}  // namespace pemu::term::reference
