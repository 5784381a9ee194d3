/*
 * Checks the path of a to-do from a note to an agent and back: finding it, linking a session to
 * it, writing the brief or prompt, and filing the reports that return. The tests parse Markdown
 * into a Note, change or read it by block index, and compare the Markdown or prompt text that
 * comes out. The title line is not a block, so index 0 is the first block below it. Expected
 * strings are matched to the byte, blank lines included.
 */
#include <gtest/gtest.h>

#include "pemu/notes/handoff.hpp"

namespace pemu::notes {
namespace {

TEST(Handoff, FindTodoAndTick) {
    Note note = parse_note("# T\n\n- [ ] Write tests\n- [x] write docs\n- [ ] Ship\n\nplain\n");
    struct Case {
        TodoSelector selector;
        std::expected<std::uint64_t, std::string> expected;
    };
    // Text is trimmed, matched without regard to case and may be just part of a to-do, so "write"
    // fits blocks 0 and 1 and is refused rather than guessed. An index skips the search but must
    // still name a to-do.
    const std::vector<Case> cases = {
        {{std::string("  SHIP ")}, 2u},
        {{std::string("write")}, std::unexpected("\"write\" matches 2 to-dos (blocks 0, 1); pass an index")},
        {{std::string(" ")}, std::unexpected("to-do text is empty")},
        {{std::string("nothing")}, std::unexpected("no to-do matches \"nothing\"")},
        {{std::uint64_t{1}}, 1u},
        {{std::uint64_t{3}}, std::unexpected("block 3 is not a to-do")},
    };
    for (const auto& c : cases) EXPECT_EQ(handoff::find_todo(note, c.selector), c.expected);
    // The result tells whether something changed: block 1 is already ticked and block 3 is no
    // to-do, so both give false.
    EXPECT_FALSE(handoff::set_checked(note, 1, true));
    EXPECT_TRUE(handoff::set_checked(note, 0, true));
    EXPECT_FALSE(handoff::set_checked(note, 3, true));
    EXPECT_TRUE(note.doc.blocks[0].kind.checked);
}

TEST(Handoff, SessionChipsOnceWithABlankBefore) {
    Note note = parse_note("# T\n\n- [ ] Fix the bug\n");
    EXPECT_TRUE(handoff::link_session(note, 0, "@Codex: fix", "s-1"));
    EXPECT_FALSE(handoff::link_session(note, 0, "@Codex: fix", "s-1"));
    // The block text holds just the label, with a blank put before it; the session id lives in the
    // link mark and shows up again in the Markdown.
    EXPECT_EQ(note.doc.blocks[0].text, "Fix the bug @Codex: fix");
    EXPECT_EQ(handoff::todos(note).at(0).sessions, std::vector<std::string>{"s-1"});
    EXPECT_EQ(note.to_markdown(), "# T\n\n- [ ] Fix the bug [@Codex: fix](pemu://session/s-1)\n");
}

TEST(Handoff, UpdateLines) {
    // The first line becomes the summary and the others become items, bulleted or not. Leading "-
    // " and "2. " are stripped and a carriage return is dropped, while "1)" is not taken as a list
    // marker.
    auto l = work::update_lines("Fixed it.\n- one\nmore\n");
    EXPECT_EQ(l.summary, "Fixed it.");
    EXPECT_EQ(l.items, (std::vector<std::string>{"one", "more"}));
    l = work::update_lines("- first\r\n- second");
    EXPECT_EQ(l.summary, "first");
    EXPECT_EQ(l.items, std::vector<std::string>{"second"});
    l = work::update_lines("1) plain\n2. item");
    EXPECT_EQ(l.summary, "1) plain");
    EXPECT_EQ(l.items, std::vector<std::string>{"item"});
}

TEST(Handoff, EntriesGoUnderTheSessionsTodoOrIntoUpdates) {
    Note note = parse_note("# T\n\n- [ ] Fix [@Codex](pemu://session/s-1)\n  - context\n\nafter\n");
    // The entry goes after the to-do's existing children, one level below the to-do, and its items
    // one level deeper. Item text is read as Markdown, so *one* is written back as _one_.
    const auto placed = handoff::append_update(note, "Mar 5 09:07", "@Codex: fixer", "s-1", "Fixed the test\n- *one* item");
    EXPECT_EQ(placed.under_todo, 0u);
    EXPECT_EQ(note.to_markdown(),
              "# T\n\n- [ ] Fix [@Codex](pemu://session/s-1)\n  - context\n  - [@Codex](pemu://session/s-1) \xc2\xb7 Mar 5 "
              "09:07 \xe2\x80\x94 Fixed the test\n    - _one_ item\n\nafter\n");

    Note plain = parse_note("# T\n\ntext\n");
    // No to-do links s-9, so the entry goes under an Updates heading, which the second call
    // reuses. An empty stamp drops its separator as well, and the summary is kept literal by
    // escaping its asterisks.
    EXPECT_FALSE(handoff::append_update(plain, "", "@agent", "s-9", "Done *now*").under_todo);
    EXPECT_FALSE(handoff::append_update(plain, "Mar 5 09:07", "@agent", "s-9", "Again\n- x").under_todo);
    EXPECT_EQ(plain.to_markdown(),
              "# T\n\ntext\n\n## Updates\n\n- [@agent](pemu://session/s-9) \xe2\x80\x94 Done \\*now\\*\n"
              "- [@agent](pemu://session/s-9) \xc2\xb7 Mar 5 09:07 \xe2\x80\x94 Again\n  - x\n");
}

TEST(Handoff, StampReadsMonthDayAndTime) {
    const std::string stamp = handoff::entry_stamp_at(0);
    // The shape is checked, not the date: "Mar 5 09:07" has 11 characters, and a two-digit day
    // makes it 12, so the colon is located from the end.
    EXPECT_GE(stamp.size(), 11u);
    EXPECT_EQ(stamp[3], ' ');
    EXPECT_EQ(stamp[stamp.size() - 3], ':');
}

}  // namespace
}  // namespace pemu::notes

namespace pemu::notes {
namespace {

const std::string kFooter =
    "\nThis note is your parent in Pemu (note \"n1\"; read_note \"origin\" shows all of it). Post progress and your "
    "result with report_to_parent: each report appears under this to-do. Do not tick the to-do; the person reviews "
    "your work and ticks it. If the result is text, put it in your final report so it can be read from the note.\n";

TEST(Brief, BareTodoIsHeaderThenFooter) {
    const Note note = parse_note("# Plan\n\n- [ ] Fix it [@Codex](pemu://session/s1)\n");
    // The session chip is left out of the task text. An index that names no to-do gives an empty
    // string.
    EXPECT_EQ(work::brief("n1", note, 0, {}, {}), "Your task is this to-do from the Pemu note \"Plan\":\n\nFix it\n" + kFooter);
    EXPECT_EQ(work::brief("n1", note, 1, {}, {}), "");
}

TEST(Brief, ContextMentionsSectionAndEarlierAttempts) {
    // The section runs from Area to Next and takes in the deeper Sub heading. The child that
    // starts with a session link and a stamp is an earlier report, not context from the person.
    std::string text = "# Plan\n\n# Area\n\nintro text\n\n- [ ] Fix [@Codex](pemu://session/s1)\n  - use [A](pemu://note/a) "
                       "[B](pemu://note/b) [C](pemu://note/c) [D](pemu://note/d) [E](pemu://note/e)\n"
                       "  - ask [@Gem](pemu://session/s2) and [@Codex](pemu://session/s1)\n"
                       "  - [@Codex](pemu://session/s1) \xc2\xb7 Mar 5 09:07 \xe2\x80\x94 tried\n    - detail\n\n"
                       "### Sub\n\nsub text\n\n# Next\n\nother\n";
    const Note note = parse_note(text);
    std::vector<ResolvedNote> notes;
    for (const char* id : {"a", "b", "c", "d", "e"}) notes.push_back({id, std::string("Note ") + id, "# Note\n\nbody"});
    const std::vector<ResolvedSession> sessions = {{"s2", "gemini", "helper", "idle"}, {"s1", "codex", "me", "working"}};
    const auto todo = static_cast<std::uint64_t>(2);
    ASSERT_EQ(note.doc.blocks[todo].kind.type, BlockKind::Todo);
    // Four linked notes are quoted at most, so e is missing. Session s1 is linked on the to-do
    // itself and is therefore not listed, although the context mentions it too.
    const std::string brief = work::brief("n1", note, todo, notes, sessions);
    EXPECT_NE(brief.find("\nContext the person gave with it:\n- use "), std::string::npos) << brief;
    EXPECT_NE(brief.find("(d) ---"), std::string::npos) << brief;
    EXPECT_EQ(brief.find("(e) ---"), std::string::npos) << brief;
    EXPECT_NE(brief.find("- s2 (gemini, idle): helper\n"), std::string::npos) << brief;
    EXPECT_EQ(brief.find("- s1 (codex"), std::string::npos) << brief;
    EXPECT_NE(brief.find("\nWhere it sits in the note:\n## Area\n\nintro text\n\n### Sub\n\nsub text\n"), std::string::npos) << brief;
    EXPECT_NE(brief.find("\nAn earlier attempt reported:\n- [@Codex](pemu://session/s1) \xc2\xb7 Mar 5 09:07 \xe2\x80\x94 tried\n  - detail\n"),
              std::string::npos)
        << brief;
    EXPECT_TRUE(brief.ends_with(kFooter));
}

TEST(Brief, LongPartsAreCut) {
    std::string text = "# Plan\n\n- [ ] Fix\n";
    for (int i = 0; i < 400; ++i) text += "  - " + std::string(60, 'c') + "\n";
    const Note note = parse_note(text);
    const std::string cut = work::brief("n1", note, 0, {}, {});
    EXPECT_NE(cut.find("[\xe2\x80\xa6 cut; read_note \"n1\" for the rest]\n"), std::string::npos);
    std::vector<ResolvedNote> big;
    for (const char* id : {"a", "b", "c", "d"}) big.push_back({id, id, std::string(3000, 'x')});
    std::string many = "# Plan\n\n- [ ] Fix [a](pemu://note/a) [b](pemu://note/b) [c](pemu://note/c) [d](pemu://note/d)\n";
    for (int i = 0; i < 400; ++i) many += "  - " + std::string(60, 'c') + "\n";
    for (int i = 0; i < 80; ++i) many += "\npara " + std::string(60, 'p') + "\n";
    // Context, four quoted notes and 80 paragraphs together pass the limit for the whole brief.
    // That cut takes the end, so the closing marker stands where the footer would be.
    const std::string whole = work::brief("n1", parse_note(many), 0, big, {});
    EXPECT_TRUE(whole.ends_with("\n[\xe2\x80\xa6 cut to stay short; read_note \"n1\" has the rest]\n")) << whole.size();
    EXPECT_EQ(whole.find("This note is your parent"), std::string::npos);
}

TEST(Prompt, WholeNoteOrOneTodo) {
    const Note note = parse_note("---\nid: n1\n---\n# Plan\n\n- [x] Done [@C](pemu://session/s1)\n");
    const std::string whole = handoff::prompt("n1", note, std::nullopt, {{"s1", "codex", "t", "idle"}}, " go ");
    EXPECT_TRUE(whole.starts_with("Your task is to carry out the Pemu note \"Plan\".\n\ngo\n\n--- note n1 ---\n# Plan\n\n- [x] Done "
                                  "[@C](pemu://session/s1)\n--- end of note ---\n\nThe note mentions these Pemu sessions."))
        << whole;
    EXPECT_NE(whole.find("- s1 (codex, idle): t\n"), std::string::npos);
    // Unlike work::brief, this form keeps the checkbox and the session link in the to-do line.
    const std::string one = handoff::prompt("n1", note, 0, {}, std::nullopt);
    EXPECT_TRUE(one.starts_with("Your task is this to-do from the Pemu note \"Plan\":\n\n- [x] Done [@C](pemu://session/s1)\n")) << one;

    // 16383 letters and the newline make 16384 bytes, which still fit; one more letter causes the
    // cut.
    const Note exact = parse_note(std::string(16383, 'x') + "\n");
    EXPECT_EQ(handoff::prompt("n1", exact, std::nullopt, {}, std::nullopt).find("note truncated"), std::string::npos);
    const Note over = parse_note(std::string(16384, 'x') + "\n");
    EXPECT_NE(handoff::prompt("n1", over, std::nullopt, {}, std::nullopt)
                  .find("\n[\xe2\x80\xa6 note truncated; read the rest with the read_note tool, note \"n1\"]\n"),
              std::string::npos);
}

}  // namespace
}  // namespace pemu::notes
