// pemu-holder as a real process: its usage line, the account-facts worker,
// and held sessions run from spec files in a short temporary folder, read
// back through the output log.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/log/output_log.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"
#include "holder_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pemu;
using engine::HolderExitMarker;
using engine::HolderExitReason;
using engine::HolderExitStatus;
using namespace std::chrono_literals;
using namespace pemu::holder_test;

std::set<pid_t> members_of_group(pid_t pgid) {
    std::set<pid_t> members;
    auto found = platform::ProcFs().group_members(pgid, 1000);
    if (found) {
        for (const auto& member : *found) members.insert(member.pid);
    }
    return members;
}

std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    std::ranges::sort(names);
    return names;
}

std::string json_of(const HolderExitStatus& status) { return record::write_text(status); }

TEST(HolderProgram, UsageLineAndStatus64) {
    for (const std::string args : {"", "--group-guard x", "--manager", "--spec", "--relayx"}) {
        const HolderRun run = run_holder(args);
        EXPECT_EQ(run.status, 64) << args;
        EXPECT_EQ(run.out, "") << args;
        EXPECT_EQ(run.err, "usage: pemu-holder --manager <directory> | --spec <path>\n") << args;
    }
}

TEST(HolderProgram, AccountFactsAnswerRootWithoutNewline) {
    const HolderRun run = run_holder("--account-facts 0");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "{\"version\":1,\"result\":{\"status\":\"available\",\"value\":{\"uid\":0,"
              "\"name\":\"root\",\"homeDirectory\":\"/root\"}}}");
    EXPECT_EQ(run.err, "");
}

TEST(HolderProgram, AccountFactsWithoutAnAccountIsNotFound) {
    const HolderRun run = run_holder("--account-facts 4294967290");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{\"version\":1,\"result\":{\"status\":\"unavailable\",\"reason\":\"not_found\"}}");
}

TEST(HolderProgram, AccountFactsFailuresWriteNothing) {
    for (const std::string args : {"+5", "-5", "5a", "''", "4294967296", "", "1 2", "' 5'"}) {
        const HolderRun run = run_holder("--account-facts " + args);
        EXPECT_EQ(run.status, 1) << args;
        EXPECT_EQ(run.out, "") << args;
        EXPECT_EQ(run.err, "") << args;
    }
}

TEST(HolderProgram, UnreadableSpecIsReported) {
    const test::TempDir dir{"hs"};
    const std::string path = dir / "missing.json";
    const HolderRun run = run_holder("--spec " + path);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("pemu-holder: read " + path + ": ")) << run.err;
    EXPECT_NE(run.err.find("No such file"), std::string::npos) << run.err;
}

TEST(HolderProgram, SpecThatDoesNotParseIsConsumedAndReported) {
    for (const std::string text : {"{", "{\"sessionID\":\"s\"}", "[]"}) {
        const test::TempDir dir{"hs"};
        const std::string path = dir / "launch.json";
        test::write_file(path, text);
        const HolderRun run = run_holder("--spec " + path);
        EXPECT_EQ(run.status, 1) << text;
        EXPECT_TRUE(run.err.starts_with("pemu-holder: spec did not parse: ")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(fs::exists(path)) << text;
    }
}

TEST(HolderProgram, SessionEndsWithMarkerAndLeavesOnlyTheChildRecord) {
    // cols 0 and rows 1 start the terminal at the smallest size, 2 by 2.
    Session session({"sh", "-c", "stty size; exit 3"}, 0, 1);
    const HolderRun run = session.run();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(session.spec_path()));
    const auto [output, status] = session.output();
    EXPECT_EQ(output, "2 2\r\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(json_of(*status), R"({"reason":"exited","code":3})");
    // The marker is the last thing in the log.
    const std::string bytes = session.log().bytes;
    EXPECT_EQ(bytes.back(), '\a');
    EXPECT_EQ(bytes.find("\x1b]777;pemutal-exit="), output.size());

    EXPECT_EQ(test::mode_of(session.dir() / "s_1.child") & 0777, 0600u);
    auto record = engine::HolderChildRecord::read(session.dir() / "s_1.child");
    ASSERT_TRUE(record);
    EXPECT_GT(record->child_pid, 1);
    EXPECT_TRUE(record->child_identity);
    EXPECT_EQ(record->epoch_offset, 0u);
    EXPECT_FALSE(fs::exists(session.dir() / "s_1.sock"));
    EXPECT_FALSE(fs::exists(session.dir() / "s_1.pid"));
    // No temporary record was left behind.
    for (const auto& entry : fs::directory_iterator(session.dir().path())) {
        EXPECT_EQ(entry.path().filename().string().find(".child."), std::string::npos);
    }
}

TEST(HolderProgram, ASecondRunContinuesTheLogAtItsEnd) {
    Session session({"sh", "-c", "printf one"});
    ASSERT_EQ(session.run().status, 0);
    const std::uint64_t first_end = session.log().offset + session.log().bytes.size();
    session.spec().argv = {"sh", "-c", "printf two"};
    session.write_spec();
    ASSERT_EQ(session.run().status, 0);
    auto record = engine::HolderChildRecord::read(session.dir() / "s_1.child");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->epoch_offset, first_end);
    const std::string bytes = session.log().bytes;
    EXPECT_EQ(bytes.substr(first_end, 3), "two");
}

TEST(HolderProgram, KilledLeaderIsSignaledAndItsGroupIsGone) {
    // A stopped member too: it must be killed, not left frozen.
    Session session({"sh", "-c", "sleep 1000 & sleep 1000 & kill -STOP $!; sleep 1000"});
    auto running = session.start();
    const pid_t child = session.child_pid();
    ASSERT_GT(child, 1);
    ASSERT_TRUE(test::eventually([&] { return members_of_group(child).size() >= 4; }));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    const HolderRun run = running.get();
    EXPECT_EQ(run.status, 0) << run.err;
    const auto [output, status] = session.output();
    ASSERT_TRUE(status);
    EXPECT_EQ(json_of(*status), R"({"reason":"signaled","signal":9})");
    EXPECT_TRUE(test::eventually([&] { return members_of_group(child).empty(); }, 5s));
}

TEST(HolderProgram, BurstRightBeforeExitIsWhole) {
    // 70 KiB of output, then the child exits at once.
    Session session({"sh", "-c", "head -c 71680 /dev/zero | tr '\\0' x; exit 0"});
    const HolderRun run = session.run();
    ASSERT_EQ(run.status, 0) << run.err;
    const auto [output, status] = session.output();
    EXPECT_EQ(output, std::string(71680, 'x'));
    ASSERT_TRUE(status);
    EXPECT_EQ(json_of(*status), R"({"reason":"exited","code":0})");
}

TEST(HolderProgram, LargeOutputArrivesInOrder) {
    Session session({"seq", "1", "200000"});
    ASSERT_EQ(session.run().status, 0);
    std::string expected;
    for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\r\n";
    EXPECT_EQ(session.output().first, expected);
}

TEST(HolderProgram, SilentSessionHoldsNoLaneAndResumesAtTheNextOffset) {
    Session session({"sh", "-c", "printf a; sleep 5; printf b"});
    auto running = session.start();
    const pid_t child = session.child_pid();
    ASSERT_GT(child, 1);
    pid_t holder = 0;
    ASSERT_TRUE(test::eventually([&] {
        std::ifstream pid_file(session.dir() / "s_1.pid");
        return static_cast<bool>(pid_file >> holder);
    }));
    // After 2 s without output the pump parks and the control lane has parked
    // long before: only the main thread and the reactor remain.
    const std::vector<std::string> idle = {"pemu-holder", "pemu-reactor"};
    EXPECT_TRUE(test::eventually([&] { return thread_names(holder) == idle; }, 4500ms))
        << testing::PrintToString(thread_names(holder));
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(running.get().status, 0);
    EXPECT_EQ(session.output().first, "ab");
}

TEST(HolderProgram, ChildSeesOnlyItsTerminal) {
    Session session({"sleep", "3"});
    auto running = session.start();
    const pid_t child = session.child_pid();
    ASSERT_GT(child, 1);
    std::vector<std::string> targets;
    ASSERT_TRUE(test::eventually([&] {
        auto found = platform::ProcFs().descriptor_targets(child, 64);
        if (!found) return false;
        targets = *found;
        auto exe = platform::ProcFs().executable(child);
        return exe && exe->ends_with("sleep");
    }));
    std::set<std::string> distinct(targets.begin(), targets.end());
    EXPECT_EQ(targets.size(), 3u) << testing::PrintToString(targets);
    ASSERT_EQ(distinct.size(), 1u) << testing::PrintToString(targets);
    EXPECT_TRUE(distinct.begin()->starts_with("/dev/pts/")) << *distinct.begin();
    EXPECT_EQ(running.get().status, 0);
}

TEST(HolderProgram, ALiveHolderIsNeverRunTwice) {
    Session session({"sleep", "1000"});
    auto running = session.start();
    const pid_t child = session.child_pid();
    ASSERT_GT(child, 1);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(session.dir() / "s_1.pid"); }));
    engine::HolderClient client(session.spec().socket_path);
    auto stat = client.stat();
    ASSERT_TRUE(stat) << stat.error().display();
    EXPECT_TRUE(stat->alive);
    EXPECT_EQ(stat->child_pid, child);
    EXPECT_TRUE(stat->child_identity);
    EXPECT_EQ(stat->cols, 80);
    EXPECT_EQ(stat->rows, 24);

    // The second spec names the same socket.
    session.write_spec();
    const HolderRun second = session.run();
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "pemu-holder: holder launch: a live holder already serves " +
                              session.spec().socket_path + "; refusing to double-run\n");
    // The first session is untouched.
    EXPECT_TRUE(client.stat().has_value());

    engine::HolderRequest kill;
    kill.op = engine::HolderOperation::kill_tree;
    auto killed = client.request(kill);
    ASSERT_TRUE(killed) << killed.error().display();
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(running.get().status, 0);
    const auto [output, status] = session.output();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->reason, HolderExitReason::signaled);
}

TEST(HolderProgram, RunsAsAnOrdinaryUser) {
    const auto as_user = as_ordinary_user();
    if (!as_user) {
        if (as_user.error().failure) FAIL() << as_user.error().why;
        GTEST_SKIP() << as_user.error().why;
    }
    Session session({"sh", "-c", "id -u; exit 4"});
    ASSERT_EQ(::chown(session.dir().path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(session.spec_path().c_str(), 65534, 65534), 0);
    const HolderRun run =
        run_holder("--spec " + session.spec_path(), as_user->prefix, as_user->holder);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto [output, status] = session.output();
    EXPECT_EQ(output, "65534\r\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(json_of(*status), R"({"reason":"exited","code":4})");
}

}  // namespace
