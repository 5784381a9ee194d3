#include "pemu/term/grid/packed_page.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "pemu/term/grid/cold_pages.hpp"
#include "pemu/term/grid/fatal.hpp"
#include "pemu/term/grid/page_codes.hpp"
#include "pemu/term/grid/page_compress.hpp"
#include "pemu/term/grid/unicode.hpp"

namespace pemu::term {
namespace {

namespace cb = cellbits;

// Row-stream tokens.
constexpr std::uint8_t kPlainHeader = 0x7F;
constexpr std::uint8_t kEmpty = 0x00;
constexpr std::uint8_t kVerbatim = 0x01;
constexpr std::uint8_t kStyleSwitch = 0x02;
constexpr std::uint8_t kClusterToken = 0x03;
constexpr std::uint8_t kEmptyRun = 0x04;
constexpr std::uint8_t kLeadingSpacerToken = 0x05;
constexpr std::uint8_t kLinkToken = 0xC0;
constexpr std::uint8_t kMarkToken = 0xC1;
constexpr std::uint8_t kNoColor = 0x03;

constexpr std::uint32_t kLeadingSpacerWord = cb::kLeadingSpacer | 0x20;
constexpr std::uint32_t kTrailingSpacerWord = cb::kTrailingSpacer | 0x20;
// Bits that make a word not "narrow": wide, the spacers, marks, wrap mark.
constexpr std::uint32_t kNotNarrow = cb::kWide | cb::kSpacers | cb::kMarks | cb::kWrapMark;

// Named colours: 0-15, then 256-268.
constexpr std::size_t kNamedEntries = 29;

// Page codes (kByteToPage, kPageToByte) come from page_codes.hpp, shared
// with the text input that logs rows in the same form.

bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }
unsigned display_width(char32_t c) { return width_of(property(c)); }

// Writes bytes into a reused buffer through a raw pointer. The encoders
// reserve room for a whole row (and for each cluster's characters) before
// writing it, so a byte store is one move without a capacity check; the
// buffer's size runs ahead of what has been written.
// Builds with assertions check every store against the reserved room.
class Writer {
 public:
  // Writes from the start of the buffer. The buffer keeps its whole
  // capacity as its size from one use to the next (nothing trims it), so
  // making room never fills bytes that are about to be written anyway.
  explicit Writer(std::vector<std::uint8_t>& v) : v_(v) {
    if (v_.size() < v_.capacity()) v_.resize(v_.capacity());
    p_ = v_.data();
    end_ = v_.data() + v_.size();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Makes room for k more bytes.
  void reserve(std::size_t k) {
    if (static_cast<std::size_t>(end_ - p_) < k) grow(k);
  }
  void push_back(std::uint8_t b) {
    check(1);
    *p_++ = b;
  }
  void append8(std::uint64_t bytes) {
    check(8);
    std::memcpy(p_, &bytes, 8);  // little-endian: lowest byte first
    p_ += 8;
  }
  // Reserves room for the bytes itself.
  void append(std::span<const std::uint8_t> bytes) {
    reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(p_, bytes.data(), bytes.size());
    p_ += bytes.size();
  }
  std::size_t size() const { return static_cast<std::size_t>(p_ - v_.data()); }
  // Hands the write position to a loop that keeps it in a local (see
  // `GeneralEncoder::encode`) and takes it back.
  std::uint8_t* cursor() const { return p_; }
  std::uint8_t* room_end() const { return end_; }
  void set_cursor(std::uint8_t* p) {
    p_ = p;
    check(0);
  }
  void truncate(std::size_t n) { p_ = v_.data() + n; }
  // What has been written.
  std::span<const std::uint8_t> written() const { return {v_.data(), size()}; }

 private:
  void check([[maybe_unused]] std::size_t k) const {
#ifndef NDEBUG
    if (p_ > end_ || static_cast<std::size_t>(end_ - p_) < k) fatal("writer room");
#endif
  }
  [[gnu::noinline]] void grow(std::size_t k) {
    const std::size_t n = size();
    v_.resize(std::max(v_.size() * 2, n + k + 256));
    p_ = v_.data() + n;
    end_ = v_.data() + v_.size();
  }
  std::vector<std::uint8_t>& v_;
  std::uint8_t* p_ = nullptr;
  std::uint8_t* end_ = nullptr;
};

// A byte sink over a raw write position into room made beforehand.
struct PtrOut {
  std::uint8_t* p;
  void push_back(std::uint8_t b) { *p++ = b; }
};

// Most bytes the general form writes for one cell, not counting a cluster's
// characters: a link token (3) and a verbatim word (9).
constexpr std::size_t kGeneralCellRoom = 12;
// Most bytes the plain form writes for one cell (a four-byte UTF-8
// character); its header takes at most four.
constexpr std::size_t kPlainCellRoom = 4;
constexpr std::size_t kRowSlack = 8;

std::size_t varint_size(std::uint64_t n) {
  std::size_t k = 1;
  for (; n >= 0x80; n >>= 7) ++k;
  return k;
}

// Bytes `put_color` writes for a colour.
std::size_t color_size(const Color& color) {
  switch (color.tag) {
    case Color::kNamed:
    case Color::kIndexed:
      return 2;
    case Color::kRgb:
      return 4;
    default:
      return 1;
  }
}

template <class Out>
void put_varint(Out& out, std::uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
}

template <class Out>
void put_u16(Out& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

template <class Out>
void put_color_to(Out& out, const Color& color) {
  switch (color.tag) {
    case Color::kNamed: {
      const std::uint16_t code = color.named_code();
      out.push_back(0x00);
      if (code <= 15) out.push_back(static_cast<std::uint8_t>(code));
      else if (code >= 256 && code <= 268) out.push_back(static_cast<std::uint8_t>(code - 240));
      else fatal("every named color is listed");
      return;
    }
    case Color::kRgb:
      for (std::uint8_t b : {std::uint8_t{0x01}, color.r, color.g, color.b}) out.push_back(b);
      return;
    case Color::kIndexed:
      out.push_back(0x02);
      out.push_back(color.index());
      return;
    default:
      out.push_back(kNoColor);
  }
}

template <class Out>
[[gnu::always_inline]] inline void put_utf8(Out& out, char32_t c) {
  if (!is_scalar(c)) fatal("cells hold scalars");
  if (c < 0x80) {
    out.push_back(static_cast<std::uint8_t>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<std::uint8_t>(0xE0 | (c >> 12)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<std::uint8_t>(0xF0 | (c >> 18)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
  }
}

// Empty-cell runs: pairs 04 n while more than two remain, then single 00s.
template <class Out>
void put_empty_run(Out& out, std::size_t r) {
  while (r > 2) {
    const std::size_t n = std::min<std::size_t>(r, 255);
    out.push_back(kEmptyRun);
    out.push_back(static_cast<std::uint8_t>(n));
    r -= n;
  }
  for (; r > 0; --r) out.push_back(kEmpty);
}

template <class Out>
[[gnu::always_inline]] inline void put_char(Out& out, char32_t c);

// ---- Encoder ---------------------------------------------------------------

bool is_text_byte(std::uint32_t c) { return c - 0x20u < 0x5Fu || c == 0x09; }

// Eight cells at a time: a block of ASCII cells in one style without flag bits
// is either all text, all empty, or mixed; anything else goes cell by cell.
enum class Block : std::uint8_t { other, text, empty, mixed };

struct Classified {
  Block block;
  std::uint64_t bytes;  // the eight characters, first cell in the lowest byte
};

[[gnu::always_inline]] inline Classified classify8(const PageCell* c, std::uint16_t style) {
  const std::uint64_t want = std::uint64_t{style} << 32;
  constexpr std::uint64_t kMask = 0x0000FFFFFFFFFF80ULL;  // flags, high char bits, style
  // Rows of wide characters or in many styles rarely start a block: their
  // first cell alone tells, which spares the other seven loads.
  if (((std::bit_cast<std::uint64_t>(c[0]) & kMask) ^ want) != 0) return {Block::other, 0};
  std::uint64_t diff = 0;
  std::uint64_t bytes = 0;
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    const auto w = std::bit_cast<std::uint64_t>(c[k]);
    diff |= (w & kMask) ^ want;
    bytes |= (w & 0x7F) << (8 * k);
  }
  if (diff != 0) return {Block::other, 0};
  if (bytes == 0) return {Block::empty, 0};
  // Every byte is below 0x80, so these per-byte sums never carry into the
  // next byte.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t printable = (bytes + 0x60 * kOnes) & ~(bytes + kOnes) & kHigh;  // 0x20-0x7E
  const std::uint64_t tab = ~((bytes ^ (0x09 * kOnes)) + 0x7F * kOnes) & kHigh;
  return {(printable | tab) == kHigh ? Block::text : Block::mixed, bytes};
}

// The plain form of a row; false (with `out` holding partial output) when a
// cell does not fit it.
bool encode_plain(Writer& out, const PageCell* cells, const RowMeta& m) {
  const std::size_t w = m.width;
  const std::uint16_t b = m.blank_style;
  const std::size_t n = std::min<std::size_t>(w, m.first_damaged);
  out.reserve(kPlainCellRoom * w + kRowSlack);
  out.push_back(kPlainHeader);
  if (n <= 254) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0xFF);
    put_u16(out, static_cast<std::uint16_t>(n));
  }
  std::size_t run = 0;
  std::size_t i = n;
  while (i < w) {
    if (i + 8 <= w) {
      const auto [block, bytes] = classify8(cells + i, b);
      if (block == Block::text) {
        if (run > 0) put_empty_run(out, run);
        run = 0;
        out.append8(bytes);
        i += 8;
        continue;
      }
      if (block == Block::empty) {
        run += 8;
        i += 8;
        continue;
      }
    }
    const PageCell& cell = cells[i];
    if (cell.style != b) return false;
    const std::uint32_t x = cell.content;
    ++i;
    if (x == 0) {
      ++run;
      continue;
    }
    put_empty_run(out, run);
    run = 0;
    const char32_t c = x & cb::kCharMask;
    const std::uint32_t flags = x & ~cb::kCharMask;
    if (flags == 0 && is_text_byte(c)) {
      out.push_back(static_cast<std::uint8_t>(c));
    } else if (x == kLeadingSpacerWord) {
      out.push_back(kLeadingSpacerToken);
    } else if (flags == cb::kWide && c >= 0x80 && is_scalar(c) && display_width(c) == 2 && i < w &&
               cells[i].content == kTrailingSpacerWord && cells[i].style == b) {
      // The decoder recreates the spacer from the width table, which is why
      // a wide flag the table disagrees with goes to the general form.
      put_char(out, c);
      ++i;
    } else if (flags == 0 && c >= 0xA0 && is_scalar(c) && display_width(c) <= 1) {
      put_char(out, c);
    } else {
      return false;
    }
  }
  put_empty_run(out, run);
  return true;
}

// Where a general row is being written: the positions in the row stream and
// in the style-reference block, and the current style. A byte stored through
// a pointer may alias anything, so positions kept in the writers would be
// reloaded and stored again around every byte; the encoder keeps them in
// this local object instead, which the compiler holds in registers, and
// hands them back to the writers when it is done.
struct Pos {
  std::uint8_t* o;
  std::uint8_t* rf;
  std::uint16_t s;

  void push_back(std::uint8_t b) { *o++ = b; }
  void append8(std::uint64_t bytes) {
    std::memcpy(o, &bytes, 8);  // little-endian: lowest byte first
    o += 8;
  }
  void switch_to(std::uint16_t t) {
    if (t == s) return;
    *o++ = kStyleSwitch;
    rf[0] = static_cast<std::uint8_t>(t);
    rf[1] = static_cast<std::uint8_t>(t >> 8);
    rf += 2;
    s = t;
  }
};

// A cell word written whole, without the cluster and link bits and the
// cluster index (their tokens come before it).
[[gnu::always_inline]] inline void put_verbatim(Pos& p, const PageCell& cell) {
  PageCell v = cell;
  v.content &= ~(cb::kCluster | cb::kLink);
  v.cluster = 0;
  p.push_back(kVerbatim);
  p.append8(v.word());
}

// The cluster token, the count and the zero-width characters.
[[gnu::always_inline]] inline void put_marks(Pos& p, const char32_t* marks, std::uint32_t count) {
  p.push_back(kClusterToken);
  p.push_back(static_cast<std::uint8_t>(count));
  for (std::uint32_t k = 0; k < count; ++k) {
    const char32_t ch = marks[k];
    if (ch >= 0x300 && ch <= 0x36F) {
      p.push_back(static_cast<std::uint8_t>(ch - 0x300 + 0x10));
    } else if (ch < 0x80) {
      p.push_back(kVerbatim);
      p.push_back(static_cast<std::uint8_t>(ch));
    } else {
      put_utf8(p, ch);
    }
  }
}

struct GeneralEncoder {
  Writer& out;
  Writer& refs;
  const Page& page;
  std::uint16_t s = 0;  // carries over from one general row to the next

  Pos take() const { return Pos{out.cursor(), refs.cursor(), s}; }
  void give_back(const Pos& p) {
    out.set_cursor(p.o);
    refs.set_cursor(p.rf);
    s = p.s;
  }

  // The zero-width characters of a cell without a link, when the room
  // reserved for the row also holds them and the `left` cells from this one
  // on; false, having written nothing, when it does not (the full rules then
  // make room first).
  [[gnu::always_inline]] bool put_cluster(Pos& p, const PageCell& cell, std::size_t left) const {
    const auto& entries = page.clusters.entries;
    if (cell.cluster >= entries.size()) fatal("out of bounds access");
    const auto& e = entries[cell.cluster];
    if (std::size_t{e.start} + e.length > page.clusters.chars.size()) fatal("out of bounds access");
    // The count is one byte; a cell keeps at most 255 zero-width characters
    // and the rest are dropped, so the count always matches what follows.
    const std::uint32_t count = std::min<std::uint32_t>(e.length, 255);
    const std::size_t need = 2 + 4 * std::size_t{count} + kGeneralCellRoom * left + kRowSlack;
    // The room's end stays where it is until the full rules make more.
    if (static_cast<std::size_t>(out.room_end() - p.o) < need) return false;
    put_marks(p, page.clusters.chars.data() + e.start, count);
    return true;
  }

  // Encodes a row. Which of the two ways to walk its blocks a row takes
  // (see `encode_row`) is a guess from its first cells: both write the
  // same bytes.
  void encode(const PageCell* cells, std::size_t w, std::uint32_t row_base) {
    std::uint32_t seen = 0;
    if (w >= 8) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < 8; ++k) seen |= cells[k].content;
    }
    if ((seen & cb::kWide) == 0) encode_row<false>(cells, w, row_base);
    else encode_row<true>(cells, w, row_base);
  }

  // The helpers below are forced inline: one left out of line would take the
  // positions' address and send every byte store through memory again. Each
  // way of walking the blocks is a function of its own, so that neither
  // loop's registers crowd the other's positions out to memory.
  template <bool kWideRow>
  [[gnu::noinline]] void encode_row(const PageCell* cells, std::size_t w, std::uint32_t row_base) {
    out.reserve(kGeneralCellRoom * w + kRowSlack);
    refs.reserve(2 * w);  // at most one style switch per cell
    Pos p = take();
    std::size_t run = 0;  // empty cells in style p.s gathered from whole blocks
    auto flush = [&]() __attribute__((always_inline)) {
      if (run > 0) put_empty_run(p, run);
      run = 0;
    };
    auto full_rules = [&](std::size_t i) __attribute__((always_inline)) {
      give_back(p);
      i = encode_cell(cells, w, row_base, i);
      p = take();
      return i;
    };
    // The wide character at i (its wide bit is known) with its trailing
    // spacer, written as one character when the width table agrees;
    // false, having written nothing, when not.
    auto put_wide_pair = [&](std::size_t i) __attribute__((always_inline)) {
      const PageCell& cell = cells[i];
      const char32_t c = cell.content & cb::kCharMask;
      if (!(i + 1 < w && cells[i + 1].content == kTrailingSpacerWord &&
            cells[i + 1].style == cell.style && c >= 0x80 && is_scalar(c) &&
            display_width(c) == 2)) {
        return false;
      }
      p.switch_to(cell.style);
      put_char(p, c);
      return true;
    };
    // The cell at i (and its spacer for a wide character); returns the next
    // index. The kinds that fill most rows the blocks cannot take are decided
    // here: a text byte, and a wide character, also with zero-width
    // characters attached (an emoji sequence, or two regional indicators
    // that the width table calls narrow and so are written verbatim); and a
    // text byte with zero-width characters (a letter with its accent). Every
    // other cell, and any cell with a link, goes through the full rules.
    auto next = [&](std::size_t i) __attribute__((always_inline)) {
      const PageCell& cell = cells[i];
      const std::uint32_t x = cell.content;
      const std::uint32_t rest = x & ~(cb::kCharMask | cb::kCluster);
      const char32_t c = x & cb::kCharMask;
      if (is_text_byte(x)) {  // a flag bit makes the word too large to pass
        p.switch_to(cell.style);
        p.push_back(static_cast<std::uint8_t>(x));
        return i + 1;
      }
      if constexpr (!kWideRow) {
        // Rows guessed narrow keep this path short: a wide character of
        // theirs without zero-width characters is taken here, anything
        // else by the full rules. More paths would cost these rows their
        // positions' registers.
        if ((x & ~cb::kCharMask) == cb::kWide && put_wide_pair(i)) return i + 2;
        return full_rules(i);
      }
      if (rest == cb::kWide) {
        if ((x & cb::kCluster) != 0 && !put_cluster(p, cell, w - i)) return full_rules(i);
        if (put_wide_pair(i)) return i + 2;
        put_verbatim(p, cell);
        return i + 1;
      }
      if (rest == cb::kTrailingSpacer && (x & cb::kCluster) == 0) {
        put_verbatim(p, cell);  // the spacer of a wide character written verbatim
        return i + 1;
      }
      // A text byte with a cluster (not without: that passed above).
      if (rest != 0 || !is_text_byte(c) || !put_cluster(p, cell, w - i)) return full_rules(i);
      p.switch_to(cell.style);
      p.push_back(static_cast<std::uint8_t>(c));
      return i + 1;
    };

    // An eight-cell block of ASCII cells in the current style without flag
    // bits is taken whole (text, empty, or text with empty cells and
    // control characters); false when the block at i is none of these.
    auto take_block = [&](std::size_t& i) __attribute__((always_inline)) {
      const auto [block, bytes] = classify8(cells + i, p.s);
      switch (block) {
        case Block::text:
          flush();
          p.append8(bytes);
          i += 8;
          return true;
        case Block::empty:
          run += 8;
          i += 8;
          return true;
        case Block::mixed:
          for (const std::size_t end = i + 8; i < end;) {
            const std::uint32_t ch = cells[i].content;
            if (ch == 0) {
              ++run;
              ++i;
            } else if (is_text_byte(ch)) {
              flush();
              p.push_back(static_cast<std::uint8_t>(ch));
              ++i;
            } else {
              flush();
              i = full_rules(i);  // a control character: one cell
            }
          }
          return true;
        case Block::other:
          break;
      }
      return false;
    };

    // A block is tried where the previous one (or the cell that crossed
    // its end) stopped: at 0, and then at the first cell at or beyond the
    // end of the last block tried. The cells of a block that is not taken
    // whole go one by one. Rows of narrow cells do just that: their blocks
    // are eight cells long. In rows with wide characters a cell may cross a
    // block's end, so the cell count of a block varies at random and a loop
    // over a block's cells would mispredict its end; those rows keep where
    // the next block is due without a branch instead, and look at a block
    // only when its first cell could start one.
    std::size_t i = 0;
    if constexpr (!kWideRow) {
      while (i < w) {
        if (i + 8 <= w) {
          if (take_block(i)) continue;
          const std::size_t end = i + 8;
          flush();
          while (i < end) i = next(i);
          continue;
        }
        flush();
        i = next(i);
      }
    } else {
      std::size_t due = 0;
      const std::uint64_t kBlockMask = 0x0000FFFFFFFFFF80ULL;  // as in `classify8`
      while (i < w) {
        // All-ones masks, as a plain condition here compiles to a branch.
        const std::size_t at_block = 0 - static_cast<std::size_t>(i >= due);
        due ^= (due ^ (i + 8)) & at_block;
        const std::uint64_t may_start =
            (std::bit_cast<std::uint64_t>(cells[i]) & kBlockMask) ^ (std::uint64_t{p.s} << 32);
        if ((at_block & (0 - static_cast<std::size_t>(may_start == 0 && i + 8 <= w))) != 0 &&
            take_block(i)) {
          due = i;
          continue;
        }
        flush();
        i = next(i);
      }
    }
    flush();
    give_back(p);
  }

  // Encodes the cell at i (and its spacer for a wide character) by the full
  // rules; returns the index of the next cell to encode.
  [[gnu::noinline]] std::size_t encode_cell(const PageCell* cells, std::size_t w,
                                            std::uint32_t row_base, std::size_t i) {
    const PageCell& cell = cells[i];
    const std::uint32_t x = cell.content;
    const bool has_link = (x & cb::kLink) != 0;
    const bool has_cluster = (x & cb::kCluster) != 0;
    const char32_t* marks = nullptr;
    std::uint32_t count = 0;
    if (has_cluster) {
      const auto& entries = page.clusters.entries;
      if (cell.cluster >= entries.size()) fatal("out of bounds access");
      const auto& e = entries[cell.cluster];
      if (std::size_t{e.start} + e.length > page.clusters.chars.size()) fatal("out of bounds access");
      // The count is one byte; a cell keeps at most 255 zero-width characters
      // and the rest are dropped, so the count always matches what follows.
      count = std::min<std::uint32_t>(e.length, 255);
      marks = page.clusters.chars.data() + e.start;
      // Room for the characters on top of what the rest of the row may need.
      out.reserve(2 + 4 * std::size_t{count} + kGeneralCellRoom * (w - i) + kRowSlack);
    }
    Pos p = take();
    if (has_link) {
      const auto cell_index = static_cast<std::uint32_t>(row_base + i);
      if (!page.links) fatal("linked cell");
      auto it = page.links->cells.find(cell_index);
      if (it == page.links->cells.end()) fatal("linked cell");
      p.push_back(kLinkToken);
      put_u16(p, static_cast<std::uint16_t>(std::min<std::uint32_t>(it->second, 0xFFFF)));
    }
    if (has_cluster) put_marks(p, marks, count);

    const char32_t c = x & cb::kCharMask;
    const std::uint32_t rest = x & ~(cb::kCharMask | cb::kCluster | cb::kLink);
    const bool narrow = (x & kNotNarrow) == 0;
    std::size_t next = i + 1;
    if (narrow && c == 0) {
      p.switch_to(cell.style);
      std::size_t run = 1;
      if (!has_cluster && !has_link) {
        while (i + run < w && run < 255 && cells[i + run].content == x &&
               cells[i + run].style == cell.style)
          ++run;
      }
      if (run >= 3) {
        p.push_back(kEmptyRun);
        p.push_back(static_cast<std::uint8_t>(run));
        next = i + run;
      } else {
        p.push_back(kEmpty);
      }
    } else if (narrow && is_text_byte(c)) {
      p.switch_to(cell.style);
      p.push_back(static_cast<std::uint8_t>(c));
    } else if (rest == cb::kLeadingSpacer && c == 0x20) {
      p.switch_to(cell.style);
      p.push_back(kLeadingSpacerToken);
    } else if (narrow && c >= 0x80 && is_scalar(c) && display_width(c) <= 1) {
      p.switch_to(cell.style);
      put_char(p, c);
    } else if (rest == cb::kWide && c >= 0x80 && is_scalar(c) && display_width(c) == 2 &&
               i + 1 < w && cells[i + 1].content == kTrailingSpacerWord &&
               cells[i + 1].style == cell.style) {
      p.switch_to(cell.style);
      put_char(p, c);
      next = i + 2;
    } else {
      if (narrow && c >= 0x80 && !is_scalar(c)) fatal("cells hold scalars");
      put_verbatim(p, cell);
    }
    give_back(p);
    return next;
  }
};

// ---- Decoder ---------------------------------------------------------------

struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  bool bad = false;

  bool at_end() const { return pos >= in.size(); }
  std::uint8_t peek() const { return in[pos]; }
  std::uint8_t byte() {
    if (pos >= in.size()) {
      bad = true;
      return 0;
    }
    return in[pos++];
  }
  std::uint16_t u16() {
    const std::uint16_t lo = byte();
    return static_cast<std::uint16_t>(lo | (byte() << 8));
  }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = byte();
      if (bad) return 0;
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    bad = true;
    return 0;
  }
};

// The style table that ends the page: varint count, then the styles from id 1.
// With no output it only checks that one parses.
bool read_styles(Reader& r, std::vector<Style>* styles) {
  const std::uint64_t count = r.varint();
  if (r.bad || count > 0x10000) return false;
  if (styles) {
    styles->reserve(static_cast<std::size_t>(count));
    if (count > 0) styles->push_back(kDefaultStyle);
  }
  for (std::uint64_t k = 1; k < count; ++k) {
    if (r.at_end() || r.peek() > 0x02) return false;  // foreground must be a colour
    auto fg = read_color(r.in, r.pos);
    if (!fg || r.at_end() || r.peek() > 0x02) return false;
    auto bg = read_color(r.in, r.pos);
    auto ul = bg ? read_color(r.in, r.pos) : std::nullopt;
    if (!ul) return false;
    const std::uint64_t flags = r.varint();
    if (r.bad || flags > 0xFFFFFFFF) return false;
    if (styles) styles->push_back(Style{*fg, *bg, *ul, static_cast<std::uint32_t>(flags)});
  }
  return true;
}

struct RowDecoder {
  Reader& r;
  std::span<const std::uint8_t> refs;
  std::size_t ref_pos = 0;
  PageCell* cells;  // the row's cells
  std::size_t w = 0;
  std::size_t col = 0;
  std::uint16_t s = 0;
  Clusters& clusters;
  std::unordered_map<std::uint32_t, std::uint32_t>& links;
  std::uint32_t row_base = 0;
  std::optional<std::uint32_t> pending_link;
  std::uint32_t pending_cluster_start = 0;
  std::uint32_t pending_cluster_len = 0;
  bool has_pending_cluster = false;
  bool last = false;  // the page's last row stream

  void attach(PageCell& cell, std::size_t at) {
    if (pending_link) {
      cell.content |= cb::kLink;
      links[row_base + static_cast<std::uint32_t>(at)] = *pending_link;
      pending_link.reset();
    }
    if (has_pending_cluster) {
      has_pending_cluster = false;
      if (clusters.entries.size() >= Clusters::kMaxEntries) return;
      cell.content |= cb::kCluster;
      cell.cluster = static_cast<std::uint16_t>(clusters.entries.size());
      clusters.entries.push_back({pending_cluster_start, pending_cluster_len});
    }
  }

  // Produces one cell; false when the row is already full.
  bool put(std::uint32_t content, std::uint16_t style) {
    if (col >= w) return false;
    cells[col] = PageCell{content, style, 0};
    attach(cells[col], col);
    ++col;
    return true;
  }

  bool put_char(char32_t c, std::uint16_t style) {
    if (is_scalar(c) && display_width(c) == 2)
      return put(c | cb::kWide, style) && put(kTrailingSpacerWord, style);
    return put(c, style);
  }

  // The character a text byte starts (page code, ASCII or UTF-8).
  std::optional<char32_t> character(std::uint8_t first) {
    if (kByteToPage[first] != 0) {
      const std::uint8_t low = r.byte();
      return static_cast<char32_t>(kByteToPage[first] * 256 + low);
    }
    if (first < 0x80) return first;
    --r.pos;
    auto c = read_utf8(r.in, r.pos);
    if (!c) r.bad = true;
    return c;
  }

  // A zero-width character appended to the cell at `at`.
  void append_mark(std::size_t at, char32_t ch) {
    PageCell& cell = cells[at];
    if (cell.content & cb::kCluster) {
      auto& e = clusters.entries[cell.cluster];
      if (std::size_t{e.start} + e.length != clusters.chars.size()) {
        // Move the run to the end so it can grow.
        const auto start = static_cast<std::uint32_t>(clusters.chars.size());
        for (std::uint32_t k = 0; k < e.length; ++k)
          clusters.chars.push_back(clusters.chars[e.start + k]);
        e.start = start;
      }
      clusters.chars.push_back(ch);
      ++e.length;
      return;
    }
    if (clusters.entries.size() >= Clusters::kMaxEntries) return;
    cell.content |= cb::kCluster;
    cell.cluster = static_cast<std::uint16_t>(clusters.entries.size());
    clusters.entries.push_back({static_cast<std::uint32_t>(clusters.chars.size()), 1});
    clusters.chars.push_back(ch);
  }

  bool plain(std::uint16_t blank, std::uint16_t& first_damaged) {
    for (std::size_t i = 0; i < w; ++i) cells[i] = PageCell{0, blank, 0};
    std::size_t n = r.byte();
    if (n == 0xFF) n = r.u16();
    if (r.bad || n > w) return false;
    first_damaged = static_cast<std::uint16_t>(n);
    col = n;
    while (col < w) {
      const std::uint8_t b = r.byte();
      if (r.bad) return false;
      if (is_text_byte(b)) {
        // Runs of text are the common case: copy them in one tight loop.
        cells[col++].content = b;  // already in the blank style
        const std::uint8_t* in = r.in.data();
        std::size_t pos = r.pos;
        const std::size_t end = r.in.size();
        while (col < w && pos < end && is_text_byte(in[pos])) cells[col++].content = in[pos++];
        r.pos = pos;
        continue;
      }
      if (b == kEmptyRun) {
        const std::size_t count = r.byte();
        if (r.bad || count > w - col) return false;
        col += count;  // already empty cells of the blank style
      } else if (b == kLeadingSpacerToken) {
        put(kLeadingSpacerWord, blank);
      } else if (b == kMarkToken) {
        if (!mark()) return false;
      } else {
        auto c = character(b);
        if (!c || r.bad || !put_char(*c, blank)) return false;
      }
    }
    while (!r.at_end() && r.peek() == kMarkToken) {
      // After the page's last row stream the style table follows, and its
      // count can begin with the byte 0xC1 too (193 styles, for one): a
      // table that parses to the very end wins over a mark.
      if (last) {
        Reader probe = r;
        if (read_styles(probe, nullptr) && probe.at_end()) break;
      }
      r.byte();
      if (!mark()) return false;
    }
    return true;
  }

  bool mark() {
    auto ch = read_utf8(r.in, r.pos);
    if (!ch || col == 0) return false;
    std::size_t at = col - 1;
    if ((cells[at].content & cb::kTrailingSpacer) && at > 0) --at;
    append_mark(at, *ch);
    return true;
  }

  bool general() {
    while (col < w) {
      const std::uint8_t b = r.byte();
      if (r.bad) return false;
      if (is_text_byte(b)) {
        put(b, s);
        continue;
      }
      switch (b) {
        case kEmpty:
          put(0, s);
          break;
        case kVerbatim: {
          std::uint64_t word = 0;
          for (int k = 0; k < 8; ++k) word |= std::uint64_t{r.byte()} << (8 * k);
          if (r.bad) return false;
          PageCell v = PageCell::from_word(word);
          put(v.content & ~(cb::kCluster | cb::kLink), v.style);
          break;
        }
        case kStyleSwitch:
          if (refs.size() - ref_pos < 2 || ref_pos > refs.size()) return false;
          s = static_cast<std::uint16_t>(refs[ref_pos] | (refs[ref_pos + 1] << 8));
          ref_pos += 2;
          break;
        case kClusterToken: {
          const std::size_t count = r.byte();
          const auto start = static_cast<std::uint32_t>(clusters.chars.size());
          for (std::size_t k = 0; k < count; ++k) {
            const std::uint8_t code = r.byte();
            if (r.bad) return false;
            if (code >= 0x10 && code <= 0x7F) {
              clusters.chars.push_back(static_cast<char32_t>(0x300 + (code - 0x10)));
            } else if (code == kVerbatim) {
              clusters.chars.push_back(r.byte());
            } else if (code < 0x80) {
              clusters.chars.push_back(code);
            } else {
              --r.pos;
              auto ch = read_utf8(r.in, r.pos);
              if (!ch) return false;
              clusters.chars.push_back(*ch);
            }
          }
          if (r.bad) return false;
          has_pending_cluster = true;
          pending_cluster_start = start;
          pending_cluster_len = static_cast<std::uint32_t>(count);
          break;
        }
        case kEmptyRun: {
          const std::size_t count = r.byte();
          if (r.bad || count > w - col) return false;
          for (std::size_t k = 0; k < count; ++k) put(0, s);
          break;
        }
        case kLeadingSpacerToken:
          put(kLeadingSpacerWord, s);
          break;
        case kLinkToken:
          pending_link = r.u16();
          if (r.bad) return false;
          break;
        default: {
          auto c = character(b);
          if (!c || r.bad || !put_char(*c, s)) return false;
        }
      }
    }
    // Nothing may stay announced once the row is full.
    return !pending_link && !has_pending_cluster;
  }
};

bool decode(std::span<const std::uint8_t> bytes, std::size_t rows, std::size_t cols,
            std::vector<RowMeta>& meta, std::vector<PageCell>& cells, Clusters& clusters,
            std::unordered_map<std::uint32_t, std::uint32_t>& links, std::vector<Style>& styles) {
  Reader r{bytes};
  for (std::size_t row = 0; row < rows; ++row) {
    const std::uint64_t width = r.varint();
    const std::uint64_t bs = r.varint();
    if (r.bad || width > cols || (bs >> 1) > 0xFFFF) return false;
    meta[row] = RowMeta{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(bs >> 1), 0,
                        static_cast<std::uint8_t>(bs & 1), 0, 0};
  }
  const std::uint64_t ref_len = r.varint();
  if (r.bad || ref_len > bytes.size() - r.pos) return false;
  const auto refs = bytes.subspan(r.pos, static_cast<std::size_t>(ref_len));
  r.pos += static_cast<std::size_t>(ref_len);

  RowDecoder d{r, refs, 0, nullptr, 0, 0, 0, clusters, links, 0, {}, 0, 0, false, false};
  std::size_t last_row = rows;
  for (std::size_t row = 0; row < rows; ++row)
    if (meta[row].width > 0) last_row = row;
  for (std::size_t row = 0; row < rows; ++row) {
    RowMeta& m = meta[row];
    if (m.width == 0) continue;
    d.last = row == last_row;
    d.cells = cells.data() + row * cols;
    d.w = m.width;
    d.col = 0;
    d.row_base = static_cast<std::uint32_t>(row * cols);
    if (r.at_end()) return false;
    if (r.peek() == kPlainHeader) {
      r.byte();
      if (!d.plain(m.blank_style, m.first_damaged)) return false;
    } else if (!d.general()) {
      return false;
    }
  }

  if (!read_styles(r, &styles) || !r.at_end()) return false;
  return true;
}

template <class Out>
[[gnu::always_inline]] inline void put_char(Out& out, char32_t c) {
  if (c <= 0xFFFF && kPageToByte[c >> 8] != 0) {
    out.push_back(kPageToByte[c >> 8]);
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    return;
  }
  put_utf8(out, c);
}

}  // namespace

void put_color(std::vector<std::uint8_t>& out, const Color& color) { put_color_to(out, color); }

std::optional<Color> read_color(std::span<const std::uint8_t> in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  const std::uint8_t tag = in[pos++];
  auto need = [&](std::size_t n) { return in.size() - pos >= n; };
  switch (tag) {
    case 0x00: {
      if (!need(1)) return std::nullopt;
      const std::uint8_t k = in[pos++];
      if (k >= kNamedEntries) return std::nullopt;
      return Color::named(k <= 15 ? k : static_cast<std::uint16_t>(k + 240));
    }
    case 0x01:
      if (!need(3)) return std::nullopt;
      pos += 3;
      return Color::rgb(in[pos - 3], in[pos - 2], in[pos - 1]);
    case 0x02:
      if (!need(1)) return std::nullopt;
      return Color::indexed(in[pos++]);
    default:
      return Color::none();
  }
}

void push_char(std::vector<std::uint8_t>& out, char32_t c) { put_char(out, c); }

std::optional<char32_t> read_utf8(std::span<const std::uint8_t> in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  const std::uint8_t b = in[pos];
  std::size_t len;
  char32_t c;
  if (b < 0x80) {
    len = 1;
    c = b;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    c = b & 0x0F;
  } else {
    len = 4;
    c = b & 0x07;
    if (b > 0xF4) return std::nullopt;
  }
  if (b >= 0x80 && b < 0xC2) return std::nullopt;  // continuation or overlong lead
  if (in.size() - pos < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const std::uint8_t cont = in[pos + k];
    if ((cont & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (cont & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || !is_scalar(c)) return std::nullopt;
  pos += len;
  return c;
}

std::optional<std::uint8_t> page_of_code(std::uint8_t byte) {
  if (kByteToPage[byte] == 0) return std::nullopt;
  return kByteToPage[byte];
}

std::optional<PageBytes> packed_bytes(const Packed& packed) {
  PageBytes out;
  switch (packed.kind) {
    case Packed::Kind::Raw:
    case Packed::Kind::Compressed:
      out.view = packed.bytes;
      out.compressed = packed.kind == Packed::Kind::Compressed;
      return out;
    case Packed::Kind::Stored: {
      const StoredPage* sp = packed.stored.get();
      if (sp == nullptr || !sp->store) return std::nullopt;
      auto loaded = sp->store->load(sp->slot, sp->len);
      if (!loaded || loaded->size() != sp->len) {
        ++sp->failed_loads;
        return std::nullopt;
      }
      out.loaded = std::move(*loaded);
      out.stored = true;
      out.compressed = sp->compressed;
      return out;
    }
  }
  return std::nullopt;
}

std::uint64_t payload_size(const Packed& packed) {
  if (packed.kind == Packed::Kind::Stored) return packed.stored ? packed.stored->len : 0;
  return packed.bytes.size();
}

PageBuffers pack_page(Page& page, std::size_t cols, std::vector<std::uint8_t>& rows,
                      std::vector<std::uint8_t>& refs) {
  if (page.packed) fatal("unpacked");
  const std::size_t n = page.rows;
  if (page.meta.size() < n || page.cells.size() < n * cols) fatal("out of bounds access");
  // The row metadata, then (in the general case) the row streams, go to
  // `rows`; the style references to `refs`.
  Writer out(rows);
  out.reserve(2 * varint_size(0x1FFFF) * n);  // two varints of at most 17 bits a row
  for (std::size_t r = 0; r < n; ++r) {
    put_varint(out, page.meta[r].width);
    put_varint(out, std::uint64_t{page.meta[r].blank_style} * 2 + (page.meta[r].wrapped ? 1 : 0));
  }
  const std::size_t meta_len = out.size();

  const TextLog& log = page.text;
  auto entry_ok = [&](std::size_t r) {
    if (r >= log.entries.size()) return false;
    const auto& e = log.entries[r];
    return e.start != TextLog::kInvalid && std::size_t{e.start} + e.length <= log.bytes.size();
  };
  bool whole = log.enabled;
  if (whole) {
    std::size_t next = 0;
    for (std::size_t r = 0; r < n && whole; ++r) {
      if (page.meta[r].width == 0) continue;
      if (!entry_ok(r) || log.entries[r].start != next) whole = false;
      else next += log.entries[r].length;
    }
    whole = whole && next == log.bytes.size();
  }
  // Every row logged, in order: the log is the row streams as they stand,
  // and goes into the page's bytes without a copy in between.
  if (whole) return finish_pack(page, out.written(), {}, log.bytes);

  Writer ref_out(refs);
  GeneralEncoder general{out, ref_out, page};
  for (std::size_t r = 0; r < n; ++r) {
    const RowMeta& m = page.meta[r];
    if (m.width == 0) continue;
    if (m.width > cols) fatal("out of bounds access");
    const PageCell* cells = page.cells.data() + r * cols;
    if (log.enabled && entry_ok(r)) {
      const auto& e = log.entries[r];
      out.append(std::span(log.bytes).subspan(e.start, e.length));
      continue;
    }
    if (m.blank) {
      const std::size_t mark = out.size();
      if (encode_plain(out, cells, m)) continue;
      out.truncate(mark);
    }
    general.encode(cells, m.width, static_cast<std::uint32_t>(r * cols));
  }
  const std::span<const std::uint8_t> all = out.written();
  return finish_pack(page, all.first(meta_len), ref_out.written(), all.subspan(meta_len));
}

PageBuffers finish_pack(Page& page, std::span<const std::uint8_t> meta,
                        std::span<const std::uint8_t> refs, std::span<const std::uint8_t> streams) {
  // The parts are measured first so the bytes are written once, straight
  // into their exact-size allocation.
  const auto& styles = page.styles.styles;
  std::size_t style_len = varint_size(styles.size());
  for (std::size_t id = 1; id < styles.size(); ++id) {
    const Style& st = styles[id];
    style_len += color_size(st.fg) + color_size(st.bg) +
                 (st.underline.is_none() ? 1 : color_size(st.underline)) + varint_size(st.flags);
  }
  const std::size_t total =
      meta.size() + varint_size(refs.size()) + refs.size() + streams.size() + style_len;
  std::vector<std::uint8_t> bytes(total);
  PtrOut out{bytes.data()};
  auto copy = [&](std::span<const std::uint8_t> part) {
    if (!part.empty()) std::memcpy(out.p, part.data(), part.size());
    out.p += part.size();
  };
  copy(meta);
  put_varint(out, refs.size());
  copy(refs);
  copy(streams);
  put_varint(out, styles.size());
  for (std::size_t id = 1; id < styles.size(); ++id) {
    const Style& st = styles[id];
    put_color_to(out, st.fg);
    put_color_to(out, st.bg);
    if (st.underline.is_none()) out.push_back(kNoColor);
    else put_color_to(out, st.underline);
    put_varint(out, st.flags);
  }
  if (out.p != bytes.data() + total) fatal("packed page length");
  page.packed = Packed{Packed::Kind::Raw, std::move(bytes), nullptr};

  page.styles.styles = {};
  page.styles.index.reset();
  PageBuffers given;
  given.cells = std::move(page.cells);
  given.meta = std::move(page.meta);
  given.text = std::move(page.text);
  const std::size_t cluster_bytes =
      8 * page.clusters.entries.capacity() + 4 * page.clusters.chars.capacity();
  if (cluster_bytes <= 262147) given.clusters = std::move(page.clusters);
  page.cells = {};
  page.meta = {};
  page.text = TextLog{};
  page.clusters = Clusters{};
  if (page.links) page.links->cells.clear();
  return given;
}

UnpackResult unpack_page(const Page& page, std::size_t cols, std::size_t rows_per_page,
                         std::vector<RowMeta>& meta, std::vector<PageCell>& cells,
                         Clusters& clusters,
                         std::unordered_map<std::uint32_t, std::uint32_t>& link_cells,
                         std::vector<Style>& styles) {
  clusters.clear();
  link_cells.clear();
  styles.clear();
  if (!page.packed) fatal("packed");
  const std::size_t rows = page.rows;
  if (meta.size() < std::max(rows, rows_per_page)) meta.resize(std::max(rows, rows_per_page));
  if (cells.size() < rows_per_page * cols) cells.resize(rows_per_page * cols);

  auto blank = [&](UnpackResult why) {
    for (std::size_t r = 0; r < rows; ++r) meta[r] = RowMeta{0, 0, 0, 0, 0, 0};
    clusters.clear();
    link_cells.clear();
    styles.clear();
    return why;
  };
  auto got = packed_bytes(*page.packed);
  if (!got) return blank(UnpackResult::unavailable);
  std::span<const std::uint8_t> bytes = got->bytes();
  std::vector<std::uint8_t> plain;
  if (got->compressed) {
    if (!lz::decompress_into(bytes, plain)) return blank(UnpackResult::damaged);
    bytes = plain;
  }
  if (rows * cols > cells.size() && rows > rows_per_page) cells.resize(rows * cols);
  if (!decode(bytes, rows, cols, meta, cells, clusters, link_cells, styles))
    return blank(UnpackResult::damaged);
  return UnpackResult::unpacked;
}

std::uint64_t compress_page(Page& page, bool& paying, std::uint8_t& skip,
                            std::vector<std::uint8_t>& scratch) {
  if (!page.packed) return 0;
  Packed& p = *page.packed;
  const bool candidate = p.kind == Packed::Kind::Raw ||
                         (p.kind == Packed::Kind::Stored && p.stored && !p.stored->compressed);
  if (!candidate) return 0;
  auto got = packed_bytes(p);
  if (!got) return 0;
  const std::span<const std::uint8_t> bytes = got->bytes();
  const std::size_t len = bytes.size();

  if (!paying) {
    if (skip > 0) {
      --skip;
      return 0;
    }
    skip = 7;
    const std::size_t trial = std::min<std::size_t>(len, 1024);
    lz::compress_into(bytes.first(trial), scratch);
    if (scratch.size() > trial / 2) return 0;
  }

  lz::compress_into(bytes, scratch);
  const std::size_t clen = scratch.size();
  paying = 3 * clen <= 2 * len;
  if (!paying) skip = 7;
  if (clen + clen / 8 >= len) return 0;
  // Dropping a stored handle here releases its cold slot.
  page.packed = Packed{Packed::Kind::Compressed,
                       std::vector<std::uint8_t>(scratch.begin(), scratch.end()), nullptr};
  return len - clen;
}

void seal_history(Pages& pages) {
  if (!pages.budget) return;
  const std::uint64_t rpp = pages.rows_per_page();
  const std::uint64_t h = pages.total_rows > pages.lines ? pages.total_rows - pages.lines : 0;
  while (pages.packed_pages < pages.pages.size() &&
         (pages.packed_pages + 1) * rpp + pages.dropped_rows < h) {
    Page& page = pages.pages[static_cast<std::size_t>(pages.packed_pages)];
    if (!page.packed) {
      PageBuffers given = pack_page(page, pages.cols, pages.pack_scratch, pages.style_refs_scratch);
      pages.packed_bytes += pages.page_footprint(page);
      if (pages.spare_buffers.size() < 2) {
        given.text.clear();
        pages.spare_buffers.push_back(std::move(given));
      }
    }
    ++pages.packed_pages;
  }
}

void apply_budget(Pages& pages) {
  if (!pages.budget) return;
  while (pages.packed_pages > 0 && pages.history_footprint() > *pages.budget) {
    if (pages.compressed_pages < pages.packed_pages) {
      const auto index = static_cast<std::size_t>(pages.compressed_pages);
      if (index >= pages.pages.size()) fatal("out of bounds access");
      const std::uint64_t saved = compress_page(pages.pages[index], pages.compress_paying,
                                                pages.compress_skip, pages.lz_scratch);
      pages.packed_bytes -= std::min(pages.packed_bytes, saved);
      ++pages.compressed_pages;
    } else {
      pages.pop_front_page();
    }
  }
}

const Unpacked& fill_read_cache(const Pages& pages, std::size_t page_index, UnpackResult* result) {
  if (page_index >= pages.pages.size()) fatal("out of bounds access");
  const Page& page = pages.pages[page_index];
  if (!page.packed) fatal("packed");
  if (result) *result = UnpackResult::unpacked;
  if (pages.read_cache && pages.read_cache->id == page.id) return *pages.read_cache;
  if (!pages.read_cache) pages.read_cache.emplace();
  Unpacked& cache = *pages.read_cache;
  cache.id = 0;  // not this page until it is filled
  const UnpackResult r = unpack_page(page, pages.cols, pages.rows_per_page(), cache.meta,
                                     cache.cells, cache.clusters, cache.link_cells, cache.styles);
  if (result) *result = r;
  cache.id = page.id;
  return cache;
}

}  // namespace pemu::term
