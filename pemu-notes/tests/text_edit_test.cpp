/*
 * Pins down the string-based edits of a note: what they change, which requests they refuse, and
 * the exact wording of each refusal. A test parses Markdown into a note, calls `edit` or
 * `replace_section` on it, then checks the error text or the note turned back into Markdown.
 * Successful edits change the note in place, so later checks in a test depend on earlier ones,
 * while a refusal must leave the note as it was.
 */
#include <gtest/gtest.h>

#include "pemu/notes/text_edit.hpp"

namespace pemu::notes {
namespace {

// Compared by full equality, alone or with more lines appended, so a change of wording in the
// implementation has to be made here too.
const std::string kNotFound =
    "old_string was not found in the note. Read the note again with read_note and copy the text exactly (the note "
    "is Markdown, title first).";
// Starts with a line feed because it is joined straight onto kNotFound; a closest-text line, if
// any, comes after it.
const std::string kHint =
    "\nIt matches if spaces, line breaks, or capital letters are ignored: copy the text exactly as read_note returns it.";

TEST(TextEdit, ExactReplacementAndRefusals) {
    Note note = parse_note("---\nid: p\n---\n# Plan\n\nShip the store.\n\nThen the tools.\n");
    const Note original = note;
    EXPECT_EQ(text_edit::body(note), "# Plan\n\nShip the store.\n\nThen the tools.\n");

    EXPECT_EQ(text_edit::edit(note, "", "x", false).error(), "old_string is empty: copy the exact text to change from read_note");
    EXPECT_EQ(text_edit::edit(note, "a", "a", false).error(), "old_string and new_string are the same, so nothing would change");
    EXPECT_EQ(text_edit::edit(note, "ship the STORE.", "x", false).error(), kNotFound + kHint + "\nClosest text, line 3: Ship the store.");
    EXPECT_EQ(text_edit::edit(note, "Ship  the\nstore.", "x", false).error(), kNotFound + kHint + "\nClosest text, line 3: Ship the store.");
    // Only the first two letters agree with anything in the note, so neither the hint nor a
    // closest line is given.
    EXPECT_EQ(text_edit::edit(note, "Thxx", "x", false).error(), kNotFound);
    EXPECT_EQ(text_edit::edit(note, "Then the cat", "x", false).error(), kNotFound + "\nClosest text, line 5: Then the tools.");
    EXPECT_EQ(text_edit::edit(note, "# Plan", "Plan", false).error(),
              "that edit would remove the note's title (the first `# ` line); change it rather than delete it");
    EXPECT_EQ(note, original);

    // Unique, since the last paragraph has "the tools"; one match needs no replace_all.
    auto done = text_edit::edit(note, "the store", "the notes store", false);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->replacements, 1u);
    // From the line before the change to the line after it, as written.
    EXPECT_EQ(done->changed, "\nShip the notes store.");
    EXPECT_EQ(note.front, original.front);
    EXPECT_EQ(note.doc.blocks[0].text, "Ship the notes store.");
    // The title may be reworded as long as a `# ` line remains.
    ASSERT_TRUE(text_edit::edit(note, "# Plan", "# Better plan", false));
    EXPECT_EQ(note.doc.title, "Better plan");

    // With no title to lose, the title check does not stand in the way.
    Note untitled = parse_note("just text\n");
    EXPECT_TRUE(text_edit::edit(untitled, "just", "only", false));
}

TEST(TextEdit, AmbiguousAndReplaceAll) {
    std::string text = "# T\n\n";
    for (int i = 0; i < 7; ++i) text += "- item x\n";
    Note note = parse_note(text);
    const auto seven = text_edit::edit(note, "x", "y", false);
    ASSERT_FALSE(seven);
    EXPECT_EQ(seven.error(),
              "old_string appears 7 times; include more surrounding text so it is unique, or pass replace_all:true to "
              "change every one.\nline 3: - item x\nline 4: - item x\nline 5: - item x\nline 6: - item x\nline 7: - item "
              "x\n\xe2\x80\xa6\n(old_string: \"x\")");
    // The quoted old_string has its quotes escaped and its trailing tab dropped.
    Note two = parse_note("# T\n\na \"q\"\tz\n\nb \"q\"\tz\n");
    EXPECT_EQ(text_edit::edit(two, "\"q\"\t", "r", false).error(),
              "old_string appears 2 times; include more surrounding text so it is unique, or pass replace_all:true to "
              "change every one.\nline 3: a \"q\"\tz\nline 5: b \"q\"\tz\n(old_string: \"\\\"q\\\"\")");
    // Still finds seven, because the refused edit above changed nothing.
    const auto all = text_edit::edit(note, "x", "y", true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->replacements, 7u);
    EXPECT_EQ(text_edit::body(note).find('x'), std::string::npos);
}

TEST(TextEdit, TableRowsMatchWithOtherSpacing) {
    Note note = parse_note("# T\n\n| a | bb |\n| --- | --- |\n| 1 | 2 |\n| 3 | 2 |\n");
    EXPECT_FALSE(text_edit::edit(note, "|  2 |", "x", false));  // in two rows: not found
    // The row is written "| 1 | 2 |", so this matches only with cell spacing set aside, which
    // table_spacing reports.
    auto row = text_edit::edit(note, "|1|2|", "| 1 | two |", false);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->table_spacing);
    // Each cell is a block, row by row: a, bb, 1, two.
    EXPECT_EQ(note.doc.blocks[3].text, "two");
}

TEST(TextEdit, ReplaceSection) {
    const std::string text = "# Status\n\nintro\n\n## Status\n\nold\n\n### Status\n\ndeep\n\n## Next\n\nlater\n";
    Note note = parse_note(text);
    EXPECT_EQ(text_edit::replace_section(note, "Status", "x").error(),
              "\"Status\" names more than one heading; pass its level too (e.g. \"## Status\") or use edit_note with "
              "surrounding text");
    EXPECT_EQ(text_edit::replace_section(note, "##", "x").error(), "heading is empty: pass its text, e.g. \"Status\" or \"## Status\"");
    // The title is left out of the list of headings.
    EXPECT_EQ(text_edit::replace_section(note, "Nope", "x").error(),
              "no heading \"Nope\". The note's headings: ## Status \xc2\xb7 ### Status \xc2\xb7 ## Next");
    Note flat = parse_note("# T\n\ntext\n");
    EXPECT_EQ(text_edit::replace_section(flat, "Nope", "x").error(), "no heading \"Nope\": this note has no headings; use edit_note instead");

    // The new text repeats the heading, which must not end up in the note twice.
    auto deep = text_edit::replace_section(note, "### Status", "### Status\n\nnew deep");
    ASSERT_TRUE(deep);
    EXPECT_EQ(text_edit::body(note), "# Status\n\nintro\n\n## Status\n\nold\n\n### Status\n\nnew deep\n\n## Next\n\nlater\n");
    // The excerpt is taken at the anchor's first occurrence: here the title.
    EXPECT_EQ(deep->changed, "# Status\n\nintro\n\n## Status");
    Note next = parse_note(text);
    // Without a heading in the new text, the existing one is kept.
    ASSERT_TRUE(text_edit::replace_section(next, "Next", "- a\n- b"));
    EXPECT_TRUE(text_edit::body(next).ends_with("## Next\n\n- a\n- b\n"));
    Note titled = parse_note("# Plan\n\nintro\n\n## Part\n\nbody\n");
    // Naming the title replaces only the text before the first heading; "## Part" survives.
    ASSERT_TRUE(text_edit::replace_section(titled, "Plan", "new intro"));
    EXPECT_EQ(text_edit::body(titled), "# Plan\n\nnew intro\n\n## Part\n\nbody\n");
}

TEST(TextEdit, ShortenAndAround) {
    EXPECT_EQ(text_edit::shorten(std::string(200, 'a')), std::string(120, 'a') + "\xe2\x80\xa6");
    EXPECT_EQ(text_edit::shorten("  x  "), "x");
    // Offset 6 is the start of "l3", and one line is taken on either side.
    EXPECT_EQ(text_edit::around("l1\nl2\nl3\nl4\nl5\n", 6, 1), "l2\nl3\nl4");
    EXPECT_EQ(text_edit::around("l1\nl2", 0, 1), "l1\nl2");
}

}  // namespace
}  // namespace pemu::notes
