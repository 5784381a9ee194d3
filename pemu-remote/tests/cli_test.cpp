// The remote agent as the daemon meets it over SSH: one process per command,
// its status, and the exact bytes of both output streams.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pemu/remote/build.hpp"
#include "pemu/remote/command.hpp"
#include "pemu/test/command.hpp"
#include "remote_program.hpp"

namespace pemu::remote {
namespace {

using testing::ProgramSpec;
using testing::remote_program;
using testing::run_program;
using testing::run_remote;

struct UsageCase {
    std::vector<std::string> args;
    std::string message;
};

TEST(RemoteCli, UsageErrorsGoToStandardErrorWithStatusTwoAndNothingOnStandardOutput) {
    const std::vector<UsageCase> cases{
        {{}, "a command is required; use --help"},
        {{"help", "x"}, "unexpected argument x"},
        {{"--version", "--help"}, "unexpected argument --help"},
        {{"Probe"}, "unknown command Probe; use --help"},
        {{"prob"}, "unknown command prob; use --help"},
        {{"--help=1"}, "unknown command --help=1; use --help"},
        {{"launch", "now"}, "unexpected argument now"},
        {{"probe", "--format"}, "probe accepts only --format=json"},
        {{"probe", "--format=JSON"}, "probe accepts only --format=json"},
        {{"probe", "--format", "yaml"}, "probe accepts only --format=json"},
        {{"probe", "--format", "json", "x"}, "probe accepts only --format=json"},
        {{"probe", "--format=json", "--format=json"}, "probe accepts only --format=json"},
        {{"__holder-file"}, "an internal identifier is required"},
        {{"__holder-file", "a/b", "relative"}, "the internal identifier is invalid"},
        {{"__holder-file", "abc"}, "an internal state root is required"},
        {{"__holder-file", "abc", "relative"}, "the internal state root must be absolute"},
        {{"__holder-file", "abc", "/root", "x"}, "unexpected argument x"},
        {{"__persistence-witness-arg", std::string(129, 'a'), "/s"},
         "the internal identifier is invalid"},
        {{"__process-guard"}, "__process-guard requires one process pid"},
        {{"__process-guard", "5", "6"}, "__process-guard requires one process pid"},
        {{"__process-guard", "0"}, "__process-guard pid is invalid"},
        {{"__process-guard", "1"}, "__process-guard pid is invalid"},
        {{"__process-guard", "-5"}, "__process-guard pid is invalid"},
        {{"__process-guard", " 5"}, "__process-guard pid is invalid"},
        {{"__process-guard", "4294967296"}, "__process-guard pid is invalid"},
        {{"--account-facts"}, "account worker expects one UID"},
        {{"--account-facts", "1", "2"}, "account worker expects one UID"},
        {{"--account-facts", "4294967296"}, "account UID exceeds native range"},
        {{"--account-facts", "+1"}, "account UID must be an unsigned decimal integer"},
        {{"--account-facts", " 1"}, "account UID must be an unsigned decimal integer"},
        {{"--account-facts", ""}, "account UID must be an unsigned decimal integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto run = run_remote(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "pemu-remote: " + c.message + "\n");
    }
}

TEST(RemoteCli, HelpPrintsTheSameTextUnderEverySpelling) {
    const auto help = run_remote({"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.size(), 992u);
    EXPECT_EQ(help.out, help_text);
    EXPECT_EQ(help.err, "");
    for (const char* alias : {"-h", "--help"}) {
        EXPECT_EQ(run_remote({alias}).out, help.out) << alias;
    }
    // Internal commands are not offered.
    EXPECT_EQ(help.out.find("__"), std::string::npos);
    EXPECT_EQ(help.out.find("account"), std::string::npos);
}

TEST(RemoteCli, VersionPrintsTheBuildIdThatProbeReports) {
    const auto version = run_remote({"version"});
    ASSERT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pemu-remote " + std::string(build_id) + "\n");
    for (const char* alias : {"-V", "--version"}) EXPECT_EQ(run_remote({alias}).out, version.out);
    const auto probe = run_remote({"probe", "--format=json"});
    EXPECT_NE(probe.out.find("\"buildId\":\"" + std::string(build_id) + "\""), std::string::npos);
}

TEST(RemoteCli, ProbeFormsAgreeAndTheDigestIsThatOfTheProgramFile) {
    const auto one = run_remote({"probe", "--format=json"});
    const auto two = run_remote({"probe", "--format", "json"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, two.out);
    EXPECT_EQ(one.out, run_remote({"probe", "--format=json"}).out);
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 1);
    EXPECT_TRUE(one.out.ends_with("]}\n"));

    const auto sum = test::run_shell("sha256sum " + remote_program());
    ASSERT_EQ(sum.status, 0);
    const std::string digest = sum.out.substr(0, 64);
    EXPECT_NE(one.out.find("\"artifactSha256\":\"" + digest + "\""), std::string::npos) << one.out;

    const std::string expected_head =
        "{\"protocol\":{\"major\":1,\"minor\":23},\"buildId\":\"" + std::string(build_id) +
        "\",\"artifactSha256\":\"" + digest +
        "\",\"target\":\"x86_64-unknown-linux-musl\",\"os\":\"linux\",\"arch\":\"x86_64\","
        "\"supported\":true,\"holderAvailable\":true,\"capabilities\":[\"process-facts-v1\",";
    EXPECT_TRUE(one.out.starts_with(expected_head)) << one.out;
    EXPECT_TRUE(one.out.ends_with("\"list-dir-v1\",\"grid-history-v1\"]}\n"));
    // Nine members, the protocol's two, 26 capabilities.
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), ','), 8 + 1 + 25);
}

TEST(RemoteCli, ProbeWithoutAFormatIsIndentedOneMemberPerLine) {
    const auto pretty = run_remote({"probe"});
    ASSERT_EQ(pretty.status, 0);
    EXPECT_TRUE(
        pretty.out.starts_with("{\n  \"protocol\": {\n    \"major\": 1,\n    \"minor\": 23\n  },\n"
                               "  \"buildId\": \""))
        << pretty.out;
    EXPECT_NE(pretty.out.find("  \"supported\": true,\n  \"holderAvailable\": true,\n"
                              "  \"capabilities\": [\n    \"process-facts-v1\",\n"),
              std::string::npos);
    EXPECT_TRUE(pretty.out.ends_with("    \"grid-history-v1\"\n  ]\n}\n"));
    EXPECT_EQ(pretty.out, run_remote({"probe"}).out);
}

// A launch request of exactly `size` bytes: a well-formed object padded with
// blanks, which the reader accepts as surrounding white space. Its relative
// folder fails the request's own check, so nothing is started.
std::string padded_launch(std::size_t size) {
    std::string json =
        R"({"sessionId":"s1","sessionToken":"0123456789abcdef","argv":["sh"],"cwd":"rel",)"
        R"("environment":[],"cols":80,"rows":24,"persistence":"non-persistent"})";
    json.resize(size, ' ');
    return json;
}

TEST(RemoteCli, ARequestOfExactlyTheLimitIsReadAndOneByteMoreIsRefusedUnread) {
    const auto at_limit = run_remote({"launch"}, padded_launch(1048576));
    EXPECT_EQ(at_limit.status, 1);
    EXPECT_EQ(at_limit.err,
              "pemu-remote: invalid launch request: cwd must be an absolute NUL-free path\n");
    EXPECT_EQ(at_limit.out, "");

    const auto over = run_remote({"launch"}, padded_launch(1048577));
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.err, "pemu-remote: JSON request exceeds its size limit\n");
    EXPECT_EQ(over.out, "");

    // Whatever the content: the size is judged before any parsing.
    const auto zeros =
        test::run_shell_split("head -c 1048577 /dev/zero | " + remote_program() + " launch");
    EXPECT_EQ(zeros.status, 1);
    EXPECT_EQ(zeros.err, "pemu-remote: JSON request exceeds its size limit\n");
}

struct LimitCase {
    std::string command;
    std::size_t limit;
    std::string request;  // valid, shorter than the limit
};

TEST(RemoteCli, EveryRequestReadingCommandHasItsOwnLimit) {
    const std::string selector = R"({"sessionId":"s","sessionToken":"0123456789abcdef"})";
    const std::vector<LimitCase> cases{
        {"inspect", 65536, selector},
        {"kill", 65536, selector},
        {"environment", 65536, R"({"timeoutMillis":5})"},
        {"directories", 8192, R"({"path":"/"})"},
        {"list-dir", 16384, selector},
        {"usage", 524288, R"({})"},
        {"executables", 1048576, R"({"queries":[]})"},
        {"persistence", 4096, R"({"nonce":"n","action":"check"})"},
        {"__persistence-witness", 4096, R"({"nonce":"n"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string at = c.request;
        at.resize(c.limit, '\n');
        // Read whole and past the reader: whatever the command then answers,
        // it is not the size refusal.
        const auto accepted = run_remote({c.command}, at);
        EXPECT_EQ(accepted.err.find("exceeds its size limit"), std::string::npos) << accepted.err;
        EXPECT_EQ(accepted.err.find(" at line "), std::string::npos) << accepted.err;
        at.push_back('\n');
        const auto refused = run_remote({c.command}, at);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "pemu-remote: JSON request exceeds its size limit\n");
    }
}

TEST(RemoteCli, OnlyWhiteSpaceMayFollowTheRequest) {
    const std::string request = R"({"path":"/"})";
    EXPECT_EQ(run_remote({"directories"}, request + "\n\n\r\n\t ").status, 0);
    EXPECT_EQ(run_remote({"directories"}, request + "\nx").err,
              "pemu-remote: trailing characters at line 2 column 1\n");
    EXPECT_EQ(run_remote({"directories"}, request + request).err,
              "pemu-remote: trailing characters at line 1 column 13\n");
    const auto missing = run_remote({"directories"}, "{}");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "pemu-remote: missing field `path` at line 1 column 2\n");
    const auto empty = run_remote({"persistence"}, "");
    EXPECT_EQ(empty.status, 1);
    EXPECT_TRUE(empty.err.starts_with("pemu-remote: EOF while parsing")) << empty.err;
}

TEST(RemoteCli, CommandsWithoutARequestFailAsUnavailableWithoutReadingInput) {
    for (const char* command : {"list", "gc"}) {
        const auto run = run_remote({command}, "not json");
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  std::string("pemu-remote: ") + command + " is not available in this build\n");
    }
}

std::string passwd_entry_of_root() {
    std::ifstream in("/etc/passwd");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t at = 0;
        for (;;) {
            const auto colon = line.find(':', at);
            fields.push_back(
                line.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
            if (colon == std::string::npos) break;
            at = colon + 1;
        }
        if (fields.size() == 7 && fields[2] == "0") {
            return R"({"uid":0,"name":")" + fields[0] + R"(","homeDirectory":")" + fields[5] +
                   R"("})";
        }
    }
    return {};
}

TEST(RemoteCli, AccountFactsWritesOneReplyWithoutALineFeed) {
    const auto root = run_remote({"--account-facts", "0"});
    ASSERT_EQ(root.status, 0) << root.err;
    const std::string account = passwd_entry_of_root();
    ASSERT_FALSE(account.empty());
    EXPECT_EQ(root.out, R"({"version":1,"result":{"status":"available","value":)" + account + "}}");
    EXPECT_EQ(root.err, "");

    const auto nobody_listed = run_remote({"--account-facts", "4294967295"});
    EXPECT_EQ(nobody_listed.status, 0);
    EXPECT_EQ(nobody_listed.out,
              R"({"version":1,"result":{"status":"unavailable","reason":"not_found"}})");
}

TEST(RemoteCli, AClosedStandardOutputIsReplacedAndAVanishedReaderIsAFailure) {
    // Descriptor 1 closed: the program opens the null device there, so its
    // own files never take that number, and the command still succeeds.
    const auto closed = test::run_shell_split(remote_program() + " version >&-");
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.err, "");

    // A reader that is gone: the write fails and is reported, not a signal.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    ProgramSpec spec;
    spec.args = {"--help"};
    spec.stdout_fd = fds[1];
    const auto run = run_program(spec);
    ::close(fds[1]);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("pemu-remote: Broken pipe")) << run.err;
}

TEST(RemoteCli, TheProgramIsStaticAndLoadsNoAccountOrCryptoModules) {
#ifndef PEMU_REMOTE_STATIC_BUILD
    GTEST_SKIP() << "the sanitizer build links the program dynamically";
#endif
    const auto ldd = test::run_shell("ldd " + remote_program() + " 2>&1");
    EXPECT_NE(ldd.out.find("not a dynamic executable"), std::string::npos) << ldd.out;

    if (test::run_shell("command -v strace >/dev/null").status != 0) {
        FAIL() << "strace is missing: run scripts/setup";
    }
    // A container may forbid tracing altogether.
    if (test::run_shell("strace -o /dev/null true >/dev/null 2>&1; echo $?").out != "0\n") {
        GTEST_SKIP() << "strace cannot trace here";
    }
    const test::TempDir dir{"pemu-remote-strace"};
    const std::string trace = dir / "trace";
    for (const std::string_view args : {"probe --format=json", "--account-facts 0", "version"}) {
        const auto run =
            test::run_shell("strace -f -e trace=open,openat -o " + trace + " " + remote_program() +
                            " " + std::string(args) + " >/dev/null 2>&1; echo $?");
        ASSERT_EQ(run.out, "0\n") << args;
        const std::string opened = test::file_bytes(trace);
        EXPECT_EQ(opened.find("libnss"), std::string::npos) << args << "\n" << opened;
        EXPECT_EQ(opened.find("openssl.cnf"), std::string::npos) << args << "\n" << opened;
        EXPECT_EQ(opened.find(".so"), std::string::npos) << args << "\n" << opened;
    }
}

// The daemon uploads the copy in bin/, and refuses one over 64 MiB: every
// copy is stripped, its debug info kept in the file its link names, beside
// it, and made from this very build (the same build id).
TEST(RemoteCli, EveryCopyOfTheProgramIsStrippedWithItsDebugFileBesideIt) {
#ifndef PEMU_REMOTE_STATIC_BUILD
    GTEST_SKIP() << "the sanitizer build keeps the debug info in the program";
#endif
    const auto build_id_note = [](const std::string& file) {
        const auto notes = test::run_shell("readelf -n " + file + " 2>&1");
        const auto at = notes.out.find("Build ID: ");
        return at == std::string::npos ? std::string() : notes.out.substr(at, notes.out.find('\n', at) - at);
    };
    for (const std::string& program : {remote_program(), pemu::test::binary_dir() + "/bin/pemu-remote"}) {
        SCOPED_TRACE(program);
        const auto sections = test::run_shell("readelf -S -W " + program + " 2>&1");
        ASSERT_NE(sections.out.find(".text"), std::string::npos) << sections.out;
        EXPECT_EQ(sections.out.find(".debug_"), std::string::npos) << sections.out;
        const auto link = test::run_shell("readelf --string-dump=.gnu_debuglink " + program + " 2>&1");
        EXPECT_NE(link.out.find("pemu-remote.debug"), std::string::npos) << link.out;

        // The debug file is the same build's (a release build without -g
        // keeps no debug sections in it, so its build id is what tells).
        const std::string debug = program + ".debug";
        ASSERT_TRUE(std::filesystem::is_regular_file(debug)) << debug;
        const std::string id = build_id_note(program);
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(build_id_note(debug), id);
    }
}

}  // namespace
}  // namespace pemu::remote
