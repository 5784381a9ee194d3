/*
 * Runs tables of names through two normalizers, one for user names and one for agent names, and
 * compares each outcome with an exact title or a refusal. Both tables go through the same case
 * type and checking function. The refusal messages are pinned word for word. The last two tests
 * cover the agentsNameSessions preference, first from raw bytes and then from files found through
 * environment variables. In that file test the steps build on each other: a later check relies on
 * what an earlier one left on disk.
 */
#include "pemu/proto/session/naming.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

namespace naming = pemu::proto::naming;
using naming::SessionNameError;

// When error is set the name must be refused and title is not looked at; when it is empty, title
// must match byte for byte.
struct NameCase {
    std::string input;
    std::string title;                      // expected title, when accepted
    std::optional<SessionNameError> error;  // expected refusal
};

// A failed ASSERT returns from this function alone, so the caller's loop still goes on to the next
// case. It also keeps the following line from reading the error of an accepted name or the title
// of a refused one.
void check(const NameCase& c, const std::expected<std::string, SessionNameError>& got) {
    SCOPED_TRACE("input: " + c.input);
    if (c.error) {
        ASSERT_FALSE(got) << "got title " << *got;
        EXPECT_EQ(got.error(), *c.error);
    } else {
        ASSERT_TRUE(got) << naming::message(got.error());
        EXPECT_EQ(*got, c.title);
    }
}

TEST(SessionNaming, UserNames) {
    // With " yy" added this makes 130 characters. The cut at 128 keeps the 127 letters and one
    // space, and the trim after it drops that space.
    const std::string x127(127, 'x');
    // Control characters are removed, not turned into spaces, so a tab between two words joins
    // them, while inner double spaces stay. The 130 leading tabs before "ok" do not use up the 128
    // characters, so they must go before the cut.
    const NameCase cases[] = {
        {" \t\n  \r\n", "", SessionNameError::Empty},
        {"", "", SessionNameError::Empty},
        {"  Fix the Login Page, Please!  ", "Fix the Login Page, Please!", std::nullopt},
        {"two\twords", "twowords", std::nullopt},
        {"bell\x07 and \x7f del \xc2\x85 nel", "bell and  del  nel", std::nullopt},
        {"\x01\x02\x1f", "", SessionNameError::Empty},
        {"\xe3\x80\x80Wide\xe3\x80\x80", "Wide", std::nullopt},  // ideographic spaces
        {x127 + " yy", x127, std::nullopt},                      // cut at 128, then trimmed
        {std::string(200, 'a'), std::string(128, 'a'), std::nullopt},
        {std::string(130, '\t') + "ok", "ok", std::nullopt},
        {std::string(200, 'a') + "\n", std::string(128, 'a'), std::nullopt},
        // Characters, not bytes: 128 accented letters are 256 bytes.
        {[] {
             std::string s;
             // 130 letters of two bytes each are 260 bytes; a cut counted in bytes would keep 64
             // letters instead of 128.
             for (int i = 0; i < 130; ++i) s += "\xc3\xa9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 128; ++i) s += "\xc3\xa9";
             return s;
         }(),
         std::nullopt},
    };
    for (const auto& c : cases) check(c, naming::normalize_user_name(c.input));
}

TEST(SessionNaming, AgentNames) {
    // With three hyphens the slug has 11 + 12 + 11 + 11 + 3 = 48 characters, the longest accepted;
    // one more "a" makes 49 and is refused.
    const std::string w11(11, 'a'), w12(12, 'b');
    const std::string slug48 = w11 + "-" + w12 + "-" + w11 + "-" + w11;
    std::string accented48;
    for (int i = 0; i < 48; ++i) accented48 += "\xc3\xa9";  // é
    // Apostrophes vanish while other punctuation, spaces and underscores separate words. The
    // generic check ignores case and separators and looks at the whole name, so "fix codex login"
    // passes. Five words of ten letters come to 54 characters with hyphens and give TooLong, so
    // length is judged before the word count.
    const NameCase cases[] = {
        {"Fix the login_bug!", "fix-the-login-bug", std::nullopt},
        {"--alpha--beta--", "alpha-beta", std::nullopt},
        {"Don't panic", "dont-panic", std::nullopt},
        {"Don\xe2\x80\x99t panic", "dont-panic", std::nullopt},
        {"Claude Code", "", SessionNameError::Generic},
        {"CLAUDE_code", "", SessionNameError::Generic},
        {"New Session", "", SessionNameError::Generic},
        {"untitled", "", SessionNameError::Generic},
        {"fix codex login", "fix-codex-login", std::nullopt},
        {"one two three four", "one-two-three-four", std::nullopt},
        {"one two three four five", "", SessionNameError::TooManyWords},
        {w11 + " " + w12 + " " + w11 + " " + w11, slug48, std::nullopt},
        {w11 + " " + w12 + " " + w11 + " " + w11 + "a", "", SessionNameError::TooLong},
        {std::string(49, 'z'), "", SessionNameError::TooLong},
        {accented48, accented48, std::nullopt},
        {accented48 + "\xc3\xa9", "", SessionNameError::TooLong},
        // Too long wins over too many words.
        {"aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd eeeeeeeeee", "", SessionNameError::TooLong},
        // Full-width letters and the ideographic space.
        {"\xef\xbc\xa6\xef\xbc\xa9\xef\xbc\xb8\xe3\x80\x80\xef\xbc\xac\xef\xbc\xaf\xef\xbc\xa7",
         "\xef\xbd\x86\xef\xbd\x89\xef\xbd\x98-\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x87", std::nullopt},
        {"R\xc3\xa9parer l\xe2\x80\x99\xc3\x89"
         "cran",
         "r\xc3\xa9parer-l\xc3\xa9"
         "cran",
         std::nullopt},
        {"\xce\x9a\xce\x91\xce\xa3", "\xce\xba\xce\xb1\xcf\x83",
         std::nullopt},                                         // ΚΑΣ: no final-sigma rule
        {"\xc4\xb0stanbul", "i\xcc\x87stanbul", std::nullopt},  // İ lowers to two characters
        {"x\xc2\xb2 plus \xe2\x85\xa0", "x\xc2\xb2-plus-\xe2\x85\xb0",
         std::nullopt},  // ² and Ⅰ are numeric
        {"!!! ... ???", "", SessionNameError::Empty},
        {"\xf0\x9f\x9a\x80\xf0\x9f\x94\xa5", "", SessionNameError::Empty},  // emoji only
        {"", "", SessionNameError::Empty},
        {"'\xe2\x80\x99'", "", SessionNameError::Empty},
    };
    for (const auto& c : cases) check(c, naming::normalize_agent_name(c.input));
}

TEST(SessionNaming, Messages) {
    EXPECT_EQ(naming::message(SessionNameError::Empty), "the name has no letters or digits");
    EXPECT_EQ(naming::message(SessionNameError::TooLong),
              "the name is too long; use 2-4 short words");
    EXPECT_EQ(naming::message(SessionNameError::TooManyWords), "use at most 4 words");
    EXPECT_EQ(naming::message(SessionNameError::Generic),
              "name the task, not the agent or the session");
}

}  // namespace

namespace {

using pemu::test::EnvVar;

TEST(SessionNaming, PreferenceSwitchFailsOpen) {
    // Just a boolean false under a top-level key turns naming off. The string "false", null, 0, a
    // nested key and malformed input leave it on.
    const std::pair<const char*, bool> cases[] = {
        {R"({"agentsNameSessions":false})", false},
        {R"(  {"other":1,"agentsNameSessions":false}  )", false},
        {R"({"agentsNameSessions":true})", true},
        {R"({"agentsNameSessions":"false"})", true},
        {R"({"agentsNameSessions":null})", true},
        {R"({"agentsNameSessions":0})", true},
        {R"({})", true},
        {R"([{"agentsNameSessions":false}])", true},
        {R"({"nested":{"agentsNameSessions":false}})", true},
        {R"({"agentsNameSessions":false} x)", true},  // trailing input: not JSON
        {"not json", true},
        {"", true},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(naming::enabled(bytes), expected) << bytes;
}

TEST(SessionNaming, PreferenceFileOfTheCurrentUser) {
    // Declared first, so it is destroyed last, after the variables that point into it.
    pemu::test::TempDir home{"pemu-naming"};
    EnvVar root("PEMUTAL_APP_SUPPORT", nullptr);
    {
        EnvVar no_home("HOME", nullptr);
        EXPECT_TRUE(naming::enabled_for_current_user());
    }
    EnvVar set_home("HOME", home.path().c_str());
    EXPECT_TRUE(naming::enabled_for_current_user());  // no file

    const auto default_prefs = home.path() / "Library/Application Support/pemu/prefs.json";
    // An ofstream does not create missing folders; without this the write would fail silently and
    // the check for false would not hold.
    std::filesystem::create_directories(default_prefs.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next line reads it.
    std::ofstream(default_prefs) << R"({"agentsNameSessions":false})";
    EXPECT_FALSE(naming::enabled_for_current_user());

    // With the root variable set the file is read from the root instead.
    EnvVar set_root("PEMUTAL_APP_SUPPORT", (home.path() / "root").c_str());
    // The root folder does not exist yet, while the file under HOME still says false. Getting true
    // shows there is no fallback to it.
    EXPECT_TRUE(naming::enabled_for_current_user());
    std::filesystem::create_directories(home.path() / "root" / "prefs.json");  // a folder
    EXPECT_TRUE(naming::enabled_for_current_user());
    // The folder must go first, since a file of the same name cannot be opened for writing while
    // it is there. Its parent stays.
    std::filesystem::remove(home.path() / "root" / "prefs.json");
    std::ofstream(home.path() / "root" / "prefs.json") << R"({"agentsNameSessions":false})";
    EXPECT_FALSE(naming::enabled_for_current_user());
}

}  // namespace
