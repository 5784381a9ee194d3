// The inline-image store, sniffing and base64 against files Python writes
// and `file` measures, placing images as anchored cells, and the feed that
// keeps image sequences away from the emulator.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <pemu/test/split_feed.hpp>
#include <pemu/test/temp_dir.hpp>

#include "pemu/term/headless/headless_screen.hpp"
#include "pemu/test/paths.hpp"
#include "image_fixtures.hpp"

namespace pemu::term {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The size in pixels stays 10 by 10 whatever the byte count, so tests can drive the store's byte
// limit without real pictures.
StoredImage image_of(std::size_t size) {
    StoredImage i;
    i.data = std::make_shared<const Bytes>(size, 0x5A);
    i.width = 10;
    i.height = 10;
    return i;
}

// "W x H" or "WxH" as `file` writes the last size in its description.
std::pair<std::uint32_t, std::uint32_t> file_size_of(const fs::path& p) {
    const std::string cmd = "file -b '" + p.string() + "'";
    // If the pipe can't be opened, the text stays empty and the result is {0, 0}, which the caller
    // catches with its check that the width is not zero.
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string text;
    char buf[512];
    while (f && std::fgets(buf, sizeof buf, f)) text += buf;
    if (f) ::pclose(f);
    std::smatch m, last;
    const std::regex size(R"((\d+) ?x ?(\d+))");
    // The last match is the one wanted, because `file` can print other pairs first, such as a
    // JPEG's density of 72x72. The match objects hold iterators into `text`, so the string must
    // stay alive and unchanged until the numbers are read.
    for (auto it = text.cbegin(); std::regex_search(it, text.cend(), m, size); it = m.suffix().first) last = m;
    if (last.empty()) return {0, 0};
    return {static_cast<std::uint32_t>(std::stoul(last[1])), static_cast<std::uint32_t>(std::stoul(last[2]))};
}


TEST_F(ImageFixtures, SniffAgreesWithFile) {
    const struct {
        const char* name;
        InlineImageFormat format;
    } cases[] = {{"wide.png", InlineImageFormat::png},
                 {"small.gif", InlineImageFormat::gif},
                 {"progressive.jpg", InlineImageFormat::jpeg}};
    for (const auto& c : cases) {
        const Bytes b = bytes_of(pemu::test::file_bytes(path(c.name)));
        const auto [w, h] = file_size_of(path(c.name));
        ASSERT_NE(w, 0u) << c.name;
        const auto got = sniff(b);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, (SniffedImage{c.format, w, h})) << c.name;
    }
    const Bytes png = bytes_of(pemu::test::file_bytes(path("wide.png")));
    // A PNG states its height in bytes 20 to 23, counted from zero. With 23 bytes the last byte of
    // the height is missing, so the size can't be known yet.
    EXPECT_FALSE(sniff(std::span(png).first(23)));
    EXPECT_FALSE(sniff(bytes_of("not a picture at all, really")));
}

TEST_F(ImageFixtures, Base64BothAlphabetsAnyPadding) {
    const Bytes blob = bytes_of(pemu::test::file_bytes(path("blob.bin")));
    // The same blob in two encodings has to give the same bytes.
    for (const char* name : {"blob.b64", "blob.url"}) {
        Bytes out;
        ASSERT_TRUE(decode_base64_into(pemu::test::file_bytes(path(name)), out, kDecodedImageLimit)) << name;
        EXPECT_EQ(out, blob) << name;
    }
    Bytes out;
    EXPECT_FALSE(decode_base64_into("QUJD*", out, 100));
    // Cleared between calls because a failed decode can leave in `out` what it had written so far,
    // as the last case here shows.
    out.clear();
    // The space is skipped, and the four decoded bytes exactly meet the limit of 4, which still
    // succeeds.
    EXPECT_TRUE(decode_base64_into("QUJD RA==", out, 4));
    EXPECT_EQ(out, bytes_of("ABCD"));
    out.clear();
    // Eight digits hold six bytes, one above the limit. Decoding stops with `out` filled to 5, so
    // a length equal to the limit sets this failure apart from bad input.
    EXPECT_FALSE(decode_base64_into("QUJDREVG", out, 5));
    EXPECT_EQ(out.size(), 5u) << "the caller tells a too-large image by the length";
}

TEST(ImageStore, EvictsOldestBeyondThirtyTwoMebibytes) {
    ImageStore store;
    const std::uint32_t a = store.insert(image_of(12u << 20), false, 0);
    const std::uint32_t b = store.insert(image_of(12u << 20), false, 0);
    // The third image brings the total to 36 MiB, over the limit of 32, so the oldest goes and 24
    // MiB remain. Its key can still be written afterwards but no longer resolves.
    const std::uint32_t c = store.insert(image_of(12u << 20), false, 0);
    EXPECT_EQ(store.order(), (std::deque<std::uint32_t>{b, c}));
    EXPECT_EQ(store.total_bytes(), 24u << 20);
    EXPECT_FALSE(store.internal(store.key(a)));
    EXPECT_EQ(store.internal(store.key(b)), b);

    // At 40 MiB this image is over the limit by itself. The others are evicted, but the newest one
    // is not, so the total may exceed the limit while a single image is held.
    const std::uint32_t huge = store.insert(image_of(40u << 20), false, 0);
    EXPECT_EQ(store.order(), std::deque<std::uint32_t>{huge}) << "a larger image is kept alone";
}

TEST(ImageStore, KeysNameOneStore) {
    ImageStore store, other;
    const std::uint32_t id = store.insert(image_of(10), false, 0);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", store.store_id());
    // A key is the store's id in hex, a dot, and the image's id in decimal.
    EXPECT_EQ(store.key(id), std::string(hex) + "." + std::to_string(id));
    char upper[16];
    std::snprintf(upper, sizeof upper, "+%X", store.store_id());
    // Parsing is looser than writing: a plus sign before either number and upper-case hex digits
    // are accepted.
    EXPECT_EQ(store.internal(std::string(upper) + ".+" + std::to_string(id)), id);
    EXPECT_FALSE(other.internal(store.key(id)));
    EXPECT_NE(store.store_id(), other.store_id());
    // These lack a number or the dot, use letters that are not hex, or, with nine hex digits, go
    // past 32 bits.
    for (const char* bad : {"", ".", "zz.1", "1", "123456789.1"}) EXPECT_FALSE(store.internal(bad)) << bad;
}

TEST(ImageStore, KittyIdsNameOneImageAtATime) {
    ImageStore store;
    const std::uint32_t first = store.insert(image_of(10), true, 7);
    store.kitty_numbers[3] = 7;
    // Inserting under kitty id 7 again replaces the first image: the new one gets a fresh internal
    // id, and the first one's 10 bytes leave the total.
    const std::uint32_t second = store.insert(image_of(20), true, 7);
    EXPECT_NE(first, second);
    EXPECT_EQ(store.kitty_internal(7), second);
    EXPECT_FALSE(store.kitty_internal(0));
    EXPECT_EQ(store.total_bytes(), 20u);
    // Set again so that remove_kitty() surely has a number to forget, whatever the replacement did
    // to the earlier entry.
    store.kitty_numbers[3] = 7;
    const std::uint32_t plain = store.insert(image_of(5), false, 0);
    // Removes kitty images along with their ids and numbers, and leaves images of other origin,
    // such as `plain`, in place.
    store.remove_kitty();
    EXPECT_FALSE(store.kitty_internal(7));
    EXPECT_FALSE(store.kitty_by_number(3));
    EXPECT_EQ(store.order(), std::deque<std::uint32_t>{plain});
    EXPECT_EQ(store.dimensions(plain), (std::pair<std::uint32_t, std::uint32_t>{10, 10}));
}

// The anchors of row `row`'s cells, columns in order.
std::vector<std::pair<std::uint16_t, ImageAnchor>> anchors(HeadlessScreen& s, std::size_t row) {
    // Image cells carry their anchor as a link address, so they are found through the row's link
    // spans. Ordinary links don't parse as anchors and are skipped. A full snapshot holds the rows
    // from the top, which is why `row` can index it directly.
    std::vector<std::pair<std::uint16_t, ImageAnchor>> out;
    const proto::GridUpdate g = s.full_snapshot();
    for (const proto::LinkSpan& l : g.changed_rows[row].metadata.links) {
        if (auto a = ImageAnchor::parse(l.uri)) out.emplace_back(l.start, *a);
    }
    return out;
}

TEST(Place, ScalesToTheColumnsLeft) {
    // A cell is 16 by 34 pixels. 1,600 pixels would need 100 columns, so the image is scaled to
    // 80, and its height becomes 80 x 16 x 100 / 1600 = 80 pixels, rounded up to 3 rows. From
    // column 70 ten columns are left, giving 10 pixels and one row.
    struct Case {
        std::size_t col;
        std::uint32_t pw, ph;
        std::uint16_t width, height;
    } cases[] = {{0, 1600, 100, 80, 3}, {70, 1600, 100, 10, 1}, {0, 10, 10, 1, 1}, {79, 5000, 5000, 1, 1}};
    for (const Case& c : cases) {
        HeadlessScreen s = HeadlessScreen::new_screen(80, 24).with_inline_images();
        // The escape counts columns from 1, the test from 0.
        s.feed("\x1b[1;" + std::to_string(c.col + 1) + "H");
        // No image 7 was ever inserted: placing writes anchors from the id and the pixel size
        // alone and doesn't need the stored picture.
        s.place(7, c.pw, c.ph, {}, false, true);
        s.settle();
        for (std::uint16_t r = 0; r < c.height; ++r) {
            const auto row = anchors(s, r);
            ASSERT_EQ(row.size(), 1u) << c.col << " row " << r;
            EXPECT_EQ(row[0].first, c.col);
            // The anchors of an image's rows differ just in the row number; key, column, width and
            // height repeat, so any one row tells the full extent.
            const ImageAnchor want{s.inline_images()->store.key(7), r, static_cast<std::uint16_t>(c.col),
                                   c.width, c.height};
            EXPECT_EQ(row[0].second, want);
            const proto::GridUpdate g = s.full_snapshot();
            const proto::LinkSpan& span = g.changed_rows[r].metadata.links[0];
            EXPECT_EQ(span.end - span.start, c.width);
        }
        EXPECT_TRUE(anchors(s, c.height).empty());
    }
}

TEST(Place, SizeRequestsAndFitHeight) {
    HeadlessScreen s = HeadlessScreen::new_screen(80, 10).with_inline_images();
    s.place(1, 320, 340, CellSizeRequest{4, std::nullopt}, false, false);
    s.settle();
    EXPECT_EQ(anchors(s, 0)[0].second.height, 2);  // 16 x 4 x 340 / 320 / 34
    s.feed("\x1b[H");
    // Scaled to 80 columns this would be 1,280 by 1,360 pixels, or 40 rows. Asked to fit, it
    // shrinks to 10 rows, 340 pixels, and the width follows: 340 x 3200 / 3400 = 320 pixels, 20
    // columns.
    s.place(2, 3200, 3400, {}, true, false);
    s.settle();
    EXPECT_EQ(anchors(s, 0)[0].second.width, 20);  // scaled to fit 10 rows
    EXPECT_EQ(anchors(s, 0)[0].second.height, 10);
    s.feed("\x1b[H");
    // An explicit size is cut to the columns left and to the cell limit, but not to the 10 rows of
    // the screen.
    s.place(3, 1, 1, CellSizeRequest{5000, 5000}, false, false);
    s.settle();
    EXPECT_EQ(anchors(s, 0)[0].second.width, 80);
    EXPECT_EQ(anchors(s, 0)[0].second.height, kImageCellsLimit);
}

TEST(Place, MovingTheCursorScrollsAndThePenComesBack) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 5).with_inline_images();
    // Starts on the bottom row with red text, so the image has no room below it and there is a pen
    // colour to lose.
    s.feed("\x1b[5;3H\x1b[31m");
    s.place(1, 32, 5 * 34, {}, false, true);
    s.feed("x");
    // The image is 2 columns by 5 rows. With one row free, the other four scroll the screen, and
    // the image ends up on rows 0 to 4.
    EXPECT_EQ(s.history_rows(), 4u);
    EXPECT_EQ(anchors(s, 0).size(), 1u);
    EXPECT_EQ(anchors(s, 4)[0].second.row, 4);
    const proto::GridUpdate g = s.full_snapshot();
    // The cursor was in column 2 and the image is 2 wide, so the next character lands in column 4
    // of the image's last row, in the red set before. Placing must put back the pen it used for
    // the anchors.
    const proto::GridCell& x = g.changed_rows[4].cells[4];
    EXPECT_EQ(x.ch, U'x');
    EXPECT_EQ(x.fg, proto::GridColor::indexed(1));
    EXPECT_EQ(g.changed_rows[4].metadata.links.size(), 1u) << "x carries no anchor";

    HeadlessScreen still = HeadlessScreen::new_screen(20, 5).with_inline_images();
    still.feed("\x1b[5;3H");
    // When the cursor may not move, nothing scrolls. The one row that fits is drawn, the rest of
    // the image is cut off, and the cursor stays at its start.
    still.place(1, 32, 5 * 34, {}, false, false);
    still.settle();
    EXPECT_EQ(still.history_rows(), 0u);
    EXPECT_EQ(anchors(still, 4).size(), 1u);
    EXPECT_TRUE(anchors(still, 3).empty());
    EXPECT_EQ(still.cursor().row, 4u);
    EXPECT_EQ(still.cursor().col, 2u);
}

TEST(ImageFeed, AnswersAndSizesWithTheStore) {
    HeadlessScreen s = HeadlessScreen::new_screen(80, 24).with_host_replies("v").with_inline_images();
    s.feed("\x1b[c\x1b[14t\x1b[16t");
    // Sizes are given height first: 24 x 34 = 816 and 80 x 16 = 1280 pixels for the text area,
    // then 34 by 16 for a cell. With an image store the first answer differs too; without one the
    // cell-size question gets no reply.
    EXPECT_EQ(s.take_replies(), "\x1b[?62;22c\x1b[4;816;1280t\x1b[6;34;16t");
    HeadlessScreen plain = HeadlessScreen::new_screen(80, 24).with_host_replies("v");
    plain.feed("\x1b[c\x1b[16t");
    EXPECT_EQ(plain.take_replies(), "\x1b[?6c");
}

// The screen a feed of `input` leaves, cut at `cuts`, with or without the
// image store; images are not shown yet, so their sequences leave nothing.
proto::GridUpdate fed(std::string_view input, const std::vector<std::size_t>& cuts, bool images) {
    HeadlessScreen s = HeadlessScreen::new_screen(40, 6);
    if (images) s = std::move(s).with_inline_images();
    pemu::test::feed_pieces(input, cuts, [&](std::string_view piece) { s.feed(piece); });
    return s.full_snapshot();
}

TEST(ImageFeed, SequencesNeverReachTheEmulatorWhereverCut) {
    const std::string kitty = "\x1b_Gf=100,a=T;iVBORw0KGgo=\x1b\\";
    const std::string iterm = "\x1b]1337;File=inline=1:R0lGODlh\x07";
    // Besides two whole image sequences, the input has lookalikes that must pass through: OSC 133,
    // an APC that doesn't start with G, and a title. Two image sequences are broken off by CAN and
    // SUB, and the literals are split where a hex digit follows an escape.
    const std::string input = "a" + kitty + "b\x1b]133;A\x07" "c" + iterm + "d\x1b_Xapc\x1b\\e" +
                              "\x1b_Gq;AA\x18" "f\x1b]1337;File=:AA\x1a" "g\x1b]0;t\x1b\\h";
    // The CAN and SUB bytes remain here: they end the image sequence but still reach the emulator.
    const std::string without = "ab\x1b]133;A\x07" "cd\x1b_Xapc\x1b\\e\x18" "f\x1a" "g\x1b]0;t\x1b\\h";
    const proto::GridUpdate expected = fed(without, {}, false);
    EXPECT_EQ(fed(input, {}, true), expected);
    // Tries each place where the input can be split in two, so every introducer, payload and
    // terminator is cut at least once.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        EXPECT_EQ(fed(input, {cut}, true), expected) << "cut at " << cut;
    }
    EXPECT_EQ(fed(input, pemu::test::every_cut(input.size()), true), expected);
    // Without the store the emulator sees everything (and shows none of it).
    EXPECT_EQ(fed(input, {}, false).changed_rows[0].cells[0].ch, U'a');
}

TEST(ImageFeed, CarriedIntroducerThatIsNoImage) {
    HeadlessScreen s = HeadlessScreen::new_screen(40, 6).with_inline_images();
    // The cut falls where "ESC ]133" could still grow into the image introducer "ESC ]1337". The
    // bytes are held back until the next piece decides, then handed on complete and in order.
    s.feed("x\x1b]133");
    s.feed(";A\x07prompt");
    HeadlessScreen w = HeadlessScreen::new_screen(40, 6);
    w.feed("x\x1b]133;A\x07prompt");
    EXPECT_EQ(s.full_snapshot(), w.full_snapshot());
    EXPECT_EQ(s.lines(), std::vector<std::string>{"xprompt"});

    HeadlessScreen esc = HeadlessScreen::new_screen(40, 6).with_inline_images();
    // The trailing ESC might begin the terminator. As "[" follows instead of a backslash, the
    // image sequence is over and the ESC belongs to the colour code, which must take effect and
    // not print as text.
    esc.feed("a\x1b_Gabc\x1b");
    esc.feed("[31mred");
    EXPECT_EQ(esc.lines(), std::vector<std::string>{"ared"});
    EXPECT_EQ(esc.full_snapshot().changed_rows[0].cells[1].fg, proto::GridColor::indexed(1));
}

TEST(ImageFeed, APictureEndsAnOpenSynchronizedUpdate) {
    HeadlessScreen s = HeadlessScreen::new_screen(40, 6).with_inline_images();
    s.feed("\x1b[?2026hbefore");
    EXPECT_TRUE(s.lines().empty()) << "held until the update ends";
    // The image sequence alone releases the held text, with no closing code for the update.
    s.feed("\x1b_Gf=100;AAAA\x1b\\");
    EXPECT_EQ(s.lines(), std::vector<std::string>{"before"});
}

TEST(ImageFeed, OversizedPayloadIsDiscardedButEndsAtItsTerminator) {
    HeadlessScreen s = HeadlessScreen::new_screen(40, 6).with_inline_images();
    s.feed("\x1b_Gf=100;");
    const std::string mib(1u << 20, 'A');
    // 40 MiB arrive without a terminator. The payload may not pass the limit at any step, not just
    // at the end.
    for (int i = 0; i < 40; ++i) {
        s.feed(mib);
        // An ASSERT, since the next line reads through the collector and can't do so if it is
        // gone.
        ASSERT_TRUE(s.inline_images()->collector);
        EXPECT_LE(s.inline_images()->collector->payload.size(), kImagePayloadLimit);
    }
    EXPECT_TRUE(s.inline_images()->collector->discarded);
    EXPECT_TRUE(s.inline_images()->collector->payload.empty());
    // The small capacity shows that the memory was given back; emptying the vector alone would
    // keep it.
    EXPECT_LT(s.inline_images()->collector->payload.capacity(), 64u);
    // The collector outlives the discarded payload so that it can swallow the rest up to the
    // terminator. If it ended at the limit, the remaining letters would appear on the screen as
    // text.
    s.feed("AAAA\x1b\\after");
    EXPECT_FALSE(s.inline_images()->collector);
    EXPECT_EQ(s.lines(), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace pemu::term
