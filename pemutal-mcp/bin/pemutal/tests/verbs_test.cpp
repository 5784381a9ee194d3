// The value readers of the verbs, decided before anything reaches the
// daemon: durations, key chords, ratios, edges and switches, the default
// statuses of a wait, and where a session sits in a layout.

#include "pemu/pemutal/verbs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/mcp/layout.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/record/record.hpp"

namespace pemu::pemutal::verbs {
namespace {

using namespace std::chrono_literals;

// Feeds literal text and hand-built layout trees straight to the verb readers and checks both the
// value and the refusal. Accepted spellings sit in tables beside refused ones, and the refusals of
// the readers are compared as whole sentences, so rewording a message breaks a test here. The
// layout tests build their trees with the pane, split and tab helpers, then pass a snapshot
// through placements, locate and tab_view, which have to agree on where a session is shown.
TEST(VerbDuration, NumbersAndUnits) {
    const struct {
        std::string text;
        std::chrono::nanoseconds value;
    } valid[] = {
        {"30s", 30s},     {"2m", 120s},   {"1h", 3600s},  {"1.5h", 5400s},     {"1m30s", 90s},
        {"250ms", 250ms}, {"90", 90s},    {"1e3", 1000s}, {"+5", 5s},          {"0", 0s},
        {"-0", 0s},       {"1m1m", 120s}, {"0.5", 500ms}, {"1s500ms", 1500ms},
    };
    for (const auto& c : valid) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_duration(c.text);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(*parsed, c.value);
    }
    // A bare number means seconds only when it is the whole text: "90" reads as 90s, but the
    // unitless 30 in "1m30" is refused. Units are case-sensitive, spaces and tabs are not skipped,
    // and one leading plus is the limit. "-0" passes above because it equals zero, while "-1" does
    // not. "1e19" seconds would be 1e28 nanoseconds, far past the roughly 9.2e18 a signed 64-bit
    // count holds.
    const std::string invalid[] = {"", "1m30", "30 s", "-5s", "5S", "1d", "ms", "inf", "-1", "nan",
                                   "1.2.3s", "++5", "+-5", "1e400",
                                   // Finite, but beyond what the clock can hold.
                                   "1e19", "3000000000h", "1m\t"};
    for (const std::string& text : invalid) {
        SCOPED_TRACE(text);
        const auto parsed = parse_duration(text);
        ASSERT_FALSE(parsed);
        // Unreadable input carries code 1; a session that locate cannot find carries 3, so the two
        // stay distinguishable.
        EXPECT_EQ(parsed.error().code, 1);
        EXPECT_EQ(parsed.error().message, "invalid duration " + quote_literal(text) +
                                              "; use seconds or 500ms, 30s, 2m, 1h, 1m30s");
    }
}

TEST(VerbWait, DefaultStatusesFollowTheForegroundAgent) {
    // An empty second argument leaves foreground_agent unset, which is a different case from a
    // foreground agent of kind "shell".
    const auto record = [](std::string kind, std::optional<std::string> foreground) {
        proto::SessionRecord out;
        out.kind = proto::AgentKind(std::move(kind));
        if (foreground) out.foreground_agent = proto::AgentKind(*foreground);
        return out;
    };
    const std::vector<std::string> exits = {"exited"};
    const std::vector<std::string> turn = {"done", "needsInput"};
    EXPECT_EQ(default_until(record("shell", std::nullopt)), exits);
    EXPECT_EQ(default_until(record("generic", std::nullopt)), exits);
    EXPECT_EQ(default_until(record("claude-code", std::nullopt)), turn);
    // The foreground agent outranks the session's own kind when it is set: a shell session running
    // codex waits for the end of a turn, and a codex session with a shell in front waits for exit.
    // The kind decides only when no foreground agent is recorded, as in the three cases above.
    EXPECT_EQ(default_until(record("shell", "codex")), turn);
    EXPECT_EQ(default_until(record("codex", "shell")), exits);
}

// Turns the key into its tagged JSON form, so one text comparison covers both which sort of key
// was read (character, named or keypad) and its value.
json::Value wire(const Chord& chord) { return record::write_value(chord.key); }

// Long modifier names and named keys ignore case, but the one-letter prefixes do not: "S-tab" is
// shift+tab, while "s-tab" is refused. Modifiers may come in any order and may repeat. A capital
// letter alone does not imply shift: "A" reads as the character a with no modifiers.
TEST(VerbChord, NamesModifiersAndCharacters) {
    const struct {
        std::string word;
        std::string key;  // the key's wire form
        // The four flags stand, in order, for shift, ctrl, alt and cmd, as the rows show. The
        // words alt, opt and meta set the third flag; cmd, super and command set the fourth.
        proto::Modifiers modifiers;
    } cases[] = {
        {"ctrl+c", R"({"character":"c"})", {false, true, false, false}},
        {"C-c", R"({"character":"c"})", {false, true, false, false}},
        {"Ctrl+C", R"({"character":"c"})", {false, true, false, false}},
        {"CTRL+c", R"({"character":"c"})", {false, true, false, false}},
        {"shift+tab", R"({"named":"tab"})", {true, false, false, false}},
        {"S-tab", R"({"named":"tab"})", {true, false, false, false}},
        {"ctrl+shift+x", R"({"character":"x"})", {true, true, false, false}},
        {"ctrl+ctrl+x", R"({"character":"x"})", {false, true, false, false}},
        {"alt+left", R"({"named":"arrow-left"})", {false, false, true, false}},
        {"M-C-left", R"({"named":"arrow-left"})", {false, true, true, false}},
        {"opt+meta+x", R"({"character":"x"})", {false, false, true, false}},
        {"cmd+super+command+k", R"({"character":"k"})", {false, false, false, true}},
        {"A", R"({"character":"a"})", {}},
        {"é", R"({"character":"é"})", {}},
        {"Enter", R"({"named":"enter"})", {}},
        {"RETURN", R"({"named":"enter"})", {}},
        {"cr", R"({"named":"enter"})", {}},
        {"ret", R"({"named":"enter"})", {}},
        {"bs", R"({"named":"backspace"})", {}},
        {"ins", R"({"named":"insert"})", {}},
        {"PgDn", R"({"named":"page-down"})", {}},
        {"f12", R"({"named":"f12"})", {}},
        {"f5", R"({"named":"f5"})", {}},
        {"space", R"({"character":" "})", {}},
        {"ctrl+Space", R"({"character":" "})", {false, true, false, false}},
        {"keypad:5", R"({"keypad":"five"})", {}},
        {"keypad:.", R"({"keypad":"decimal"})", {}},
        {"keypad:add", R"({"keypad":"add"})", {}},
        {"ctrl+keypad:enter", R"({"keypad":"enter"})", {false, true, false, false}},
        {"ctrl++", R"({"character":"+"})", {false, true, false, false}},
        {"+", R"({"character":"+"})", {}},
        {"-", R"({"character":"-"})", {}},
        // Prefixes need a key after them: "S-" alone is two characters.
        {"C-+", R"({"character":"+"})", {false, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const auto chord = parse_chord(c.word);
        ASSERT_TRUE(chord) << chord.error().message;
        EXPECT_EQ(json::to_text(wire(*chord)), c.key);
        EXPECT_EQ(chord->modifiers, c.modifiers);
    }
    // The plus sign is both separator and key. "ctrl++" is ctrl with the key "+", but "ctrl+" has
    // no key, and "ctrl++x" has text left over. Keypad names must match case and cover single
    // digits only. Control characters are refused even when they form one valid character, and so
    // is a byte that is not UTF-8.
    const std::string refused[] = {
        "s-tab", "f13", "keypad:Add", "keypad:/", "keypad:10", "ctrl+",    "ctrl++x", "+a",  "a+b",
        "C-",    "",    "ab",         "\t",       "\x7f",      "\xc2\x85", "hyper+x", "\xff"};
    for (const std::string& word : refused) {
        SCOPED_TRACE(word);
        const auto chord = parse_chord(word);
        ASSERT_FALSE(chord);
        EXPECT_EQ(chord.error().code, 1);
        // The expected text calls quote_literal itself, so these cases fix the sentence around the
        // word and not how unusual bytes are spelled inside the quotes.
        EXPECT_EQ(chord.error().message,
                  "unknown key " + quote_literal(word) +
                      "; use a name such as enter, tab, escape, up, f5, ctrl+c or shift+tab "
                      "(pemutal send types text)");
    }
}

TEST(VerbValues, RatiosEdgesAndSwitches) {
    // Float equality is exact here: the percentage divided by 100 has to land on the same float as
    // the literal. A percent sign is optional and may even be doubled.
    EXPECT_EQ(parse_ratio("10").value(), 0.1f);
    EXPECT_EQ(parse_ratio("90%").value(), 0.9f);
    EXPECT_EQ(parse_ratio("50%%").value(), 0.5f);
    EXPECT_EQ(parse_ratio("+30").value(), 0.3f);
    // Text that reads as a number but falls outside the limits gets this sentence. That includes
    // inf, nan and "1e40", which is larger than a float can hold, so none of them is reported as
    // unreadable.
    const std::string range =
        "--ratio must be between 10 and 90: each side of a split keeps at least a tenth";
    for (const std::string text : {"9.5", "95", "inf", "nan", "-50", "1e40"}) {
        SCOPED_TRACE(text);
        ASSERT_FALSE(parse_ratio(text));
        EXPECT_EQ(parse_ratio(text).error().message, range);
    }
    // These do not read as a number at all, so the message echoes the text instead of naming the
    // limits. Hexadecimal and a second plus sign count as unreadable.
    for (const std::string text : {"half", "", "%", "5 0", "0x20", "++5"}) {
        SCOPED_TRACE(text);
        ASSERT_FALSE(parse_ratio(text));
        EXPECT_EQ(parse_ratio(text).error().message,
                  "--ratio expects a percentage, not " + json::to_text(json::Value(text)));
    }
    // An eighth is exactly 12.5 percent and shows as 12, while 0.135 shows as 14. A half therefore
    // does not simply round up here, unlike the two-decimal fraction in tab_view.
    EXPECT_EQ(ratio_percent(0.125f), "12");
    EXPECT_EQ(ratio_percent(0.135f), "14");
    EXPECT_EQ(ratio_percent(0.3f), "30");

    const struct {
        std::string word;
        proto::DockEdge edge;
    } edges[] = {{"left", proto::DockEdge::left},     {"right", proto::DockEdge::right},
                 {"up", proto::DockEdge::top},        {"top", proto::DockEdge::top},
                 {"above", proto::DockEdge::top},     {"down", proto::DockEdge::bottom},
                 {"bottom", proto::DockEdge::bottom}, {"below", proto::DockEdge::bottom}};
    for (const auto& c : edges) EXPECT_EQ(parse_edge(c.word).value(), c.edge) << c.word;
    // Edge words are matched exactly as written, in lower case. The message offers four words,
    // although synonyms such as top and below are accepted too.
    for (const std::string text : {"Up", "RIGHT", ""}) {
        ASSERT_FALSE(parse_edge(text));
        EXPECT_EQ(parse_edge(text).error().message,
                  "edge must be right, left, up or down, not " + json::to_text(json::Value(text)));
    }
    for (const std::string text : {"true", "yes", "1"}) EXPECT_TRUE(parse_bool(text).value());
    for (const std::string text : {"false", "no", "0"}) EXPECT_FALSE(parse_bool(text).value());
    ASSERT_FALSE(parse_bool("True"));
    // The message names --focus itself, so using parse_bool for another flag would report the
    // wrong one.
    EXPECT_EQ(parse_bool("True").error().message, "--focus must be true or false, not \"True\"");
}

proto::LayoutNode pane(std::string id, std::string session) {
    proto::SessionId sid;
    sid.value = std::move(session);
    return proto::LayoutNode::pane(std::move(id), std::move(sid));
}
// The axis is fixed to horizontal, since the tests here look only at nesting, child order and the
// fraction.
proto::LayoutNode split(std::string id, proto::LayoutNode first, proto::LayoutNode second,
                        float fraction = 0.5f) {
    return proto::LayoutNode::split(std::move(id), proto::LayoutAxis::horizontal, fraction,
                                    std::move(first), std::move(second));
}

TEST(VerbLayout, ParentSplitSearchesFirstChildFirst) {
    // Both children of the root are splits; the pane sits in the second.
    const proto::LayoutNode tree =
        split("root", split("left", pane("p1", "a"), pane("p2", "b")),
              split("right", pane("p3", "c"), split("deep", pane("p4", "d"), pane("p2", "e"))));
    // The flag in ParentSplit tells whether the pane is the first child. Pane p2 occurs under both
    // "left" and "deep"; the first child is searched to the bottom before the second, so "left"
    // answers. For p4 the nearest split, "deep", is returned, not an outer one.
    EXPECT_EQ(parent_split(tree, "p1"), (ParentSplit{"left", true}));
    EXPECT_EQ(parent_split(tree, "p2"), (ParentSplit{"left", false}));
    EXPECT_EQ(parent_split(tree, "p4"), (ParentSplit{"deep", true}));
    EXPECT_EQ(parent_split(tree, "nope"), std::nullopt);
    // A pane that is the whole layout has no split above it, so it gives the same empty answer as
    // an unknown pane.
    EXPECT_EQ(parent_split(pane("p1", "a"), "p1"), std::nullopt);
}

proto::WorkspaceTab tab(std::string id, proto::LayoutNode layout, std::string focused) {
    proto::WorkspaceTab out;
    out.id = std::move(id);
    out.layout = std::move(layout);
    out.focused_pane = std::move(focused);
    return out;
}

TEST(VerbLayout, PanesOfSelectedTabsComeFirst) {
    proto::WorkspaceSnapshot snapshot;
    snapshot.revision = 7;
    proto::WorkspaceRecord first;
    first.id = "w1";
    first.name = "One";
    first.tabs = {tab("t1", split("s1", pane("p1", "s_x"), pane("p2", "s_y")), "p2"),
                  tab("t2", pane("p3", "s_z"), "p3")};
    // Selecting t2 puts t1, where s_x sits, in the background, while w2 shows s_x in its selected
    // tab.
    first.selected_tab = "t2";
    proto::WorkspaceRecord second;
    second.id = "w2";
    second.name = "Two";
    second.tabs = {tab("t3", pane("p4", "s_x"), "p4")};
    second.selected_tab = "t3";
    // The snapshot holds copies of both records, so later changes must go through
    // snapshot.workspaces, as the fraction check at the end does.
    snapshot.workspaces = {first, second};

    const auto shown = mcp::layout::placements(snapshot, "s_x");
    ASSERT_EQ(shown.size(), 2u);
    // The placement in the selected tab t3 leads, although its workspace comes second in the
    // snapshot.
    EXPECT_EQ(shown[0], (mcp::Placement{"w2", "t3", "p4"}));
    EXPECT_EQ(shown[1], (mcp::Placement{"w1", "t1", "p1"}));

    proto::SessionRecord listed;
    listed.id.value = "s_x";
    listed.title = "Ex";
    ASSERT_TRUE(locate(snapshot, listed));
    // With several placements, locate settles on the one that placements lists first.
    EXPECT_EQ(locate(snapshot, listed)->pane, "p4");
    listed.id.value = "s_none";
    const auto nowhere = locate(snapshot, listed);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().code, 3);
    EXPECT_EQ(nowhere.error().message,
              "s_none (Ex) is not shown in any tab; open it in Pemu, or dock it with pemutal move "
              "s_none right ANCHOR");

    listed.id.value = "s_x";
    // Only s_x is handed over as a known session. Pane p2 still lists s_y, but its title is null
    // because no record supplies one.
    const json::Value view = mcp::layout::tab_view(snapshot, "t1", {listed});
    EXPECT_EQ(json::to_text(*view.find("sessions")), R"(["s_x","s_y"])");
    EXPECT_EQ(json::to_text(*view.find("focused_session")), R"("s_y")");
    EXPECT_EQ(json::to_text(*view.find("selected")), "false");
    EXPECT_EQ(json::to_text(*view.find("layout")->find("second")->find("title")), "null");
    EXPECT_EQ(json::to_text(*view.find("layout")->find("first")->find("title")), R"("Ex")");
    // An unknown tab gives JSON null, not an error, so callers have to test for it before looking
    // up fields.
    EXPECT_EQ(mcp::layout::tab_view(snapshot, "gone", {}), json::Value(nullptr));

    // Fractions show two decimals, halves away from zero.
    snapshot.workspaces[0].tabs[0].layout =
        split("s1", pane("p1", "s_x"), pane("p2", "s_y"), 0.125f);
    // An eighth is exact in binary, so this is a true tie between 0.12 and 0.13 and really
    // exercises the rounding rule.
    EXPECT_EQ(
        json::to_text(*mcp::layout::tab_view(snapshot, "t1", {}).find("layout")->find("fraction")),
        "0.13");
}

}  // namespace
}  // namespace pemu::pemutal::verbs
