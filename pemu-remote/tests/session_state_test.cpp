// session.json on a real file system: the size limit judged before reading,
// the schema, the reader's rules, and a write that fails at each of its file
// steps without harming the old file.

#include "pemu/remote/session_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "pemu/test/no_randomness.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::remote {
namespace {

namespace fs = std::filesystem;

const std::string boot = "6f1c2a94-8d3b-4e57-9a10-2b3c4d5e6f70";

std::string record_text(std::string_view schema = "1", std::string_view child = "") {
    return std::string(R"({"schema":)") + std::string(schema) +
           R"(,"sessionId":"s1","sessionIncarnation":"0123456789abcdef0123456789abcdef",)"
           R"("holderBuildId":"b","holderPid":42,"processState":{"state":"running","pid":43},)" +
           std::string(child) +
           R"("cols":80,"rows":24,"outputOffset":7,"snapshotSequence":3,"controllerEpoch":2,)"
           R"("persistence":"native-detach","createdAtUnixMs":1700000000000})";
}

std::string child_identity(std::string_view extra = "") {
    return R"("childIdentity":{"pid":43,"birth":{"platform":"linux","bootId":")" + boot +
           R"(","startTicks":12345,"clockTicksPerSecond":100})" + std::string(extra) + "},";
}

class SessionStateFile : public ::testing::Test {
  protected:
    test::TempDir dir{"pemu-remote-session"};
    std::string path = dir / "session.json";

    Result<SessionState> load_text(std::string_view text) {
        test::write_file(path, text);
        return load_session_state(path);
    }

    std::set<std::string> leftovers() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const auto name = e.path().filename().string();
            if (name.starts_with(".session-")) names.insert(name);
        }
        return names;
    }
};

TEST_F(SessionStateFile, TheSizeLimitIsJudgedBeforeAnythingIsParsed) {
    std::string at_limit = record_text();
    at_limit.resize(65536, ' ');
    auto loaded = load_text(at_limit);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->holder_pid, 42u);

    // One byte more fails unread, whatever the bytes are.
    auto over = load_text(std::string(65537, '\0'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "session state exceeds its size limit");
    EXPECT_EQ(over.error().kind, ErrorKind::invalid_data);
}

TEST_F(SessionStateFile, TheReaderTakesTheRecordByItsRules) {
    struct Case {
        std::string text;
        std::string error;  // empty: loads
    };
    const std::vector<Case> cases{
        {record_text(), ""},
        {record_text("1", R"("childIdentity":null,)"), ""},
        {record_text("1", child_identity()), ""},
        {record_text("1", R"("extra":[1,{"a":[2,{"b":null}]},3],)"), ""},
        {record_text() + "\n", ""},
        {record_text("2"), "unsupported session state schema"},
        {record_text("70000"), "invalid value: integer `70000`, expected u16 at line 1 column 15"},
        {record_text("1", R"("cols":81,)"), "duplicate field `cols` at line 1 column"},
        {record_text() + "x", "trailing characters at line 1 column"},
        {record_text("1", child_identity(R"(,"extra":1)")),
         "unknown field `extra`, expected `pid` or `birth`"},
        {R"({"schema":1})", "missing field `sessionId`"},
        {"[1]", "invalid length 1, expected struct SessionState with 14 elements"},
        {"\"text\"", "expected struct SessionState"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto loaded = load_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(loaded) << loaded.error().message;
            continue;
        }
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.error().message.find(c.error), std::string::npos)
            << loaded.error().message;
        EXPECT_EQ(loaded.error().kind, ErrorKind::invalid_data);
    }
}

TEST_F(SessionStateFile, TheArrayFormNeedsAllFourteenValues) {
    const std::string array =
        R"([1,"s1","inc","b",42,{"state":"exited","code":null,"signal":9},null,80,24,7,3,2,"non-persistent",5])";
    auto loaded = load_text(array);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_FALSE(loaded->child_identity);
    const auto* exited = std::get_if<proto::RemoteProcessExited>(&loaded->process_state.value);
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->signal, 9);
    EXPECT_FALSE(exited->code);
}

TEST_F(SessionStateFile, AWriteRoundTripsAndLeavesAnAbsentIdentityOut) {
    auto loaded = load_text(record_text("1", R"("childIdentity":null,)"));
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(write_session_state(path, *loaded));
    EXPECT_EQ(test::file_bytes(path), record_text());
    EXPECT_EQ(test::mode_of(path), 0600u);

    auto with_child = load_text(record_text("1", child_identity()));
    ASSERT_TRUE(with_child);
    ASSERT_TRUE(with_child->child_identity);
    ASSERT_TRUE(write_session_state(path, *with_child));
    EXPECT_EQ(test::file_bytes(path), record_text("1", child_identity()));
    EXPECT_EQ(load_session_state(path).value(), *with_child);
    EXPECT_TRUE(leftovers().empty());
}

Result<> fail_write(int, std::string_view) {
    return fail(ErrorKind::other, "injected write failure");
}
Result<> fail_sync(int) { return fail(ErrorKind::other, "injected sync failure"); }
Result<> fail_rename(const std::string&, const std::string&) {
    return fail(ErrorKind::other, "injected rename failure");
}

TEST_F(SessionStateFile, AFailureAtAnyFileStepKeepsTheOldFileAndRemovesTheTemporaryOne) {
    const std::string old = record_text();
    test::write_file(path, old);
    auto state = load_session_state(path).value();
    state.output_offset = 99;
    const auto& real = default_session_write_steps();
    const std::vector<std::pair<std::string, SessionWriteSteps>> cases{
        {"injected write failure", {&fail_write, real.sync, real.rename}},
        {"injected sync failure", {real.write_all, &fail_sync, real.rename}},
        {"injected rename failure", {real.write_all, real.sync, &fail_rename}},
    };
    for (const auto& [message, steps] : cases) {
        SCOPED_TRACE(message);
        auto written = write_session_state(path, state, steps);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, message);
        EXPECT_EQ(test::file_bytes(path), old);
        EXPECT_TRUE(leftovers().empty());
    }

    // A real rename failure: the target is a folder.
    const std::string folder_target = dir / "folder";
    fs::create_directory(folder_target);
    EXPECT_FALSE(write_session_state(folder_target, state));
    EXPECT_TRUE(leftovers().empty());
    ASSERT_TRUE(write_session_state(path, state));
    EXPECT_EQ(load_session_state(path).value().output_offset, 99u);
}

TEST_F(SessionStateFile, ALinkAtTheTargetIsRefusedBeforeAnythingIsCreated) {
    const std::string elsewhere = dir / "elsewhere.json";
    test::write_file(elsewhere, record_text());
    fs::create_symlink(elsewhere, path);
    auto state = load_session_state(elsewhere).value();
    auto written = write_session_state(path, state);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "refusing to follow a symlink in remote state");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(load_session_state(path).error().message,
              "refusing to follow a symlink in remote state");
    EXPECT_EQ(write_session_state("session.json", state).error().message,
              "state path has no parent");
}

TEST(RandomHex, GivesTwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(random_hex(0).value(), "");
    const std::string twelve = random_hex(12).value();
    EXPECT_EQ(twelve.size(), 24u);
    EXPECT_EQ(twelve.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(random_hex(16).value(), random_hex(16).value());
}

// Without a random source there is no temporary name, so nothing is written.
TEST(RandomHexDeathTest, AFailingRandomSourceIsAnErrorAndNoWriteHappens) {
    const test::TempDir dir{"pemu-remote-random"};
    const std::string path = dir / "session.json";
    EXPECT_EXIT(
        {
            if (!test::deny_random_source()) std::_Exit(3);
            auto hex = random_hex(12);
            if (hex || hex.error().kind != ErrorKind::other ||
                !hex.error().message.starts_with("secure random source failed: ")) {
                std::_Exit(4);
            }
            auto written = write_session_state(path, SessionState{});
            std::_Exit(!written && written.error().message == hex.error().message ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace pemu::remote
