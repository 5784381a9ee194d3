// The rules that decide what a command line means before anything reaches
// the daemon: which session a TARGET names, how a refused word is quoted,
// which `send` tokens are keys, the key request's wire form, and the number
// readers of the wait and read options.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "session_parts.hpp"

namespace pemu::pemutal {
namespace {

proto::SessionRecord record(std::string id, std::string title) {
    proto::SessionRecord out;
    out.id.value = std::move(id);
    out.title = std::move(title);
    return out;
}

struct Resolution {
    std::string target;
    std::string id;  // the session found, or empty
    int code;        // 0 when found
    std::string message;
};

TEST(ResolveSession, IdThenPrefixThenTitle) {
    const std::vector<proto::SessionRecord> list = {
        record("s_ab12", "Nightly build"), record("s_ab34", "Deploy build"),
        record("s_ab", "Ärger shell"),     record("s_cd56", "Tab there \"q\""),
    };
    const std::vector<Resolution> cases = {
        // An exact id wins over being a prefix of two others.
        {"s_ab", "s_ab", 0, ""},
        {"s_ab1", "s_ab12", 0, ""},
        {"s_a", "", 5, "session id prefix \"s_a\" is ambiguous"},
        {"NIGHTLY", "s_ab12", 0, ""},
        {"BUILD", "", 5, "session target \"build\" is ambiguous"},
        // Only ASCII letters fold: Ä does not match ä, and é stays as typed.
        {"äRGER", "", 3, "no session matches \"ärger\""},
        {"ÄRGER", "s_ab", 0, ""},
        {"nope\x1b", "", 3, "no session matches \"nope\\u{1b}\""},
        {"there \"Q", "s_cd56", 0, ""},
    };
    for (const Resolution& c : cases) {
        SCOPED_TRACE(c.target);
        const auto found = resolve_session(c.target, list);
        if (c.code == 0) {
            ASSERT_TRUE(found) << found.error().message;
            EXPECT_EQ((*found)->id.value, c.id);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().code, c.code);
            EXPECT_EQ(found.error().message, c.message);
        }
    }
}

TEST(ResolveSession, EmptyTargetNeedsExactlyOneSession) {
    const std::vector<proto::SessionRecord> none;
    const auto empty = resolve_session("", none);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, exit_code::no_such_target);
    EXPECT_EQ(empty.error().message, "no session matches \"\"");

    const std::vector<proto::SessionRecord> one = {record("s_1", "a")};
    ASSERT_TRUE(resolve_session("", one));

    const std::vector<proto::SessionRecord> two = {record("s_1", "a"), record("s_2", "b")};
    const auto ambiguous = resolve_session("", two);
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().code, exit_code::ambiguous);
    EXPECT_EQ(ambiguous.error().message, "session id prefix \"\" is ambiguous");
}

TEST(QuoteLiteral, EscapesQuotesBackslashesAndControls) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"t\tn\nr\r", R"("t\tn\nr\r")"},
        {std::string("nul\0", 4), R"("nul\u{0}")"},
        {"\x1b[1m\x7f", R"("\u{1b}[1m\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},
        {"héllo ✓", "\"héllo ✓\""},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(quote_literal(text), quoted) << quoted;
    // The title form escapes controls but leaves quotes alone.
    EXPECT_EQ(escape_controls("say \"hi\"\x1b"), "say \"hi\"\\u{1b}");
}

SendInput text(std::string t) { return SendInput{false, std::move(t), std::nullopt, false, false, false}; }
SendInput named(proto::NamedKey key, bool shift = false, bool ctrl = false, bool alt = false) {
    return SendInput{true, "", key, shift, ctrl, alt};
}
SendInput character(std::string c, bool shift, bool ctrl, bool alt) {
    return SendInput{true, std::move(c), std::nullopt, shift, ctrl, alt};
}

struct TokenCase {
    std::vector<std::string> tokens;
    bool literal;
    std::vector<SendInput> inputs;
};

TEST(SendTokens, TextJoinsAndKeysStandAlone) {
    using K = proto::NamedKey;
    const std::vector<TokenCase> cases = {
        {{"hello", "world"}, false, {text("helloworld")}},
        {{"hello", "Space", "world", "Enter"}, false, {text("hello world"), named(K::enter)}},
        {{"Enter"}, true, {text("Enter")}},
        {{"C-c"}, false, {character("c", false, true, false)}},
        {{"C-C"}, false, {character("C", false, true, false)}},
        {{"c-c", "C-abc"}, false, {text("c-cC-abc")}},
        {{"S-Tab", "ENTER", "Return"}, false, {named(K::tab, true), named(K::enter), named(K::enter)}},
        {{"C-M-x"}, false, {character("x", false, true, true)}},
        {{"M-S-C-é"}, false, {character("é", true, true, true)}},
        {{"F24", "F25", "F0", "f01"}, false, {named(K::f24), text("F25F0f01")}},
        {{"C-"}, false, {text("C-")}},
        {{"C-Space", "M-space"}, false, {character(" ", false, true, false), character(" ", false, false, true)}},
        {{"pgup", "NPage", "ic", "DC", "BSpace", "esc"},
         false,
         {named(K::page_up), named(K::page_down), named(K::insert), named(K::delete_),
          named(K::backspace), named(K::escape)}},
        {{"Up", "C-a", "M-x", "F5", "BSpace"},
         false,
         {named(K::arrow_up), character("a", false, true, false), character("x", false, false, true),
          named(K::f5), named(K::backspace)}},
        {{""}, false, {}},
        {{"a", "", "b", "Tab", "", "c"}, false, {text("ab"), named(K::tab), text("c")}},
    };
    for (const TokenCase& c : cases) {
        std::string label;
        for (const std::string& token : c.tokens) label += token + " ";
        SCOPED_TRACE(label);
        EXPECT_EQ(send_inputs(c.tokens, c.literal), c.inputs);
    }
}

TEST(SendKeyWire, WritesEveryModifierAndTellsKeypadFromNamed) {
    proto::SendKeyParams params;
    params.session_id.value = "s_1";
    params.key = proto::Key::named(proto::NamedKey::enter);
    EXPECT_EQ(json::to_text(send_key_wire(params)),
              R"({"action":"press","key":{"named":"enter"},)"
              R"("modifiers":{"alt":false,"cmd":false,"ctrl":false,"shift":false},"sessionID":"s_1"})");
    params.key = proto::Key::keypad(proto::KeypadKey::enter);
    params.modifiers.cmd = true;
    params.action = proto::KeyAction::repeat;
    EXPECT_EQ(json::to_text(send_key_wire(params)),
              R"({"action":"repeat","key":{"keypad":"enter"},)"
              R"("modifiers":{"alt":false,"cmd":true,"ctrl":false,"shift":false},"sessionID":"s_1"})");
    params.key = proto::Key::character("ab");
    EXPECT_EQ(json::to_text(*send_key_wire(params).find("key")), R"({"character":"ab"})");

    const std::vector<std::pair<proto::NamedKey, std::string>> names = {
        {proto::NamedKey::arrow_up, "arrow-up"}, {proto::NamedKey::page_down, "page-down"},
        {proto::NamedKey::delete_, "delete"},    {proto::NamedKey::f1, "f1"},
        {proto::NamedKey::f24, "f24"},
    };
    for (const auto& [key, name] : names) {
        params.key = proto::Key::named(key);
        EXPECT_EQ(*send_key_wire(params).find("key")->find("named"), json::Value(name));
    }
}

TEST(NumberReaders, CountsAndWaits) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> counts = {
        {"3", 3}, {"+3", 3}, {"0", 0}, {"-3", std::nullopt}, {"abc", std::nullopt},
        {"3x", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"18446744073709551616", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& [word, value] : counts) {
        EXPECT_EQ(parse_count(word), value) << word.value_or("(none)");
    }

    const double year = 365.0 * 24 * 3600;
    const std::vector<std::pair<std::optional<std::string>, double>> waits = {
        {"0.5", 0.5}, {"+2", 2}, {"-5", 0}, {"NaN", 0}, {"soon", 600}, {"", 600},
        {std::nullopt, 600}, {"inf", year}, {"1e300", year}, {"1e999", year}, {"1e-999", 0},
    };
    for (const auto& [word, seconds] : waits) {
        EXPECT_EQ(wait_seconds(word, 600), seconds) << word.value_or("(none)");
    }
}

TEST(RunParams, OptionsBeforeTheProgram) {
    const std::vector<std::string> good = {"-C", "/srv", "--title", "t", "--keep-open", "--json",
                                           "--",  "ls", "--json", "-la"};
    const auto read = session_run_params(good);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(read->as_json);
    EXPECT_EQ(json::to_text(*read->params.find("argv")), R"(["ls","--json","-la"])");
    EXPECT_EQ(json::to_text(*read->params.find("kind")), R"({"generic":{"command":""}})");
    EXPECT_EQ(*read->params.find("cwd"), json::Value("/srv"));
    EXPECT_EQ(*read->params.find("title"), json::Value("t"));
    EXPECT_EQ(*read->params.find("keepOpen"), json::Value(true));

    const std::string usage =
        "session run [--cwd PATH] [--host ID] [--title TEXT] [--keep-open] [--json] -- PROGRAM [ARG "
        "...]";
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"ls"}, usage},
        {{"--"}, "session run requires a nonempty PROGRAM after --"},
        {{"--", ""}, "session run requires a nonempty PROGRAM after --"},
        {{"ls", "--", "x"}, "unknown session run option \"ls\"; " + usage},
        {{"--title", "--", "ls"}, "--title requires a value"},
        {{"--cwd", "/a", "-c", "/b", "--", "ls"}, "-c was supplied more than once"},
        {{"--host", "h1", "--", "ls"},
         "remote session run requires --cwd with an absolute path on that host"},
        {{"--host", "h1", "--cwd", "relative", "--", "ls"},
         "--cwd must be an absolute path on the execution host"},
    };
    for (const auto& [words, message] : refused) {
        SCOPED_TRACE(message);
        const auto outcome = session_run_params(words);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, message);
        EXPECT_EQ(outcome.error().code, exit_code::failure);
    }
    const std::vector<std::string> remote = {"--host", "h1", "--cwd", "/srv", "--", "ls"};
    const auto sent = session_run_params(remote);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent->params.find("host"), json::Value("h1"));

    // A relative folder of this machine is the user's, read from where the
    // tool runs rather than from the daemon's folder.
    const std::vector<std::string> here = {"--cwd", "./sub/../x", "--", "ls"};
    const auto joined = session_run_params(here);
    ASSERT_TRUE(joined) << joined.error().message;
    EXPECT_EQ(*joined->params.find("cwd"),
              json::Value((std::filesystem::current_path() / "sub/../x").string()));
}

}  // namespace
}  // namespace pemu::pemutal
