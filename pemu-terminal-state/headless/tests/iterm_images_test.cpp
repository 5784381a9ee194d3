// iTerm2 inline images (OSC 1337) fed through a headless screen with an
// image store: files, multipart files, sizes and the cell-size answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_fixtures.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::term {
namespace iterm_tests {

// Wraps a body as an OSC 1337 sequence closed by BEL.
std::string osc(std::string_view body) { return "\x1b]1337;" + std::string(body) + "\x07"; }

// The anchor of the first anchored cell, and how many cells carry one.
std::pair<std::optional<ImageAnchor>, std::size_t> shown(HeadlessScreen& s) {
    std::optional<ImageAnchor> first;
    std::size_t cells = 0;
    // Binding the loop to a data member keeps the whole temporary snapshot alive. Through an
    // accessor that returned a reference, it would be destroyed before the first pass.
    for (const proto::ChangedRow& row : s.full_snapshot().changed_rows) {
        for (const proto::LinkSpan& l : row.metadata.links) {
            const auto a = ImageAnchor::parse(l.uri);
            if (!a) continue;
            if (!first) first = a;
            // A span covers a run of cells within one row, so an image of several rows adds one
            // span for each.
            cells += l.end - l.start;
        }
    }
    return {first, cells};
}

// A suite of its own, so the inherited set-up and tear-down run for these tests separately and
// give them their own directory.
class ItermImages : public ImageFixtures {};

TEST_F(ItermImages, InlineFilesAreShownDownloadsAreNot) {
    const struct {
        const char* file;
        InlineImageFormat format;
    } formats[] = {{"small.png", InlineImageFormat::png},
                   {"small.gif", InlineImageFormat::gif},
                   {"progressive.jpg", InlineImageFormat::jpeg}};
    for (const auto& f : formats) {
        HeadlessScreen s = HeadlessScreen::new_screen(80, 24).with_inline_images();
        // The stated size of 99 is the same for all three files, yet each must be stored byte for
        // byte: it doesn't cut or reject the data.
        s.feed(osc("File=name=eC5wbmc=;size=99;inline=1:" + base64(f.file)));
        const auto [anchor, cells] = shown(s);
        ASSERT_TRUE(anchor) << f.file;
        const auto image = s.inline_image(anchor->key);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->format, f.format);
        const std::string file = bytes(f.file);
        EXPECT_EQ(*image->data, std::vector<std::uint8_t>(file.begin(), file.end()));
        EXPECT_FALSE(s.inline_images()->store.find(s.inline_images()->store.order()[0])->kitty);
    }
    // Nothing may be stored when inline is 0 or absent, when the base64 is bad, when the bytes are
    // no known picture, or when the colon and data are missing.
    for (const std::string& body :
         {"File=inline=0:" + base64("small.png"), "File=:" + base64("small.png"),
          std::string("File=inline=1:not*base64"), "File=inline=1:" + base64("blob.bin"),
          std::string("File=inline=1")}) {
        HeadlessScreen s = HeadlessScreen::new_screen(80, 24).with_inline_images();
        s.feed(osc(body));
        EXPECT_TRUE(s.inline_images()->store.order().empty()) << body.substr(0, 20);
        EXPECT_EQ(s.take_replies(), "") << "this protocol has no error answers";
    }
}

TEST_F(ItermImages, SizeRequests) {
    // One given side sets the other by the picture's proportions, while two given sides are taken
    // as they are. With no usable size the picture is fitted to the screen, so the tall one gets
    // 24 rows. An explicit width is not fitted that way: 200% becomes 80 columns and reaches 64
    // rows.
    const struct {
        std::string args;
        const char* file;
        std::uint16_t width, height;
    } cases[] = {
        {"width=50%", "wide.png", 40, 2},   // 16 x 40 x 100 / 1600 / 34 = 1.2 rows
        {"width=100px", "wide.png", 7, 1},  // ceil(100 / 16)
        {"height=2", "wide.png", 22, 2},    // 34 x 2 x 1600 / 100 / 16 = 68: the columns left
        {"width=5;height=3", "small.png", 5, 3},
        {"width=0;height=auto", "tall.png", 3, 24},  // 0 counts as none: fitted to 24 rows
        {"", "tall.png", 3, 24},
        {"width=200%", "small.png", 80, 64},  // percent is limited to 100
        {"height=50%", "small.png", 15, 12},
    };
    for (const auto& c : cases) {
        HeadlessScreen s = HeadlessScreen::new_screen(80, 24).with_inline_images();
        // Column 59, counted from 1, leaves 80 - 58 = 22 columns. The computed 68 is cut to that,
        // and the requested height of 2 stays.
        if (c.args == "height=2") s.feed("\x1b[1;59H");
        s.feed(osc("File=inline=1;" + c.args + ":" + base64(c.file)));
        const auto [anchor, cells] = shown(s);
        ASSERT_TRUE(anchor) << c.args;
        EXPECT_EQ(anchor->width, c.width) << c.args;
        EXPECT_EQ(anchor->height, c.height) << c.args;
    }
}

TEST_F(ItermImages, CursorFollowsUnlessAskedNotTo) {
    HeadlessScreen s = HeadlessScreen::new_screen(80, 24).with_inline_images();
    s.feed("ab" + osc("File=inline=1:" + base64("small.png")));
    // The picture is 3 columns by 2 rows. The cursor ends on its last row, just past its right
    // edge: column 2 + 3 = 5.
    EXPECT_EQ(s.cursor().row, 1u);
    EXPECT_EQ(s.cursor().col, 5u);
    HeadlessScreen still = HeadlessScreen::new_screen(80, 24).with_inline_images();
    still.feed("ab" + osc("File=inline=1;doNotMoveCursor=1:" + base64("small.png")));
    EXPECT_EQ(still.cursor().row, 0u);
    EXPECT_EQ(still.cursor().col, 2u);
    // The cells are the same 3 x 2 as above; the option changes the cursor's final place, not what
    // is drawn.
    EXPECT_EQ(shown(still).second, 6u);
}

TEST_F(ItermImages, MultipartFiles) {
    const std::string png = base64("small.png");
    // 40 is a multiple of four, so both parts consist of whole base64 groups and the padding stays
    // in the second.
    const std::string a = png.substr(0, 40), b = png.substr(40);
    HeadlessScreen s = HeadlessScreen::new_screen(80, 24).with_inline_images();
    // The arguments come with the opening sequence alone. The parts carry just data, and nothing
    // is shown before FileEnd.
    s.feed(osc("MultipartFile=inline=1;width=4") + osc("FilePart=" + a) + osc("FilePart=" + b) +
           osc("FileEnd"));
    EXPECT_EQ(shown(s).first->width, 4);
    EXPECT_FALSE(s.inline_images()->iterm_pending);

    // After a bad part, later good ones must not revive the file, or a picture with a gap would be
    // stored. In the last case the File is itself not inline, but it still drops the pending one,
    // so the part after it has nothing to join.
    const struct {
        std::string input;
        const char* why;
    } dropped[] = {
        {osc("MultipartFile=inline=1") + osc("FilePart=" + a) + osc("FilePart=**") +
             osc("FilePart=" + b) + osc("FileEnd"),
         "a bad part fails the file"},
        {osc("MultipartFile=width=4") + osc("FilePart=" + png) + osc("FileEnd"), "not inline"},
        {osc("FilePart=" + png) + osc("FileEnd"), "no file was started"},
        {osc("MultipartFile=inline=1") + osc("FilePart=" + a) + osc("File=inline=0:") +
             osc("FilePart=" + b) + osc("FileEnd"),
         "a File replaces the pending one"},
    };
    for (const auto& c : dropped) {
        HeadlessScreen d = HeadlessScreen::new_screen(80, 24).with_inline_images();
        d.feed(c.input);
        EXPECT_TRUE(d.inline_images()->store.order().empty()) << c.why;
    }

    HeadlessScreen reset = HeadlessScreen::new_screen(80, 24).with_inline_images();
    reset.feed(osc("MultipartFile=inline=1") + osc("FilePart=" + a));
    // Comes between two parts, so without clearing the pending file the second part and FileEnd
    // would complete the picture.
    reset.reset();
    reset.feed(osc("FilePart=" + b) + osc("FileEnd"));
    EXPECT_TRUE(reset.inline_images()->store.order().empty()) << "reset drops the pending file";
}

TEST_F(ItermImages, OversizedPicturesAreDropped) {
    // Builds a GIF header without any picture data: after the 6-byte signature come width and
    // height, low byte first. 10001 is 0x2711 and is written as 0x11, 0x27.
    auto gif = [](std::uint32_t w, std::uint32_t h) {
        std::string g = "GIF89a";
        g += static_cast<char>(w & 0xFF);
        g += static_cast<char>(w >> 8);
        g += static_cast<char>(h & 0xFF);
        g += static_cast<char>(h >> 8);
        return g + std::string(8, '\0');
    };
    // Both the side and the area are limited: 10,000 is accepted as a side and 10,001 is not, and
    // 4096 x 4096 = 16,777,216 pixels pass where one more column fails. A side of 0 is refused as
    // well.
    const struct {
        std::uint32_t w, h;
        bool kept;
    } cases[] = {{10000, 1, true},
                 {10001, 1, false},
                 {4096, 4096, true},
                 {4097, 4096, false},
                 {0, 5, false}};
    for (const auto& c : cases) {
        HeadlessScreen s = HeadlessScreen::new_screen(80, 24).with_inline_images();
        s.feed(osc("File=inline=1:" + base64_of(gif(c.w, c.h))));
        EXPECT_EQ(s.inline_images()->store.order().size(), c.kept ? 1u : 0u) << c.w << "x" << c.h;
    }
}

TEST(ItermAnswers, CellSizeAndOtherKeys) {
    HeadlessScreen s = HeadlessScreen::new_screen(80, 24).with_inline_images();
    s.feed(osc("ReportCellSize"));
    // Height comes before width, in the same 34 by 16 cell used for placing, followed by a scale
    // of 1.0.
    EXPECT_EQ(s.take_replies(), "\x1b]1337;ReportCellSize=34.0;16.0;1.0\x1b\\");
    // Replayed output must not be answered again: the program that asked would get a reply it no
    // longer waits for.
    s.feed_with_history(osc("ReportCellSize"), 100);
    EXPECT_EQ(s.take_replies(), "") << "replayed";

    HeadlessScreen other = HeadlessScreen::new_screen(80, 24).with_inline_images();
    // Keys that have nothing to do with images vanish without text or answer, so "a" and "b" end
    // up side by side.
    other.feed("a" + osc("SetUserVar=foo=YmFy") + osc("CurrentDir=/tmp") + "b");
    EXPECT_EQ(other.lines(), std::vector<std::string>{"ab"});
    EXPECT_EQ(other.take_replies(), "");
}

TEST(ItermArgs, Parse) {
    using U = ItermSize::Unit;
    // Surrounding spaces and a plus sign are allowed, and a percentage above 100 becomes 100.
    // Negative, fractional or missing numbers give the default size, as does 4294967296, which is
    // 2^32 and one too large for 32 bits.
    const struct {
        const char* text;
        ItermSize size;
    } sizes[] = {{"12", {U::cells, 12}},
                 {"+12", {U::cells, 12}},
                 {" 7 ", {U::cells, 7}},
                 {"100px", {U::pixels, 100}},
                 {"50%", {U::percent, 50}},
                 {"150%", {U::percent, 100}},
                 {"auto", {}},
                 {"", {}},
                 {"px", {}},
                 {"-3", {}},
                 {"4294967296", {}},
                 {"1.5", {}}};
    for (const auto& c : sizes) EXPECT_EQ(ItermSize::parse(c.text), c.size) << c.text;

    // The name and the bare "x" leave no trace in the result; an item that isn't understood
    // doesn't stop those around it.
    const ItermArgs a =
        ItermArgs::parse("name=Zm9v;width=50%;height=3px;inline=1;doNotMoveCursor=1;x");
    EXPECT_EQ(a, (ItermArgs{{U::percent, 50}, {U::pixels, 3}, true, true}));
    // A switch is on with the value 1; the word "true" leaves it off.
    EXPECT_EQ(ItermArgs::parse("inline=true;doNotMoveCursor=0"), ItermArgs{});
    // The literal is split because "\xff2" would be a single escape. The bad width is skipped, and
    // the inline=1 before it still counts.
    EXPECT_EQ(ItermArgs::parse("inline=1;width=\xff"
                               "2"),
              (ItermArgs{{}, {}, true, false}))
        << "an item that is not UTF-8 is skipped";
}

}  // namespace iterm_tests
}  // namespace pemu::term
