/*
 * Checks how manifest text is read into rules and an agent block, and how a rule's predicate
 * judges a region of text. The string helpers nest: a predicate goes into a rule and the rule into
 * a manifest, so that a case can state just the fragment it is about. The reading tests hand the
 * text to read_manifest and look at the fields or the error. The evaluation table goes one step
 * further: it takes the predicate out of the rule that was read and runs it on a region built by
 * hand.
 */
#include "pemu/engine/detect/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pemu::engine::detect {
namespace {

// A manifest around the given rules text (and optional extra top-level keys).
std::string manifest_with(const std::string& rules, const std::string& extra = "") {
    // `extra` lands between statusModel and rules, so it has to bring its own trailing comma, as
    // in `"agent":null,`. `rules` is pasted between the brackets as it stands: several rules need
    // commas between them, and an empty string gives an empty list.
    return R"({"schemaVersion":1,"id":"claude-code","version":"1.0","statusModel":"full",)" + extra +
           R"("rules":[)" + rules + "]}";
}

// `extra` follows the `when` value here, so it starts with a comma, the other way round from
// manifest_with: `,"regionLines":-1`. `when` is raw JSON and need not be a valid predicate.
std::string rule_with(const std::string& when, const std::string& extra = "") {
    return R"({"id":"r","state":"working","priority":0,"region":"whole_recent","when":)" + when +
           extra + "}";
}

// Gives evaluate the text in three forms, whole, lowercased and split into lines, so that a
// predicate can be tried without a screen. `progress` left out means that no progress was
// reported, which differs from state 0.
bool judge(const Predicate& p, std::string_view text, std::optional<std::int64_t> progress = {}) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto nl = text.find('\n', start);
        // The second argument of substr is a length, hence `nl - start`. For "first\nsecond" the
        // first pass takes 5 characters from 0, start becomes 6, and the second pass finds no
        // newline and takes the rest.
        lines.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // The loop pushes one empty line even for empty text. Without this step the lineRegex ".*"
    // would match that line, and the table expects it to fail on "".
    if (text.empty()) lines.clear();
    std::string lower;
    // tolower is defined only for values of unsigned char and EOF, while the bytes of a character
    // such as "…" can be negative as plain char.
    for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return p.evaluate(RegionView{progress, text, lower, lines});
}

// Goes through read_manifest, so the predicate is the one a real rule would hold. A fatal
// assertion can't be used in a function that returns a value, so a failed read is recorded and an
// empty predicate lets the table go on.
Predicate predicate(const std::string& when) {
    auto m = read_manifest(manifest_with(rule_with(when)));
    EXPECT_TRUE(m.has_value()) << when << ": " << (m ? "" : m.error());
    return m ? m->rules.at(0).when : Predicate{};
}

TEST(Manifest, DefaultsNullsAndOrder) {
    const auto m = read_manifest(manifest_with(
        R"({"id":"a","state":"idle","priority":0,"region":"bottom_non_empty_lines","when":{"all":[]},"capture":{"region":"whole_recent"}},)"
        R"({"id":"b","state":"working","priority":3,"region":"osc_title","when":{"all":[]},"capture":null},)"
        R"({"id":"c","state":"skip","priority":0,"region":"whole_recent","when":{"all":[]},"unknown":[1,{}]},)"
        R"({"id":"d","state":"blockedQuestion","priority":-1,"region":"whole_recent","when":{"all":[]}},)"
        R"(["e","blockedPermission",0,"prompt_box_body",2,{"any":[]}])",
        R"("agent":null,"extra":{"x":1},)"));
    ASSERT_TRUE(m.has_value()) << m.error();
    std::vector<std::string> ids;
    for (const auto& r : m->rules) ids.push_back(r.id);
    // Higher priority comes first, and equal priorities keep their order in the text: b has 3,
    // then a, c and e with 0, then d with -1. The indexes below refer to this order, not to the
    // order written above.
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c", "e", "d"}));
    // Rule a names no regionLines, neither for itself nor for its capture, so 5 lines and 400
    // characters are the defaults.
    EXPECT_EQ(m->rules[1].region_lines, 5u);
    ASSERT_TRUE(m->rules[1].capture);
    EXPECT_EQ(m->rules[1].capture->max_chars, 400u);
    EXPECT_EQ(m->rules[1].capture->region_lines, 5u);
    // A null capture reads as no capture at all.
    EXPECT_FALSE(m->rules[0].capture);
    // Rule e is written as an array, its values taken by position: id, state, priority, region,
    // region lines, when.
    EXPECT_EQ(m->rules[3].region_lines, 2u);
    EXPECT_EQ(m->rules[3].state, ManifestState::blocked_permission);
    EXPECT_FALSE(m->agent);
    const auto empty = read_manifest(manifest_with(""));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->rules.empty());
    // The whole manifest may be an array too. Its fifth place is the agent: an empty object there
    // gives a descriptor with all defaults, whereas null, as above, gives none.
    const auto positional = read_manifest(R"([1,"codex","2","processOnly",{},[]])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->status_model, StatusModel::process_only);
    ASSERT_TRUE(positional->agent);
    EXPECT_EQ(*positional->agent, agent::AgentDescriptor{});
}

TEST(Manifest, FailuresOfTheWholeFile) {
    struct Case {
        std::string text;
        std::string reason;  // a part of the reason, empty: any
    };
    // Numbers have to be written as integers: 1e2 and 1.0 are refused although their values are
    // whole. Field and state names are case-sensitive, and a repeated field is an error even when
    // its first value was null. Null does not stand for "absent" everywhere: aliases, firstClass,
    // injection and env refuse it.
    const std::vector<Case> cases = {
        {manifest_with(rule_with(R"("working")")), "a predicate object"},
        {manifest_with(rule_with(R"({"contain":"x"})")), "unrecognized predicate key \"contain\""},
        {manifest_with(rule_with(R"({})")), "predicate object had no recognized key"},
        {manifest_with(rule_with(R"x({"regex":"a(?=b)"})x")), "pattern \"a(?=b)\" did not compile: "},
        {manifest_with(rule_with(R"x({"lineRegex":"(a)\\1"})x")), "pattern \"(a)\\1\" did not compile: "},
        {manifest_with(rule_with(R"({"all":[]})", R"(,"regionLines":-1)")), ""},
        {manifest_with(R"({"id":"r","state":"Working","priority":0,"region":"whole_recent","when":{"all":[]}})"), "Working"},
        {manifest_with(R"({"id":"r","state":"working","priority":1.5,"region":"whole_recent","when":{"all":[]}})"), ""},
        {manifest_with(R"({"id":"r","state":"working","priority":1e2,"region":"whole_recent","when":{"all":[]}})"), ""},
        {manifest_with(R"({"id":"r","state":"working","priority":1.0,"region":"whole_recent","when":{"all":[]}})"), ""},
        {manifest_with(R"({"id":"r","id":"s","state":"working","priority":0,"region":"whole_recent","when":{"all":[]}})"), "duplicate field `id`"},
        {manifest_with(rule_with(R"({"all":[]})", R"(,"capture":{"region":"whole_recent","maxChars":-4})")), ""},
        {manifest_with(rule_with(R"({"progress":{"state":1,"state":2}})")), "duplicate field `state`"},
        {manifest_with(rule_with(R"({"progress":{}})")), "missing field `state`"},
        {R"({"schemaVersion":1,"id":"x","version":"1","rules":[]})", "missing field `statusModel`"},
        {R"({"schemaVersion":1,"id":"x","version":"1","statusModel":"full","statusModel":"full","rules":[]})", "duplicate field"},
        {"[]", ""},
        {"\"manifest\"", ""},
        {"{", ""},
        {manifest_with("", R"("agent":{"displayName":null,"displayName":"x"},)"), "duplicate field `displayName`"},
        {manifest_with("", R"("agent":{"aliases":null},)"), ""},
        {manifest_with("", R"("agent":{"firstClass":null},)"), ""},
        {manifest_with("", R"("agent":{"injection":null},)"), ""},
        {manifest_with("", R"("agent":{"env":null},)"), ""},
        {manifest_with("", R"("agent":{"catalogOrder":65536},)"), ""},
        {manifest_with("", R"("agent":{"catalogOrder":-1},)"), ""},
        {manifest_with("", R"("agent":{"catalogOrder":1.5},)"), ""},
        {manifest_with("", R"("agent":{"statusAuthority":"Hooks"},)"), ""},
        {manifest_with("", R"("agent":{"statusAuthority":{"hooks":1}},)"), ""},
        {manifest_with("", R"("agent":{"conversation":{"stripArgs":[{"value":"any"}]}},)"), "missing field `token`"},
        {manifest_with("", R"("agent":{"resume":{"token":"--resume"}},)"), "missing field `style`"},
        {manifest_with("", R"("agent":["a","b",[],false,null,null,null,false,null,null,[],{},null,null,{},[],null,null,null,1]},)"), ""},
    };
    for (const auto& c : cases) {
        const auto m = read_manifest(c.text);
        EXPECT_FALSE(m.has_value()) << c.text;
        if (!m) {
            // An empty reason is found at position 0 of any text, so those rows check just that
            // the read fails. The guard is needed because error() may be read only when there is
            // no value.
            EXPECT_NE(m.error().find(c.reason), std::string::npos) << m.error() << " for " << c.text;
        }
    }
}

TEST(Manifest, AgentBlockReadings) {
    const auto m = read_manifest(manifest_with("", R"("agent":{
        "displayName":null,"catalogOrder":65535,"statusAuthority":{"hooks":null},
        "glyph":{"any":[1]},"id":"x","deny":null,"resume":null,
        "env":{"A":"1","A":"2","B":"3"},
        "conversation":{"freshArgs":["{newId}"],"fork":{"latestArgs":["--continue"]},
                        "stripArgs":[{"token":"--model"},["-s","any"]]},
        "approve":{},"programStatus":{"app":"x"}},)"));
    ASSERT_TRUE(m.has_value()) << m.error();
    ASSERT_TRUE(m->agent);
    const auto& a = *m->agent;
    EXPECT_FALSE(a.display_name);
    // 65535 is the largest value that fits the 16-bit field; the failure table has 65536 refused.
    EXPECT_EQ(a.catalog_order, std::optional<std::uint16_t>(65535));
    // The object form is accepted when its payload is null; the same object with 1 is refused
    // above.
    EXPECT_EQ(a.status_authority, agent::StatusAuthority::hooks);
    EXPECT_FALSE(a.resume);
    // Keys of env are data, not fields, so a repeated one is no error and the last value wins.
    EXPECT_EQ(a.env.at("A"), "2");
    ASSERT_TRUE(a.conversation);
    ASSERT_EQ(a.conversation->strip_args.size(), 2u);
    // An object with only a token falls back to `none`; the array form gives the token first and
    // then the value.
    EXPECT_EQ(a.conversation->strip_args[0].value, agent::StripValue::none);
    EXPECT_EQ(a.conversation->strip_args[1].value, agent::StripValue::any);
    EXPECT_TRUE(a.approve);
    ASSERT_TRUE(a.program_status);
    EXPECT_FALSE(a.program_status->idle_ends_turn);
}

TEST(Predicate, EvaluationTable) {
    struct Case {
        std::string when;
        std::string text;
        bool expected;
        std::optional<std::int64_t> progress = {};
    };
    // Several keys in one object are alternatives, so one that holds is enough: "zzz" is missing
    // from "ab", but ^a matches. An empty `any` is false and an empty `all` is true. `contains`
    // ignores case. `regex` sees the whole text, so ^second fails on a second line, where
    // `lineRegex` tries each line by itself. A progress state never holds when no progress was
    // reported, not even state 0.
    const std::vector<Case> cases = {
        {R"({"contains":"ESC TO INTERRUPT"})", "… esc to interrupt", true},
        {R"({"contains":""})", "", true},
        {R"({"any":[]})", "x", false},
        {R"({"all":[]})", "x", true},
        {R"({"not":{"any":[]}})", "x", true},
        {R"({"not":{"not":{"contains":"x"}}})", "x", true},
        {R"({"not":{"not":{"contains":"y"}}})", "x", false},
        {R"({"contains":"zzz","regex":"^a"})", "ab", true},   // the regex decides
        {R"({"regex":"^zzz","contains":"a"})", "ab", true},   // the contains decides
        {R"({"regex":"^zzz","contains":"q"})", "ab", false},
        {R"({"progress":{"state":0}})", "", false},
        {R"({"progress":{"state":0}})", "", true, 0},
        {R"({"progress":{"state":3,"extra":1}})", "", false, 2},
        {R"({"regex":"^second"})", "first\nsecond", false},
        {R"({"lineRegex":"^second"})", "first\nsecond", true},
        {R"({"lineRegex":".*"})", "", false},
        {R"({"regex":"(?i)ALLOW"})", "allow once", true},
        {R"({"any":[{"contains":"nope"},{"lineRegex":"\\d+ files"}]})", "wrote ٣ files", true},
    };
    for (const auto& c : cases) {
        const auto p = predicate(c.when);
        EXPECT_EQ(judge(p, c.text, c.progress), c.expected) << c.when << " on " << c.text;
    }
}

}  // namespace
}  // namespace pemu::engine::detect
