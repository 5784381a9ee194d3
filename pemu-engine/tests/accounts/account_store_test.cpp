/*
 * Runs the account store against real files in a temporary folder and compares exact bytes, modes,
 * profile order and error texts. A store call goes from the fixture's path through a read of the
 * whole catalog, and the edits write the whole file back, so many tests change something and then
 * read it again with catalog(). The refusal tests plant a file or folder the store must not accept
 * and check that it is left as it was. Resolving an account for an agent and host, and the rules
 * for single profile fields, are checked from tables of cases at the end.
 */
#include "pemu/engine/accounts/account_store.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::accounts {
namespace {

using proto::AgentAccountProfile;

// Builds a profile that passes validation, so a test has to set just the fields it is about. The
// folder is derived from p.id, because the id parameter has already been moved from by then: "a"
// gives "~/.codex-a". The prefix stays the same for other agents, which no rule forbids.
AgentAccountProfile profile(std::string id, std::string agent = "codex",
                            std::optional<std::string> host = std::nullopt, bool is_default = false) {
    AgentAccountProfile p;
    p.id = std::move(id);
    p.label = "Work";
    p.agent = std::move(agent);
    p.host = std::move(host);
    p.config_home = "~/.codex-" + p.id;
    p.is_default = is_default;
    return p;
}

// Keeps the catalog's order, so a comparison with a list of ids also checks where a replaced
// profile ended up.
std::vector<std::string> ids(const proto::AgentAccountCatalog& catalog) {
    std::vector<std::string> out;
    for (const auto& p : catalog.profiles) out.push_back(p.id);
    return out;
}

// Members are initialised in the order they are declared: path_ needs dir_, and store_ needs
// path_, so they must not be reordered. Each test gets its own folder, and "settings" does not
// exist in it until the store or the test makes it.
class AccountStoreTest : public ::testing::Test {
  protected:
    test::TempDir dir_{"pemu-accounts"};
    std::string path_ = dir_ / "settings/accounts.json";
    AccountStore store_{path_};
};

// A file that is not there reads as an empty catalog, not as an error. Removing an id nobody has
// also succeeds, and it still writes the file, which is how an empty catalog comes to be on disk
// here.
TEST_F(AccountStoreTest, MissingFileIsEmptyAndRemoveCreatesIt) {
    auto empty = store_.catalog();
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->profiles.empty());
    ASSERT_TRUE(store_.remove("nobody"));
    EXPECT_EQ(test::file_bytes(path_), "{\n  \"version\": 1,\n  \"profiles\": []\n}\n");
    // The file is for its owner alone, and so is the folder the store had to create. The mode
    // matters on the next read too, since a 0644 file is refused.
    EXPECT_EQ(test::mode_of(path_), 0600U);
    EXPECT_EQ(test::mode_of(dir_ / "settings"), 0700U);
}

// Pins the file byte for byte. An absent host or login store leaves its key out instead of writing
// null, while isDefault is written even when false. Profiles appear in the order they were added.
TEST_F(AccountStoreTest, WrittenFormKeepsKeyOrderAndLeavesNoTemporary) {
    AgentAccountProfile claude = profile("c1", "claude-code");
    claude.config_home = "/home/u/.claude";
    claude.login_store = "/support/claude-logins/c1";
    ASSERT_TRUE(store_.upsert(profile("x1", "codex", "devbox")));
    ASSERT_TRUE(store_.upsert(claude));
    EXPECT_EQ(test::file_bytes(path_),
              "{\n  \"version\": 1,\n  \"profiles\": [\n"
              "    {\n      \"id\": \"x1\",\n      \"label\": \"Work\",\n      \"agent\": \"codex\",\n"
              "      \"host\": \"devbox\",\n      \"configHome\": \"~/.codex-x1\",\n"
              "      \"isDefault\": false\n    },\n"
              "    {\n      \"id\": \"c1\",\n      \"label\": \"Work\",\n      \"agent\": \"claude-code\",\n"
              "      \"configHome\": \"/home/u/.claude\",\n      \"isDefault\": false,\n"
              "      \"loginStore\": \"/support/claude-logins/c1\"\n    }\n  ]\n}\n");
    // Any name besides accounts.json fails here, so a temporary file left behind by either of the
    // two writes would show.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "settings")) {
        EXPECT_EQ(entry.path().filename(), "accounts.json");
    }
    auto read = store_.catalog();
    ASSERT_TRUE(read);
    // Closes the round trip: the keys left out for the second profile must come back as absent
    // values, or the comparison of whole profiles fails.
    EXPECT_EQ(read->profiles.back(), claude);
}

// A default is unique per pair of agent and host. The four profiles are all added as defaults, but
// "remote" differs from "a" in host and "claude" differs in agent, so adding "b" takes the flag
// from "a" alone.
TEST_F(AccountStoreTest, UpsertMovesReplacedToEndAndMovesDefaultWithinAgentAndHost) {
    ASSERT_TRUE(store_.upsert(profile("a", "codex", std::nullopt, true)));
    ASSERT_TRUE(store_.upsert(profile("remote", "codex", "devbox", true)));
    ASSERT_TRUE(store_.upsert(profile("claude", "claude-code", std::nullopt, true)));
    auto after = store_.upsert(profile("b", "codex", std::nullopt, true));
    ASSERT_TRUE(after);
    for (const auto& p : after->profiles) {
        // Only the local codex default gave its flag up.
        EXPECT_EQ(p.is_default, p.id != "a") << p.id;
    }
    // The new "a" is not a default, so "b" keeps its flag. The old entry stood first; replacing it
    // takes it out and appends the new one, which turns a, remote, claude, b into remote, claude,
    // b, a.
    AgentAccountProfile renamed = profile("a");
    renamed.label = "Renamed";
    after = store_.upsert(renamed);
    ASSERT_TRUE(after);
    EXPECT_EQ(ids(*after), (std::vector<std::string>{"remote", "claude", "b", "a"}));
    EXPECT_EQ(after->profiles.back().label, "Renamed");
    // The catalog handed back by upsert must be the one on disk, so a caller can use it without
    // reading again.
    EXPECT_EQ(store_.catalog()->profiles, after->profiles);
}

// The limit is 64 profiles. Saving p0 to p63 fills the catalog exactly and is accepted, and one
// new id would make 65. Upserting "p3" drops the old entry as it adds the new one, so the count
// stays at 64 and the call succeeds.
TEST_F(AccountStoreTest, SixtyFifthProfileIsRefusedButReplacingIsNot) {
    proto::AgentAccountCatalog full;
    for (int i = 0; i < 64; ++i) full.profiles.push_back(profile("p" + std::to_string(i)));
    ASSERT_TRUE(store_.save(full));
    auto refused = store_.upsert(profile("new"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), proto::ControlError(proto::ControlCode::bad_request,
                                                   std::string(text::at_most)));
    EXPECT_TRUE(store_.upsert(profile("p3")));
}

// A file the store refuses is answered with the fixed text and never touched.
TEST_F(AccountStoreTest, RefusedFilesAreReportedAndPreserved) {
    // The bytes and mode are planted as they stand, and each case names the one error that must
    // come back, so a file refused for the wrong reason fails too.
    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
        proto::ControlCode code;
        std::string_view message;
    };
    // Left without its closing brace so that a case can either close it or add more keys first, as
    // "two defaults" does with isDefault.
    const std::string one = R"({"id":"a","label":"A","agent":"codex","configHome":"~/.a")";
    // Each file has one fault where it can. The 0644 file holds a valid empty catalog, so just its
    // mode can be the cause. Both profiles in "two defaults" are for codex with no host, which
    // makes them rivals for one default. The oversized file is all spaces and is no JSON either,
    // so getting too_large rather than invalid shows that size is judged before the text is
    // parsed.
    const std::vector<Case> cases = {
        {"not json", "{\"version\":1,", 0600, proto::ControlCode::bad_request, text::invalid},
        {"no profiles", R"({"version":1})", 0600, proto::ControlCode::bad_request, text::invalid},
        {"group readable", R"({"version":1,"profiles":[]})", 0644, proto::ControlCode::bad_request,
         text::unsafe_file},
        {"version 2", R"({"version":2,"profiles":[]})", 0600, proto::ControlCode::bad_request,
         text::bad_version},
        {"duplicate id", "{\"version\":1,\"profiles\":[" + one + "}," + one + "}]}", 0600,
         proto::ControlCode::bad_request, text::duplicates},
        {"two defaults",
         "{\"version\":1,\"profiles\":[" + one + ",\"isDefault\":true}," +
             R"({"id":"b","label":"B","agent":"codex","configHome":"~/.b","isDefault":true}]})",
         0600, proto::ControlCode::bad_request, text::duplicates},
        {"bad profile", R"({"version":1,"profiles":[{"id":"a b","label":"A","agent":"codex","configHome":"~/.a"}]})",
         0600, proto::ControlCode::bad_request, text::bad_id},
        {"too large", std::string(max_file_bytes + 1, ' '), 0600, proto::ControlCode::bad_request,
         text::too_large},
    };
    // The files are written directly and not through the store, so the folder has to be there
    // first.
    std::filesystem::create_directories(dir_ / "settings");
    for (const Case& c : cases) {
        test::write_file(path_, c.bytes, c.mode);
        auto read = store_.catalog();
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), proto::ControlError(c.code, std::string(c.message))) << c.name;
        // Both edits have to read the catalog before they can change it, so they fail on the same
        // file. If either treated a refused file as empty, it would overwrite the user's accounts,
        // which the byte and mode checks below would catch.
        EXPECT_FALSE(store_.upsert(profile("z"))) << c.name;
        EXPECT_FALSE(store_.remove("a")) << c.name;
        EXPECT_EQ(test::file_bytes(path_), c.bytes) << c.name;
        EXPECT_EQ(test::mode_of(path_), c.mode) << c.name;
    }
}

// The limit is inclusive: max_file_bytes passes here and one byte more is refused above. JSON
// allows trailing white space, so padding with spaces changes the size and not the meaning.
TEST_F(AccountStoreTest, ExactlyTheSizeLimitIsRead) {
    std::filesystem::create_directories(dir_ / "settings");
    std::string bytes = R"({"version":1,"profiles":[]})";
    bytes.resize(max_file_bytes, ' ');
    test::write_file(path_, bytes);
    EXPECT_TRUE(store_.catalog());
}

// The link's target is a valid catalog, so the refusal comes from the path being a link and not
// from what it holds.
TEST_F(AccountStoreTest, LinkAndFolderCannotBeRead) {
    std::filesystem::create_directories(dir_ / "settings");
    test::write_file(dir_ / "real.json", R"({"version":1,"profiles":[]})");
    std::filesystem::create_symlink(dir_ / "real.json", path_);
    auto linked = store_.catalog();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, text::cannot_read);
    // This removes the link itself and not its target, which frees the path for a folder of the
    // same name.
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    EXPECT_EQ(store_.catalog().error().message, text::cannot_read);
}

TEST_F(AccountStoreTest, FolderThatCannotBeMadeIsNotSaved) {
    // A file where the folder should be stops root as well as anyone.
    test::write_file(dir_ / "settings", "");
    // Saving needs no read, so this fails at making the folder and reports not_saved as an
    // internal error. The upsert below reads first and stops there with cannot_read: a path that
    // runs through a regular file is not taken for a missing file, which would have read as empty.
    auto saved = store_.save({});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              proto::ControlError(proto::ControlCode::internal, std::string(text::not_saved)));
    EXPECT_EQ(store_.upsert(profile("a")).error().message, text::cannot_read);
    EXPECT_EQ(test::file_bytes(dir_ / "settings"), "");
}

// A bare file name has no folder part for the store to create or check, and the save is refused
// with its own text instead of writing to the current directory.
TEST(AccountStore, PathWithoutFolderIsRefused) {
    EXPECT_EQ(AccountStore("accounts.json").save({}).error(),
              proto::ControlError(proto::ControlCode::internal, std::string(text::no_folder)));
}

// Resolving has three outcomes: an error, success with a profile, and success with none. The last
// means that no account applies, which is not a failure. The "far" profile is not a default, so it
// is found by its id alone.
TEST_F(AccountStoreTest, Resolve) {
    ASSERT_TRUE(store_.upsert(profile("cx", "codex", std::nullopt, true)));
    ASSERT_TRUE(store_.upsert(profile("cl", "claude-code", std::nullopt, true)));
    ASSERT_TRUE(store_.upsert(profile("far", "codex", "devbox")));
    struct Case {
        std::optional<std::string> id;
        std::string agent;
        std::optional<std::string> host;
        std::optional<std::string> answer;  // the profile id
        std::string_view error;             // when refused
    };
    // An absent id asks for the default of that agent and host, while an empty id asks for no
    // account, so it gives none even though "cl" is the claude-code default. A named id must match
    // both agent and host: "far" is refused without its host, and "cx" is refused for another
    // agent.
    const std::vector<Case> cases = {
        {std::nullopt, "codex", std::nullopt, "cx", ""},
        {std::nullopt, "claude-code", std::nullopt, "cl", ""},
        {std::nullopt, "codex", "devbox", std::nullopt, ""},  // no default there
        {std::string(), "claude-code", std::nullopt, std::nullopt, ""},
        {std::nullopt, "shell", std::nullopt, std::nullopt, ""},
        {"far", "codex", "devbox", "far", ""},
        {"far", "codex", std::nullopt, std::nullopt, text::other_owner},
        {"cx", "claude-code", std::nullopt, std::nullopt, text::other_owner},
        {"gone", "codex", std::nullopt, std::nullopt, text::gone},
    };
    for (const Case& c : cases) {
        auto got = store_.resolve(c.id, c.agent, c.host);
        const std::string label = c.id.value_or("(none)") + " " + c.agent;
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error().message, c.error) << label;
            // An id that is not in the catalog is the one refusal with not_found; a profile that
            // belongs elsewhere is a bad request.
            EXPECT_EQ(got.error().code, c.error == text::gone ? "not_found" : "bad_request");
            continue;
        }
        ASSERT_TRUE(got) << label << ": " << got.error().message;
        // The result is an optional inside an expected, so the first arrow reaches the optional
        // and the second dereference reaches the profile. Reducing it to an optional id lets one
        // comparison cover both "none" and "this one".
        EXPECT_EQ(got->has_value() ? std::optional((*got)->id) : std::nullopt, c.answer) << label;
    }
}

// Each case makes a change to a profile that is otherwise valid and names the rule it must break,
// with the accepted values at the limits beside the refused ones.
TEST(AccountValidate, FieldRules) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(AgentAccountProfile&);
        std::string_view error;  // empty: accepted
    };
    // The blank label includes an ideographic space, so blankness is not judged by ASCII alone. A
    // ".." segment is refused in both kinds of path even where the path is absolute, but "." and
    // doubled slashes are accepted in a home. The 121-byte label counts its leading space, so the
    // length is taken before any trimming.
    const std::vector<Case> cases = {
        {"plain", [](AgentAccountProfile&) {}, ""},
        {"id of 80", [](AgentAccountProfile& p) { p.id = std::string(80, 'a'); }, ""},
        {"id of 81", [](AgentAccountProfile& p) { p.id = std::string(81, 'a'); }, text::bad_id},
        {"id with dot", [](AgentAccountProfile& p) { p.id = "a.b"; }, text::bad_id},
        {"blank label", [](AgentAccountProfile& p) { p.label = " \u3000 "; }, text::bad_label},
        {"tab in label", [](AgentAccountProfile& p) { p.label = "a\tb"; }, text::bad_label},
        {"C1 in label", [](AgentAccountProfile& p) { p.label = "a\u0085b"; }, text::bad_label},
        // 80 characters in 120 bytes: the limit is on bytes.
        {"label of 120 bytes", [](AgentAccountProfile& p) {
             p.label = std::string(40, 'x');
             // Each of these characters takes two bytes in UTF-8, so 40 + 40 * 2 gives the 120.
             for (int i = 0; i < 40; ++i) p.label += "\u00e9";
         }, ""},
        {"label of 121 bytes", [](AgentAccountProfile& p) { p.label = " " + std::string(120, 'x'); }, text::bad_label},
        {"other agent", [](AgentAccountProfile& p) { p.agent = "gemini"; }, text::bad_agent},
        {"empty host", [](AgentAccountProfile& p) { p.host = ""; }, text::bad_host},
        {"store on codex", [](AgentAccountProfile& p) { p.login_store = "/s"; }, text::store_not_here},
        {"store with host", [](AgentAccountProfile& p) { p.agent = "claude-code"; p.host = "h"; p.login_store = "/s"; }, text::store_not_here},
        {"relative store", [](AgentAccountProfile& p) { p.agent = "claude-code"; p.login_store = "s"; }, text::bad_store},
        {"store with ..", [](AgentAccountProfile& p) { p.agent = "claude-code"; p.login_store = "/a/../s"; }, text::bad_store},
        {"home root", [](AgentAccountProfile& p) { p.config_home = "/"; }, text::bad_home},
        {"home tilde", [](AgentAccountProfile& p) { p.config_home = "~/"; }, text::bad_home},
        {"home of a user", [](AgentAccountProfile& p) { p.config_home = "~bob/x"; }, text::bad_home},
        {"relative home", [](AgentAccountProfile& p) { p.config_home = "x/y"; }, text::bad_home},
        {"home with ..", [](AgentAccountProfile& p) { p.config_home = "~/a/../b"; }, text::bad_home},
        {"home with . and //", [](AgentAccountProfile& p) { p.config_home = "/a/.//b"; }, ""},
    };
    for (const Case& c : cases) {
        // A fresh profile for every case keeps one change from carrying over into the next.
        AgentAccountProfile p = profile("ok");
        c.change(p);
        auto valid = validate(p);
        if (c.error.empty()) {
            EXPECT_TRUE(valid) << c.name << ": " << valid.error().message;
        } else {
            ASSERT_FALSE(valid) << c.name;
            EXPECT_EQ(valid.error().message, c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace pemu::engine::accounts
