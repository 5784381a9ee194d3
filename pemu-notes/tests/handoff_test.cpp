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
    const std::vector<Case> cases = {
        {{std::string("  SHIP ")}, 2u},
        {{std::string("write")}, std::unexpected("\"write\" matches 2 to-dos (blocks 0, 1); pass an index")},
        {{std::string(" ")}, std::unexpected("to-do text is empty")},
        {{std::string("nothing")}, std::unexpected("no to-do matches \"nothing\"")},
        {{std::uint64_t{1}}, 1u},
        {{std::uint64_t{3}}, std::unexpected("block 3 is not a to-do")},
    };
    for (const auto& c : cases) EXPECT_EQ(handoff::find_todo(note, c.selector), c.expected);
    EXPECT_FALSE(handoff::set_checked(note, 1, true));
    EXPECT_TRUE(handoff::set_checked(note, 0, true));
    EXPECT_FALSE(handoff::set_checked(note, 3, true));
    EXPECT_TRUE(note.doc.blocks[0].kind.checked);
}

TEST(Handoff, SessionChipsOnceWithABlankBefore) {
    Note note = parse_note("# T\n\n- [ ] Fix the bug\n");
    EXPECT_TRUE(handoff::link_session(note, 0, "@Codex: fix", "s-1"));
    EXPECT_FALSE(handoff::link_session(note, 0, "@Codex: fix", "s-1"));
    EXPECT_EQ(note.doc.blocks[0].text, "Fix the bug @Codex: fix");
    EXPECT_EQ(handoff::todos(note).at(0).sessions, std::vector<std::string>{"s-1"});
    EXPECT_EQ(note.to_markdown(), "# T\n\n- [ ] Fix the bug [@Codex: fix](pemu://session/s-1)\n");
}

TEST(Handoff, UpdateLines) {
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
    const auto placed = handoff::append_update(note, "Mar 5 09:07", "@Codex: fixer", "s-1", "Fixed the test\n- *one* item");
    EXPECT_EQ(placed.under_todo, 0u);
    EXPECT_EQ(note.to_markdown(),
              "# T\n\n- [ ] Fix [@Codex](pemu://session/s-1)\n  - context\n  - [@Codex](pemu://session/s-1) \xc2\xb7 Mar 5 "
              "09:07 \xe2\x80\x94 Fixed the test\n    - _one_ item\n\nafter\n");

    Note plain = parse_note("# T\n\ntext\n");
    EXPECT_FALSE(handoff::append_update(plain, "", "@agent", "s-9", "Done *now*").under_todo);
    EXPECT_FALSE(handoff::append_update(plain, "Mar 5 09:07", "@agent", "s-9", "Again\n- x").under_todo);
    EXPECT_EQ(plain.to_markdown(),
              "# T\n\ntext\n\n## Updates\n\n- [@agent](pemu://session/s-9) \xe2\x80\x94 Done \\*now\\*\n"
              "- [@agent](pemu://session/s-9) \xc2\xb7 Mar 5 09:07 \xe2\x80\x94 Again\n  - x\n");
}

TEST(Handoff, StampReadsMonthDayAndTime) {
    const std::string stamp = handoff::entry_stamp_at(0);
    EXPECT_GE(stamp.size(), 11u);
    EXPECT_EQ(stamp[3], ' ');
    EXPECT_EQ(stamp[stamp.size() - 3], ':');
}

}  // namespace
}  // namespace pemu::notes
