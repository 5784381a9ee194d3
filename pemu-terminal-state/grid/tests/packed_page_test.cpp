#include "pemu/term/grid/packed_page.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pemu/term/grid/core.hpp"
#include "pemu/term/grid/page_compress.hpp"
#include "pemu/term/grid/unicode.hpp"
#include "packed_page_reference.hpp"

namespace pemu::term {
namespace packed_page_test {
namespace {

namespace cb = cellbits;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSpacerWord = cb::kTrailingSpacer | 0x20;

Page blank_page(std::size_t rows, std::size_t cols) {
  Page p;
  p.id = 1;
  p.rows = static_cast<std::uint32_t>(rows);
  p.cells.assign(rows * cols, PageCell{});
  p.meta.assign(rows, RowMeta::fresh(0));
  p.text.entries.assign(rows, TextLog::Entry{});
  return p;
}

// Writes text left to right from `col` in one style, as the core does: wide
// characters get their spacer, and the row's width and first written column
// follow.
void write(Page& p, std::size_t cols, std::size_t row, std::size_t col, std::u32string_view text,
           std::uint16_t style = 0) {
  RowMeta& m = p.meta[row];
  if (m.width == 0) m.first_damaged = static_cast<std::uint16_t>(col);
  for (char32_t c : text) {
    const bool wide = width_of(property(c)) == 2;
    p.cells[row * cols + col++] = PageCell{c | (wide ? cb::kWide : 0u), style, 0};
    if (wide) p.cells[row * cols + col++] = PageCell{kSpacerWord, style, 0};
  }
  m.width = std::max<std::uint16_t>(m.width, static_cast<std::uint16_t>(col));
  if (style != m.blank_style) m.blank = 0;
}

Bytes pack(Page& p, std::size_t cols) {
  Bytes rows, refs;
  pack_page(p, cols, rows, refs);
  return p.packed.value().bytes;
}

struct Out {
  std::vector<RowMeta> meta;
  std::vector<PageCell> cells;
  Clusters clusters;
  std::unordered_map<std::uint32_t, std::uint32_t> links;
  std::vector<Style> styles;
};

Out unpack(const Page& p, std::size_t cols, UnpackResult want = UnpackResult::unpacked) {
  Out o;
  EXPECT_EQ(unpack_page(p, cols, p.rows, o.meta, o.cells, o.clusters, o.links, o.styles), want);
  return o;
}

// A packed page made of raw bytes (for decoding tests).
Page raw_page(std::size_t rows, Bytes bytes) {
  Page p;
  p.rows = static_cast<std::uint32_t>(rows);
  p.packed = Packed{Packed::Kind::Raw, std::move(bytes), nullptr};
  return p;
}

Bytes chars(char32_t c) {
  Bytes out;
  push_char(out, c);
  return out;
}

TEST(PackedPage, WorkedExamples) {
  {  // "hi" in a fresh row, encoded from the cells.
    Page p = blank_page(2, 10);
    write(p, 10, 0, 0, U"hi");
    EXPECT_EQ(pack(p, 10), (Bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x68, 0x69, 0x00}));
    EXPECT_TRUE(p.cells.empty() && p.meta.empty() && p.styles.styles.empty());
  }
  {  // The same row taken from the text log.
    Page p = blank_page(2, 10);
    write(p, 10, 0, 0, U"hi");
    p.cells[0].content = 'X';  // the log wins over the cells
    p.text.enabled = true;
    p.text.bytes = {0x7F, 0x00, 0x68, 0x69};
    p.text.entries[0] = {0, 4};
    p.text.entries[1] = {4, 0};
    EXPECT_EQ(pack(p, 10), (Bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x68, 0x69, 0x00}));
  }
  {  // "x" in a style with foreground named 1.
    Page p = blank_page(1, 10);
    Style red;
    red.fg = Color::named(1);
    p.styles.styles = {kDefaultStyle, red};
    write(p, 10, 0, 0, U"x", 1);
    EXPECT_EQ(pack(p, 10), (Bytes{0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x78, 0x02, 0x00, 0x01, 0x00,
                                  0x11, 0x03, 0x00}));
    Out o = unpack(p, 10);
    EXPECT_EQ(o.cells[0], (PageCell{'x', 1, 0}));
    ASSERT_EQ(o.styles.size(), 2u);
    EXPECT_EQ(o.styles[1], red);
  }
}

TEST(PackedPage, EmptyRuns) {
  // Three splits of the same 300 empty cells.
  for (const Bytes& stream : {Bytes{0x04, 0xFF, 0x04, 0x2D}, Bytes{0x04, 0xFF, 0x04, 0x29, 0x04, 0x04},
                              Bytes{0x04, 0xFF, 0x04, 0x2B, 0x00, 0x00}}) {
    Bytes bytes = {0xAC, 0x02, 0x00, 0x00};
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    bytes.push_back(0x00);
    Page p = raw_page(1, bytes);
    Out o = unpack(p, 300);
    EXPECT_EQ(o.meta[0].width, 300);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(o.cells[i], PageCell{}) << i;
  }
  // Runs of 3 and 2 between two letters, plain form.
  Page p = blank_page(1, 20);
  write(p, 20, 0, 0, U"a");
  write(p, 20, 0, 4, U"b");
  write(p, 20, 0, 7, U"c");
  EXPECT_EQ(pack(p, 20), (Bytes{0x08, 0x00, 0x00, 0x7F, 0x00, 0x61, 0x04, 0x03, 0x62, 0x00, 0x00,
                                0x63, 0x00}));
}

TEST(PackedPage, Characters) {
  EXPECT_EQ(chars(0x4E2D), (Bytes{0x0B, 0x2D}));
  EXPECT_EQ(chars(0xE9), (Bytes{0xC3, 0xA9}));
  EXPECT_EQ(chars(0x1F600), (Bytes{0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(chars(0x3042), (Bytes{0x06, 0x42}));
  EXPECT_EQ(chars(0xAC00), (Bytes{0xBD, 0x00}));
  EXPECT_EQ(chars(0xB8FF), (Bytes{0xFE, 0xFF}));
  EXPECT_EQ(chars(0xFF21), (Bytes{0xFF, 0x21}));
  EXPECT_EQ(chars(0xB900), (Bytes{0xEB, 0xA4, 0x80}));  // past the last Hangul page

  // Every page code decodes back to its page; exactly 100 of them.
  int codes = 0;
  for (unsigned p = 0; p < 256; ++p) {
    if (p >= 0xD8 && p <= 0xDF) continue;  // surrogates are no characters
    Bytes b = chars(static_cast<char32_t>(p * 256 + 0x41));
    if (!page_of_code(b[0])) continue;
    ++codes;
    EXPECT_EQ(page_of_code(b[0]).value(), p);
  }
  EXPECT_EQ(codes, 100);

  Page p = blank_page(1, 10);
  write(p, 10, 0, 0, U"\u4E2D\u00E9\U0001F600");
  Bytes bytes = pack(p, 10);
  EXPECT_EQ(bytes, (Bytes{0x05, 0x00, 0x00, 0x7F, 0x00, 0x0B, 0x2D, 0xC3, 0xA9, 0xF0, 0x9F, 0x98,
                          0x80, 0x00}));
  Out o = unpack(p, 10);
  EXPECT_EQ(o.cells[0], (PageCell{0x4E2D | cb::kWide, 0, 0}));
  EXPECT_EQ(o.cells[1], (PageCell{kSpacerWord, 0, 0}));
  EXPECT_EQ(o.cells[2], (PageCell{0xE9, 0, 0}));
  EXPECT_EQ(o.cells[3], (PageCell{0x1F600 | cb::kWide, 0, 0}));
  EXPECT_EQ(o.cells[4], (PageCell{kSpacerWord, 0, 0}));
}

TEST(PackedPage, ZeroWidthCharacters) {
  // General form: the cluster precedes its cell.
  Page p = blank_page(1, 10);
  write(p, 10, 0, 0, U"e");
  p.cells[0].content |= cb::kCluster;
  p.clusters.entries = {{0, 1}};
  p.clusters.chars = {0x301};
  p.meta[0].blank = 0;
  EXPECT_EQ(pack(p, 10), (Bytes{0x01, 0x00, 0x00, 0x03, 0x01, 0x11, 0x65, 0x00}));
  Out o = unpack(p, 10);
  ASSERT_TRUE(o.cells[0].content & cb::kCluster);
  EXPECT_EQ(o.clusters.length_of(o.cells[0].cluster), 1u);
  EXPECT_EQ(*o.clusters.begin_of(o.cells[0].cluster), 0x301u);

  // Logged by text input into a plain stream; a mark after a wide character
  // attaches to the character, not its spacer.
  Page q = raw_page(1, {0x03, 0x00, 0x00, 0x7F, 0x00, 0x65, 0xC1, 0xCC, 0x81, 0x0B, 0x2D, 0xC1,
                        0xCC, 0x88, 0xC1, 0xCC, 0x81, 0x00});
  Out r = unpack(q, 10);
  ASSERT_EQ(r.meta[0].width, 3);
  EXPECT_EQ(r.cells[0].content, 'e' | cb::kCluster);
  EXPECT_EQ(std::u32string(r.clusters.begin_of(r.cells[0].cluster), 1), U"\u0301");
  EXPECT_EQ(r.cells[1].content, 0x4E2D | cb::kWide | cb::kCluster);
  EXPECT_EQ(std::u32string(r.clusters.begin_of(r.cells[1].cluster), 2), U"\u0308\u0301");
  EXPECT_EQ(r.cells[2].content, kSpacerWord);
}

// The style count after the last row stream can begin with 0xC1, the byte
// that also appends a zero-width character to a plain row.
TEST(PackedPage, StyleCountThatLooksLikeAMark) {
  for (bool logged_mark : {false, true}) {
    for (std::size_t count : {193u, 321u, 192u}) {
      SCOPED_TRACE(::testing::Message() << count << " styles, mark " << logged_mark);
      Page p = blank_page(2, 10);
      p.styles.styles.assign(1, kDefaultStyle);
      for (std::size_t k = 1; k < count; ++k) {
        Style st;
        st.fg = Color::rgb(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), 7);
        p.styles.styles.push_back(st);
      }
      write(p, 10, 0, 0, U"ab", 5);
      write(p, 10, 1, 0, U"xe");
      if (logged_mark) {  // text input logged "xe" and a combining acute
        p.cells[10 + 1].content |= cb::kCluster;
        p.clusters.entries = {{0, 1}};
        p.clusters.chars = {0x301};
        p.text.enabled = true;
        p.text.bytes = {0x7F, 0x00, 'x', 'e', 0xC1, 0xCC, 0x81};
        p.text.entries[1] = {0, 7};
      }
      const std::vector<Style> styles = p.styles.styles;
      const Bytes bytes = pack(p, 10);
      Out o = unpack(p, 10);
      EXPECT_EQ(o.styles, styles);
      EXPECT_EQ(o.cells[10].content, static_cast<std::uint32_t>('x'));
      EXPECT_EQ(o.cells[11].content & cb::kCluster, logged_mark ? cb::kCluster : 0u);
      EXPECT_EQ(o.cells[0], (PageCell{'a', 5, 0}));
    }
  }
}

TEST(PackedPage, LeadingEmptyCells) {
  Page p = blank_page(2, 400);
  write(p, 400, 0, 5, U"ab");
  write(p, 400, 1, 300, U"z");
  Bytes bytes = pack(p, 400);
  const Bytes want_row0 = {0x7F, 0x05, 0x61, 0x62};
  const Bytes want_row1 = {0x7F, 0xFF, 0x2C, 0x01, 0x7A};
  Bytes want = {0x07, 0x00, 0xAD, 0x02, 0x00, 0x00};
  want.insert(want.end(), want_row0.begin(), want_row0.end());
  want.insert(want.end(), want_row1.begin(), want_row1.end());
  want.push_back(0x00);
  EXPECT_EQ(bytes, want);
  Out o = unpack(p, 400);
  EXPECT_EQ(o.meta[0].first_damaged, 5);
  EXPECT_EQ(o.meta[1].first_damaged, 300);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(o.cells[i], PageCell{});
  EXPECT_EQ(o.cells[5].content, 'a');
  EXPECT_EQ(o.cells[400 + 300].content, 'z');
}

TEST(PackedPage, RowsThatLeaveThePlainForm) {
  // Each row is marked blank but holds a cell the plain form cannot carry;
  // it must still come back exactly.
  struct Case {
    const char* name;
    PageCell cell;
  };
  const Case cases[] = {
      {"other style", {'a', 1, 0}},
      {"control character", {0x01, 0, 0}},
      {"delete", {0x7F, 0, 0}},
      {"C1 control", {0x85, 0, 0}},
      {"prompt mark", {'$' | cb::kMarkPrompt, 0, 0}},
      {"wrap mark", {'w' | cb::kWrapMark, 0, 0}},
      {"lone spacer", {kSpacerWord, 0, 0}},
      {"wide flag on ASCII", {'a' | cb::kWide, 0, 0}},
      {"wide without flag", {0x4E2D, 0, 0}},
      {"wide flag on narrow", {0xE9 | cb::kWide, 0, 0}},
  };
  for (const Case& tc : cases) {
    Page p = blank_page(1, 10);
    Style bold;
    bold.flags = attr::kBold;
    p.styles.styles = {kDefaultStyle, bold};
    write(p, 10, 0, 0, U"ab");
    p.cells[1] = tc.cell;
    if (tc.cell.content & cb::kWide) p.cells[2] = PageCell{kSpacerWord, 0, 0};
    p.meta[0].width = 3;
    p.meta[0].first_damaged = 0;
    p.meta[0].blank = 1;
    const std::vector<PageCell> before(p.cells.begin(), p.cells.begin() + 3);
    Bytes bytes = pack(p, 10);
    EXPECT_NE(bytes[3], 0x7F) << tc.name;
    Out o = unpack(p, 10);
    EXPECT_EQ(std::vector<PageCell>(o.cells.begin(), o.cells.begin() + 3), before) << tc.name;
  }
}

TEST(PackedPage, DamagedBytesReadAsBlankRows) {
  const Bytes good = {0x02, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x68, 0x69, 0x00};
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    Page p = raw_page(2, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
    Out o = unpack(p, 10, UnpackResult::damaged);
    EXPECT_EQ(o.meta[0].width, 0) << cut;
  }
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"width beyond the columns", {0x0B, 0x00, 0x00, 0x04, 0x0B, 0x00}},
      {"run beyond the width", {0x02, 0x00, 0x00, 0x04, 0x05, 0x00}},
      {"wide character in the last column", {0x01, 0x00, 0x00, 0x0B, 0x2D, 0x00}},
      {"invalid UTF-8", {0x01, 0x00, 0x00, 0xC3, 0x28, 0x00}},
      {"surrogate", {0x01, 0x00, 0x00, 0xED, 0xA0, 0x80, 0x00}},
      {"style switch past the block", {0x01, 0x00, 0x00, 0x02, 0x61, 0x00}},
      {"plain header beyond the width", {0x01, 0x00, 0x00, 0x7F, 0x02, 0x00}},
      {"mark with no cell", {0x01, 0x00, 0x00, 0x7F, 0x00, 0xC1, 0xCC, 0x81, 0x61, 0x00}},
      {"named colour 29", {0x00, 0x00, 0x00, 0x02, 0x00, 0x1D, 0x00, 0x11, 0x03, 0x00}},
      {"foreground tag 3", {0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x11, 0x03, 0x00}},
      {"link announced at the end", {0x01, 0x00, 0x00, 0x61, 0xC0, 0x00, 0x00}},
  };
  for (const Case& tc : cases) {
    Page p = raw_page(1, tc.bytes);
    Out o = unpack(p, 10, UnpackResult::damaged);
    EXPECT_EQ(o.meta[0].width, 0) << tc.name;
    EXPECT_TRUE(o.styles.empty()) << tc.name;
  }
  // A compressed page whose block is damaged.
  Page c;
  c.rows = 1;
  c.packed = Packed{Packed::Kind::Compressed, {0x05, 0x10, 'a', 0x00, 0x00}, nullptr};
  unpack(c, 10, UnpackResult::damaged);
}

// ---- Random pages ---------------------------------------------------------

struct RandomPage {
  Page page;
  std::size_t cols;
  std::vector<bool> plain_only;  // rows whose cells all fit the plain form
};

RandomPage random_page(std::mt19937& rng, std::size_t rows, std::size_t cols) {
  RandomPage rp{blank_page(rows, cols), cols, std::vector<bool>(rows, false)};
  Page& p = rp.page;
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  Style a, b, c;
  a.fg = Color::named(1);
  b.fg = Color::rgb(1, 2, 3);
  b.bg = Color::indexed(200);
  b.underline = Color::rgb(9, 8, 7);
  b.flags = attr::kBold | attr::kCurlyUnderline;
  c.bg = Color::named(268);
  c.underline = Color::indexed(3);
  c.flags = attr::kOverline | attr::kInverse;
  p.styles.styles = {kDefaultStyle, a, b, c};
  p.links = std::make_unique<Links>();
  p.links->links = {{"https://a.example/", std::nullopt}, {"file:///tmp/x", "id-1"}};
  // Stale cells beyond every row's width must not matter.
  for (auto& cell : p.cells) cell = PageCell{static_cast<std::uint32_t>(rng()), 7, 9};

  static constexpr char32_t kNarrow[] = {0xE9, 0xA0, 0x3B1, 0x416, 0x2500, 0x301, 0xFFFD, 0x1F1E6};
  static constexpr char32_t kWide[] = {0x4E2D, 0x3042, 0xAC00, 0xB8FF, 0xFF21, 0x1F600, 0x9FA5};
  static constexpr std::uint32_t kOdd[] = {0x01, 0x7F, 0x85, 'a' | cb::kWide, 0x4E2D, kSpacerWord,
                                           '$' | cb::kMarkPrompt, 'x' | cb::kWrapMark,
                                           'q' | cb::kMarkEndMask};

  for (std::size_t r = 0; r < rows; ++r) {
    RowMeta& m = p.meta[r];
    const std::size_t w = pick(cols + 1);
    const bool plain = pick(2) == 0;
    m = RowMeta{static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(pick(4)), 0,
                static_cast<std::uint8_t>(pick(2)), 1, static_cast<std::uint8_t>(plain)};
    const std::size_t d = plain ? pick(w + 1) : 0;
    m.first_damaged = static_cast<std::uint16_t>(d);
    PageCell* cells = p.cells.data() + r * cols;
    for (std::size_t i = 0; i < d; ++i) cells[i] = PageCell{0, m.blank_style, 0};
    bool fits = plain;
    std::uint16_t run_style = 0;
    for (std::size_t i = d; i < w; ++i) {
      const std::uint16_t st = plain ? m.blank_style : static_cast<std::uint16_t>(pick(4));
      PageCell cell{0, st, 0};
      switch (pick(plain ? 6 : 10)) {
        case 0:
          cell.content = 0;  // empty, often in runs
          if (!plain && pick(2) == 0) cell.style = run_style;
          break;
        case 1:
        case 2:
          cell.content = static_cast<std::uint32_t>(0x20 + pick(95));
          break;
        case 3:
          cell.content = kNarrow[pick(std::size(kNarrow))];
          break;
        case 4:
          if (i + 1 < w) {
            cell.content = kWide[pick(std::size(kWide))] | cb::kWide;
            cells[i] = cell;
            cells[++i] = PageCell{kSpacerWord, st, 0};
            continue;
          }
          cell.content = '\t';
          break;
        case 5:
          cell.content = (pick(4) == 0 ? 0x20 | cb::kLeadingSpacer : static_cast<std::uint32_t>('z'));
          if (plain && pick(20) == 0) {  // one cell the plain form cannot carry
            cell.style = static_cast<std::uint16_t>((m.blank_style + 1) % 4);
            fits = false;
          }
          break;
        case 6:
          cell.content = kOdd[pick(std::size(kOdd))];
          break;
        case 7: {  // a cluster of zero-width characters
          cell.content = static_cast<std::uint32_t>('a' + pick(26)) | cb::kCluster;
          const auto start = static_cast<std::uint32_t>(p.clusters.chars.size());
          const std::size_t n = 1 + pick(3);
          static constexpr char32_t kMarks[] = {0x301, 0x36F, 0x20, 0x7F, 0x200D, 0xFE0F, 0x1F3FB};
          for (std::size_t k = 0; k < n; ++k) p.clusters.chars.push_back(kMarks[pick(std::size(kMarks))]);
          cell.cluster = static_cast<std::uint16_t>(p.clusters.entries.size());
          p.clusters.entries.push_back({start, static_cast<std::uint32_t>(n)});
          break;
        }
        case 8:  // a linked cell
          cell.content = pick(3) == 0 ? 0 : static_cast<std::uint32_t>('L');
          cell.content |= cb::kLink;
          p.links->cells[static_cast<std::uint32_t>(r * cols + i)] = static_cast<std::uint32_t>(pick(2));
          break;
        default:
          cell.content = 0;
          cell.style = run_style = static_cast<std::uint16_t>(pick(4));
          break;
      }
      cells[i] = cell;
    }
    rp.plain_only[r] = fits;
  }
  return rp;
}

std::u32string cluster_of(const Clusters& cl, const PageCell& cell) {
  if (!(cell.content & cb::kCluster)) return {};
  return std::u32string(cl.begin_of(cell.cluster), cl.length_of(cell.cluster));
}

void expect_same(const RandomPage& before, const Page& after_page, const Out& o) {
  const Page& p = before.page;
  const std::size_t cols = before.cols;
  for (std::size_t r = 0; r < p.rows; ++r) {
    const RowMeta& m = p.meta[r];
    SCOPED_TRACE(::testing::Message() << "row " << r);
    ASSERT_EQ(o.meta[r].width, m.width);
    ASSERT_EQ(o.meta[r].blank_style, m.blank_style);
    ASSERT_EQ(o.meta[r].wrapped, m.wrapped);
    if (m.width > 0 && m.blank && before.plain_only[r]) {
      ASSERT_EQ(o.meta[r].first_damaged, std::min(m.width, m.first_damaged));
    }
    for (std::size_t i = 0; i < m.width; ++i) {
      const PageCell& want = p.cells[r * cols + i];
      const PageCell& got = o.cells[r * cols + i];
      ASSERT_EQ(got.content, want.content) << "col " << i;
      ASSERT_EQ(got.style, want.style) << "col " << i;
      ASSERT_EQ(cluster_of(o.clusters, got), cluster_of(p.clusters, want)) << "col " << i;
      if (want.content & cb::kLink) {
        const auto idx = static_cast<std::uint32_t>(r * cols + i);
        ASSERT_EQ(o.links.at(idx), p.links->cells.at(idx)) << "col " << i;
      }
    }
  }
  EXPECT_EQ(o.styles, p.styles.styles);
  EXPECT_EQ(after_page.links->links, p.links->links);
  EXPECT_TRUE(after_page.links->cells.empty());
}

// A deep copy of what the comparison needs (pages are move-only).
RandomPage copy_of(const RandomPage& rp) {
  RandomPage c{blank_page(rp.page.rows, rp.cols), rp.cols, rp.plain_only};
  c.page.cells = rp.page.cells;
  c.page.meta = rp.page.meta;
  c.page.clusters = rp.page.clusters;
  c.page.styles.styles = rp.page.styles.styles;
  c.page.links = std::make_unique<Links>(*rp.page.links);
  return c;
}

TEST(PackedPage, RandomPagesRoundTrip) {
  std::mt19937 rng(1109);
  bool paying = true;
  std::uint8_t skip = 0;
  Bytes scratch;
  for (int round = 0; round < 300; ++round) {
    const std::size_t cols = 1 + rng() % 90;
    const std::size_t rows = 1 + rng() % 16;
    RandomPage rp = random_page(rng, rows, cols);
    RandomPage want = copy_of(rp);
    Bytes row_scratch, ref_scratch;
    pack_page(rp.page, cols, row_scratch, ref_scratch);
    ASSERT_TRUE(rp.page.packed.has_value());
    Out o = unpack(rp.page, cols);
    ASSERT_NO_FATAL_FAILURE(expect_same(want, rp.page, o)) << "round " << round;

    // Packed pages of real rows are repetitive enough to compress; either
    // way the page reads the same afterwards.
    paying = true;
    compress_page(rp.page, paying, skip, scratch);
    Out again = unpack(rp.page, cols);
    ASSERT_NO_FATAL_FAILURE(expect_same(want, rp.page, again)) << "round " << round;
  }
}

TEST(PackedPage, MutatedBytesNeverReadOutOfBounds) {
  std::mt19937 rng(404);
  int damaged = 0;
  for (int round = 0; round < 40; ++round) {
    const std::size_t cols = 1 + rng() % 60;
    RandomPage rp = random_page(rng, 1 + rng() % 8, cols);
    Bytes row_scratch, ref_scratch;
    pack_page(rp.page, cols, row_scratch, ref_scratch);
    const Bytes good = rp.page.packed->bytes;
    for (int k = 0; k < 200; ++k) {
      Bytes bytes = good;
      if (rng() % 2) bytes.resize(rng() % bytes.size());
      for (auto flips = static_cast<int>(1 + rng() % 3); flips > 0 && !bytes.empty(); --flips)
        bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      Page p = raw_page(rp.page.rows, bytes);
      Out o;
      if (unpack_page(p, cols, p.rows, o.meta, o.cells, o.clusters, o.links, o.styles) !=
          UnpackResult::unpacked)
        ++damaged;
    }
  }
  EXPECT_GT(damaged, 0);
}

// Pages as the emulator writes them survive packing and compression (rows
// that carry a text-input stream are copied from it).
// Writes the same mix of output into a core: plain and styled text, links,
// wide characters meeting the edge, combining marks, tabs, cursor moves and
// erases.
void write_mixed_output(Core& core) {
  std::mt19937 rng(2026);
  const char* chunks[] = {"build ok ", "\t", "warning: unused ", "\xE4\xB8\xAD\xE6\x96\x87",
                          "caf\xC3\xA9 ", "e\xCC\x81\xCC\x88", "\xF0\x9F\x98\x80!", "x",
                          // long enough to wrap, with wide characters meeting the edge
                          "0123456789abcdefghijklmnopqrstuvwxyz\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"
                          "\xE4\xB8\xAD" "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=\xE4\xB8\xAD"};
  Style red, link_style;
  red.fg = Color::named(1);
  red.flags = attr::kBold;
  link_style.fg = Color::rgb(10, 20, 30);
  link_style.underline = Color::indexed(4);
  for (int line = 0; line < 400; ++line) {
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      switch (rng() % 10) {
        case 0:
          core.set_pen(red);
          break;
        case 1:
          core.set_pen(kDefaultStyle);
          break;
        case 2:
          core.set_hyperlink(Link{"https://example.com/" + std::to_string(rng() % 3), std::nullopt});
          core.set_pen(link_style);
          core.input_text("link");
          core.set_hyperlink(std::nullopt);
          core.set_pen(kDefaultStyle);
          break;
        case 3:
          core.goto_col(rng() % 80);
          break;
        case 4:
          core.clear_line(rng() % 3);
          break;
        default:
          core.input_text(chunks[rng() % std::size(chunks)]);
      }
    }
    core.carriage_return();
    core.linefeed();
  }
}

// Pages as the emulator writes them survive packing and compression, rows
// copied from the text input's own streams included. A core without a budget
// keeps every page live and serves as the reference.
TEST(PackedPage, EmulatorPagesRoundTrip) {
  Core core = Core::with_layout(24, 80, 2000, std::uint64_t{1} << 22, 16);
  Core reference = Core::with_layout(24, 80, 2000, std::nullopt, 16);
  write_mixed_output(core);
  write_mixed_output(reference);
  Pages& pages = core.pages;
  ASSERT_EQ(pages.pages.size(), reference.pages.pages.size());
  ASSERT_EQ(pages.dropped_rows, reference.pages.dropped_rows);

  const std::size_t cols = pages.cols;
  std::size_t checked = 0, logged_rows = 0, packed_by_store = 0;
  bool paying = true;
  std::uint8_t skip = 0;
  Bytes scratch;
  for (std::size_t i = 0; i + 1 < pages.pages.size(); ++i) {
    Page& page = pages.pages[i];
    const Page& ref = reference.pages.pages[i];
    RandomPage want{blank_page(ref.rows, cols), cols, std::vector<bool>(ref.rows, false)};
    want.page.cells = ref.cells;
    want.page.meta = ref.meta;
    want.page.clusters = ref.clusters;
    want.page.styles.styles = ref.styles.styles;
    want.page.links = std::make_unique<Links>(ref.links ? *ref.links : Links{});
    if (!page.links) page.links = std::make_unique<Links>();
    if (page.packed) {
      ++packed_by_store;
    } else {
      for (std::size_t r = 0; r < page.rows; ++r)
        if (page.meta[r].width > 0 && page.text.entries[r].start != TextLog::kInvalid) ++logged_rows;
      pack_page(page, cols, pages.pack_scratch, pages.style_refs_scratch);
    }
    ++checked;
    ASSERT_NO_FATAL_FAILURE(expect_same(want, page, unpack(page, cols))) << "page " << i;
    compress_page(page, paying, skip, scratch);
    ASSERT_NO_FATAL_FAILURE(expect_same(want, page, unpack(page, cols))) << "page " << i;
  }
  EXPECT_GT(checked, 10u);
  if (packed_by_store == 0) {
    EXPECT_GT(logged_rows, 20u);
  }
}

// ---- Byte identity -----------------------------------------------------------

// Rows built from runs of one kind of cell in one style, so that the
// eight-cell blocks meet text, empty and mixed stretches, style changes inside
// a block, and the wide, clustered, linked and verbatim cells between them;
// rows are wide enough for empty runs beyond 255 cells and plain headers
// beyond 254.
Page run_page(std::mt19937& rng, std::size_t rows, std::size_t cols) {
  Page p = blank_page(rows, cols);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  Style a, b;
  a.fg = Color::named(3);
  b.bg = Color::rgb(40, 50, 60);
  b.flags = attr::kItalic;
  p.styles.styles = {kDefaultStyle, a, b};
  p.links = std::make_unique<Links>();
  p.links->links = {{"https://a.example/", std::nullopt}};
  for (auto& cell : p.cells) cell = PageCell{static_cast<std::uint32_t>(rng()), 5, 3};
  static constexpr char32_t kMarks[] = {0x301, 0x20, 0x200D, 0x1F3FB, 0x1F469, 0x7F};
  for (std::size_t r = 0; r < rows; ++r) {
    RowMeta& m = p.meta[r];
    const std::size_t w = pick(4) == 0 ? cols : pick(cols + 1);
    const bool plain = pick(3) == 0;
    m = RowMeta{static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(pick(3)), 0,
                static_cast<std::uint8_t>(pick(2)), 1, static_cast<std::uint8_t>(plain || pick(4) == 0)};
    std::size_t i = plain ? pick(w + 1) : 0;
    m.first_damaged = static_cast<std::uint16_t>(i);
    PageCell* cells = p.cells.data() + r * cols;
    for (std::size_t k = 0; k < i; ++k) cells[k] = PageCell{0, m.blank_style, 0};
    while (i < w) {
      const std::size_t n = std::min(w - i, 1 + pick(pick(8) == 0 ? 400 : 20));
      const std::uint16_t st = plain ? m.blank_style : static_cast<std::uint16_t>(pick(3));
      const std::size_t kind = pick(plain ? 5 : 9);
      for (std::size_t k = 0; k < n && i < w; ++k) {
        PageCell cell{0, st, static_cast<std::uint16_t>(pick(3))};  // stale cluster indexes
        switch (kind) {
          case 0:  // empty
            break;
          case 1:  // text, now and then a tab
            cell.content = pick(16) == 0 ? 0x09 : static_cast<std::uint32_t>(0x20 + pick(95));
            break;
          case 2:  // text with empty cells and control characters mixed in
            cell.content = pick(3) == 0 ? 0 : pick(4) == 0 ? static_cast<std::uint32_t>(1 + pick(31))
                                                           : static_cast<std::uint32_t>('a' + pick(26));
            if (plain && cell.content != 0 && cell.content < 0x20 && cell.content != 9) cell.content = 'c';
            break;
          case 3:  // wide characters and their spacers
            if (i + 1 < w) {
              static constexpr char32_t kWide[] = {0x4E2D, 0x3042, 0xAC00, 0xFF21, 0x1F600, 0x20000};
              cells[i++] = PageCell{kWide[pick(std::size(kWide))] | cb::kWide, st, 0};
              cell.content = kSpacerWord;
            } else {
              cell.content = 0xE9;
            }
            break;
          case 4:  // narrow characters from U+00A0 up, leading spacers
            cell.content = pick(5) == 0 ? (0x20 | cb::kLeadingSpacer)
                                        : static_cast<std::uint32_t>(0xA0 + pick(0x2000));
            if (plain && width_of(property(cell.content)) > 1) cell.content = 0xE9;
            break;
          case 5:  // cells with clusters, wide ones included
            cell.content = pick(2) ? static_cast<std::uint32_t>('e') : (0x1F468u | cb::kWide);
            if ((cell.content & cb::kWide) && i + 1 >= w) cell.content = 'e';
            cell.content |= cb::kCluster;
            cell.cluster = static_cast<std::uint16_t>(p.clusters.entries.size());
            {
              const std::size_t len = pick(6) == 0 ? 300 : 1 + pick(3);
              p.clusters.entries.push_back({static_cast<std::uint32_t>(p.clusters.chars.size()),
                                            static_cast<std::uint32_t>(len)});
              for (std::size_t c = 0; c < len; ++c)
                p.clusters.chars.push_back(kMarks[pick(std::size(kMarks))]);
            }
            if (cell.content & cb::kWide) {
              cells[i++] = cell;
              cell = PageCell{kSpacerWord, st, 0};
            }
            break;
          case 6:  // linked cells, some of them empty
            cell.content = (pick(3) == 0 ? 0u : static_cast<std::uint32_t>('L')) | cb::kLink;
            p.links->cells[static_cast<std::uint32_t>(r * cols + i)] = 0;
            break;
          case 7: {  // words only the verbatim token carries
            static constexpr std::uint32_t kOdd[] = {0x7F, 'a' | cb::kWide, 0x4E2D, kSpacerWord,
                                                     '$' | cb::kMarkPrompt, 'x' | cb::kWrapMark,
                                                     0x1F1E6 | cb::kWide};
            cell.content = kOdd[pick(std::size(kOdd))];
            break;
          }
          default:  // empty cells that change style every few cells
            cell.style = static_cast<std::uint16_t>(pick(3));
            break;
        }
        cells[i++] = cell;
      }
    }
  }
  return p;
}

// The packer writes exactly the bytes of the reference packer, whose rules
// are the format's; only the eight-cell blocks may split empty runs, and
// they do so at the same places in both.
TEST(PackedPage, BytesMatchTheReferencePacker) {
  std::mt19937 rng(7);
  Bytes row_scratch, ref_scratch;
  for (int round = 0; round < 400; ++round) {
    const bool runs = round % 2 == 0;
    const std::size_t cols = runs ? 1 + rng() % 600 : 1 + rng() % 90;
    const std::size_t rows = 1 + rng() % 12;
    Page p = runs ? run_page(rng, rows, cols) : random_page(rng, rows, cols).page;
    const Bytes want = reference::packed_bytes(p, cols);
    pack_page(p, cols, row_scratch, ref_scratch);
    ASSERT_EQ(p.packed.value().bytes, want) << "round " << round << ", cols " << cols;
  }
}

// Rows of the general form that mix, cell by cell, the kinds CJK and emoji
// text is made of: wide characters from pages with and without a page code,
// wide characters carrying zero-width characters, flags (two regional
// indicators: a base the width table calls narrow, so the cell and its
// spacer are written verbatim), letters with an accent, spaces and short
// ASCII runs, with now and then a style change, a link, a cluster too long
// for the room left in the row, or a wide character cut off by the row's
// end. Wide cells end the eight-cell blocks at every offset, so blocks are
// tried at all the places the walk can reach.
RandomPage mixed_wide_page(std::mt19937& rng, std::size_t rows, std::size_t cols) {
  RandomPage rp{blank_page(rows, cols), cols, std::vector<bool>(rows, false)};
  Page& p = rp.page;
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  Style a;
  a.fg = Color::named(2);
  p.styles.styles = {kDefaultStyle, a};
  p.links = std::make_unique<Links>();
  p.links->links = {{"https://a.example/", std::nullopt}};
  for (auto& cell : p.cells) cell = PageCell{static_cast<std::uint32_t>(rng()), 1, 2};
  auto cluster = [&](std::initializer_list<char32_t> marks, std::size_t repeat = 1) {
    const auto start = static_cast<std::uint32_t>(p.clusters.chars.size());
    for (std::size_t k = 0; k < repeat; ++k)
      for (char32_t m : marks) p.clusters.chars.push_back(m);
    p.clusters.entries.push_back({start, static_cast<std::uint32_t>(repeat * marks.size())});
    return static_cast<std::uint16_t>(p.clusters.entries.size() - 1);
  };
  for (std::size_t r = 0; r < rows; ++r) {
    PageCell* cells = p.cells.data() + r * cols;
    const std::size_t w = cols / 2 + pick(cols / 2 + 1);
    RowMeta& m = p.meta[r];
    m = RowMeta{static_cast<std::uint16_t>(w), 0, 0, 0, 1, 0};
    std::uint16_t st = 0;
    std::size_t i = 0;
    auto put = [&](std::uint32_t content, std::uint16_t cl = 0) {
      if (i < w) cells[i++] = PageCell{content, st, cl};
    };
    auto wide = [&](std::uint32_t content, std::uint16_t cl = 0) {
      if (i + 1 >= w) {  // no room for the spacer: the row ends in a lone wide cell
        put(content, cl);
        return;
      }
      put(content | cb::kWide, cl);
      put(kSpacerWord);
    };
    while (i < w) {
      if (pick(16) == 0) st = static_cast<std::uint16_t>(pick(2));
      switch (pick(12)) {
        case 0:
        case 1:
          wide(static_cast<std::uint32_t>(0x4E00 + pick(0x5200)));
          break;
        case 2:
          wide(static_cast<std::uint32_t>(pick(2) ? 0xAC00 + pick(0x2BA4) : 0x3041 + pick(0x55)));
          break;
        case 3:  // beyond the pages with a code; astral too
          wide(static_cast<std::uint32_t>(pick(2) ? 0x1F600 + pick(0x40) : 0x2E80 + pick(0x70)));
          break;
        case 4: {  // an emoji sequence joined by U+200D, now and then far too long for the row
          const bool huge = pick(40) == 0;
          wide(0x1F468 | cb::kCluster, cluster({0x200D, 0x1F469}, huge ? 120 : 1));
          break;
        }
        case 5:  // a flag
          wide(0x1F1EF | cb::kCluster, cluster({0x1F1F5}));
          break;
        case 6:  // a letter with an accent, then a space
          put('e' | cb::kCluster, cluster({0x301}));
          put(' ');
          break;
        case 7:  // a short ASCII run, sometimes a whole block long
          for (std::size_t k = 0, n = 1 + pick(12); k < n; ++k)
            put(static_cast<std::uint32_t>(0x21 + pick(94)));
          break;
        case 8:
          put(' ');
          break;
        case 9:  // empty cells
          for (std::size_t k = 0, n = 1 + pick(10); k < n; ++k) put(0);
          break;
        case 10:  // a linked character
          p.links->cells[static_cast<std::uint32_t>(r * cols + i)] = 0;
          put('L' | cb::kLink);
          break;
        default:  // a narrow character that is not ASCII
          put(static_cast<std::uint32_t>(0xE0 + pick(0x20)));
          break;
      }
    }
  }
  return rp;
}

TEST(PackedPage, MixedWideRowsMatchTheReferencePackerAndRoundTrip) {
  std::mt19937 rng(2024);
  Bytes row_scratch, ref_scratch;
  for (int round = 0; round < 150; ++round) {
    const std::size_t cols = 8 + rng() % 200;
    const std::size_t rows = 1 + rng() % 12;
    RandomPage rp = mixed_wide_page(rng, rows, cols);
    RandomPage want = copy_of(rp);
    const Bytes ref = reference::packed_bytes(rp.page, cols);
    pack_page(rp.page, cols, row_scratch, ref_scratch);
    ASSERT_EQ(rp.page.packed.value().bytes, ref) << "round " << round << ", cols " << cols;
    Out o = unpack(rp.page, cols);
    ASSERT_NO_FATAL_FAILURE(expect_same(want, rp.page, o)) << "round " << round;
  }
}

// The same for pages as the emulator writes them, rows copied from the text
// input's streams included.
TEST(PackedPage, EmulatorPageBytesMatchTheReferencePacker) {
  Core core = Core::with_layout(24, 80, 2000, std::uint64_t{1} << 40, 16);
  write_mixed_output(core);
  Pages& pages = core.pages;
  std::size_t checked = 0;
  for (std::size_t i = 0; i < pages.pages.size(); ++i) {
    Page& page = pages.pages[i];
    if (page.packed || page.rows == 0) continue;
    const Bytes want = reference::packed_bytes(page, pages.cols);
    pack_page(page, pages.cols, pages.pack_scratch, pages.style_refs_scratch);
    ASSERT_EQ(page.packed.value().bytes, want) << "page " << i;
    ++checked;
  }
  // Sealed pages were packed by the store: check them through a second core
  // that never seals.
  Core live = Core::with_layout(24, 80, 2000, std::nullopt, 16);
  write_mixed_output(live);
  for (std::size_t i = 0; i < live.pages.pages.size(); ++i) {
    Page& page = live.pages.pages[i];
    if (page.rows == 0) continue;
    const Bytes want = reference::packed_bytes(page, live.pages.cols);
    pack_page(page, live.pages.cols, live.pages.pack_scratch, live.pages.style_refs_scratch);
    ASSERT_EQ(page.packed.value().bytes, want) << "live page " << i;
    ++checked;
  }
  EXPECT_GT(checked, 20u);
}

// ---- Compression policy ---------------------------------------------------

TEST(PackedPage, CompressionCandidatesAndBackOff) {
  Bytes scratch;
  {  // A new store compresses a raw page of 10,000 identical bytes.
    bool paying = false;
    std::uint8_t skip = 0;
    Page p = raw_page(1, Bytes(10000, 0x61));
    const std::uint64_t saved = compress_page(p, paying, skip, scratch);
    ASSERT_EQ(p.packed->kind, Packed::Kind::Compressed);
    EXPECT_EQ(saved, 10000 - p.packed->bytes.size());
    EXPECT_TRUE(paying);
    // Already compressed: nothing happens.
    const Bytes before = p.packed->bytes;
    EXPECT_EQ(compress_page(p, paying, skip, scratch), 0u);
    EXPECT_EQ(p.packed->bytes, before);
  }
  {  // A live page is no candidate.
    bool paying = true;
    std::uint8_t skip = 0;
    Page p = blank_page(1, 4);
    EXPECT_EQ(compress_page(p, paying, skip, scratch), 0u);
    EXPECT_FALSE(p.packed.has_value());
  }
  {  // Incompressible pages: a failed full attempt skips the next seven, then
     // the eighth gets a 1 KiB trial.
    std::mt19937 rng(3);
    Bytes noise(4096);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    bool paying = true;
    std::uint8_t skip = 0;
    Page first = raw_page(1, noise);
    EXPECT_EQ(compress_page(first, paying, skip, scratch), 0u);
    EXPECT_FALSE(paying);
    EXPECT_EQ(skip, 7);
    for (int k = 0; k < 7; ++k) {
      Page q = raw_page(1, Bytes(10000, 0));
      EXPECT_EQ(compress_page(q, paying, skip, scratch), 0u) << k;
    }
    EXPECT_EQ(skip, 0);
    Page trial_fails = raw_page(1, noise);
    EXPECT_EQ(compress_page(trial_fails, paying, skip, scratch), 0u);
    EXPECT_EQ(skip, 7);
  }
  {  // Compression that pays but does not save an eighth keeps the raw form.
    std::mt19937 rng(4);
    Bytes half(4000);
    for (std::size_t i = 0; i < half.size(); ++i)
      half[i] = i % 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(rng() % 2);
    bool paying = true;
    std::uint8_t skip = 0;
    Page p = raw_page(1, half);
    Bytes block;
    lz::compress_into(half, block);
    const std::uint64_t saved = compress_page(p, paying, skip, scratch);
    if (block.size() + block.size() / 8 >= half.size()) {
      EXPECT_EQ(saved, 0u);
      EXPECT_EQ(p.packed->kind, Packed::Kind::Raw);
    } else {
      EXPECT_EQ(saved, half.size() - block.size());
    }
  }
}

}  // namespace
}  // namespace packed_page_test
}  // namespace pemu::term
