/*
 * Checks how note text, its styled ranges and its block ids behave, by building values in memory
 * and comparing the result. Blocks start as paragraphs from text_block, are styled through
 * add_mark or edited through replace, and go into a Document that numbers them. Mark offsets count
 * bytes of UTF-8 with an exclusive end, which is why several cases use a two-byte letter.
 */
#include <gtest/gtest.h>

#include "pemu/notes/doc.hpp"
#include "styles.hpp"

namespace pemu::notes {
namespace {

using namespace styles;

Block text_block(std::string text) { return Block::make(BlockKind::of(BlockKind::Paragraph), std::move(text)); }

Mark mark(Style s, std::uint64_t a, std::uint64_t b) { return Mark{std::move(s), a, b}; }

TEST(Document, NumbersBlocksAndHandsOutFreshIds) {
    Document empty;
    EXPECT_EQ(empty.fresh_id(), 1u);
    EXPECT_EQ(empty.next_id, 2u);

    Block stale = text_block("a");
    // Document::make numbers blocks from 1 in list order whatever id they bring: 77 becomes 1, and
    // after three blocks the next fresh id is 4.
    stale.id = 77;
    Document doc = Document::make("T", {stale, text_block("b"), text_block("c")});
    ASSERT_EQ(doc.blocks.size(), 3u);
    EXPECT_EQ(doc.blocks[0].id, 1u);
    EXPECT_EQ(doc.blocks[2].id, 3u);
    EXPECT_EQ(doc.fresh_id(), 4u);

    // An empty list still yields one paragraph with id 1, so a document built this way has a first
    // block.
    Document none = Document::make("", {});
    ASSERT_EQ(none.blocks.size(), 1u);
    EXPECT_EQ(none.blocks[0].id, 1u);
    EXPECT_EQ(none.blocks[0].kind.type, BlockKind::Paragraph);
    EXPECT_EQ(none.next_id, 2u);
}

TEST(Document, PlainTextSkipsEmptyBlocksAndMentionsAreDistinct) {
    Document doc = Document::make("", {text_block("a"), text_block(""), text_block("b")});
    EXPECT_EQ(doc.plain_text(), "a\nb");
    EXPECT_EQ(Document::make("", {text_block(""), text_block("")}).plain_text(), "");

    // The words sit at bytes 0-3, 4-7 and 8-13. The web link is no mention and the third link
    // repeats n1, so this block gives one target; the session comes from the next block.
    Block b = text_block("one two three");
    b.add_mark(0, 3, Style::link("pemu://note/n1"));
    b.add_mark(4, 7, Style::link("https://example.com"));
    b.add_mark(8, 13, Style::link("pemu://note/n1"));
    Block c = text_block("sess");
    c.add_mark(0, 4, Style::link("pemu://session/s-1"));
    doc = Document::make("", {b, c});
    const auto mentions = doc.mentions();
    ASSERT_EQ(mentions.size(), 2u);
    EXPECT_EQ(mentions[0], (MentionTarget{MentionTarget::Note, "n1"}));
    EXPECT_EQ(mentions[1], (MentionTarget{MentionTarget::Session, "s-1"}));
}

TEST(Block, AddMarkClampsSnapsAndMerges) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Mark> adds;
        std::vector<Mark> expected;
    };
    // Both ends of a range snap down to the start of the character they fall in. The accented
    // letter fills bytes 1 and 2, so 2-3 becomes 1-3 and 0-2 becomes 0-1. Links do not overlap: a
    // new one over 3-6 splits the old 0-10 into 0-3 and 6-10.
    const std::vector<Case> cases = {
        {"reversed range", "abcde", {mark(bold(), 3, 1)}, {}},
        {"empty range", "abcde", {mark(italic(), 5, 5)}, {}},
        {"past the end", "abcde", {mark(bold(), 0, 99)}, {mark(bold(), 0, 5)}},
        {"end inside a character", "h\xc3\xa9llo", {mark(bold(), 2, 3)}, {mark(bold(), 1, 3)}},
        {"start inside a character", "h\xc3\xa9llo", {mark(bold(), 0, 2)}, {mark(bold(), 0, 1)}},
        {"touching bold merges", "abcd", {mark(bold(), 0, 2), mark(bold(), 2, 4)}, {mark(bold(), 0, 4)}},
        {"different styles stay", "abcd", {mark(bold(), 0, 2), mark(italic(), 2, 4)},
         {mark(bold(), 0, 2), mark(italic(), 2, 4)}},
        {"a new link cuts the old one", "0123456789",
         {mark(Style::link("pemu://note/A"), 0, 10), mark(Style::link("pemu://note/B"), 3, 6)},
         {mark(Style::link("pemu://note/A"), 0, 3), mark(Style::link("pemu://note/B"), 3, 6),
          mark(Style::link("pemu://note/A"), 6, 10)}},
        {"links nest outside bold", "abcd", {mark(bold(), 0, 4), mark(Style::link("x"), 0, 4)},
         {mark(Style::link("x"), 0, 4), mark(bold(), 0, 4)}},
    };
    for (const auto& c : cases) {
        Block b = text_block(c.text);
        for (const auto& m : c.adds) b.add_mark(m.start, m.end, m.style);
        // Order counts here: over the same range a link comes before bold, even when bold was
        // added first.
        EXPECT_EQ(b.marks, c.expected) << c.name;
    }
}

TEST(Block, ReplaceKeepsMarksInStep) {
    struct Case {
        const char* name;
        Mark before;
        std::uint64_t start, end;
        std::string with;
        std::vector<Style> styles;
        std::vector<Mark> expected;
    };
    // An enclosing mark moves its end by the change in length: 1-5 with two bytes replaced by four
    // ends at 7. Deleting byte 0 moves 1-5 to 0-4. An insertion at a mark's end stays outside it
    // unless its style is listed; then 4-6 is marked too and joins 1-4 as 1-6.
    const std::vector<Case> cases = {
        {"enclosing mark grows", mark(bold(), 1, 5), 2, 4, "WXYZ", {}, {mark(bold(), 1, 7)}},
        {"overlap on one side shrinks", mark(bold(), 1, 5), 0, 1, "", {}, {mark(bold(), 0, 4)}},
        {"mark inside the range goes", mark(bold(), 2, 4), 2, 4, "x", {}, {}},
        {"touching mark does not grow", mark(bold(), 1, 4), 4, 4, "xy", {}, {mark(bold(), 1, 4)}},
        {"listed style covers the new text", mark(bold(), 1, 4), 4, 4, "xy", {bold()}, {mark(bold(), 1, 6)}},
    };
    for (const auto& c : cases) {
        Block b = text_block("abcdef");
        b.marks = {c.before};
        b.replace(c.start, c.end, c.with, c.styles);
        EXPECT_EQ(b.marks, c.expected) << c.name;
    }
    Block b = text_block("h\xc3\xa9llo");
    // Start 2 lies inside the accented letter and moves back to 1, and end 99 is clamped to the
    // length 6, so no half character is left.
    b.replace(2, 99, "!", {});
    EXPECT_EQ(b.text, "h!");
}

TEST(Mention, UrlsParseOnlyValidIds) {
    EXPECT_EQ(MentionTarget::parse("pemu://note/a.b_c-1"), (MentionTarget{MentionTarget::Note, "a.b_c-1"}));
    EXPECT_EQ(MentionTarget::parse("pemu://session/s1"), (MentionTarget{MentionTarget::Session, "s1"}));
    // An id may not be empty, start with a dot, contain a blank or slash, or exceed 128 bytes.
    // Scheme and kind must be in lower case.
    for (const std::string& bad : std::vector<std::string>{"pemu://note/", "pemu://session/", "pemu://note/.a", "pemu://note/a b",
                                  "pemu://note/a/b", "PEMU://note/a", "pemu://Note/a",
                                  "pemu://note/" + std::string(129, 'x')}) {
        EXPECT_FALSE(MentionTarget::parse(bad)) << bad;
    }
    EXPECT_TRUE(MentionTarget::parse("pemu://note/" + std::string(128, 'x')));
    EXPECT_EQ((MentionTarget{MentionTarget::Session, "x"}).url(), "pemu://session/x");
}

TEST(Mention, LabelsAndDisplayNames) {
    EXPECT_EQ(note_label("  Big\n\n  idea \t here "), "@Big idea here");
    EXPECT_EQ(note_label(" \n "), "@Untitled");
    EXPECT_EQ(session_label(" Codex ", ""), "@Codex");
    EXPECT_EQ(session_label("", "fix\nbug"), "@fix bug");
    EXPECT_EQ(session_label("Codex", "fix"), "@Codex: fix");
    EXPECT_EQ(session_label(" ", " "), "@Session");
    // Known agents are found after trimming and ignoring case; other names get one capital and
    // lose their inner ones.
    EXPECT_EQ(agent_display_name("  CLAUDE-CODE "), "Claude Code");
    EXPECT_EQ(agent_display_name("shell"), "Terminal");
    EXPECT_EQ(agent_display_name("MyAgent"), "Myagent");
    EXPECT_EQ(agent_display_name("\xc3\x9f" "x"), "SSx");  // full upper-casing of the first character
    EXPECT_EQ(agent_display_name("  "), "");
}

TEST(Tone, TagsMatchWholeAndCaseInsensitively) {
    EXPECT_EQ(tone_from_tag("wArNiNg"), Tone::Warning);
    EXPECT_EQ(tone_from_tag("WARN"), std::nullopt);
    EXPECT_EQ(tone_from_tag(" NOTE"), std::nullopt);
    EXPECT_EQ(tone_tag(Tone::Caution), "CAUTION");
}

}  // namespace
}  // namespace pemu::notes
