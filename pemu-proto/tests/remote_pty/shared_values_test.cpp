/*
 * Exercises the checks and JSON forms of small values used by the remote PTY protocol:
 * identifiers, session tokens, terminal dimensions, process state, version and environment
 * variable. The rule tests walk a table of inputs, many of them right at a limit, and compare the
 * refusal text as well as the verdict. Token tests also look at raw storage, because a released or
 * moved-from token must leave only zeros there. Reading a token from JSON does not apply the token
 * rule, so check_session_token has to run on the result afterwards.
 */
#include "pemu/proto/remote_pty/shared_values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "pemu/json/writer.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace {

TEST(RemoteIdentifier, LengthAndAlphabet) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The length limit sits between 128 and 129 bytes. The accented letter is two UTF-8 bytes and
    // is refused far below that limit, so letters outside ASCII do not belong to the alphabet.
    const Case cases[] = {
        {"abc-DEF.ghi_123", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"a b", false},
        {"a/b", false},
        {"caf\xc3\xa9", false},
        {"tab\there", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_identifier("session id", c.text).has_value(), c.ok) << c.text;
    }
}

TEST(RemoteIdentifier, ErrorQuotesTheValue) {
    struct Case {
        std::string text;
        std::string display;
    };
    const Case cases[] = {
        {"a b", R"(invalid session id "a b")"},
        {"", R"(invalid session id "")"},
        {"q\"\\\n", R"(invalid session id "q\"\\\n")"},
        {"\x01", R"(invalid session id "\u{1}")"},
    };
    for (const auto& c : cases) {
        auto r = check_identifier("session id", c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.display);
        // The error keeps the raw input beside the escaped display text, so for the newline case
        // value still holds a real newline.
        EXPECT_EQ(r.error().value, c.text);
    }
}

TEST(SessionTokenRule, LengthAndZeroBytes) {
    struct Case {
        std::string text;
        bool ok;
    };
    std::string with_zero(20, 'x');
    // At 20 bytes the length is within 16 to 512, so only the zero byte can cause the refusal.
    with_zero[7] = '\0';
    const Case cases[] = {
        {std::string(15, 'x'), false}, {std::string(16, 'x'), true},
        {std::string(512, 'x'), true}, {std::string(513, 'x'), false},
        {with_zero, false},            {"", false},
    };
    for (const auto& c : cases) {
        auto r = check_session_token(SessionToken(c.text));
        EXPECT_EQ(r.has_value(), c.ok) << c.text.size();
        if (!r) {
            EXPECT_EQ(r.error().display(), "invalid session token");
            EXPECT_EQ(r.error().debug(), "InvalidSessionToken");
        }
    }
}

TEST(SessionTokenRule, ZeroByteThroughJsonEscape) {
    auto t = record::read_bytes<SessionToken>(std::string(R"("0123456789\u0000abcdef")"));
    ASSERT_TRUE(t);
    // Ten digits, one byte for the escape and six letters make 17. The text was not cut at the
    // zero, and its length alone would pass the rule.
    EXPECT_EQ(t->value().size(), 17u);
    auto r = check_session_token(*t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().find("0123"), std::string::npos);
}

TEST(SessionTokenStorage, ReleaseLeavesOnlyZeros) {
    const std::string secret(40, 's');
    SessionToken token(secret);
    SessionToken copy = token;
    for (SessionToken* t : {&token, &copy}) {
        const auto before = t->storage_for_test();
        // Without this bound an empty view would satisfy the zero check below while proving
        // nothing.
        ASSERT_GE(before.size(), secret.size());
        t->release();
        const auto after = t->storage_for_test();
        // The same address before and after shows that the zeros are in the buffer that held the
        // secret, not in a fresh one.
        EXPECT_EQ(after.data(), before.data());
        EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](char c) { return c == 0; }));
        EXPECT_TRUE(t->value().empty());
    }
}

TEST(SessionTokenStorage, MovedFromShortTokenIsWiped) {
    SessionToken source("short");  // fits the inline buffer
    // Moving text out of an inline buffer copies its bytes, so the source would keep them unless
    // the move also wipes it.
    SessionToken target(std::move(source));
    EXPECT_EQ(target.value(), "short");
    const auto left = source.storage_for_test();  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](char c) { return c == 0; }));
}

TEST(SessionTokenJson, PlainStringBothWays) {
    SessionToken t("abc\"def\\ghi-0123456789");
    const std::string text = record::write_text(t);
    EXPECT_EQ(text, R"("abc\"def\\ghi-0123456789")");
    auto back = record::read_bytes<SessionToken>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
    EXPECT_FALSE(record::read_bytes<SessionToken>(std::string("17")));
}

TEST(TerminalDimensions, Bounds) {
    struct Case {
        std::uint16_t cols, rows;
        bool ok;
    };
    // Side and cell limits are separate: 4096x244 is 999424 cells and passes, 4096x245 is 1003520
    // and fails although both sides are allowed, and 4097x1 fails on its side alone.
    const Case cases[] = {
        {1000, 1000, true}, {1001, 1000, false}, {0, 10, false},    {10, 0, false},
        {4097, 1, false},   {1, 4097, false},    {4096, 244, true}, {4096, 245, false},
        {1, 1, true},       {65535, 65535, false},
    };
    for (const auto& c : cases) {
        auto r = validate_terminal_dimensions(c.cols, c.rows);
        EXPECT_EQ(r.has_value(), c.ok) << c.cols << "x" << c.rows;
        if (!r) {
            EXPECT_EQ(r.error().display(),
                      "invalid launch request: terminal dimensions must be non-zero, at most "
                      "4096x4096, and at most 1000000 cells");
        }
    }
}

TEST(RemoteProcessStateJson, ReadsTagAnywhereAndWritesBothExitKeys) {
    auto a = record::read_bytes<RemoteProcessState>(std::string(R"({"state":"running","pid":7})"));
    // The tag comes last here and an unknown key stands before it, so the reader cannot depend on
    // seeing state first.
    auto b = record::read_bytes<RemoteProcessState>(std::string(R"({"pid":7,"x":1,"state":"running"})"));
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(std::get<RemoteProcessRunning>(a->value).pid, 7u);

    auto none = record::read_bytes<RemoteProcessState>(std::string(R"({"state":"exited"})"));
    ASSERT_TRUE(none);
    EXPECT_EQ(std::get<RemoteProcessExited>(none->value), RemoteProcessExited{});

    auto negative =
        record::read_bytes<RemoteProcessState>(std::string(R"({"state":"exited","code":-3})"));
    ASSERT_TRUE(negative);
    EXPECT_EQ(std::get<RemoteProcessExited>(negative->value).code, -3);

    // An absent signal is written as null rather than left out, while the reader above accepts an
    // exited state with neither key.
    EXPECT_EQ(record::write_text(RemoteProcessState{RemoteProcessExited{0, std::nullopt}}),
              R"({"state":"exited","code":0,"signal":null})");
    EXPECT_EQ(record::write_text(RemoteProcessState{RemoteProcessRunning{42}}),
              R"({"state":"running","pid":42})");

    // In order: no pid, no tag, an unknown tag, and a pid of 2^32, one more than 32 bits can hold.
    for (const char* bad : {R"({"state":"running"})", R"({"pid":1})",
                            R"({"state":"paused","pid":1})",
                            R"({"state":"running","pid":4294967296})"}) {
        EXPECT_FALSE(record::read_bytes<RemoteProcessState>(std::string(bad))) << bad;
    }
}

TEST(SharedRecordsJson, VersionAndVariable) {
    EXPECT_EQ(record::write_text(ProtocolVersion{1, 17}), R"({"major":1,"minor":17})");
    EXPECT_FALSE(record::read_bytes<ProtocolVersion>(std::string(R"({"major":1})")));
    EXPECT_FALSE(record::read_bytes<ProtocolVersion>(std::string(R"({"major":70000,"minor":1})")));

    // The version is also written as a value tree (the stored remote binding)
    // and straight into an open file (the probe report).
    const json::Value tree = record::write_value(ProtocolVersion{1, 23});
    auto back = record::read_value<ProtocolVersion>(tree);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, (ProtocolVersion{1, 23}));

    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        json::FileSink sink(fileno(file));
        json::SinkWriter writer(sink);
        record::write_to(writer, ProtocolVersion{65535, 0});
        // The sink writes to the descriptor beneath the FILE, so its buffered bytes must be
        // flushed before the rewind and read below can see them.
        EXPECT_EQ(sink.flush(), 0);
    }
    std::rewind(file);
    char buf[64] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, file);
    std::fclose(file);
    EXPECT_EQ(std::string(buf, n), R"({"major":65535,"minor":0})");

    EXPECT_EQ(record::write_text(EnvironmentVariable{"A", ""}), R"({"name":"A","value":""})");
    EXPECT_FALSE(record::read_bytes<EnvironmentVariable>(std::string(R"({"name":"A"})")));
}

}  // namespace
}  // namespace pemu::proto
