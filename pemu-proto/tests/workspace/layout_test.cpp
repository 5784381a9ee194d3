/*
 * Checks how layout trees of panes and splits are read from JSON, measured, copied and written
 * back. The same text goes through several readers: straight from bytes, from a parsed value, and
 * from buffered content. They agree on good input but differ in whether an error carries a
 * position and in what becomes of a repeated key. Results are mostly compared as exact text, so
 * field order, float digits and error wording are all part of what is pinned. Two tests take their
 * expected floats from python3, which must therefore be runnable where the tests run.
 */
#include "pemu/proto/workspace/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "command_run.hpp"
#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"
#include "record_table.hpp"

namespace pemu::proto {
namespace layout_test {
namespace {

using table::row;

// `n` panes one after another along `axis` (a chain of splits).
LayoutNode row_of(std::uint32_t n, LayoutAxis axis, const std::string& prefix) {
    // The count must be at least 1: from 0, n - 1 would wrap to the largest unsigned value and the
    // recursion would not end in any useful time.
    if (n == 1) return LayoutNode::pane(prefix + "p", SessionId{prefix + "s"});
    // The chain leans to the second child, and the prefix grows by one "n" per level to keep ids
    // apart. With n = 3 and prefix "r" the splits are rx and rnx, and the panes rp, rnp and rnnp.
    return LayoutNode::split(prefix + "x", axis, 0.5f,
                             LayoutNode::pane(prefix + "p", SessionId{"s"}),
                             row_of(n - 1, axis, prefix + "n"));
}

// The float is widened to a double and printed with the digits that double needs, so 0.1f gives
// 0.10000000149011612. An infinity comes out as null.
std::string written_f32(float f) { return record::write_text(f); }

// The tag decides which fields apply, so a node's other keys are held back until it is found. That
// is why the tag may come last, and why a bogus axis under a pane tag does no harm.
TEST(LayoutNode, ReadsPanesAndSplitsInEveryForm) {
    // Rows with two outcomes give the error from bytes, with its position, and then the error from
    // a parsed value. Faults in the fields behind a known tag show no position in either. Array
    // lengths leave the tag out: ["pane","p"] has length 1, where a pane needs 2. When several
    // fields are missing, the first in the order id, axis, fraction, first, second is named.
    static const table::Case cases[] = {
        row<LayoutNode>("tag last", R"({"id":"p","sessionId":"s","type":"pane"})",
                        R"({"type":"pane","id":"p","sessionId":"s"})"),
        row<LayoutNode>("split keys under a pane tag are skipped",
                        R"({"type":"pane","id":"p","sessionId":"s","axis":"bogus","first":[[[]]]})",
                        R"({"type":"pane","id":"p","sessionId":"s"})"),
        row<LayoutNode>(
            "array forms",
            R"(["split","x","vertical",1,["pane","a","s"],{"type":"pane","id":"b","sessionId":"t"}])",
            R"({"type":"split","id":"x","axis":"vertical","fraction":1.0,)"
            R"("first":{"type":"pane","id":"a","sessionId":"s"},)"
            R"("second":{"type":"pane","id":"b","sessionId":"t"}})"),
        row<LayoutNode>("child tags may be indexes",
                        R"({"type":"split","id":"x","axis":"horizontal","fraction":0.5,)"
                        R"("first":{"type":0,"id":"a","sessionId":"s"},"second":[0,"b","t"]})",
                        R"({"type":"split","id":"x","axis":"horizontal","fraction":0.5,)"
                        R"("first":{"type":"pane","id":"a","sessionId":"s"},)"
                        R"("second":{"type":"pane","id":"b","sessionId":"t"}})"),
        row<LayoutNode>("child tag 2",
                        R"({"type":"split","id":"x","axis":"horizontal","fraction":0.5,)"
                        R"("first":{"type":2,"id":"a","sessionId":"s"},"second":[0,"b","t"]})",
                        "error: invalid value: integer `2`, expected variant index 0 <= i < 2"),
        row<LayoutNode>(
            "a top-level tag is a name", R"({"id":"p","type":1})",
            "error: invalid type: integer `1`, expected variant identifier at line 1 column 18",
            "error: invalid type: integer `1`, expected variant identifier"),
        row<LayoutNode>("sessionID is not sessionId", R"({"type":"pane","id":"p","sessionID":"s"})",
                        "error: missing field `sessionId`"),
        row<LayoutNode>(
            "missing deep down",
            R"(["split","x","vertical",0.5,["pane","a","s"],)"
            R"(["split","y","vertical",0.5,["pane","b","s"],{"type":"pane","id":"c"}]])",
            "error: missing field `sessionId`"),
        row<LayoutNode>("split without id and second",
                        R"({"type":"split","axis":"vertical","fraction":0.5,"first":[0,"a","s"]})",
                        "error: missing field `id`"),
        row<LayoutNode>(
            "split without first",
            R"({"type":"split","id":"x","axis":"vertical","fraction":0.5,"second":[0,"a","s"]})",
            "error: missing field `first`"),
        row<LayoutNode>("no tag", R"({"id":"p","sessionId":"s"})",
                        "error: missing field `type` at line 1 column 26",
                        "error: missing field `type`"),
        row<LayoutNode>("empty array", "[]", "error: missing field `type` at line 1 column 2",
                        "error: missing field `type`"),
        row<LayoutNode>("two tags", R"({"type":"pane","type":"pane"})",
                        "error: duplicate field `type` at line 1 column 21",
                        // A parsed object holds each key once.
                        "error: missing field `id`"),
        row<LayoutNode>(
            "unknown tag", R"({"type":"tab"})",
            "error: unknown variant `tab`, expected `pane` or `split` at line 1 column 13",
            "error: unknown variant `tab`, expected `pane` or `split`"),
        row<LayoutNode>("not a node", "null",
                        "error: invalid type: null, expected internally tagged enum LayoutNode at "
                        "line 1 column 4",
                        "error: invalid type: null, expected internally tagged enum LayoutNode"),
        row<LayoutNode>(
            "short pane array", R"(["pane","p"])",
            "error: invalid length 1, expected struct variant LayoutNode::Pane with 2 elements"),
        row<LayoutNode>("long pane array", R"(["pane","p","s","t"])",
                        "error: invalid length 3, expected 2 elements in sequence"),
        row<LayoutNode>(
            "short split array", R"(["split","x","vertical",0.5,[0,"a","s"]])",
            "error: invalid length 4, expected struct variant LayoutNode::Split with 5 elements"),
        row<LayoutNode>("id not a string", R"({"type":"pane","id":7,"sessionId":"s"})",
                        "error: invalid type: integer `7`, expected a string"),
        row<LayoutNode>(
            "fraction a string",
            R"({"type":"split","id":"x","axis":"vertical","fraction":"half","first":[0,"a","s"],"second":[0,"b","s"]})",
            "error: invalid type: string \"half\", expected f32"),
    };
    table::run(cases);
}

// Axes are case names: a string, or one key naming the case with null or {}.
// An index is refused like any other number.
TEST(LayoutNode, ReadsAnAxisAsACaseName) {
    struct Row {
        // Raw JSON, pasted in as the value of the "axis" key, so strings need their own quotes.
        std::string_view axis;
        // Either the bare case name expected in the output, or the whole error text starting with
        // "error".
        std::string_view want;
    };
    // The name is judged before what it holds: {"diagonal":7} is reported as an unknown variant,
    // not for the 7. An empty object and one with two keys get the same message, since exactly one
    // key is required.
    const Row rows[] = {
        {R"("horizontal")", "horizontal"},
        {R"({"horizontal":null})", "horizontal"},
        {R"({"vertical":{}})", "vertical"},
        {R"({"horizontal":1})", "error: invalid type: integer `1`, expected unit"},
        {R"({})", "error: invalid value: map, expected map with a single key"},
        {R"({"horizontal":null,"vertical":null})",
         "error: invalid value: map, expected map with a single key"},
        {"0", "error: invalid type: integer `0`, expected string or map"},
        {"1", "error: invalid type: integer `1`, expected string or map"},
        {R"("Horizontal")",
         "error: unknown variant `Horizontal`, expected `horizontal` or `vertical`"},
        {R"({"diagonal":7})",
         "error: unknown variant `diagonal`, expected `horizontal` or `vertical`"},
    };
    for (const Row& r : rows) {
        // All the other fields are well formed, so a failure can only come from the axis.
        const std::string node = R"({"type":"split","id":"x","fraction":0.5,"axis":)" +
                                 std::string(r.axis) +
                                 R"(,"first":[0,"a","s"],"second":[0,"b","s"]})";
        // Both readers must give the same text, errors included: the axis is read after the tag is
        // known, when the byte reader no longer adds a position either.
        for (const auto read : {&table::from_bytes<LayoutNode>, &table::from_value<LayoutNode>}) {
            const std::string got = read(node);
            // Errors are compared whole. For good input only the axis is looked for in the written
            // node, and since both children are panes, which have no axis, the match can only be
            // the split's own.
            if (r.want.starts_with("error")) {
                EXPECT_EQ(got, r.want) << node;
            } else {
                EXPECT_NE(got.find(R"("axis":")" + std::string(r.want) + '"'), std::string::npos)
                    << got;
            }
        }
    }
}

TEST(LayoutNode, FractionsAreF32) {
    // Puts the number's text into a split that is otherwise valid and returns the fraction as
    // written, or the error. The number goes in as text because a C++ literal would already have
    // been rounded or rejected before the reader saw it.
    const auto fraction_of = [](std::string_view number) -> std::string {
        const std::string node = R"({"type":"split","id":"x","axis":"vertical","fraction":)" +
                                 std::string(number) +
                                 R"(,"first":[0,"a","s"],"second":[0,"b","s"]})";
        auto read = record::read_bytes<LayoutNode>(node);
        if (!read) return "error: " + read.error().display();
        // if_split() is dereferenced unchecked, which holds because the text built above is tagged
        // "split".
        return written_f32(read->if_split()->fraction);
    };
    // Integers are taken as fractions and come back with a decimal point. Reading does not clamp:
    // -2.5 and 1000 stay as they are, unlike the results of balanced_fraction().
    EXPECT_EQ(fraction_of("1"), "1.0");
    EXPECT_EQ(fraction_of("0"), "0.0");
    EXPECT_EQ(fraction_of("-2.5"), "-2.5");
    EXPECT_EQ(fraction_of("1000"), "1000.0");
    EXPECT_EQ(fraction_of("0.1"), "0.10000000149011612");
    EXPECT_EQ(fraction_of("0.9"), "0.8999999761581421");
    // Beyond the f32 range a fraction is infinite, and is written as null;
    // beyond the f64 range the text does not read at all.
    auto huge = record::read_bytes<LayoutNode>(
        R"({"type":"split","id":"x","axis":"vertical","fraction":1e39,"first":[0,"a","s"],"second":[0,"b","s"]})");
    // Must stop the test on failure, as the lines below dereference the result.
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(huge->if_split()->fraction, std::numeric_limits<float>::infinity());
    EXPECT_NE(record::write_text(*huge).find(R"("fraction":null)"), std::string::npos);
    // The lone float writer gives null just as the node writer does above.
    EXPECT_EQ(fraction_of("-1e39"), "null");
    // Column 59 is the last digit of the number: the text before it is 54 characters long and
    // 1e400 takes columns 55 to 59.
    EXPECT_EQ(fraction_of("1e400"), "error: number out of range at line 1 column 59");
}

// python3's struct module widens the f32 nearest each number; our writer
// must print the same double.
TEST(LayoutNode, FractionsAreWrittenWidenedLikePython) {
    // Most of these have no exact binary form, so rounding to f32 shows up in the digits. 0.5 and
    // 0.25 are exact and must gain none.
    const std::vector<std::string> numbers = {"0.1", "0.9",   "0.5",     "0.3333333333", "0.25",
                                              "0.7", "0.001", "123.456", "0.6666667",    "0.15"};
    std::string list;
    for (const std::string& n : numbers) list += (list.empty() ? "" : ",") + n;
    // The line break after the import is needed, because Python does not allow a for statement
    // after a semicolon. repr prints the shortest text that reads back as the same double, which
    // is the form the writer is held to.
    const testing::CommandRun python =
        testing::run_command("python3 -c \"import struct\nfor x in [" + list +
                                 "]: print(repr(struct.unpack('<f', struct.pack('<f', x))[0]))\"",
                             "");
    // Without a working python3 the test stops here instead of comparing against empty lines.
    ASSERT_EQ(python.status, 0);
    std::istringstream lines(python.out);
    for (const std::string& n : numbers) {
        std::string want;
        // Python prints one line per number in list order, so this loop has to walk the same
        // vector in the same order.
        std::getline(lines, want);
        // The array form also sends the number through the buffered reader by position instead of
        // by key. The outer tag is a name because a top-level node takes no index; the children
        // may use 0.
        const std::string node = R"(["split","x","vertical",)" + n + R"(,[0,"a","s"],[0,"b","s"]])";
        auto read = record::read_buffered<LayoutNode>(*json::parse_content(node));
        ASSERT_TRUE(read.has_value()) << read.error().display();
        EXPECT_EQ(written_f32(read->if_split()->fraction), want) << n;
        // And it reads back as the same f32.
        auto again = record::read_bytes<LayoutNode>(record::write_text(*read));
        ASSERT_TRUE(again.has_value());
        // Whole nodes are compared, so the array form read first and the object form written from
        // it must give the same tree.
        EXPECT_EQ(*again, *read);
    }
}

// Along a split's own axis the spans of its children add up; across it the larger one counts. The
// balanced fraction is the first child's span over the split's span along its axis, held between
// 0.1f and 0.9f. A lone pane has nothing to divide and so has no fraction.
TEST(LayoutNode, SpansAndBalancedFractions) {
    const LayoutNode pane = LayoutNode::pane("p", SessionId{"s"});
    EXPECT_EQ(pane.span(LayoutAxis::horizontal), 1u);
    EXPECT_EQ(pane.span(LayoutAxis::vertical), 1u);
    EXPECT_FALSE(pane.balanced_fraction().has_value());

    // One pane beside a horizontal pair, and beside a vertical pair, which
    // counts as one along the horizontal axis.
    const LayoutNode beside_row = LayoutNode::split("x", LayoutAxis::horizontal, 0.5f, pane,
                                                    row_of(2, LayoutAxis::horizontal, "r"));
    // Along the row 1 + 2 = 3 panes, and across it no child is deeper than 1.
    EXPECT_EQ(beside_row.span(LayoutAxis::horizontal), 3u);
    EXPECT_EQ(beside_row.span(LayoutAxis::vertical), 1u);
    // 1 / 3 rounded to f32 and widened. The stored fraction of 0.5 plays no part in it.
    EXPECT_EQ(written_f32(*beside_row.balanced_fraction()), "0.3333333432674408");
    const LayoutNode beside_stack = LayoutNode::split("x", LayoutAxis::horizontal, 0.5f, pane,
                                                      row_of(5, LayoutAxis::vertical, "c"));
    // The stack of five counts as one column here, so 1 + 1 = 2 and the balanced fraction is 1 /
    // 2, not 1 / 6.
    EXPECT_EQ(beside_stack.span(LayoutAxis::horizontal), 2u);
    EXPECT_EQ(beside_stack.span(LayoutAxis::vertical), 5u);
    EXPECT_EQ(*beside_stack.balanced_fraction(), 0.5f);

    // a panes beside b panes, against python3's f32 arithmetic and clamps.
    const testing::CommandRun python = testing::run_command(
        "python3 -c \"import struct\n"
        "f = lambda x: struct.unpack('<f', struct.pack('<f', x))[0]\n"
        "for a in range(1, 13):\n"
        "  for b in range(1, 13): print(repr(min(max(f(a / (a + b)), f(0.1)), f(0.9))))\"",
        "");
    ASSERT_EQ(python.status, 0);
    std::istringstream lines(python.out);
    // The loops must nest as in the Python script, a outside and b inside, because its 144 lines
    // are matched by order alone.
    for (std::uint32_t a = 1; a <= 12; ++a) {
        for (std::uint32_t b = 1; b <= 12; ++b) {
            std::string want;
            std::getline(lines, want);
            const LayoutNode node = LayoutNode::split("x", LayoutAxis::vertical, 0.5f,
                                                      row_of(a, LayoutAxis::vertical, "a"),
                                                      row_of(b, LayoutAxis::vertical, "b"));
            // Both clamps are reached in this range: 1 beside 12 is about 0.077 and is raised to
            // 0.1f, and 12 beside 1 is about 0.923 and is lowered to 0.9f.
            EXPECT_EQ(written_f32(*node.balanced_fraction()), want) << a << " beside " << b;
        }
    }
    // 1 / 11 is about 0.091, below the lower clamp, so the result is exactly 0.1f widened.
    EXPECT_EQ(written_f32(*LayoutNode::split("x", LayoutAxis::vertical, 0.5f, pane,
                                             row_of(10, LayoutAxis::vertical, "t"))
                               .balanced_fraction()),
              "0.10000000149011612");
}

// Children are reached through pointers, so a copy that shared them would let an edit of one tree
// show in the other.
TEST(LayoutNode, CopiesAreDeep) {
    LayoutNode original =
        LayoutNode::split("x", LayoutAxis::horizontal, 0.25f, LayoutNode::pane("a", SessionId{"s"}),
                          row_of(3, LayoutAxis::vertical, "r"));
    LayoutNode copy = original;
    EXPECT_EQ(copy, original);
    auto& split = std::get<LayoutNode::Split>(copy.value);
    // Changes a child, not the top node, since only a change below the root can tell a deep copy
    // from a shared one.
    std::get<LayoutNode::Pane>(split.first->value).session_id = SessionId{"other"};
    // Also shows that equality looks into the children: the two top nodes have the same id, axis
    // and fraction.
    EXPECT_NE(copy, original);
    const auto& kept = std::get<LayoutNode::Split>(original.value);
    EXPECT_EQ(std::get<LayoutNode::Pane>(kept.first->value).session_id, SessionId{"s"});
    // Assigns over a tree that already has children. The references split and kept point into the
    // two trees and are not to be used once these are replaced or moved from.
    original = copy;
    EXPECT_EQ(original, copy);
    LayoutNode moved = std::move(copy);
    // The moved tree is compared with original, because copy has been moved from and its content
    // can no longer be relied on.
    EXPECT_EQ(moved, original);
}

// Nesting counts every container the reader takes in, the node's own
// object first; the 128th fails at its bracket.
TEST(LayoutNode, NestingLimit) {
    // Builds levels - 1 splits around one pane, so the pane sits at depth levels. In each split
    // "second" is written before "first", which puts its array one level below the split and ahead
    // of the rest of the chain.
    const auto nested = [](int levels) {
        std::string text;
        for (int i = 1; i < levels; ++i)
            text +=
                R"({"type":"split","id":"x","axis":"vertical","fraction":0.5,"second":[0,"b","s"],"first":)";
        text += R"({"type":"pane","id":"p","sessionId":"s"})";
        for (int i = 1; i < levels; ++i) text += "}";
        return text;
    };
    auto deepest = record::read_bytes<LayoutNode>(nested(127));
    ASSERT_TRUE(deepest.has_value()) << deepest.error().display();
    // 126 splits add one pane each to the innermost one: 126 + 1 = 127.
    EXPECT_EQ(deepest->span(LayoutAxis::vertical), 127u);
    const std::string too_deep = nested(128);
    auto failed = record::read_bytes<LayoutNode>(too_deep);
    ASSERT_FALSE(failed.has_value());
    // The 128th container is the last split's "second", which comes first.
    const std::size_t bracket = too_deep.rfind(R"([0,"b","s"])");
    // The last split is container 127 and its "second" array number 128, so rfind lands on the
    // failing bracket. Offsets count from 0 and columns from 1, hence the + 1.
    EXPECT_EQ(failed.error().display(),
              "recursion limit exceeded at line 1 column " + std::to_string(bracket + 1));
    // A skipped value inside a node is taken in too, and counts.
    const std::string skipped = R"({"type":"pane","id":"p","sessionId":"s","x":)" +
                                std::string(200, '[') + std::string(200, ']') + "}";
    // The brackets are balanced and the key is one a pane ignores, so depth is the only thing that
    // can fail. message leaves out the position that display() adds.
    EXPECT_EQ(record::read_bytes<LayoutNode>(skipped).error().message, "recursion limit exceeded");
}

TEST(LayoutNodeId, ReadsTagAndIdInEitherOrder) {
    // parse_content keeps repeated keys, which lets the reader report them as duplicates. After
    // json::parse only one of them would be left.
    const auto buffered = [](std::string_view in) -> std::string {
        auto read = record::read_buffered<LayoutNodeId>(*json::parse_content(in));
        return read ? record::write_text(*read) : "error: " + read.error().display();
    };
    struct Row {
        std::string_view in, want;
    };
    // The two forms take different tags. In an object it is a name or a single-key map such as
    // {"split":null}, and an index is refused; in an array it is a name or an index, and a map is
    // refused. The array length includes the tag here, so ["pane"] has length 1, unlike in a
    // LayoutNode array. The tag is judged before the id, even when the id comes first in the text.
    const Row rows[] = {
        {R"({"id":"x","type":"split"})", R"({"type":"split","id":"x"})"},
        {R"({"type":"pane","other":[1],"id":"p"})", R"({"type":"pane","id":"p"})"},
        {R"({"type":{"split":null},"id":"x"})", R"({"type":"split","id":"x"})"},
        {R"({"type":{"pane":{}},"id":"x"})", R"({"type":"pane","id":"x"})"},
        {R"(["split","x"])", R"({"type":"split","id":"x"})"},
        {R"([1,"x"])", R"({"type":"split","id":"x"})"},
        {R"({"type":"pane"})", "error: missing field `id`"},
        {R"({"id":"p"})", "error: missing field `type`"},
        {R"({"id":5,"type":"tab"})", "error: unknown variant `tab`, expected `pane` or `split`"},
        {R"({"type":"pane","id":5})", "error: invalid type: integer `5`, expected a string"},
        {R"({"type":0,"id":"x"})", "error: invalid type: integer `0`, expected string or map"},
        {R"({"type":{"split":1},"id":"x"})", "error: invalid type: integer `1`, expected unit"},
        {R"({"type":{},"id":"x"})", "error: invalid value: map, expected map with a single key"},
        {R"({"type":"pane","type":"pane","id":"x"})", "error: duplicate field `type`"},
        {R"({"type":"pane","id":"x","id":"y"})", "error: duplicate field `id`"},
        {R"([{"split":null},"x"])", "error: invalid type: map, expected variant identifier"},
        {R"([2,"x"])", "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"[]", "error: invalid length 0, expected adjacently tagged enum LayoutNodeId"},
        {R"(["pane"])", "error: invalid length 1, expected adjacently tagged enum LayoutNodeId"},
        {R"(["pane","x","y"])", "error: invalid length 3, expected 2 elements in sequence"},
        {"true",
         "error: invalid type: boolean `true`, expected adjacently tagged enum LayoutNodeId"},
    };
    for (const Row& r : rows) EXPECT_EQ(buffered(r.in), r.want) << r.in;
    EXPECT_EQ(record::write_value(LayoutNodeId::split("x")),
              *json::parse(R"({"id":"x","type":"split"})"));
    EXPECT_EQ(LayoutNodeId::pane("p").id(), "p");
    EXPECT_TRUE(LayoutNodeId::pane("p").is_pane());
}

// The two writers order keys differently. The value writer sorts them, which puts "type" last,
// while the text writer starts with the tag and then follows the field order.
TEST(LayoutNode, ValueWriterSortsKeys) {
    const LayoutNode node =
        LayoutNode::split("x", LayoutAxis::vertical, 0.1f, LayoutNode::pane("a", SessionId{"s"}),
                          LayoutNode::pane("b", SessionId{"t"}));
    EXPECT_EQ(
        json::to_text(record::write_value(node)),
        R"({"axis":"vertical","first":{"id":"a","sessionId":"s","type":"pane"},)"
        R"("fraction":0.10000000149011612,"id":"x","second":{"id":"b","sessionId":"t","type":"pane"},)"
        R"("type":"split"})");
    EXPECT_EQ(
        record::write_text(node),
        R"({"type":"split","id":"x","axis":"vertical","fraction":0.10000000149011612,)"
        R"("first":{"type":"pane","id":"a","sessionId":"s"},"second":{"type":"pane","id":"b","sessionId":"t"}})");
    // Reading back from the sorted form works only because the tag may come after the other keys.
    EXPECT_EQ(*record::read_value<LayoutNode>(record::write_value(node)), node);
    EXPECT_EQ(*record::read_bytes<LayoutNode>(record::write_text(node)), node);
}

TEST(LayoutNode, Probe) {
    struct Row {
        std::string_view in, args, out;
    };
    // The layout command prints the horizontal span, the vertical span and the balanced fraction,
    // or "none" for a lone pane. The third row has one pane beside a horizontal pair: 3 along, 1
    // across, and 1 / 3 as f32.
    const Row rows[] = {
        {R"({"type":"pane","id":"p","sessionID":"s"})", "read LayoutNode --from value",
         "missing field `sessionId`\n"},
        {R"({"type":"pane","id":"p","sessionId":"s"})", "layout", "1 1 none\n"},
        {R"({"type":"split","id":"x","axis":"horizontal","fraction":0.5,"first":{"type":"pane","id":"a","sessionId":"s"},)"
         R"("second":{"type":"split","id":"y","axis":"horizontal","fraction":0.5,"first":[0,"b","s"],"second":[0,"c","s"]}})",
         "layout", "3 1 0.3333333432674408\n"},
        {R"({"type":"tab"})", "layout", "unknown variant `tab`, expected `pane` or `split`\n"},
    };
    // Only the printed text is compared, errors included; the exit status is not looked at.
    for (const Row& r : rows)
        EXPECT_EQ(testing::probe(r.in, std::string(r.args)).out, r.out) << r.in;
}

}  // namespace
}  // namespace layout_test
}  // namespace pemu::proto
