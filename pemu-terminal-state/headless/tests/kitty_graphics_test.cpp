// Kitty graphics commands fed through a headless screen with an image
// store: what is answered, stored, placed and deleted.

#include <gtest/gtest.h>

#include <map>
#include <pemu/test/split_feed.hpp>
#include <string>
#include <vector>

#include "image_fixtures.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::term {
namespace kitty_tests {

// Feeds kitty graphics commands, written out as escape strings, into a headless screen and checks
// three results against each other: the reply bytes, the contents of the image store and the
// anchors left in the grid. Pictures show up in a snapshot as link spans whose URI parses as an
// image anchor, so the helpers here build commands and expected replies, collect those anchors by
// image key and turn a command's id into that key. Taking the replies drains them, so each check
// sees just what was answered since the last one. The last test skips the screen and checks the
// command parser by itself.
std::string apc(std::string_view control, std::string_view data = {}) {
    std::string s = "\x1b_G";
    s += control;
    if (!data.empty()) {
        s += ';';
        s += data;
    }
    return s + "\x1b\\";
}

std::string answer(std::string_view ids, std::string_view text) {
    return "\x1b_G" + std::string(ids) + ";" + std::string(text) + "\x1b\\";
}

// Inline images have to be switched on explicitly. Host replies are not enabled here, yet graphics
// commands are still answered.
HeadlessScreen screen(std::size_t cols = 80, std::size_t rows = 24) {
    return HeadlessScreen::new_screen(cols, rows).with_inline_images();
}

// Visible anchors by image key: the first anchor's rectangle and how many
// cells carry one.
struct Placed {
    ImageAnchor first;
    std::size_t cells = 0;
    std::uint16_t top_row = 0;
};
// Sums the widths of the link spans for each key over the whole snapshot, so a picture 3 columns
// wide and 2 rows high counts 6 cells. A picture that is partly overwritten or scrolled off counts
// fewer cells than its rectangle has.
std::map<std::string, Placed> placed(HeadlessScreen& s) {
    std::map<std::string, Placed> out;
    const proto::GridUpdate g = s.full_snapshot();
    for (const proto::ChangedRow& row : g.changed_rows) {
        for (const proto::LinkSpan& l : row.metadata.links) {
            const auto a = ImageAnchor::parse(l.uri);
            // Image anchors share the link list with other links, and a URI that does not parse as
            // an anchor is skipped.
            if (!a) continue;
            // An existing entry is left as it is, so the rectangle and top row stay those of the
            // first span met. The count starts at 0 because the next line adds the width for new
            // and known keys alike.
            auto [it, fresh] = out.try_emplace(a->key, Placed{*a, 0, row.row});
            it->second.cells += l.end - l.start;
        }
    }
    return out;
}

// Goes from the id used in commands to the store's internal id and from there to the anchor key.
// An unknown id gives an empty string, so a lookup in the placed map then finds nothing instead of
// throwing here.
std::string key_of_kitty(const HeadlessScreen& s, std::uint32_t kitty_id) {
    const ImageStore& store = s.inline_images()->store;
    const auto id = store.kitty_internal(kitty_id);
    return id ? store.key(*id) : std::string();
}

class KittyGraphics : public ImageFixtures {};

TEST_F(KittyGraphics, EveryAnswerText) {
    const std::string png = base64("small.png");
    const std::string gif = base64("small.gif");
    // Several rows turn on sizes: "AAAA" decodes to 3 bytes, exactly one RGB pixel, while "AAA="
    // gives 2 of the 4 bytes an RGBA pixel needs. A width of 10001 fails on the side length even
    // with a height of 1, and 5000 by 5000 fails although each side is below that. When x and U
    // are both given, the placeholder error is the one reported.
    const struct {
        std::string input;
        std::string reply;
    } cases[] = {
        {apc("a=t,f=100,i=1", png), answer("i=1", "OK")},
        {apc("a=t,f=100,i=1,I=2", png), answer("i=0,I=2", "EINVAL:i and I are exclusive")},
        {apc("a=t,f=100,i=1", "iVBO*"), answer("i=1", "EINVAL:invalid base64 data")},
        {apc("a=p,i=77"), answer("i=77", "ENOENT:no such image")},
        {apc("a=t,t=f,f=100,i=1", png),
         answer("i=1", "EBADF:only direct transmission is supported")},
        {apc("a=t,f=24,s=2,i=1", "AAAA"), answer("i=1", "EINVAL:image dimensions are required")},
        {apc("a=t,f=32,s=1,v=1,i=1", "AAA="), answer("i=1", "ENODATA:insufficient image data")},
        {apc("a=t,f=100,o=z,i=1", png),
         answer("i=1", "EINVAL:compressed PNG data is not supported")},
        {apc("a=t,f=100,i=1", gif), answer("i=1", "EBADPNG:not a PNG image")},
        {apc("a=t,f=99,i=1", png), answer("i=1", "EINVAL:unsupported format")},
        {apc("a=t,f=24,s=1,v=1,o=z,i=1"), answer("i=1", "ENODATA:no image data")},
        {apc("a=t,f=24,s=10001,v=1,o=z,i=1", "eJw="),
         answer("i=1", "EFBIG:image dimensions are too large")},
        {apc("a=t,f=24,s=5000,v=5000,o=z,i=1", "eJw="),
         answer("i=1", "EFBIG:image dimensions are too large")},
        {apc("a=t,f=100,i=1,x=10", png),
         answer("i=1", "ENOTSUP:source rectangles are not supported")},
        {apc("a=t,f=100,i=1,x=10,U=1", png),
         answer("i=1", "ENOTSUP:unicode placeholders are not supported")},
        {apc("a=t,f=100,i=4,p=6", png), answer("i=4,p=6", "OK")},
        {apc("a=q,i=31,s=1,v=1,f=24", "AAAA"), answer("i=31", "OK")},
    };
    for (const auto& c : cases) {
        // A new screen per case keeps an image stored by one row from satisfying the next.
        HeadlessScreen s = screen();
        s.feed(c.input);
        EXPECT_EQ(s.take_replies(), c.reply) << c.input.substr(0, 40);
        // A query that succeeds also answers OK, so the reply text alone cannot tell whether
        // something was stored; the a=q prefix has to be ruled out too.
        const bool stored = c.reply.ends_with(";OK\x1b\\") && !c.input.starts_with("\x1b_Ga=q");
        EXPECT_EQ(s.inline_images()->store.order().size(), stored ? 1u : 0u)
            << "nothing is stored after a failure or a query: " << c.input.substr(0, 40);
    }
}

TEST_F(KittyGraphics, QuietLevelsAndUnnamedCommands) {
    const std::string png = base64("small.png");
    const struct {
        std::string control;
        bool answered;
    } cases[] = {
        {"a=t,f=100,i=1,q=1", false}, {"a=t,f=99,i=1,q=1", true}, {"a=t,f=99,i=1,q=2", false},
        {"a=t,f=99,i=1,q=7", false},  {"a=t,f=99", false},        {"a=t,f=100", false},
    };
    for (const auto& c : cases) {
        HeadlessScreen s = screen();
        s.feed(apc(c.control, png));
        EXPECT_EQ(!s.take_replies().empty(), c.answered) << c.control;
    }
    HeadlessScreen s = screen();
    s.feed(apc("a=T,f=100", png));
    EXPECT_EQ(s.inline_images()->store.order().size(), 1u)
        << "stored even though nothing is answered";
    EXPECT_EQ(placed(s).size(), 1u);
}

// The picture starts at column 2, behind "ab". With cells of 16 by 34 pixels, 40 by 68 pixels take
// 3 columns (2.5 rounded up) and 2 rows. The cursor ends on the picture's last row, at column 2 +
// 3 = 5.
TEST_F(KittyGraphics, TransmitAndDisplayPlacesAtTheCursor) {
    HeadlessScreen s = screen();
    s.feed("ab" + apc("a=T,f=100,i=5", base64("small.png")));
    EXPECT_EQ(s.take_replies(), answer("i=5", "OK"));
    const auto p = placed(s);
    ASSERT_EQ(p.size(), 1u);
    const Placed& pic = p.at(key_of_kitty(s, 5));
    EXPECT_EQ(pic.first, (ImageAnchor{key_of_kitty(s, 5), 0, 2, 3, 2}));  // 40 x 68 pixels
    EXPECT_EQ(pic.cells, 6u);
    EXPECT_EQ(s.cursor().row, 1u);
    EXPECT_EQ(s.cursor().col, 5u) << "after the picture";

    // C=1 leaves the cursor where it was, and c and r override the size worked out from the
    // pixels: 10 columns by 4 rows make 40 cells.
    HeadlessScreen still = screen();
    still.feed("ab" + apc("a=T,f=100,i=5,C=1,c=10,r=4", base64("small.png")));
    EXPECT_EQ(placed(still).begin()->second.first.width, 10);
    EXPECT_EQ(placed(still).begin()->second.cells, 40u);
    EXPECT_EQ(still.cursor().row, 0u);
    EXPECT_EQ(still.cursor().col, 2u);
}

// A 2 by 2 RGB image needs 2 * 2 * 3 = 12 bytes. Eleven are refused, and of thirteen the surplus
// byte is cut off. The refusal does not block the id, as the second command reuses it.
TEST_F(KittyGraphics, RawPixelsKeepWhatTheSizeNeeds) {
    HeadlessScreen s = screen();
    s.feed(apc("a=t,f=24,s=2,v=2,i=1", base64_of(std::string(11, 'x'))));
    EXPECT_EQ(s.take_replies(), answer("i=1", "ENODATA:insufficient image data"));
    s.feed(apc("a=t,f=24,s=2,v=2,i=1", base64_of(std::string(13, 'x'))));
    EXPECT_EQ(s.take_replies(), answer("i=1", "OK"));
    const auto image = s.inline_image(key_of_kitty(s, 1));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->data->size(), 12u);
    EXPECT_EQ(image->format, InlineImageFormat::rgb);
    EXPECT_EQ(image->width, 2u);

    // Compressed data is kept packed and only flagged. Its 2 bytes are fewer than the 4 that one
    // RGBA pixel needs, yet it is accepted, so the length check for raw pixels does not apply to
    // it.
    s.feed(apc("a=t,f=32,s=1,v=1,o=z,i=2", "eJw="));
    const auto packed = s.inline_image(key_of_kitty(s, 2));
    ASSERT_TRUE(packed);
    EXPECT_TRUE(packed->compressed);
    EXPECT_EQ(packed->format, InlineImageFormat::rgba);
}

// A command that gives only a number is assigned an id, counting up from 2130706432, and the
// answer carries both. Later commands may use the number alone, and their answer repeats the
// assigned id. An unknown number is answered with i=0.
TEST_F(KittyGraphics, NumbersGetIdsFromTheReservedRange) {
    const std::string png = base64("small.png");
    HeadlessScreen s = screen();
    s.feed(apc("a=t,f=100,I=9", png) + apc("a=t,f=100,I=10", png));
    EXPECT_EQ(s.take_replies(),
              answer("i=2130706432,I=9", "OK") + answer("i=2130706433,I=10", "OK"));
    s.feed(apc("a=p,I=9,C=1"));
    EXPECT_EQ(s.take_replies(), answer("i=2130706432,I=9", "OK"));
    EXPECT_EQ(placed(s).count(key_of_kitty(s, 2130706432)), 1u);
    s.feed(apc("a=p,I=11"));
    EXPECT_EQ(s.take_replies(), answer("i=0,I=11", "ENOENT:no such image"));
}

TEST_F(KittyGraphics, ChunkedTransmissionWhereverCut) {
    const std::string png = base64("small.png");
    // The cut is not rounded to a multiple of four characters, so the first chunk can end inside a
    // base64 group.
    const std::size_t half = png.size() / 2;
    // The second chunk's a=t and i=99 must have no effect: action and id come from the first
    // chunk, and only the quiet level is taken from the last.
    const std::string input = "x" + apc("a=T,f=100,i=3,m=1", png.substr(0, half)) +
                              apc("a=t,i=99,m=0,q=1", png.substr(half)) + "y";
    HeadlessScreen whole = screen();
    whole.feed(input);
    EXPECT_EQ(whole.take_replies(), "") << "the last chunk's quiet level counts";
    const auto p = placed(whole);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p.begin()->first, key_of_kitty(whole, 3))
        << "the first chunk's keys name the picture";
    // "x" fills column 0 and the picture columns 1 to 3, so "y" lands in column 4 of the picture's
    // second row.
    EXPECT_EQ(whole.lines()[1], "    y");
    // Cutting at every third offset checks that parser state survives between feeds, whichever
    // part of a command the cut falls in.
    for (std::size_t cut = 1; cut < input.size(); cut += 3) {
        HeadlessScreen s = screen();
        pemu::test::feed_pieces(input, {cut}, [&](std::string_view piece) { s.feed(piece); });
        EXPECT_EQ(s.lines(), whole.lines()) << cut;
        EXPECT_EQ(s.inline_images()->store.order().size(), 1u) << cut;
    }
}

TEST_F(KittyGraphics, PendingTransmissionIsBoundedAndDroppedWhole) {
    // 9 chunks of 3 MiB decoded pass the 24 MiB limit.
    const std::string chunk = base64_of(std::string(3u << 20, 'z'));
    HeadlessScreen s = screen();
    // A chunk of 3 MiB is a multiple of three bytes, so its base64 has no padding and the chunks
    // can be joined freely.
    s.feed(apc("a=t,f=32,s=1,v=1,i=8,m=1", chunk));
    // The first chunk plus seven from this loop make exactly 24 MiB, which is still allowed. The
    // eighth pass brings 27 MiB and empties the buffer.
    for (int i = 0; i < 8; ++i) {
        s.feed(apc("m=1", chunk));
        // The pending record outlives its data. It still marks later chunks as continuations and
        // holds the id for the one error sent at the end.
        ASSERT_TRUE(s.inline_images()->kitty_pending);
        EXPECT_LE(s.inline_images()->kitty_pending->data.size(), kDecodedImageLimit);
    }
    EXPECT_TRUE(s.inline_images()->kitty_pending->data.empty()) << "dropped once too large";
    s.feed(apc("m=0", "AAAA"));
    EXPECT_EQ(s.take_replies(), answer("i=8", "EFBIG:image is too large"));
    EXPECT_FALSE(s.inline_images()->kitty_pending);
    EXPECT_TRUE(s.inline_images()->store.order().empty());

    // One undecodable chunk spoils the whole transmission. The valid chunk after it cannot repair
    // it, and the error is answered once, when m=0 arrives.
    HeadlessScreen bad = screen();
    bad.feed(apc("a=t,f=100,i=2,m=1", "iVBO") + apc("m=1", "!!") + apc("m=0", base64("small.png")));
    EXPECT_EQ(bad.take_replies(), answer("i=2", "EINVAL:invalid base64 data"));
    EXPECT_TRUE(bad.inline_images()->store.order().empty());

    // After the reset, a=p is handled as a command of its own instead of being taken as the next
    // chunk of the unfinished transmission.
    HeadlessScreen reset = screen();
    reset.feed(apc("a=t,f=100,i=2,m=1", "iVBO"));
    reset.reset();
    reset.feed(apc("a=p,i=2"));
    EXPECT_EQ(reset.take_replies(), answer("i=2", "ENOENT:no such image"))
        << "reset drops the pending one";
}

TEST_F(KittyGraphics, DeletionBlanksVisibleCellsAndUpperCaseForgets) {
    const std::string png = base64("small.png");
    HeadlessScreen s = screen(40, 10);
    // Each picture leaves the cursor on its last row, so the line feed puts the next one directly
    // below. The green text afterwards sets up a cursor position and pen that the deletion has to
    // restore.
    s.feed(apc("a=T,f=100,i=5", png) + "\r\n" + apc("a=T,f=100,i=6", png) + "\r\n");
    s.feed("\x1b]1337;File=inline=1:" + png + "\x07\r\n\x1b[32mtext");
    ASSERT_EQ(placed(s).size(), 3u);
    const CursorPosition before = s.cursor();

    // The "!" makes the restored state visible: it must land where the cursor was and take the
    // green pen, palette index 2.
    s.feed(apc("a=d,d=i,i=5") + "!");
    EXPECT_EQ(placed(s).count(key_of_kitty(s, 5)), 0u);
    EXPECT_EQ(placed(s).size(), 2u);
    EXPECT_TRUE(s.inline_image(key_of_kitty(s, 5))) << "lower case keeps the data";
    EXPECT_EQ(s.cursor().col, before.col + 1) << "the cursor comes back";
    EXPECT_EQ(s.full_snapshot().changed_rows[before.row].cells[before.col].fg,
              proto::GridColor::indexed(2))
        << "and so does the pen";
    EXPECT_EQ(s.take_replies(), answer("i=5", "OK") + answer("i=6", "OK"))
        << "deletion never answers";

    // Picture 5 is no longer on screen, but the upper-case form still removes its stored data, so
    // placing it again fails.
    s.feed(apc("a=d,d=I,i=5") + apc("a=p,i=5"));
    EXPECT_EQ(s.take_replies(), answer("i=5", "ENOENT:no such image"));

    // Upper-case A clears the visible kitty pictures together with their data. Only the image sent
    // through OSC 1337 is left in the store.
    s.feed(apc("a=d,d=A"));
    EXPECT_EQ(placed(s).size(), 1u) << "the iTerm2 picture stays";
    EXPECT_FALSE(s.inline_images()->store.kitty_internal(6));
    EXPECT_EQ(s.inline_images()->store.order().size(), 1u);
}

TEST_F(KittyGraphics, DeleteUnderTheCursorAndByNumber) {
    const std::string png = base64("small.png");
    HeadlessScreen s = screen(40, 10);
    // C=1 keeps the cursor at each picture's top left corner. Picture 1 covers rows 0 and 1, and
    // the one numbered 4 starts at row 4.
    s.feed(apc("a=T,f=100,i=1,C=1", png) + "\x1b[5;1H" + apc("a=T,f=100,I=4,C=1", png));
    s.feed("\x1b[2;2H" + apc("a=d,d=C"));  // on picture 1's second row
    EXPECT_FALSE(s.inline_images()->store.kitty_internal(1));
    EXPECT_EQ(placed(s).size(), 1u);
    // With no picture under the cursor the command changes nothing; it does not fall back to
    // another one.
    s.feed("\x1b[9;9H" + apc("a=d,d=c"));  // on no picture
    EXPECT_EQ(placed(s).size(), 1u);
    s.feed(apc("a=d,d=n,I=4"));
    EXPECT_TRUE(placed(s).empty());
    EXPECT_TRUE(s.inline_images()->store.kitty_by_number(4)) << "lower case keeps the number";
}

// The cursor stands on row 1 after the picture, so four line feeds on a 3-row screen scroll three
// times and push both picture rows into history. Deleting all visible placements must leave their
// two spans, one per row.
TEST_F(KittyGraphics, DeletionLeavesHistoryAlone) {
    HeadlessScreen s = screen(20, 3);
    s.feed(apc("a=T,f=100,i=1", base64("small.png")) + "\r\n\n\n\n");
    s.feed(apc("a=d,d=a"));
    const auto history = s.history_metadata();
    std::size_t anchors = 0;
    for (const proto::RowMetadata& m : history) anchors += m.links.size();
    EXPECT_EQ(anchors, 2u);
}

TEST_F(KittyGraphics, ReplayedCommandsAreAppliedButNotAnswered) {
    const std::string png = base64("small.png");
    const std::string old = apc("a=T,f=100,i=5", png);
    const std::string fresh = apc("a=t,f=100,i=6", png);
    HeadlessScreen s = screen();
    // The second argument is the length of the replayed prefix. Commands in it change the screen
    // and the store, but only those behind it may answer, or a program would get replies to
    // requests made long before.
    s.feed_with_history(old + fresh, old.size());
    EXPECT_EQ(s.take_replies(), answer("i=6", "OK"));
    EXPECT_EQ(placed(s).size(), 1u);
    EXPECT_TRUE(s.inline_images()->store.kitty_internal(5));
}

// Graphics answers and ordinary terminal reports share one reply stream. A program may send a
// graphics query followed by a device query and use the order to tell whether graphics are
// supported. The final report of 1;1 also shows that a query leaves the cursor alone.
TEST_F(KittyGraphics, AnswersKeepTheOrderOfTheirRequests) {
    HeadlessScreen s =
        HeadlessScreen::new_screen(80, 24).with_host_replies("v").with_inline_images();
    s.feed("\x1b[c" + apc("a=q,i=1,f=24,s=1,v=1", "AAAA") + "\x1b[6n");
    EXPECT_EQ(s.take_replies(), "\x1b[?62;22c" + answer("i=1", "OK") + "\x1b[1;1R");
}

TEST(KittyCommand, ParseKeysAndDefaults) {
    const KittyCommand d = KittyCommand::parse("");
    EXPECT_EQ(d.action, 't');
    EXPECT_EQ(d.medium, 'd');
    EXPECT_EQ(d.delete_target, 'a');
    EXPECT_EQ(d.format, 32u);
    EXPECT_FALSE(d.error);

    // Malformed values fall back instead of failing the command: 4294967296 is one past the 32-bit
    // maximum and "12x" has trailing text, so both give 0. q=9 is capped at 2, C=2 does not count
    // as C=1, and for o only the leading z matters.
    const KittyCommand c = KittyCommand::parse(
        "a=T,f=+24,i=4294967295,I=4294967296,q=9,m=1,C=2,"
        "bogus,zz=1,s=12x,v=,o=zlib,i=7,x=0,c=3");
    EXPECT_EQ(c.action, 'T');
    EXPECT_EQ(c.format, 24u);
    EXPECT_EQ(c.id, 7u) << "a later item wins";
    EXPECT_EQ(c.number, 0u) << "overflow counts as 0";
    EXPECT_EQ(c.quiet, 2);
    EXPECT_TRUE(c.more);
    EXPECT_FALSE(c.stay);
    EXPECT_EQ(c.width, 0u);
    EXPECT_EQ(c.height, 0u);
    EXPECT_TRUE(c.compressed);
    EXPECT_EQ(c.columns, 3u);
    EXPECT_FALSE(c.error) << "x=0 is no rectangle";
    // An action key with an empty value gives a null character, not the default 't', so it stays
    // distinct from a missing key.
    EXPECT_EQ(KittyCommand::parse("a=").action, '\0');
    EXPECT_EQ(KittyCommand::parse("U=1,y=3").error, kitty_text::kPlaceholders)
        << "U wins, whatever came first";
    EXPECT_EQ(KittyCommand::parse("y=3").error, kitty_text::kSourceRectangles);
}

}  // namespace kitty_tests
}  // namespace pemu::term
