/*
 * Pins the byte layout of the grid codec by encoding and decoding small rows and updates and
 * comparing exact hex, error text and round-tripped values. Tests build expected data with the
 * small helpers (hex conversion, cell and update builders, hand-assembled metadata blocks) and
 * pass it through the row codec, the row metadata JSON or a whole update. Limits are checked from
 * both sides, with the largest accepted value beside the first refused one. The last test decodes
 * payloads printed by a python3 script, so the layout is also checked against bytes the C++
 * encoder did not produce.
 */
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pemu/test/paths.hpp"
#include "pemu/wire/grid.hpp"

namespace pemu::proto {
namespace grid_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

}  // namespace
}  // namespace grid_test

// Readable failures.
void PrintTo(const GridCell& c, std::ostream* os) {
    *os << "{ch " << c.ch << " fg " << std::hex << c.fg.word() << " bg " << c.bg.word()
        << " flags " << c.flags << std::dec << "}";
}
// GoogleTest finds PrintTo by argument-dependent lookup in the namespace of the printed type. That
// is why grid_test is closed and reopened around these overloads; inside it they would not be
// found and failures would lose this text.
void PrintTo(const GridCodecError& e, std::ostream* os) { *os << e.debug(); }

namespace grid_test {
namespace {

// Reads two digits per byte, so "0050" gives 00 50. The i + 1 < size test lets an empty string
// return no bytes and drops an odd last digit. A pair such as "zz" makes std::stoul throw, which
// fails the calling test.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes lower-case digits, high nibble first. The expected strings in the tests must be lower
// case too, because they are compared as text.
std::string to_hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

// Arguments left out give default colours and no flags. Passing {} for a colour is different: it
// builds a value-initialised GridColor and does not pick up the default argument.
GridCell cell(char32_t ch, GridColor fg = GridColor::default_foreground(),
              GridColor bg = GridColor::default_background(), std::uint16_t flags = 0) {
    return GridCell{static_cast<std::uint32_t>(ch), fg, bg, flags};
}

// An 80 by 24 update with a visible cursor and no changed rows. Several tests depend on its exact
// 11-byte encoding, so changing a value here means changing their hex as well.
GridUpdate empty_update() {
    GridUpdate u;
    u.cols = 80;
    u.rows = 24;
    u.cursor_visible = true;
    return u;
}

// Folds success into the string "ok", so one string comparison covers both outcomes and a failure
// prints the decoder's message.
std::string decode_error(const Bytes& b) {
    auto r = GridUpdate::decode(b);
    return r ? std::string("ok") : r.error().display();
}

// ---- rows -------------------------------------------------------------------

TEST(GridRow, BlankAndEmptyRows) {
    // A row is a big-endian u16 run count followed by its runs, so a row without cells is just
    // 0000.
    Bytes out;
    ASSERT_TRUE(GridRowCodec::append_row(out, {}));
    EXPECT_EQ(to_hex(out), "0000");
    out.clear();
    std::vector<GridCell> blank(80);
    ASSERT_TRUE(GridRowCodec::append_row(out, blank));
    // One run is 16 bytes: u16 repeat count, u32 character, u32 foreground word, u32 background
    // word, u16 flags. Here 0x0050 repeats a space 80 times, so all 80 equal cells cost 18 bytes
    // with the run count.
    EXPECT_EQ(to_hex(out), "0001" "0050" "00000020" "00000000" "01000000" "0000");
    auto rows = GridRowCodec::decode_rows(out, 1);
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0], blank);
}

// The top byte of a colour word selects the form: 00 default foreground, 01 default background, 02
// indexed, 03 direct RGB. Bytes a form does not use are ignored on reading, so 0x02FFFF09 equals
// index 9.
TEST(GridRow, ColourWords) {
    EXPECT_EQ(GridColor::indexed(9).word(), 0x02000009u);
    EXPECT_EQ(GridColor::from_word(0x07112233), GridColor::direct(0x11, 0x22, 0x33));
    EXPECT_EQ(GridColor::from_word(0x02FFFF09), GridColor::indexed(9));
    EXPECT_EQ(GridColor::from_word(0x01ABCDEF), GridColor::default_background());
    // Default forms compare by form alone.
    EXPECT_EQ(GridColor::from_word(0x00ABCDEF), GridColor::default_foreground());
    // Reading normalises the word: form byte 07 is taken as direct colour and comes back out as
    // 03. Re-encoding a decoded payload can therefore give different bytes for equal colours.
    EXPECT_EQ(GridColor::from_word(0x07112233).word(), 0x03112233u);
    EXPECT_NE(GridColor::indexed(1), GridColor::indexed(2));
}

TEST(GridRow, CellLimits) {
    Bytes out;
    // 65,535 is the largest value of a u16 and so the widest row that may be encoded; one more
    // cell must be refused with the real count in the error.
    std::vector<GridCell> max(65535);
    ASSERT_TRUE(GridRowCodec::append_row(out, max));
    auto back = GridRowCodec::decode_rows(out, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0].size(), 65535u);

    std::vector<GridCell> over(65536);
    auto err = GridRowCodec::append_row(out, over);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error(), GridCodecError::with_count(GridCodecError::Kind::TooManyCells, 65536));
    EXPECT_EQ(err.error().display(), "row cell count 65536 does not fit in u16");

    // Two runs adding up to 65,536 cells.
    Bytes runs = from_hex("0002" "ffff00000020000000000100000000" "00"
                          "000100000020000000000100000000" "00");
    // Each run count fits in a u16 on its own (0xffff and 0x0001). Only the running total of
    // 65,535 + 1 passes the limit, so the decoder has to check the sum and not just the single
    // counts.
    auto long_row = GridRowCodec::decode_rows(runs, 1);
    ASSERT_FALSE(long_row);
    EXPECT_EQ(long_row.error().kind, GridCodecError::Kind::DecodedRowTooLong);
    EXPECT_EQ(long_row.error().display(), "decoded row exceeds the u16 grid width (65536 cells)");
}

// A truncation error carries the offset where the unfinished field starts, the field's full size
// and the bytes left from there. For 000100010000, the run count takes bytes 0 to 1 and the repeat
// count bytes 2 to 3, so the u32 character at offset 4 needs 4 bytes and has 2.
TEST(GridRow, TruncationNamesTheField) {
    struct Case {
        const char* hex;
        std::size_t offset, needed, remaining;
    };
    const Case cases[] = {
        {"", 0, 2, 0},
        {"00", 0, 2, 1},
        {"0001", 2, 2, 0},
        {"000100010000", 4, 4, 2},
        {"00010001000000200000", 8, 4, 2},
        {"0001000100000020000000000100000000", 16, 2, 1},
    };
    for (const Case& c : cases) {
        auto r = GridRowCodec::decode_rows(from_hex(c.hex), 1);
        ASSERT_FALSE(r) << c.hex;
        EXPECT_EQ(r.error(), GridCodecError::unexpected_end(c.offset, c.needed, c.remaining))
            << c.hex << " " << r.error().debug();
    }
}

TEST(GridRow, DecodeRowsReservesByInputNotCount) {
    // A huge count over two bytes fails on the second row instead of
    // reserving a billion rows first.
    auto r = GridRowCodec::decode_rows(from_hex("0000"), 1'000'000'000);
    ASSERT_FALSE(r);
    // The two input bytes are a complete empty row, so the error names offset 2, where the second
    // row's run count would begin.
    EXPECT_EQ(r.error(), GridCodecError::unexpected_end(2, 2, 0));
}

// ---- metadata -----------------------------------------------------------------

TEST(RowMetadata, Validation) {
    // Builds metadata with a single link, so each check below varies one property. The argument to
    // validate is the column count that spans must stay within.
    auto link = [](std::uint16_t s, std::uint16_t e, std::string uri) {
        RowMetadata m;
        m.links.push_back({s, e, std::move(uri)});
        return m;
    };
    // Span ends are exclusive, so 0 to 10 fills a 10-column row and 0 to 11 is out of range.
    EXPECT_TRUE(link(0, 10, "https://a").validate(10));
    EXPECT_FALSE(link(0, 11, "https://a").validate(10));
    EXPECT_FALSE(link(0, 5, "").validate(10));
    EXPECT_TRUE(link(0, 5, std::string(2048, 'a')).validate(10));
    EXPECT_FALSE(link(0, 5, std::string(2049, 'a')).validate(10));
    EXPECT_FALSE(link(0, 5, "a\tb").validate(10));
    // U+0085 is a control character outside ASCII, so a check for bytes below 0x20 alone would let
    // it through.
    EXPECT_FALSE(link(0, 5, "a\u0085b").validate(10));
    // Start equal to end covers no cell and is refused.
    EXPECT_FALSE(link(3, 3, "x").validate(10));

    RowMetadata g;
    // Two entries for column 1 are refused, while an empty text by itself is accepted, as the next
    // case shows.
    g.graphemes = {{1, ""}, {1, "x"}};
    EXPECT_FALSE(g.validate(10));
    g.graphemes = {{1, ""}, {9, "e\u0301"}};
    EXPECT_TRUE(g.validate(10));
    // A grapheme names a single column counted from 0, so with 10 columns the last usable one is
    // 9. A span end, being exclusive, may be 10.
    g.graphemes = {{10, "x"}};
    EXPECT_FALSE(g.validate(10));

    RowMetadata s;
    // An underline colour with neither an underline nor an overline is refused; the overline in
    // the next case is enough to make a span valid.
    s.styles = {{0, 2, UnderlineKind::none, 0x03FF0000u, false}};
    EXPECT_FALSE(s.validate(10));
    s.styles = {{0, 2, UnderlineKind::none, std::nullopt, true}};
    EXPECT_TRUE(s.validate(10));
    s.styles.clear();
    // The spans are one column wide, do not overlap and lie well inside 1000 columns, so only
    // their number can fail: 513 is too many and 512 passes.
    for (std::uint16_t i = 0; i < 513; ++i) {
        s.styles.push_back({i, static_cast<std::uint16_t>(i + 1), UnderlineKind::single, {}, false});
    }
    EXPECT_FALSE(s.validate(1000));
    s.styles.pop_back();
    EXPECT_TRUE(s.validate(1000));
}

TEST(RowMetadata, StyleAt) {
    RowMetadata m;
    // The first two spans touch at column 4. With exclusive ends that column belongs to the second
    // span alone, and columns 6 and 7 form a gap that must give a null pointer.
    m.styles = {{2, 4, UnderlineKind::single, {}, false}, {4, 6, UnderlineKind::curly, {}, false},
                {8, 9, UnderlineKind::none, {}, true}};
    EXPECT_EQ(m.style_at(1), nullptr);
    EXPECT_EQ(m.style_at(2), &m.styles[0]);
    EXPECT_EQ(m.style_at(4), &m.styles[1]);
    EXPECT_EQ(m.style_at(6), nullptr);
    EXPECT_EQ(m.style_at(8), &m.styles[2]);
    EXPECT_EQ(m.style_at(9), nullptr);
}

TEST(RowMetadata, Json) {
    RowMetadata m;
    // Empty lists are left out of the JSON, so metadata without content is an empty object.
    EXPECT_EQ(record::write_text(m), "{}");
    m.links = {{0, 3, "https://x"}};
    m.graphemes = {{4, "e\u0301"}};
    m.styles = {{0, 4, UnderlineKind::curly, {}, false}, {5, 6, UnderlineKind::none, 7u, true}};
    const std::string text = record::write_text(m);
    // Default members of a style are left out as well: the first span has no colour or overline
    // key, the second no underline key. Graphemes are written as column and text pairs, not
    // objects.
    EXPECT_EQ(text,
              "{\"links\":[{\"start\":0,\"end\":3,\"uri\":\"https://x\"}],"
              "\"graphemes\":[[4,\"e\u0301\"]],"
              "\"styles\":[{\"start\":0,\"end\":4,\"underline\":\"curly\"},"
              "{\"start\":5,\"end\":6,\"underlineColor\":7,\"overline\":true}]}");
    EXPECT_EQ(record::read_bytes<RowMetadata>(text), m);
    // The legacy form keeps links and graphemes but writes no styles key.
    EXPECT_EQ(record::write_text(LegacyRowMetadata::of(m)),
              "{\"links\":[{\"start\":0,\"end\":3,\"uri\":\"https://x\"}],"
              "\"graphemes\":[[4,\"e\u0301\"]]}");

    struct Case {
        const char* json;
        const char* error;  // nullptr: reads
    };
    // Unknown keys are an error in the row object and in links but are skipped in style spans.
    // Columns count from 1 and, for a bad key, point at its closing quote: in the first case the
    // second key fills columns 13 to 19. These texts are compared exactly, so a reworded parser
    // message fails here.
    const Case cases[] = {
        {R"({"links":[],"extra":1})",
         "unknown field `extra`, expected one of `links`, `graphemes`, `styles` at line 1 column 19"},
        {R"({"links":[{"start":0,"end":1,"uri":"x","more":1}]})",
         "unknown field `more`, expected one of `start`, `end`, `uri` at line 1 column 45"},
        {R"({"styles":[{"start":0,"end":1,"overline":true,"more":[1]}]})", nullptr},
        {R"({"styles":[{"start":0,"end":1,"underlineColor":null}]})", nullptr},
        {R"({"styles":[{"start":0,"end":1,"underline":{"dotted":null}}]})", nullptr},
        {R"({"graphemes":[[1]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 17"},
        {R"({"graphemes":[{"1":"x"}]})", "invalid type: map, expected a tuple of size 2 at line 1 column 14"},
        {R"({"graphemes":[[1,"a",2]]})", "trailing characters at line 1 column 22"},
        {R"({"links":[{"start":0,"end":1}]})", "missing field `uri` at line 1 column 29"},
        {R"({"links":[[0,1]]})", "invalid length 2, expected struct LinkSpan with 3 elements at line 1 column 15"},
        {R"({"styles":[[0,1,"single"]]})", "invalid length 3, expected struct StyleSpan with 5 elements at line 1 column 25"},
        {R"({"links":[],"links":[]})", "duplicate field `links` at line 1 column 19"},
        {R"(5)", "invalid type: integer `5`, expected struct RowMetadata at line 1 column 1"},
    };
    for (const Case& c : cases) {
        auto r = record::read_bytes<RowMetadata>(c.json);
        if (!c.error) {
            EXPECT_TRUE(r) << c.json << ": " << r.error().display();
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().display(), c.error) << c.json;
        }
    }
    auto extra = record::read_bytes<StyleSpan>(R"({"start":1,"end":2,"overline":true,"x":0})");
    ASSERT_TRUE(extra);
    // The skipped key x is not kept, so writing the span again loses it.
    EXPECT_EQ(record::write_text(*extra), R"({"start":1,"end":2,"overline":true})");
}

// ---- updates -------------------------------------------------------------------

TEST(GridUpdate, EmptyUpdateIsElevenBytes) {
    // The header is four u16 values starting with columns and rows, then a flags byte at offset 8
    // and the u16 changed-row count: 8 + 1 + 2 = 11 bytes. 0x50 is 80 columns, 0x18 is 24 rows,
    // and flag 0x01 is the visible cursor.
    auto bytes = empty_update().encode_with(true, true);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(to_hex(*bytes), "0050001800000000010000");
    EXPECT_EQ(GridUpdate::decode(*bytes), empty_update());
}

TEST(GridUpdate, HeaderTruncation) {
    const Bytes full = from_hex("0050001800000000010000");
    const char* expected[] = {
        "truncated grid payload at byte 0: need 2 bytes, have 0",
        "truncated grid payload at byte 0: need 2 bytes, have 1",
        "truncated grid payload at byte 2: need 2 bytes, have 0",
        "truncated grid payload at byte 2: need 2 bytes, have 1",
        "truncated grid payload at byte 4: need 2 bytes, have 0",
        "truncated grid payload at byte 4: need 2 bytes, have 1",
        "truncated grid payload at byte 6: need 2 bytes, have 0",
        "truncated grid payload at byte 6: need 2 bytes, have 1",
        "truncated grid payload at byte 8: need 1 bytes, have 0",
        "truncated grid payload at byte 9: need 2 bytes, have 0",
        "truncated grid payload at byte 9: need 2 bytes, have 1",
    };
    // Cuts the payload at each length from 0 to 10, and expected[n] is the message for n bytes.
    // The table must stay in that order with one entry per length.
    for (std::size_t n = 0; n < 11; ++n) {
        EXPECT_EQ(decode_error(Bytes(full.begin(), full.begin() + static_cast<long>(n))), expected[n]);
    }
    auto err = GridUpdate::decode(Bytes(full.begin(), full.begin() + 8));
    EXPECT_EQ(err.error().debug(), "UnexpectedEnd { offset: 8, needed: 1, remaining: 0 }");
}

TEST(GridUpdate, Varints) {
    Bytes out;
    append_varint(out, UINT64_MAX);
    // Varints hold 7 bits per byte, low bits first, with the top bit set while more follow. Nine
    // bytes carry 63 bits, so the largest 64-bit value needs a tenth byte holding the one
    // remaining bit.
    EXPECT_EQ(to_hex(out), "ffffffffffffffffff01");
    Cursor c(out);
    EXPECT_EQ(c.varint(), UINT64_MAX);
    // The tenth byte still has its continuation bit set, so the value cannot fit in 64 bits. That
    // counts as invalid data, while input that stops after a continuation bit, as in the two-byte
    // case below, is a truncation.
    const Bytes bad = from_hex("ffffffffffffffffff81");
    Cursor b(bad);
    EXPECT_EQ(b.varint().error().kind, GridCodecError::Kind::InvalidMetadata);
    const Bytes cut = from_hex("8080");
    Cursor t(cut);
    EXPECT_EQ(t.varint().error(), GridCodecError::unexpected_end(2, 1, 0));
}

TEST(GridUpdate, RoundTripWithEverything) {
    GridUpdate u = empty_update();
    u.full = true;
    u.cursor_shape = 2;
    u.cursor_steady = true;
    u.history = GridHistory{12345, 678};
    ChangedRow r{3, {cell(U'h'), cell(U'i', GridColor::indexed(9)), cell(0, {}, {}, 0x200)}, {}};
    r.metadata.links = {{0, 2, "https://example.test/"}};
    r.metadata.styles = {{0, 1, UnderlineKind::dashed, GridColor::direct(1, 2, 3).word(), true}};
    u.changed_rows = {r, ChangedRow{5, std::vector<GridCell>(80), {}}};
    auto bytes = u.encode_with(true, true);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(GridUpdate::decode(*bytes), u);
    EXPECT_TRUE(u.has_style_extensions());

    // Without history the varints and their flag go.
    GridUpdate no_history = u;
    no_history.history.reset();
    // The encoder skips the history without clearing it in u, so the result is compared with a
    // copy whose history was reset.
    EXPECT_EQ(GridUpdate::decode(*u.encode_without_history()), no_history);
}

TEST(GridUpdate, UnstyledDropsStyles) {
    GridUpdate u = empty_update();
    u.cursor_shape = 1;
    u.cursor_steady = true;
    ChangedRow r{2, std::vector<GridCell>(4), {}};
    r.metadata.styles = {{0, 4, UnderlineKind::curly, {}, false}};
    u.changed_rows = {r};
    auto styled = u.encode_with(true, false);
    ASSERT_TRUE(styled);
    const std::string block = R"([[2,{"styles":[{"start":0,"end":4,"underline":"curly"}]}]])";
    // The metadata block comes last in the payload and its JSON ends it, so comparing the tail is
    // enough. The JSON is a list of pairs of row number and metadata.
    EXPECT_EQ(std::string(styled->end() - static_cast<long>(block.size()), styled->end()), block);

    // The first argument of encode_with controls the styled extras. When it is false, cursor shape
    // and steadiness go along with the style spans, and a row whose metadata held nothing else
    // leaves no block behind.
    auto plain = u.encode_with(false, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[8], 0x01);  // visible only: no block, shape or steady bit
    auto back = GridUpdate::decode(*plain);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cursor_shape, 0);
    EXPECT_FALSE(back->cursor_steady);
    EXPECT_TRUE(back->changed_rows[0].metadata.empty());

    // Links survive the unstyled encoding, the spans beside them do not.
    u.changed_rows[0].metadata.links = {{0, 1, "x"}};
    auto legacy = u.encode_with(false, false);
    ASSERT_TRUE(legacy);
    back = GridUpdate::decode(*legacy);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->changed_rows[0].metadata.links, u.changed_rows[0].metadata.links);
    EXPECT_TRUE(back->changed_rows[0].metadata.styles.empty());
}

TEST(GridUpdate, CursorShapeBits) {
    GridUpdate u = empty_update();
    for (std::uint8_t shape : std::initializer_list<std::uint8_t>{0, 1, 2, 3, 4, 8, 255}) {
        u.cursor_shape = shape;
        auto bytes = u.encode_with(true, false);
        // The shape sits in two flag bits above bit 2, so shape 1 gives 0x09 and shape 2 gives
        // 0x11 with the visible bit. Shifting 4, 8 or 255 without a check would set higher bits
        // that belong to other flags.
        ASSERT_TRUE(bytes);
        // Only shapes 1 and 2 reach the flags; nothing spills into steady or history.
        const std::uint8_t expected = (shape == 1 || shape == 2) ? static_cast<std::uint8_t>(0x01 | shape << 3) : 0x01;
        EXPECT_EQ((*bytes)[8], expected) << int(shape);
        EXPECT_EQ(bytes->size(), 11u);
    }
    // Flags 0x18 set both shape bits, a value the encoder does not write; the decoder reads it as
    // shape 0 instead of failing.
    Bytes three = from_hex("0050001800000000180000");
    EXPECT_EQ(GridUpdate::decode(three)->cursor_shape, 0);
}

// Assembles a 10-column, 1-row payload by hand: the 11-byte header with block flag 0x04, then 4
// bytes per row (row number and a zero run count), marker 0x01, a big-endian u32 length and the
// JSON. Rows are numbered from 0. Row count and numbers are written with a zero high byte, so
// rows_count must not exceed 255.
Bytes with_block(const std::string& json, std::uint16_t rows_count = 1) {
    Bytes b = from_hex("000a000100000000");
    b.push_back(0x04);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(rows_count));
    for (std::uint16_t i = 0; i < rows_count; ++i) {
        b.push_back(0);
        b.push_back(static_cast<std::uint8_t>(i));
        b.push_back(0);
        b.push_back(0);
    }
    b.push_back(0x01);
    const auto n = static_cast<std::uint32_t>(json.size());
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(n >> s));
    b.insert(b.end(), json.begin(), json.end());
    return b;
}

TEST(GridUpdate, MetadataBlockDefects) {
    const std::string ok = R"([[0,{"links":[{"start":0,"end":1,"uri":"x"}]}]])";
    // The changed row has no cells, yet a link over column 0 is accepted: spans are checked
    // against the grid's 10 columns, not the row's cell count. The link ending at 11 below fails
    // for the same reason.
    EXPECT_EQ(decode_error(with_block(ok)), "ok");
    const std::string invalid = "invalid or oversized terminal annotations";
    EXPECT_EQ(decode_error(with_block(R"([[0,{}],[0,{}]])")), invalid);      // duplicate
    EXPECT_EQ(decode_error(with_block(R"([[1,{}]])")), invalid);             // no such row
    EXPECT_EQ(decode_error(with_block(R"([[0,{"links":[{"start":0,"end":11,"uri":"x"}]}]])")), invalid);
    EXPECT_EQ(decode_error(with_block("[[0,{}]")), invalid);                   // bad JSON
    Bytes extra = with_block(ok);
    // With a block present the payload must end where the JSON ends, so one extra byte is an
    // error. Without a block, trailing bytes are ignored, as the last check shows.
    extra.push_back(0);
    EXPECT_EQ(decode_error(extra), invalid);
    Bytes marker = with_block(ok);
    // With one row the marker is at 11 header bytes + 4 row bytes = offset 15. This index must
    // move if the header or the row layout in with_block changes.
    marker[15] = 0x02;
    EXPECT_EQ(decode_error(marker), invalid);
    // The block marker missing entirely.
    EXPECT_EQ(decode_error(from_hex("000a000100000000040000")),
              "truncated grid payload at byte 11: need 1 bytes, have 0");
    // Bytes after the last row of an update without a block are ignored.
    EXPECT_EQ(decode_error(from_hex("000a0001000000000000010000000000ff")), "ok");
}

TEST(GridUpdate, DuplicateChangedRowsTakeFirstAnnotations) {
    auto u = GridUpdate::decode(with_block(R"([[0,{"graphemes":[[0,"x"]]}]])", 1));
    ASSERT_TRUE(u);
    // Two changed rows that both carry row number 0, which with_block cannot produce because it
    // numbers its rows in sequence. The single annotation entry for row 0 must go to the first of
    // them only.
    Bytes two = from_hex("000a0001000000000400020000000000000000");
    const std::string json = R"([[0,{"graphemes":[[0,"x"]]}]])";
    two.push_back(1);
    for (int s = 24; s >= 0; s -= 8) two.push_back(static_cast<std::uint8_t>(json.size() >> s));
    two.insert(two.end(), json.begin(), json.end());
    auto d = GridUpdate::decode(two);
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->changed_rows[0].metadata.graphemes.size(), 1u);
    EXPECT_TRUE(d->changed_rows[1].metadata.empty());
}

// An update whose metadata block JSON is exactly `size` bytes, from rows
// with one link each.
GridUpdate update_with_block_of(std::size_t size) {
    GridUpdate u;
    u.cols = 200;
    u.rows = 1;
    auto overhead = [](std::size_t r) {
        return ("[" + std::to_string(r) + R"(,{"links":[{"start":0,"end":1,"uri":""}]}])").size();
    };
    std::size_t current = 2;  // the outer brackets
    for (std::uint16_t r = 0;; ++r) {
        const std::size_t comma = r ? 1 : 0;
        const std::size_t fixed = overhead(r) + comma;
        // Bytes still free for this entry's uri. The subtraction is unsigned, so size must cover
        // the two brackets and one entry: 2 + 44 = 46 bytes for row 0, and 47 to leave the uri
        // non-empty as validation requires.
        const std::size_t room = size - current - fixed;
        // Leave at least one uri byte for the next entry.
        const std::size_t uri =
            room <= 2048 ? room : std::min<std::size_t>(2048, room - overhead(r + 1) - 2);
        ChangedRow c{r, std::vector<GridCell>(1), {}};
        c.metadata.links = {{0, 1, std::string(uri, 'a')}};
        u.changed_rows.push_back(c);
        current += fixed + uri;
        if (current == size) return u;
    }
}

TEST(GridUpdate, MetadataSizeLimitBothWays) {
    GridUpdate u = update_with_block_of(max_metadata_bytes);
    auto bytes = u.encode_with(true, false);
    ASSERT_TRUE(bytes) << bytes.error().display();
    auto back = GridUpdate::decode(*bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, u);
    GridUpdate over = update_with_block_of(max_metadata_bytes + 1);
    EXPECT_EQ(over.encode_with(true, false).error().kind, GridCodecError::Kind::InvalidMetadata);

    // The decoder: a block of exactly the limit (padded with spaces) reads,
    // one byte more does not.
    std::string json = R"([[0,{}])";
    // Pads up to one byte below the limit so that the closing bracket lands exactly on it. The
    // space inserted later is valid JSON, so only the size can make that block fail.
    json.append(max_metadata_bytes - json.size() - 1, ' ');
    json.push_back(']');
    EXPECT_EQ(decode_error(with_block(json)), "ok");
    json.insert(json.begin() + 1, ' ');
    EXPECT_EQ(decode_error(with_block(json)), "invalid or oversized terminal annotations");
}

TEST(GridUpdate, TooManyRows) {
    GridUpdate u;
    // The changed-row count is a u16 on the wire, so 65,535 rows is the most one update can carry.
    u.changed_rows.resize(65536);
    EXPECT_EQ(u.encode_with(true, true).error().display(), "row count 65536 does not fit in u16");
    u.changed_rows.resize(65535);
    EXPECT_TRUE(u.encode_with(true, true));
}

TEST(GridUpdate, DecodedCellsAreBounded) {
    // 65 rows of 65,535 cells is past the bound: refused before expanding.
    Bytes b = from_hex("ffffffff00000000");
    b.push_back(0);
    b.push_back(0);
    b.push_back(65);
    // Each row is 20 bytes on the wire but expands to 65,535 cells. 64 rows make 4,194,240 cells
    // and stay below the bound of 4,194,304; the 65th brings the total to 4,259,775.
    for (int i = 0; i < 65; ++i) {
        const Bytes r = from_hex("00000001ffff00000020000000000100000000" "00");
        b.insert(b.end(), r.begin(), r.end());
    }
    auto d = GridUpdate::decode(b);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().display(), "decoded grid update exceeds 4194304 cells");
}

TEST(GridUpdate, Apply) {
    GridUpdate u;
    u.cols = 3;
    u.rows = 2;
    // Covers three mismatches with a 3 by 2 grid: row 0 is too short and is filled with blanks,
    // row 1 has a fourth cell that is cut off, and row 2 lies outside the grid and is skipped.
    u.changed_rows = {ChangedRow{0, {cell(U'a')}, {}},
                      ChangedRow{1, {cell(U'b'), cell(U'c'), cell(U'd'), cell(U'e')}, {}},
                      ChangedRow{2, {cell(U'z')}, {}}};
    std::vector<GridCell> grid(10, cell(U'x'));  // another size: reset even without full
    u.apply(grid);
    ASSERT_EQ(grid.size(), 6u);
    const std::vector<GridCell> want = {cell(U'a'), {}, {}, cell(U'b'), cell(U'c'), cell(U'd')};
    EXPECT_EQ(grid, want);

    // Same size, not full: rows not named stay; the later duplicate wins.
    GridUpdate delta;
    delta.cols = 3;
    delta.rows = 2;
    delta.changed_rows = {ChangedRow{1, {cell(U'p')}, {}}, ChangedRow{1, {cell(U'q')}, {}}};
    delta.apply(grid);
    EXPECT_EQ(grid[0], cell(U'a'));
    EXPECT_EQ(grid[3], cell(U'q'));
    // This cell held 'c' before the delta. A changed row replaces the whole line, so columns past
    // its cells become blank instead of keeping old content.
    EXPECT_EQ(grid[4], GridCell{});
    delta.full = true;
    delta.apply(grid);
    // With full set, the grid is blanked before the rows are applied, so row 0, which the delta
    // does not name, is lost even though the size matches.
    EXPECT_EQ(grid[0], GridCell{});
}

// ---- layout built by python3 from the byte table -------------------------------

std::map<std::string, Bytes> python_cases() {
    std::map<std::string, Bytes> out;
    const std::string cmd = std::string("python3 ") + pemu::test::source_dir() +
                            "/pemu-proto/wire/tests/data/grid_layout.py";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    // fgets splits a line that does not fit, which would cut a payload short, so a fixture line
    // must stay below this buffer size.
    char line[65536];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        const auto tab = s.find('\t');
        if (tab == std::string::npos) continue;
        out[s.substr(0, tab)] = from_hex(s.substr(tab + 1));
    }
    ::pclose(p);
    return out;
}

TEST(GridUpdate, DecodesPythonLayout) {
    const auto cases = python_cases();
    // Without this check a script that printed nothing would leave the loop below with no cases
    // and the test would pass. The number must follow the cases in the script.
    ASSERT_EQ(cases.size(), 6u) << "python3 fixture script did not run";

    std::map<std::string, GridUpdate> want;
    want["empty"] = empty_update();
    {
        GridUpdate u = empty_update();
        u.full = true;
        u.cursor_col = 3;
        u.cursor_row = 4;
        u.changed_rows = {ChangedRow{0, std::vector<GridCell>(80), {}}};
        want["blank-row"] = u;
    }
    {
        GridUpdate u;
        u.cols = 4;
        u.rows = 1;
        u.changed_rows = {ChangedRow{0,
                                     {cell(U'a', GridColor::indexed(9), GridColor::default_background(), 0x0001),
                                      cell(U'b', GridColor::direct(0x11, 0x22, 0x33),
                                           GridColor::direct(0x44, 0x55, 0x66), 0x0040),
                                      cell(U'b', GridColor::direct(0x11, 0x22, 0x33),
                                           GridColor::direct(0x44, 0x55, 0x66), 0x0040),
                                      cell(0, GridColor::default_foreground(), GridColor::indexed(5), 0x0200)},
                                     {}}};
        want["colours"] = u;
    }
    {
        GridUpdate u;
        u.cols = 10;
        u.rows = 2;
        u.cursor_col = 9;
        u.cursor_row = 1;
        u.cursor_shape = 2;
        u.cursor_steady = true;
        // The two counters cover short and longest varints: 300 takes two bytes, ac 02, and the
        // 64-bit maximum takes ten.
        u.history = GridHistory{300, UINT64_MAX};
        want["history"] = u;
    }
    {
        GridUpdate u;
        u.cols = 8;
        u.rows = 3;
        u.cursor_shape = 1;
        ChangedRow r{2, std::vector<GridCell>(8, cell(U'A', GridColor::default_foreground(), GridColor::default_background(), 0x0002)), {}};
        r.metadata.links = {{0, 3, "https://x.test/"}};
        r.metadata.graphemes = {{4, "e\u0301"}};
        // 50331903 is 0x030000FF, the word for direct blue.
        r.metadata.styles = {{0, 4, UnderlineKind::curly, 50331903u, false}};
        // Row 2 comes before row 0 on purpose of the layout: decoding keeps wire order and does
        // not sort changed rows.
        u.changed_rows = {r, ChangedRow{0, {}, {}}};
        want["styled"] = u;
    }
    {
        GridUpdate u;
        u.cols = 1;
        u.rows = 1;
        want["shape3"] = u;
    }
    for (const auto& [name, bytes] : cases) {
        auto d = GridUpdate::decode(bytes);
        ASSERT_TRUE(d) << name << ": " << d.error().display();
        // Looking up a name with no entry in want inserts a default update, so a case added to the
        // script also needs its expected value above.
        EXPECT_EQ(*d, want[name]) << name;
        // The encoder lays out the same bytes, except where the fixture
        // uses words with ignored bytes or shape bits 3.
        if (name != "shape3" && name != "colours") {
            auto again = want[name].encode_with(true, true);
            ASSERT_TRUE(again) << name;
            EXPECT_EQ(to_hex(*again), to_hex(bytes)) << name;
        }
    }
}

}  // namespace
}  // namespace grid_test
}  // namespace pemu::proto
