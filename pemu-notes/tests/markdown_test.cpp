/*
 * Checks the Markdown reader and writer against each other, first apart and then joined. The read
 * tests pass short inputs to md::parse and compare the front matter, title, blocks and marks it
 * returns. The write tests build a Document by hand and compare the exact bytes of md::write. The
 * round-trip tests then feed the writer's output back to the reader. A change to one side usually
 * needs a matching change to the other, because both must agree on escapes, heading levels and
 * fences.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pemu/notes/markdown.hpp"
#include "styles.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::notes {
namespace {

using namespace styles;

namespace md = markdown;


// The returned reference points into p, so p has to be a named object that outlives its use. A
// temporary from md::parse would leave it dangling after the statement.
const Block& only_block(const md::Parsed& p) {
    EXPECT_EQ(p.doc.blocks.size(), 1u);
    return p.doc.blocks.front();
}

TEST(MarkdownRead, FrontMatterAndTitle) {
    auto p = md::parse("---\ntitle: x\n---\n# Note\n\nText");
    EXPECT_EQ(p.front.pairs, (decltype(p.front.pairs){{"title", "x"}}));
    EXPECT_EQ(p.doc.title, "Note");
    EXPECT_EQ(only_block(p).text, "Text");

    // The closing fence may be the last thing in the file, without a newline. The empty body still
    // yields one block, so a parsed note has something to hold the cursor or text.
    p = md::parse("---\nid: a\n---");
    EXPECT_EQ(p.front.get("id"), "a");
    EXPECT_EQ(p.doc.blocks.size(), 1u);

    // Two fences with nothing between them do not count as front matter. Both lines stay in the
    // body as two blocks, and the second is checked to be a divider.
    p = md::parse("---\n---\n");
    EXPECT_TRUE(p.front.pairs.empty());
    ASSERT_EQ(p.doc.blocks.size(), 2u);
    EXPECT_EQ(p.doc.blocks[1].kind.type, BlockKind::Divider);

    // A key ends at the first colon, so the value keeps "b: c" whole. The line without a colon
    // gives no pair.
    p = md::parse("---\na: b: c\njusttext\n---\n");
    EXPECT_EQ(p.front.pairs, (decltype(p.front.pairs){{"a", "b: c"}}));

    // Only a "#" at the very start of its line can become the title. With spaces before it the
    // line is an ordinary level 1 heading and the title stays empty.
    p = md::parse("  # Title");
    EXPECT_EQ(p.doc.title, "");
    EXPECT_EQ(only_block(p).kind, BlockKind::heading(1));

    EXPECT_EQ(md::parse("# **Big** idea").doc.title, "Big idea");
    // Blank lines before the title are skipped and CRLF is read as a plain newline, so the two
    // text lines join into one paragraph, "x\ny".
    EXPECT_EQ(md::parse("\r\n\r\n# T\r\n\r\nx\r\ny").doc.blocks[0].text, "x\ny");
}

TEST(MarkdownRead, BlockRules) {
    struct Case {
        const char* input;
        BlockKind kind;
        const char* text;
        std::uint8_t indent = 0;
    };
    // A single "#" is the title's form, so body headings count one level lower: "### X" is level
    // 2, and "##### X" stops at the highest level, 3. Indent counts in levels: a tab gives 2 and a
    // long run of spaces is held at 6. A marker that fails its rule, such as "#X" or a ten-digit
    // list number, leaves the line as a paragraph with its text untouched.
    const Case cases[] = {
        {"x\n# X", BlockKind::heading(1), "X"},
        {"##### X", BlockKind::heading(3), "X"},
        {"### X", BlockKind::heading(2), "X"},
        {"#X", BlockKind::of(BlockKind::Paragraph), "#X"},
        {"- [X] done", BlockKind::todo(true), "done"},
        {"- [x]", BlockKind::todo(true), ""},
        {"- [ ] ", BlockKind::todo(false), ""},
        {"-[ ] x", BlockKind::of(BlockKind::Paragraph), "-[ ] x"},
        {"1234567890. x", BlockKind::of(BlockKind::Paragraph), "1234567890. x"},
        {"3) x", BlockKind::of(BlockKind::Numbered), "x"},
        {"\t- a", BlockKind::of(BlockKind::Bullet), "a", 2},
        {"              - a", BlockKind::of(BlockKind::Bullet), "a", 6},
        {"- - -", BlockKind::of(BlockKind::Bullet), "- -"},
        {"***", BlockKind::of(BlockKind::Divider), ""},
        {"___", BlockKind::of(BlockKind::Divider), ""},
        {"* * *", BlockKind::of(BlockKind::Bullet), "* *"},
        {"```js\ncode\n```", BlockKind::of(BlockKind::Code), "code"},
        {"```a`b", BlockKind::of(BlockKind::Paragraph), "```a`b"},
        {"````\nx\n```", BlockKind::of(BlockKind::Code), "x"},
        {"```\nrest\nof file", BlockKind::of(BlockKind::Code), "rest\nof file"},
        {"> [!tip] Be careful", BlockKind::callout(Tone::Tip), "Be careful"},
        {"> [!FOO] x", BlockKind::of(BlockKind::Quote), "[!FOO] x"},
        {"> [!NOTE]\n> a\n>b", BlockKind::callout(Tone::Note), "a\nb"},
        {"&nbsp;", BlockKind::of(BlockKind::Paragraph), ""},
        {"a  \n  b", BlockKind::of(BlockKind::Paragraph), "a\nb"},
    };
    // The last block is the one under test, since an input such as "x\n# X" puts a paragraph
    // before it to keep the heading from becoming the title.
    for (const auto& c : cases) {
        const auto p = md::parse(c.input);
        const Block& b = p.doc.blocks.back();
        EXPECT_EQ(b.kind, c.kind) << c.input;
        EXPECT_EQ(b.text, c.text) << c.input;
        EXPECT_EQ(b.indent, c.indent) << c.input;
    }
}

TEST(MarkdownRead, TablesAndImages) {
    // Cells are stored as blocks, row after row. The header gives blocks 0 and 1, and the short
    // row "| 1 |" is filled up to two columns, so block 3 is an empty body cell that still carries
    // its column's right alignment.
    auto p = md::parse("| a | b |\n|:--|--:|\n| 1 |");
    ASSERT_EQ(p.doc.blocks.size(), 4u);
    EXPECT_EQ(p.doc.blocks[0].kind, BlockKind::cell(0, 2, Align::Left, true));
    EXPECT_EQ(p.doc.blocks[1].kind, BlockKind::cell(1, 2, Align::Right, true));
    EXPECT_EQ(p.doc.blocks[3].kind, BlockKind::cell(1, 2, Align::Right, false));
    EXPECT_EQ(p.doc.blocks[3].text, "");

    // Builds a header and delimiter row of 70 columns. The reader keeps the first 64, and the
    // columns field of each cell has to report that reduced count, not 70.
    std::string wide = "|", delim = "|";
    for (int i = 0; i < 70; ++i) wide += " c |", delim += "---|";
    p = md::parse(wide + "\n" + delim);
    EXPECT_EQ(p.doc.blocks.size(), 64u);
    EXPECT_EQ(p.doc.blocks[0].kind.columns, 64u);

    EXPECT_EQ(md::parse("| a \\| b | c |\n|---|---|").doc.blocks[0].text, "a | b");

    struct Image {
        const char* line;
        const char* url;  // nullptr: not an image
    };
    // Angle brackets allow a space in the address, and a quoted title after it is dropped. A bare
    // space or an empty address makes the whole line a paragraph.
    for (const Image& c : {Image{"![alt](<my pic.png>)", "my pic.png"}, Image{"![alt](a b)", nullptr},
                           Image{"![alt](a \"title\")", "a"}, Image{"![alt]()", nullptr}}) {
        const Block b = md::parse(c.line).doc.blocks[0];
        if (c.url) {
            EXPECT_EQ(b.kind.type, BlockKind::Image) << c.line;
            EXPECT_EQ(b.url, c.url) << c.line;
            EXPECT_EQ(b.text, "alt");
        } else {
            EXPECT_EQ(b.kind.type, BlockKind::Paragraph) << c.line;
        }
    }
}

TEST(MarkdownRead, InlineMarks) {
    // Mark positions refer to the text after the delimiters are gone, with the end exclusive: "a
    // _b_ c" becomes "a b c" with italic from 2 to 3. The vectors are compared in order, so the
    // order in which the reader emits marks is part of what is tested.
    struct Case {
        const char* input;
        const char* text;
        std::vector<Mark> marks;
    };
    // A code span closes at a backtick run as long as its opening one, which is how "``a`b``" can
    // hold a backtick. In "**a*" one star finds no partner and stays as text, so the italic mark
    // starts at 1. Underscores inside a word and single tildes are plain text.
    const std::vector<Case> cases = {
        {"\\*x\\*", "*x*", {}},
        {"\\q", "\\q", {}},
        {"``a`b``", "a`b", {{code(), 0, 3}}},
        {"` `` `", "``", {{code(), 0, 2}}},
        {"[a](b c)", "[a](b c)", {}},
        {"[a](b(c))", "a", {{Style::link("b(c)"), 0, 1}}},
        {"[](x)", "[](x)", {}},
        {"***a***", "a", {{bold(), 0, 1}, {italic(), 0, 1}}},
        {"**a*", "*a", {{italic(), 1, 2}}},
        {"snake_case_name", "snake_case_name", {}},
        {"~x~", "~x~", {}},
        {"~~x~~", "x", {{strike(), 0, 1}}},
        {"a _b_ c", "a b c", {{italic(), 2, 3}}},
        {"[**x** y](pemu://note/n)", "x y", {{Style::link("pemu://note/n"), 0, 3}, {bold(), 0, 1}}},
    };
    for (const auto& c : cases) {
        const auto p = md::parse(c.input);
        EXPECT_EQ(p.doc.blocks[0].text, c.text) << c.input;
        EXPECT_EQ(p.doc.blocks[0].marks, c.marks) << c.input;
    }
}

Block with_marks(BlockKind kind, std::string text, std::vector<Mark> marks = {}) {
    Block b = Block::make(kind, std::move(text));
    b.marks = std::move(marks);
    return b;
}

Block paragraph(std::string text, std::vector<Mark> marks = {}) {
    return with_marks(BlockKind::of(BlockKind::Paragraph), std::move(text), std::move(marks));
}

TEST(MarkdownWrite, Blocks) {
    struct Case {
        const char* name;
        FrontMatter front;
        Document doc;
        const char* expected;
    };
    Block nested = with_marks(BlockKind::of(BlockKind::Bullet), "x");
    nested.indent = 1;
    Block image = with_marks(BlockKind::of(BlockKind::Image), "alt");
    image.url = "my pic.png";
    // Expected output is exact, blank lines included. A nested bullet does not break the numbering
    // of the list around it, while a paragraph restarts it at 1. Column widths count the escaped
    // text, so "x\|y" takes four dashes. An empty paragraph between others is kept as "&nbsp;",
    // but one at the end is dropped. A divider that opens the file is written "***", because "---"
    // there could be read as front matter.
    const std::vector<Case> cases = {
        {"empty", {}, Document::make("", {}), "\n"},
        {"title only", {}, Document::make("T", {}), "# T\n\n"},
        {"front only", FrontMatter{{{"id", "a"}}}, Document::make("", {}), "---\nid: a\n---\n"},
        {"bullets", {}, Document::make("", {with_marks(BlockKind::of(BlockKind::Bullet), "a"), with_marks(BlockKind::of(BlockKind::Bullet), "b")}), "- a\n- b\n"},
        {"bullet then text", {}, Document::make("", {with_marks(BlockKind::of(BlockKind::Bullet), "a"), paragraph("Text")}), "- a\n\nText\n"},
        {"numbering", {}, Document::make("", {with_marks(BlockKind::of(BlockKind::Numbered), "a"), nested, with_marks(BlockKind::of(BlockKind::Numbered), "b")}), "1. a\n  - x\n2. b\n"},
        {"numbering restarts", {}, Document::make("", {with_marks(BlockKind::of(BlockKind::Numbered), "a"), paragraph("p"), with_marks(BlockKind::of(BlockKind::Numbered), "b")}), "1. a\n\np\n\n1. b\n"},
        {"code with backticks", {}, Document::make("", {with_marks(BlockKind::of(BlockKind::Code), "x```y")}), "~~~\nx```y\n~~~\n"},
        {"image", {}, Document::make("", {image}), "![alt](<my pic.png>)\n"},
        {"callout", {}, Document::make("", {with_marks(BlockKind::callout(Tone::Warning), "Be careful")}), "> [!WARNING]\n> Be careful\n"},
        {"table", {}, Document::make("", {with_marks(BlockKind::cell(0, 2, Align::Left, true), "a"), with_marks(BlockKind::cell(1, 2, Align::Right, true), "b"), with_marks(BlockKind::cell(0, 2, Align::Left, false), "1")}), "| a   |   b |\n| :-- | --: |\n| 1   |     |\n"},
        {"cell pipe", {}, Document::make("", {with_marks(BlockKind::cell(0, 1, Align::Default, true), "x|y")}), "| x\\|y |\n| ---- |\n"},
        {"empty paragraph inside", {}, Document::make("", {paragraph("a"), paragraph(""), paragraph("b"), paragraph("")}), "a\n\n&nbsp;\n\nb\n"},
        {"divider first", {}, Document::make("", {with_marks(BlockKind::of(BlockKind::Divider), ""), with_marks(BlockKind::of(BlockKind::Divider), "")}), "***\n\n---\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(md::write(c.front, c.doc), c.expected) << c.name;
}

TEST(MarkdownWrite, InlineEscapesAndDelimiters) {
    struct Case {
        std::string text;
        std::vector<Mark> marks;
        const char* expected;
    };
    // Escapes appear only where the plain character would be read as markup: "_a" needs one, "a_b"
    // does not. Italic inside a word uses "*", since underscores there would stay literal. Code
    // takes a longer backtick run, plus padding spaces when the text starts with a backtick. Bold
    // over "bold " closes before the space, because a closing delimiter after a space would not
    // count.
    const std::vector<Case> cases = {
        {"# not a heading", {}, "\\# not a heading"},
        {"1. x", {}, "1\\. x"},
        {"- x", {}, "\\- x"},
        {"---", {}, "\\---"},
        {"a\n> x", {}, "a\n\\> x"},
        {":--|--:", {}, ":--\\|--:"},
        {"a_b", {}, "a_b"},
        {"_a", {}, "\\_a"},
        {"a*b", {}, "a\\*b"},
        {"[x]", {}, "\\[x\\]"},
        {"(x)", {}, "(x)"},
        {"a b c", {{italic(), 2, 3}}, "a _b_ c"},
        {"abc", {{italic(), 1, 2}}, "a*b*c"},
        {"abc", {{bold(), 1, 2}}, "a**b**c"},
        {"a`b", {{code(), 0, 3}}, "``a`b``"},
        {"`a", {{code(), 0, 2}}, "`` `a ``"},
        {"x*", {{code(), 0, 2}}, "`x*`"},
        {"t", {{Style::link("a b"), 0, 1}}, "[t](a%20b)"},
        {"t", {{Style::link("f(x)"), 0, 1}}, "[t](f(x))"},
        {"t", {{Style::link("a)"), 0, 1}}, "[t](a\\))"},
        {"t", {{Style::link("c:\\d"), 0, 1}}, "[t](c:\\\\d)"},
        {"bold x", {{bold(), 0, 5}}, "**bold** x"},
        {"x", {{bold(), 0, 1}, {italic(), 0, 1}}, "**_x_**"},
    };
    for (const auto& c : cases) {
        const std::string written = md::write({}, Document::make("", {paragraph(c.text, c.marks)}));
        EXPECT_EQ(written, std::string(c.expected) + "\n") << c.text;
    }
}

// Binary mode keeps the bytes as they are on disk, which the comparison needs. A file that cannot
// be opened gives an empty string, so callers check for that before they compare.
std::string fixture(const std::string& name) {
    std::ifstream in(test::test_data_dir() + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fixtures are written in the writer's own form: reading and writing them
// gives the same bytes, and what is read back is the same note.
TEST(MarkdownRoundTrip, FixtureNotes) {
    for (const char* name : {"plan.md", "mixed.md"}) {
        const std::string text = fixture(name);
        ASSERT_FALSE(text.empty()) << name;
        const auto first = md::parse(text);
        const std::string written = md::write(first.front, first.doc);
        EXPECT_EQ(written, text) << name;
        const auto second = md::parse(written);
        EXPECT_EQ(second.front, first.front) << name;
        EXPECT_EQ(second.doc, first.doc) << name;
    }
    const auto plan = md::parse(fixture("plan.md"));
    EXPECT_EQ(plan.doc.title, "Plan");
    EXPECT_EQ(plan.front.get("pinned"), "true");
    EXPECT_EQ(plan.doc.mentions().size(), 2u);
    const auto mixed = md::parse(fixture("mixed.md"));
    EXPECT_EQ(mixed.doc.blocks[0].kind, BlockKind::callout(Tone::Warning));
}

// Other spellings are rewritten into the writer's form: "*" and "+" bullets become "-", "3)"
// becomes "1.", and the callout text moves to its own line. "# Big" comes after the title, so it
// is a level 1 heading and is written as "## Big". Writing the result a second time must change
// nothing, or notes would drift on each save.
TEST(MarkdownRoundTrip, ForeignNotesAreNormalisedOnce) {
    const std::string foreign =
        "# Plan\r\n\r\n* one\r\n+ two\r\n\r\n\r\n- [X] done\r\n# Big\r\n***\r\n3) three\r\n\r\n> [!TIP] inline\r\n";
    const auto first = md::parse(foreign);
    const std::string written = md::write(first.front, first.doc);
    EXPECT_EQ(written, "# Plan\n\n- one\n- two\n- [x] done\n\n## Big\n\n---\n\n1. three\n\n> [!TIP]\n> inline\n");
    const auto again = md::parse(written);
    EXPECT_EQ(md::write(again.front, again.doc), written);
}

}  // namespace
}  // namespace pemu::notes
