// Requests to the daemon through the real program: version, activity, and
// the exit statuses that tell a missing daemon, a stopped one and its
// errors apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/proto/session/companions.hpp"
#include "pemu/test/environment.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace {

using namespace std::chrono_literals;
using pemu::test::TempDir;

// Runs the real program and compares its exit status, standard output and standard error with
// exact texts. Tests that need a daemon start their own, and its cli() gives a runner that reaches
// that daemon. Tests for a missing or foreign peer build a runner by hand and point PEMUTAL_SOCKET
// at a path of their choosing. The last test calls the request routine inside the test process
// instead, so it has to set the environment of that process itself.
TEST(Version, ReportsTheRunningEngine) {
    const test::Daemon daemon;
    const auto text = daemon.cli().run({"version"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "");
    // regex_match has to cover the whole output, so a stray line fails the test. The pid is pinned
    // to this daemon, which leaves the 64 hex digits of the catalog as the part free to vary.
    const std::regex shape(
        "pemutal 0\\.1\\.0\nEngine pemu-engine-0\\.1\\.0\\+catalog\\.[0-9a-f]{64} "
        "\\(pid " +
        std::to_string(daemon.pid()) + ", protocol 1\\)\n");
    EXPECT_TRUE(std::regex_match(text.out, shape)) << text.out;

    // Comparing with the earlier text works because the same daemon is still running, so the pid
    // in the output has not changed.
    for (const std::string word : {"-V", "--version"}) {
        EXPECT_EQ(daemon.cli().run({word}).out, text.out) << word;
    }

    const auto as_json = daemon.cli().run({"version", "--json"});
    EXPECT_EQ(as_json.status, 0);
    auto value = json::parse(as_json.out);
    ASSERT_TRUE(value) << as_json.out;
    // Writing the parsed value back must give the same bytes, which pins the program to the form
    // json::to_text produces, with one newline after it.
    EXPECT_EQ(as_json.out, json::to_text(*value) + "\n");
    EXPECT_EQ(*value->find("cli"), json::Value("0.1.0"));
    EXPECT_EQ(json::to_text(*value->find("proto")), "1");
    const json::Value* engine = value->find("engine");
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(*engine->find("kind"), json::Value("pemu-engine-core"));
    EXPECT_EQ(json::to_text(*engine->find("pid")), std::to_string(daemon.pid()));
    EXPECT_EQ(json::to_text(*engine->find("proto")), "1");
}

// The version command reports on the daemon without depending on it: a missing socket changes the
// engine line, but the status stays 0 and standard error stays empty. The activity command treats
// the same situation as a failure with status 4.
TEST(Version, UnreachableDaemonIsNoError) {
    const TempDir dir("pemutal-version");
    test::Cli cli;
    // The directory exists and nothing creates this file in it, so what is missing is the socket,
    // not the path leading to it.
    cli.env["PEMUTAL_SOCKET"] = (dir.path() / "missing.sock").string();
    const auto text = cli.run({"version"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "pemutal 0.1.0\nEngine unreachable at " + cli.env["PEMUTAL_SOCKET"] + "\n");
    EXPECT_EQ(text.err, "");
    // In JSON the engine key stays present with the value null, so a script can read it without
    // first checking that it exists.
    const auto as_json = cli.run({"version", "--json"});
    EXPECT_EQ(as_json.out, R"({"cli":"0.1.0","engine":null,"proto":1})"
                           "\n");
}

// A peer that says hello as an engine of another kind, which the real
// daemon never does.
TEST(Version, AnotherEngineKindCountsAsUnreachable) {
    const TempDir dir("pemutal-fake");
    const std::string path = (dir.path() / "fake.sock").string();
    // Listening begins before the thread and the program start, so the program cannot try to
    // connect too early.
    auto listener = platform::stream_socket::listen(path);
    ASSERT_TRUE(listener);
    // The thread captures the listener by reference. It is declared later, so its destructor joins
    // it before the listener goes away, also when a check fails.
    std::jthread peer([&] {
        auto conn = platform::stream_socket::accept(listener->get());
        if (!conn) return;
        auto line = platform::unix_socket::read_line_until(conn->get(),
                                                           platform::Clock::now() + 30s, 1 << 20);
        (void)platform::poll::set_nonblocking(*conn, false);
        if (!line) return;
        auto request = json::parse(*line);
        // The reply has to carry the id of the request it answers. A request that cannot be
        // parsed, or whose id is missing or not a number, is answered with id 0.
        const json::Value* id_value = request ? request->find("id") : nullptr;
        const json::Number* number = id_value != nullptr ? id_value->if_number() : nullptr;
        const std::uint64_t id = number != nullptr ? number->u64() : 0;
        // The reply is a success with protocol 1, the number the real engine reports too, so the
        // protocol cannot be the reason for turning it down. The kind has the same 16 characters
        // in length as "pemu-engine-core", so a comparison of lengths would not tell them apart.
        const std::string reply = R"({"id":)" + std::to_string(id) +
                                  R"(,"ok":{"build":"other","engineKind":"other-engine-kin",)"
                                  R"("pid":1,"proto":1}})"
                                  "\n";
        (void)platform::stream_socket::send_all(conn->get(), reply);
    });
    test::Cli cli;
    cli.env["PEMUTAL_SOCKET"] = path;
    const auto text = cli.run({"version"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "pemutal 0.1.0\nEngine unreachable at " + path + "\n");
}

// An activity log of `count` entries, one session each, oldest first.
std::string activity_fixture(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        proto::ActivityEntry entry;
        entry.id = "a_" + std::to_string(i);
        // Starting at 1000 keeps the ids at four digits: entry 69, the last of 70, becomes s_1069.
        entry.session_id.value = "s_" + std::to_string(1000 + i);
        // Even entries are finished and odd ones need input, so the two newest of 70 show both
        // kinds in the table check.
        entry.kind = i % 2 == 0 ? proto::ActivityKind::finished : proto::ActivityKind::needs_input;
        // Each entry is one millisecond later than the one before, so the order by time agrees
        // with the order in the file.
        entry.at = proto::DateMillis(1.7e12 + i);
        entry.title = "task " + std::to_string(i);
        entry.agent_id = "claude-code";
        entry.cwd = "/home/u/p";
        text += proto::activity_log_line(entry);
    }
    return text;
}

// Output that does not parse, or has no entries array, counts as 0. No caller expects 0, so broken
// output fails the comparison instead of passing or crashing.
std::size_t entries_in(const std::string& out) {
    auto value = json::parse(out);
    if (!value) return 0;
    const json::Value* entries = value->find("entries");
    return entries != nullptr && entries->is_array() ? entries->as_array().size() : 0;
}

TEST(Activity, LimitAndOutput) {
    // Seventy entries are more than the default of 50 and fewer than the cap of 300, so a default,
    // a small limit and a capped one give different counts.
    const test::Daemon daemon(test::Seed{{"activity-log.jsonl", activity_fixture(70)}});
    const test::Cli cli = daemon.cli();

    // A limit of 0 is raised to 1 and does not mean "none" or "no limit".
    const auto one = cli.run({"activity", "--limit", "0", "--json"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 1);
    EXPECT_EQ(entries_in(one.out), 1U);
    EXPECT_NE(one.out.find(R"("sessionID":"s_1069")"), std::string::npos);  // the newest

    struct Case {
        std::vector<std::string> args;
        std::size_t entries;
    };
    // A value that is missing, not a number, negative or as large as 70000 falls back to the
    // default of 50, while 500 is accepted and capped. When the option is repeated, the first
    // value counts: 2 and then 9 gives 2.
    const Case cases[] = {
        {{"--json"}, 50},
        {{"--limit", "3", "--json"}, 3},
        {{"--limit", "+4", "--json"}, 4},
        {{"--limit", "x", "--json"}, 50},
        {{"--limit", "70000", "--json"}, 50},
        {{"--limit", "-1", "--json"}, 50},
        {{"--limit", "500", "--json"}, 70},  // 300 asked, 70 there
        {{"--json", "--limit"}, 50},
        {{"--limit", "2", "--limit", "9", "--json"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"activity"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(entries_in(cli.run(args).out), c.entries) << c.args[0] << " " << c.args.back();
    }

    // The newest entry comes first, and the kind is padded to 12 characters: "needsInput" takes 10
    // and two blanks.
    const auto table = cli.run({"activity", "--limit", "2"});
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.out,
              "needsInput  s_1069            task 69\n"
              "finished    s_1068            task 68\n");
}

// An empty log gives no heading or notice in the table form, whereas the JSON form still prints a
// complete object with an empty array.
TEST(Activity, EmptyLogPrintsNothing) {
    const test::Daemon daemon;
    const auto table = daemon.cli().run({"activity"});
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.out, "");
    EXPECT_EQ(daemon.cli().run({"activity", "--json"}).out, "{\"entries\":[]}\n");
}

TEST(ExitStatus, DaemonFailuresAreToldApart) {
    const TempDir dir("pemutal-exit");
    struct Case {
        std::string socket;
        int status;
        std::string err_prefix;
    };
    const Case cases[] = {
        {"/nonexistent", 4, "pemutal: daemon socket: "},
        {"", 4, "pemutal: daemon socket: "},
        {(dir.path() / "plain-file").string(), 4, "pemutal: daemon socket: "},
    };
    // The table above holds just the path, so the file can be created here, before the loop uses
    // it. It exists but is a regular file, which covers a path that is there and cannot be
    // connected to.
    pemu::test::write_file(dir.path() / "plain-file", "");
    for (const Case& c : cases) {
        test::Cli cli;
        cli.env["PEMUTAL_SOCKET"] = c.socket;
        const auto run = cli.run({"activity"});
        EXPECT_EQ(run.status, c.status) << c.socket;
        EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << run.err;
        // One newline means the failure is reported as a single line.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// A stopped daemon still exists but does not answer, so this ends with status 2, apart from the 4
// of a daemon that cannot be reached.
TEST(ExitStatus, StoppedDaemonTimesOut) {
    test::Daemon daemon;
    daemon.stop();
    const auto run = daemon.cli().run({"activity"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "pemutal: daemon request timed out\n");
    // The checks before resume() are EXPECTs, which do not leave the test, so the daemon is
    // resumed even when one of them fails.
    EXPECT_EQ(run.out, "");
    daemon.resume();
}

// The request routine itself, against the daemon's error answers.
TEST(ExitStatus, DaemonErrorsMapByCode) {
    const test::Daemon daemon;
    // The request routine is given no socket path, so the path has to come from this process's
    // environment while the guard lives.
    const pemu::test::EnvVar socket("PEMUTAL_SOCKET", daemon.socket().string());
    const pemu::test::EnvVar caller("PEMUTAL_SESSION_ID", nullptr);

    auto missing = request("session.read_screen",
                           json::Value(json::Object{{"sessionID", json::Value("s_none")}}), 10s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, 3);
    EXPECT_TRUE(missing.error().message.starts_with("not_found: ")) << missing.error().message;

    // The limit of -1 goes to the daemon as it is and is refused. On the command line the same
    // value falls back to the default and never causes this error.
    auto bad = request("activity.list", json::Value(json::Object{{"limit", json::Value(-1)}}), 10s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, 1);
    EXPECT_TRUE(bad.error().message.starts_with("bad_request: ")) << bad.error().message;

    // On success the caller gets the content of the answer directly, so engineKind is found at the
    // top level.
    auto hello = request("hello", json::Value(json::Object{{"proto", json::Value(1)}}), 10s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello->find("engineKind"), json::Value("pemu-engine-core"));
}

}  // namespace
}  // namespace pemu::pemutal
