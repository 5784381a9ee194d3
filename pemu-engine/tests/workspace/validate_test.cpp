/*
 * Checks the rules a workspace snapshot must meet, and the helpers for names, stored text, new ids
 * and lookups. The large table starts each case from the valid sample, breaks or stretches one
 * thing, and expects either acceptance or one exact code and message. Limits are tested on both
 * sides, such as 64 and 65 workspaces, so an off-by-one change shows up. Because the message is
 * compared too, several cases also fix which rule answers first when an input breaks more than
 * one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <regex>

#include "layout_fixture.hpp"
#include "pemu/engine/workspace/tree.hpp"
#include "pemu/engine/workspace/workspace.hpp"

namespace pemu::engine::workspace {
namespace {

using namespace layout_fixture;

constexpr std::string_view limit = "workspace or tab count exceeds the limit";
constexpr std::string_view bad_id = "invalid or duplicate layout identity";
constexpr std::string_view bad_panes = "invalid pane count, focus, or zoom target";
constexpr std::string_view names = "names must contain 1\u2013256 printable bytes";

// These workspaces have no tabs, which is valid as long as none is selected, so only their number
// matters.
WorkspaceSnapshot many_workspaces(std::size_t count) {
    WorkspaceSnapshot s;
    for (std::size_t i = 0; i < count; ++i) s.workspaces.push_back(W("w" + std::to_string(i), {}));
    return s;
}

// `count` tabs spread over three workspaces.
WorkspaceSnapshot many_tabs(std::size_t count) {
    // Spreading the tabs shows that the limit covers the whole snapshot: 256 tabs make 86, 85 and
    // 85 per workspace, far below 256 in any single one.
    WorkspaceSnapshot s = many_workspaces(3);
    for (std::size_t i = 0; i < count; ++i) {
        auto& w = s.workspaces[i % 3];
        // The running number goes into the tab and pane ids, because ids must be unique across the
        // whole snapshot and not just within a workspace.
        const std::string n = std::to_string(i);
        w.tabs.push_back(T("t" + n, P("p" + n, "s"), "p" + n));
        // A workspace with tabs must select one of them. This repeats for each tab but settles on
        // the first one added.
        w.selected_tab = w.tabs.front().id;
    }
    return s;
}

TEST(WorkspaceValidate, LimitsAndInvariantsTable) {
    struct Case {
        const char* what;
        std::function<void(WorkspaceSnapshot&)> edit;
        std::string_view code;  // empty: valid
        std::string_view message;
    };
    // The two length cases capture this string by reference, so it has to be declared before the
    // table and outlive the loop that runs it.
    const std::string id128(128, 'a');
    const Case cases[] = {
        {"sample", [](auto&) {}, "", ""},
        {"schema 2", [](auto& s) { s.schema_version = 2; }, "workspace_schema_unsupported",
         "workspace schema version is unsupported"},
        {"64 workspaces", [](auto& s) { s = many_workspaces(64); }, "", ""},
        {"65 workspaces", [](auto& s) { s = many_workspaces(65); }, "workspace_limit_reached",
         limit},
        {"256 tabs", [](auto& s) { s = many_tabs(256); }, "", ""},
        {"257 tabs", [](auto& s) { s = many_tabs(257); }, "workspace_limit_reached", limit},
        {"no tabs but a selection", [](auto& s) { s.workspaces[1].tabs.clear(); },
         "invalid_workspace", "selected tab does not belong to its workspace"},
        {"tabs but no selection", [](auto& s) { s.workspaces[0].selected_tab.reset(); },
         "invalid_workspace", "selected tab does not belong to its workspace"},
        {"selection of another workspace", [](auto& s) { s.workspaces[0].selected_tab = "t3"; },
         "invalid_workspace", "selected tab does not belong to its workspace"},
        {"zoom elsewhere than focus", [](auto& s) { s.workspaces[0].tabs[0].zoomed_pane = "b"; },
         "invalid_workspace", bad_panes},
        {"zoom on focus", [](auto& s) { s.workspaces[0].tabs[0].zoomed_pane = "a"; }, "", ""},
        {"focus not in tab", [](auto& s) { s.workspaces[0].tabs[0].focused_pane = "c"; },
         "invalid_workspace", bad_panes},
        {"8 panes", [](auto& s) { s.workspaces[1].tabs[0] = T("t3", chain(7), "np0"); }, "", ""},
        {"9 panes in a shallow tree",
         [](auto& s) {
             // Two chains of four panes plus one make nine. The deepest pane lies five levels
             // below the root, within the allowed seven, so the pane count is what fails and not
             // the depth.
             s.workspaces[1].tabs[0] =
                 T("t3", H("r", H("r1", chain(3, "a"), chain(3, "b")), P("last", "s")), "last");
         },
         "invalid_workspace", bad_panes},
        {"pane 7 deep", [](auto& s) { s.workspaces[1].tabs[0] = T("t3", chain(7), "np7"); }, "",
         ""},
        {"nine-pane chain is too deep first",
         [](auto& s) { s.workspaces[1].tabs[0] = T("t3", chain(8), "np0"); }, "invalid_workspace",
         "layout tree is too deep"},
        {"fraction 0.1",
         [](auto& s) {
             // Both ends of the range are allowed: 0.1 here and 0.9 in the next case pass, while
             // 0.09 and 0.91 fail.
             s.workspaces[0].tabs[0] = T("t1", H("x", P("a", "s"), P("b", "s"), 0.1f), "a");
         },
         "", ""},
        {"fraction 0.9",
         [](auto& s) {
             s.workspaces[0].tabs[0] = T("t1", H("x", P("a", "s"), P("b", "s"), 0.9f), "a");
         },
         "", ""},
        {"fraction 0.09",
         [](auto& s) {
             s.workspaces[0].tabs[0] = T("t1", H("x", P("a", "s"), P("b", "s"), 0.09f), "a");
         },
         "invalid_workspace", "split fraction must be between 0.1 and 0.9"},
        {"fraction 0.91",
         [](auto& s) {
             s.workspaces[0].tabs[0] = T("t1", H("x", P("a", "s"), P("b", "s"), 0.91f), "a");
         },
         "invalid_workspace", "split fraction must be between 0.1 and 0.9"},
        {"fraction inf",
         [](auto& s) {
             s.workspaces[0].tabs[0] = T("t1", H("x", P("a", "s"), P("b", "s"), INFINITY), "a");
         },
         "invalid_workspace", "split fraction must be between 0.1 and 0.9"},
        {"fraction NaN",
         [](auto& s) {
             // NaN compares false with every number, so a check written as "below 0.1 or above
             // 0.9" would let it through. The range test has to be one that NaN fails.
             s.workspaces[0].tabs[0] = T("t1", H("x", P("a", "s"), P("b", "s"), NAN), "a");
         },
         "invalid_workspace", "split fraction must be between 0.1 and 0.9"},
        {"identity of 128 bytes", [&](auto& s) { s.workspaces[0].id = id128; }, "", ""},
        {"identity of 129 bytes", [&](auto& s) { s.workspaces[0].id = id128 + "a"; },
         "invalid_workspace", bad_id},
        {"empty identity",
         [](auto& s) {
             s.workspaces[0].tabs[1].id = "";
             // Makes sure the tab whose id was emptied isn't the selected one, so the identity
             // rule is the only one broken.
             s.workspaces[0].selected_tab = "t1";
         },
         "invalid_workspace", bad_id},
        {"identity with a dot", [](auto& s) { s.workspaces[1].id = "w.2"; }, "invalid_workspace",
         bad_id},
        {"identity with a space", [](auto& s) { s.workspaces[1].id = "w 2"; }, "invalid_workspace",
         bad_id},
        {"identity with a non-ASCII letter", [](auto& s) { s.workspaces[1].id = "w\u00e9"; },
         "invalid_workspace", bad_id},
        {"pane named like a workspace",
         [](auto& s) { s.workspaces[1].tabs[0] = T("t3", P("w1", "s4"), "w1"); },
         "invalid_workspace", bad_id},
        {"empty session reference",
         [](auto& s) { s.workspaces[1].tabs[0] = T("t3", P("d", ""), "d"); }, "invalid_workspace",
         "invalid session reference"},
        {"two workspaces of one project",
         [](auto& s) {
             // Two workspaces may not be bound to the same project, so the second binding is
             // refused as a duplicate.
             s.workspaces[0].project_id = proto::ProjectId{"p"};
             s.workspaces[1].project_id = proto::ProjectId{"p"};
         },
         "invalid_workspace", "invalid or duplicate project workspace binding"},
        {"empty project binding",
         [](auto& s) { s.workspaces[1].project_id = proto::ProjectId{""}; }, "invalid_workspace",
         "invalid or duplicate project workspace binding"},
        {"bad tab title", [](auto& s) { s.workspaces[1].tabs[0].title = "   "; },
         "invalid_workspace", names},
    };
    for (const Case& c : cases) {
        // A fresh sample for each case keeps one edit from leaking into the next.
        WorkspaceSnapshot s = sample();
        c.edit(s);
        auto result = validate(s);
        if (c.code.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() isn't
            // called on a valid result.
            EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().text();
        } else {
            // Has to be an ASSERT, because the lines below read error(), which exists only on a
            // refused result.
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error().code, c.code) << c.what;
            EXPECT_EQ(result.error().message, c.message) << c.what;
        }
    }
}

TEST(WorkspaceValidate, NamesCountBytesAndRefuseControlsAndBlanks) {
    // The letter takes two bytes in UTF-8, so 128 of them fill the limit of 256 exactly and one
    // more x goes over. A count of characters would accept both strings.
    std::string e_acute_128;
    for (int i = 0; i < 128; ++i) e_acute_128 += "\u00e9";  // 256 bytes
    // Spaces around a name are fine, but a name of nothing but white space is not. Controls are
    // refused beyond ASCII too, as with U+0085. The en dash in the last row is encoded as E2 80
    // 93, whose last two bytes would look like controls to a check that went byte by byte, so
    // characters must be decoded first.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {std::string(256, 'x'), true},
        {std::string(257, 'x'), false},
        {e_acute_128, true},
        {e_acute_128 + "x", false},
        {"", false},
        {"    ", false},
        {"\u3000\u00a0", false},  // white space beyond ASCII
        {"  padded  ", true},
        {"a\tb", false},
        {"a\nb", false},
        {"a\u0085b", false},
        {"a\x7f", false},
        {"\u2013 dash", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name(c.text).has_value(), c.valid) << '"' << c.text << '"';
        if (!c.valid) {
            EXPECT_EQ(name(c.text).error().message, names);
        }
    }
}

TEST(WorkspaceValidate, DecodeAbsentCorruptAndUnsupported) {
    // No stored text means a fresh start, not an error: schema 1, revision 0 and no workspaces.
    auto empty = decode(std::nullopt);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->schema_version, 1u);
    EXPECT_EQ(empty->revision, 0u);
    EXPECT_TRUE(empty->workspaces.empty());

    // Broken JSON, the wrong kind of value and an object with missing fields all end in the same
    // error.
    for (const char* text : {"{", "\"text\"", "[]", R"({"revision":1})"}) {
        auto bad = decode(std::string(text));
        ASSERT_FALSE(bad.has_value()) << text;
        EXPECT_EQ(bad.error(), proto::ControlError(proto::ControlCode::invalid_workspace,
                                                   "workspace state is corrupt or unsupported"));
    }
    // Well-formed text with another schema version gets its own code, so callers can tell it from
    // corrupt text.
    auto v2 = decode(std::string(R"({"revision":3,"schemaVersion":2,"workspaces":[]})"));
    ASSERT_FALSE(v2.has_value());
    EXPECT_EQ(v2.error().code, "workspace_schema_unsupported");
    // The order of keys doesn't matter, and an unknown key is ignored instead of refused.
    auto ok = decode(std::string(R"({"workspaces":[],"schemaVersion":1,"revision":7,"extra":1})"));
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(ok->revision, 7u);
}

TEST(WorkspaceValidate, NewIdsArePrefixedRandomHex) {
    auto a = new_id("pane");
    auto b = new_id("pane");
    ASSERT_TRUE(a && b);
    // 32 hex digits stand for 128 bits, which makes a repeated id extremely unlikely; the
    // comparison of a and b below relies on that.
    EXPECT_TRUE(std::regex_match(*a, std::regex("pane_[0-9a-f]{32}"))) << *a;
    EXPECT_NE(*a, *b);
    IdSet seen;
    // A generated id must pass the same identity rule as a stored one. At 37 bytes it is well
    // under the limit of 128, and the underscore has to be an accepted character.
    EXPECT_TRUE(identity(*a, seen).has_value());
}

TEST(WorkspaceValidate, LookupsFindFirstAndRefuseMissing) {
    WorkspaceSnapshot s = sample();
    auto t = tab(s.workspaces, "t3");
    ASSERT_TRUE(t.has_value());
    // Compares addresses, not values: the lookup returns a pointer to the tab inside the snapshot,
    // so changes made through it reach the snapshot itself.
    EXPECT_EQ(&**t, &s.workspaces[1].tabs[0]);
    auto w = workspace(s.workspaces, "w2");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(*w, &s.workspaces[1]);
    // Both ids exist but belong to the other kind: w1 is a workspace and t1 a tab. Each lookup
    // must search its own kind only, and both give the same error.
    for (auto missing : {tab(s.workspaces, "w1").error(), workspace(s.workspaces, "t1").error()}) {
        EXPECT_EQ(missing,
                  proto::ControlError(proto::ControlCode::workspace_target_not_found,
                                      "workspace, tab, pane, or divider no longer exists"));
    }
}

}  // namespace
}  // namespace pemu::engine::workspace
