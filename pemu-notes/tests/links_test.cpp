/*
 * Checks how links between notes are indexed, shown and created. The first half feeds parsed
 * documents to a LinkIndex and asks it for backlinks, graph neighbours and plain-text mentions of
 * a title. The second half turns [[title]] text into note links, in raw Markdown or in the blocks
 * of a Note, with wiki_target choosing the note. Index results depend on the notes added so far,
 * so each upsert below changes what later lines expect.
 */
#include <gtest/gtest.h>

#include "pemu/notes/backlinks.hpp"
#include "pemu/notes/wiki.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::notes {
namespace {

Document doc(std::string_view text) { return markdown::parse(text).doc; }

// Keeps order and repeats, so a note that links twice shows up twice.
std::vector<std::string> ids_of(const std::vector<Reference>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.note);
    return out;
}

TEST(LinkIndex, OutgoingBacklinksAndGraph) {
    LinkIndex index;
    index.upsert_doc("a", doc("# Alpha\n\nsee [B](pemu://note/b) and [B again](pemu://note/b) and [me](pemu://note/a)\n\n"
                              "```\n[x](pemu://note/c)\n```\n\n[s](pemu://session/s1) [web](https://x.y) [gone](pemu://note/zz)\n"));
    index.upsert_doc("b", doc("# beta\n\nback to [A](pemu://note/a)\n"));
    index.upsert_doc("c", doc("# \n\n[b](pemu://note/b)\n"));
    index.upsert_doc("d", doc("# Alpha\n\n[b](pemu://note/b)\n"));

    const auto& out = index.outgoing("a");
    // Two links to b and one to zz remain. The link to a itself, the one in the code block, the
    // session and the web address are not counted.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].note, "b");
    EXPECT_EQ(out[1].label, "B again");
    EXPECT_EQ(out[2].note, "zz");
    // A link to a note that was never added stays in the outgoing list, but the note has no title
    // and does not become a graph node.
    EXPECT_EQ(index.title("zz"), std::nullopt);
    EXPECT_EQ(index.title("c"), "Untitled");

    // Title order: Alpha (a), Alpha (d), then the untitled note; a twice.
    EXPECT_EQ(ids_of(index.backlinks("b")), (std::vector<std::string>{"a", "a", "d", "c"}));
    EXPECT_TRUE(index.backlinks("a").size() == 1 && index.backlinks("a")[0].note == "b");
    EXPECT_TRUE(index.backlinks("nothing").empty());

    const auto g = index.neighborhood("a", 1);
    ASSERT_EQ(g.nodes.size(), 2u);
    EXPECT_EQ(g.nodes[0].note, "a");
    // Two links from a to b and one back still make a single edge, given as positions in nodes.
    EXPECT_EQ(g.edges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}}));
    EXPECT_EQ(index.neighborhood("a", 0).nodes.size(), 1u);
    const auto wide = index.neighborhood("a", 2);
    ASSERT_EQ(wide.nodes.size(), 4u);
    EXPECT_EQ(wide.nodes[1].note, "b");
    // The second step reaches c and d through their links to b, so b counts three distinct
    // neighbours: a, c and d.
    EXPECT_EQ(wide.nodes[1].links, 3u);
    EXPECT_TRUE(index.neighborhood("zz", 3).nodes.empty());

    // The same document again changes nothing; dropping the link removes a
    // from b's backlinks.
    EXPECT_FALSE(index.upsert(NoteLinks::from_doc("d", doc("# Alpha\n\n[b](pemu://note/b)\n"))));
    EXPECT_TRUE(index.upsert(NoteLinks::from_doc("d", doc("# Alpha\n\nno links\n"))));
    EXPECT_EQ(ids_of(index.backlinks("b")), (std::vector<std::string>{"a", "a", "c"}));
    // The index replaces b's links as a whole, so its old link to a disappears from a's side too.
    EXPECT_TRUE(index.upsert(NoteLinks::from_doc("b", doc("# beta\n"))));
    EXPECT_TRUE(index.linking_notes("a").empty());
}

TEST(LinkIndex, UnlinkedMentions) {
    struct Case {
        const char* line;
        std::size_t mentions;
    };
    // A title must stand as a whole word, in upper or lower case. A hyphen or bracket ends a word;
    // a letter, digit or underscore does not. Text that already carries a link is not offered
    // again.
    const Case cases[] = {
        {"GRAPH view", 1}, {"(graph)", 1}, {"graph-based", 1}, {"graphs", 0}, {"Graph_x", 0}, {"subgraph", 0},
        {"Graph2", 0},     {"Graph and graph", 2}, {"[Graph](https://x)", 0}, {"[Graph](pemu://session/s)", 0},
    };
    for (const auto& c : cases) {
        LinkIndex index;
        index.upsert_doc("g", doc("# Graph\n"));
        index.upsert_doc("o", doc(std::string("# Other\n\n") + c.line + "\n"));
        EXPECT_EQ(index.unlinked_mentions("g", 20).size(), c.mentions) << c.line;
    }
    // A two-letter title or the placeholder title would match far too much ordinary text, so
    // neither is searched for.
    for (const char* short_title : {"AI", "untitled", "UnTitled"}) {
        LinkIndex index;
        index.upsert_doc("g", doc(std::string("# ") + short_title + "\n"));
        index.upsert_doc("o", doc(std::string("# Other\n\n") + short_title + "\n"));
        EXPECT_TRUE(index.unlinked_mentions("g", 20).empty()) << short_title;
    }
    LinkIndex index;
    index.upsert_doc("g", doc("# API\n"));
    std::string many = "# Other\n\n";
    for (int i = 0; i < 30; ++i) many += "API ";
    index.upsert_doc("o", doc(many));
    const auto limited = index.unlinked_mentions("g", 20);
    ASSERT_EQ(limited.size(), 20u);
    // Each "API " takes four bytes, so the second hit covers 4 to 7. The limit stops the search at
    // 20 of the 30 hits.
    EXPECT_EQ(limited[1].range, (Range{4, 7}));
}

TEST(LinkIndex, ContextSnippets) {
    const auto whole = context("a\tb LINK c\nd", 4, 8, 60);
    // The tab and the newline each become one blank, so the offsets of LINK stay at 4 to 8.
    EXPECT_EQ(whole.text, "a b LINK c d");
    EXPECT_EQ(whole.highlight, (Range{4, 8}));

    std::string before;
    for (int i = 0; i < 20; ++i) before += "word ";
    const std::string text = before + "LINK" + " tail";
    // 100 bytes stand before LINK and the limit is 60, so the front is cut at a word and gets an
    // ellipsis. The highlight counts from the start of the snippet and must include the ellipsis's
    // three bytes.
    const auto cut = context(text, before.size(), before.size() + 4, 60);
    EXPECT_TRUE(cut.text.starts_with("\xe2\x80\xa6word"));
    EXPECT_EQ(cut.text.substr(cut.highlight.first, cut.highlight.second - cut.highlight.first), "LINK");
    EXPECT_TRUE(cut.text.ends_with("LINK tail"));
}

TEST(LinkIndex, ReadsTheFolder) {
    test::TempDir tmp{"pemu-links"};
    NoteStore store(tmp.path());
    ASSERT_TRUE(store.write("plan", "# Plan\n"));
    ASSERT_TRUE(store.write("other", "# Other\n\nsee [@Plan](pemu://note/plan)\n"));
    // One byte over 4 MiB: the file is left out of the index without making the whole read fail. A
    // missing folder does fail.
    test::write_file(tmp.path() / "huge.md", std::string(4'194'305, 'x'));
    auto index = LinkIndex::read(store);
    ASSERT_TRUE(index);
    EXPECT_EQ(ids_of(index->backlinks("plan")), std::vector<std::string>{"other"});
    EXPECT_FALSE(index->title("huge"));
    EXPECT_FALSE(LinkIndex::read(NoteStore(tmp.path() / "missing")));
}

std::vector<NoteMeta> metas(std::vector<std::tuple<std::string, std::string, bool>> rows) {
    std::vector<NoteMeta> out;
    for (auto& [id, title, archived] : rows) {
        NoteMeta m;
        m.id = id;
        m.title = title;
        m.archived = archived;
        out.push_back(std::move(m));
    }
    return out;
}

TEST(WikiLinks, TargetsResolveByIdThenOneTitle) {
    // An exact id wins over a title, so "Plan" is the second note, while "plan" matches no id and
    // finds n1 by its trimmed title. Two open notes called Twin are ambiguous and give nothing. An
    // archived note is used if no open one has the title, which is why "half" finds n7.
    const auto notes = metas({{"n1", " Plan ", false}, {"Plan", "Other", false}, {"n3", "Twin", false},
                              {"n4", "Twin", false}, {"n5", "Old", true}, {"n6", "Half", true}, {"n7", "Half", false}});
    EXPECT_EQ(wiki_target(notes, "plan")->first, "n1");
    EXPECT_EQ(wiki_target(notes, "Plan")->first, "Plan");
    EXPECT_FALSE(wiki_target(notes, "twin"));
    EXPECT_EQ(wiki_target(notes, "old")->first, "n5");
    EXPECT_EQ(wiki_target(notes, "half")->first, "n7");
    EXPECT_FALSE(wiki_target(notes, "  "));
}

TEST(WikiLinks, RewriteMarkdownText) {
    const auto notes = metas({{"p1", "Plan", false}});
    const WikiResolver resolve = [&](std::string_view t) { return wiki_target(notes, t); };
    struct Case {
        const char* input;
        const char* output;
        std::vector<std::string> linked, unlinked;
    };
    // Unknown titles stay as typed and are reported once. A blank label falls back to the title,
    // and line endings are kept. Code spans, escaped brackets and fences are left alone; a ~~~
    // line does not close a fence opened with backticks, and an unclosed fence runs to the end.
    const std::vector<Case> cases = {
        {"no links\n", "no links\n", {}, {}},
        {"see [[Plan]] and [[plan|the plan]]\r\n", "see [@Plan](pemu://note/p1) and [@the plan](pemu://note/p1)\r\n", {"p1"}, {}},
        {"[[Plan| ]]", "[@Plan](pemu://note/p1)", {"p1"}, {}},
        {"[[Nope]] [[Nope]]", "[[Nope]] [[Nope]]", {}, {"Nope"}},
        {"````\n[[Plan]]\n~~~\n[[Plan]]\n```\n[[Plan]]", "````\n[[Plan]]\n~~~\n[[Plan]]\n```\n[@Plan](pemu://note/p1)", {"p1"}, {}},
        {"`[[Plan]]` \\[[Plan]]", "`[[Plan]]` \\[[Plan]]", {}, {}},
        {"[[[Plan]]", "[[[Plan]]", {}, {}},
        {"[[Pl\nan]] [[]]", "[[Pl\nan]] [[]]", {}, {}},
        {"```\n[[Plan]]", "```\n[[Plan]]", {}, {}},
    };
    for (const auto& c : cases) {
        const auto r = rewrite_wiki_links(c.input, resolve);
        EXPECT_EQ(r.text, c.output) << c.input;
        EXPECT_EQ(r.linked_notes, c.linked) << c.input;
        EXPECT_EQ(r.unlinked_titles, c.unlinked) << c.input;
    }
    // 201 characters are too long for a title, so the text is not even reported as unlinked.
    EXPECT_EQ(rewrite_wiki_links("[[" + std::string(201, 'x') + "]]", resolve).unlinked_titles.size(), 0u);
}

TEST(WikiLinks, LinkNewBlocksOnly) {
    const auto notes = metas({{"p1", "Plan", false}});
    Note note = parse_note("# N\n\nold [[Plan]]\n\n`[[Plan]]`\n");
    // This snapshot must be taken before the append; link_new_blocks uses it to tell old blocks
    // from new ones and leaves the old [[Plan]] as it is.
    const auto earlier = block_texts(note);
    append_markdown(note, "new [[Plan]] and [[Missing]]");
    const auto report = link_new_blocks(note, earlier, notes);
    EXPECT_EQ(report.linked_notes, std::vector<std::string>{"p1"});
    EXPECT_EQ(report.unlinked_titles, std::vector<std::string>{"Missing"});
    EXPECT_EQ(note.doc.blocks[0].text, "old [[Plan]]");
    EXPECT_EQ(note.doc.blocks[1].text, "[[Plan]]");
    // The visible text shrinks to the label and the target id moves into a link mark, which
    // in_block reads back.
    EXPECT_EQ(note.doc.blocks[2].text, "new @Plan and [[Missing]]");
    EXPECT_EQ(in_block(note.doc.blocks[2]).at(0).target.id, "p1");
    EXPECT_NE(note.to_markdown().find("[@Plan](pemu://note/p1)"), std::string::npos);

    // Two links in one block, in the order of the text.
    const auto two = metas({{"p1", "Plan", false}, {"d2", "Design", false}});
    Note both = parse_note("# N\n");
    const auto none = block_texts(both);
    append_markdown(both, "[[Design]] then [[Plan|the plan]]");
    // Turning "[[Design]]" into "@Design" shortens the text by three bytes, so the second link's
    // place shifts; both marks must still fit, and the report follows text order.
    EXPECT_EQ(link_new_blocks(both, none, two).linked_notes, (std::vector<std::string>{"d2", "p1"}));
    EXPECT_EQ(both.doc.blocks.back().text, "@Design then @the plan");
    EXPECT_EQ(in_block(both.doc.blocks.back()).size(), 2u);
}

}  // namespace
}  // namespace pemu::notes
