/*
 * Gathers facts about a process from a process table and checks that each fact succeeds or fails
 * on its own. One test uses a live child and the real table; the others write small fake records
 * into a temporary folder and read them through a ProcFs rooted there. A test that inspects first
 * observes an identity, so the stat record must exist with valid start ticks before any fact is
 * asked for. The account comes from a separate worker program, which shell scripts stand in for
 * here. The remaining tests call the single readers and converters directly.
 */
#include "pemu/pty/process_facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "pemu/pty/process_identity.hpp"
#include "pty_test_support.hpp"

namespace process_facts_test {

using namespace pemu::pty;
namespace proto = pemu::proto;
using namespace std::chrono_literals;
using pemu::platform::Clock;
using pemu::platform::ProcFs;
using pemu::test::TempDir;
using pemu::test::write_file;
using proto::UnavailableReason;

namespace {

// A one-process table with each fact present or missing on demand.
class FakeFacts {
  public:
    // Lays down what the fake table needs before any record is written: a boot identifier, which
    // observing an identity reads, and the folder of process 31. Until stat, status and link are
    // called, that process has no facts at all.
    FakeFacts() {
        std::filesystem::create_directories(root_ / "sys/kernel/random");
        write_file(root_ / "sys/kernel/random/boot_id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n");
        std::filesystem::create_directories(root_ / "31");
    }
    // Only the process group and the terminal's foreground group vary. The start ticks stay at 900
    // in the 20th piece after the name, so the identity stays the same when a test rewrites the
    // record.
    void stat(int pgrp, int tpgid) {
        write_file(root_ / "31/stat", "31 (agent) S 1 " + std::to_string(pgrp) + " 31 34816 " +
                                          std::to_string(tpgid) +
                                          " 0 0 0 0 0 0 0 0 0 20 0 1 0 900 0 0\n");
    }
    void status(std::string uid_line) {
        write_file(root_ / "31/status", "Name:\tagent\nUid:\t" + uid_line + "\n");
    }
    // The target need not exist, since only the text of the link is read. The result of symlink is
    // ignored, so a name can be linked only once per table.
    void link(const std::string& name, const std::string& target) {
        ::symlink(target.c_str(), (root_ / ("31/" + name)).c_str());
    }
    ProcFs procfs() const { return ProcFs(root_.path()); }

  private:
    TempDir root_;
};

// The default worker path does not exist, for tests that look at other facts than the account. The
// deadline counts from this call, so every retry that calls it again gets a fresh ten seconds.
process_facts::InspectSettings settings(std::string worker = "/nonexistent/worker") {
    return {std::move(worker), Clock::now() + 10s};
}

}  // namespace

TEST(ProcessFacts, LiveChildFactsMatchTheSystem) {
    TempDir dir;
    PEMU_START(running, pemu::test::spec_of({"sleep", "60"}, dir.path()));
    const pid_t pid = running.pty().child_pid();
    // Between fork and exec the pid still runs the test program's own image, so the test waits
    // until the link names sleep before comparing any facts.
    ASSERT_TRUE(pemu::test::eventually([&] {
        auto exe = process_facts::executable(pid, ProcFs());
        return exe && exe->ends_with("/sleep");
    }));
    // The worker answers for our own account.
    const auto reply =
        proto::encode_account_reply(proto::ProcessValue<proto::ProcessAccount>::available(
            {static_cast<std::uint32_t>(::geteuid()), "me", "/home/me"}));
    ASSERT_TRUE(reply);
    write_file(dir / "reply.json", *reply);
    // The script prints the prepared reply whatever it is asked. That fits here because the child
    // runs under the same account as the test, whose effective uid is in the reply.
    write_file(dir / "worker", "#!/bin/sh\n/bin/cat " + (dir / "reply.json") + "\n", 0755);
    auto identity = process_identity::observe(pid).value();
    // The account has a quarter of a second: on a busy machine starting the
    // worker can take longer, so ask again until it answers in time.
    pemu::platform::Result<proto::ProcessFacts> facts;
    // facts lives outside the lambda, so the checks below look at the last attempt. If the account
    // never arrives in time, the other facts can still be checked.
    EXPECT_TRUE(pemu::test::eventually([&] {
        facts = process_facts::inspect(identity, settings(dir / "worker"));
        return facts && facts->account.is_available();
    }));
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->identity, identity);
    EXPECT_EQ(pemu::test::available(facts->executable),
              pemu::platform::read_link("/proc/" + std::to_string(pid) + "/exe").value());
    // The kernel reports the working folder with symbolic links resolved, so the temporary path is
    // made canonical before it is compared.
    EXPECT_EQ(pemu::test::available(facts->working_directory),
              std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(pemu::test::available(facts->user_ids),
              (proto::ProcessUserIds{::getuid(), ::geteuid()}));
    EXPECT_EQ(pemu::test::available(facts->process_group), static_cast<std::uint32_t>(pid));
    // The child leads its own process group and that group holds the foreground of its terminal,
    // so both facts equal the pid.
    EXPECT_EQ(pemu::test::available(facts->foreground_process_group),
              static_cast<std::uint32_t>(pid));
    EXPECT_EQ(pemu::test::available(facts->account).name, "me");
}

TEST(ProcessFacts, OneMissingFactLeavesTheOthers) {
    FakeFacts table;
    table.stat(31, -1);  // no controlling terminal
    // The four numbers differ between the first and the second, so swapping the real and the
    // effective uid would show: 501 is real, 502 effective.
    table.status("501\t502\t502\t502");
    table.link("cwd", "/work/project");
    // No exe link: that fact alone is unavailable.
    auto identity = process_identity::observe(31, table.procfs()).value();
    auto facts = process_facts::inspect(identity, settings(), table.procfs());
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(pemu::test::reason(facts->executable), UnavailableReason::not_found);
    EXPECT_EQ(pemu::test::available(facts->working_directory), "/work/project");
    EXPECT_EQ(pemu::test::available(facts->user_ids), (proto::ProcessUserIds{501, 502}));
    EXPECT_EQ(pemu::test::available(facts->process_group), 31u);
    // Having no terminal is a known answer and not a missing one. A tpgid of -1 therefore gives an
    // available fact with an empty value, unlike the executable above, which is unavailable with a
    // reason.
    ASSERT_TRUE(facts->foreground_process_group.is_available());
    EXPECT_FALSE(pemu::test::available(facts->foreground_process_group).has_value());
}

TEST(ProcessFacts, BadRecordsBecomeInvalidData) {
    FakeFacts table;
    // Only the two group fields are bad. The pid and start ticks in the same record are still
    // valid, so observing the identity succeeds and inspect gets as far as the facts.
    table.stat(0, -5);
    table.status("garbage");
    table.link("exe", "relative/path");
    // The byte 0xff never occurs in UTF-8, so this path fails on its encoding although it is
    // absolute; the exe link above fails for the opposite reason.
    table.link("cwd", "/caf\xff");
    auto identity = process_identity::observe(31, table.procfs()).value();
    auto facts = process_facts::inspect(identity, settings(), table.procfs());
    ASSERT_TRUE(facts);
    EXPECT_EQ(pemu::test::reason(facts->process_group), UnavailableReason::invalid_data);
    EXPECT_EQ(pemu::test::reason(facts->foreground_process_group), UnavailableReason::invalid_data);
    EXPECT_EQ(pemu::test::reason(facts->user_ids), UnavailableReason::invalid_data);
    // The account is looked up by uid, so a Uid line that cannot be parsed spoils this fact as
    // well as the user ids.
    EXPECT_EQ(pemu::test::reason(facts->account), UnavailableReason::invalid_data);
    EXPECT_EQ(pemu::test::reason(facts->executable), UnavailableReason::invalid_data);
    EXPECT_EQ(pemu::test::reason(facts->working_directory), UnavailableReason::invalid_data);

    // groups reads both numbers in one call and stops at the first bad one. With 0 and -5 it names
    // the process group; once that is 31, the same -5 is reported as the foreground group. Inspect
    // marks both facts invalid in the first case.
    auto group = process_facts::groups(31, table.procfs());
    EXPECT_EQ(group.error().message, "invalid process group");
    table.stat(31, -5);
    EXPECT_EQ(process_facts::groups(31, table.procfs()).error().message,
              "invalid foreground process group");
}

TEST(ProcessFacts, StatAndStatusRecordsAreCheckedInOrder) {
    FakeFacts table;
    // Records are written straight into the table's folder, because the helper methods can only
    // produce well-formed lines.
    const std::string root = table.procfs().root();
    struct StatCase {
        std::string stat;
        std::string message;  // empty: group 31, foreground as below
        std::optional<std::uint32_t> foreground;
    };
    // The name runs from the first opening to the last closing parenthesis, so "(a) b)" is one
    // name and the foreground group 40 is still found. Both -1 and 0 mean no foreground group,
    // while -2 is an error, and a leading plus sign is accepted. The last record also lacks its
    // fields, yet the size is what gets reported, so size is checked before parsing.
    const StatCase stats[] = {
        {"31 (a) b) S 1 31 31 34816 40 0\n", "", 40u},
        {"31 (x) S 1 31 31 0 -1 0\n", "", std::nullopt},
        {"31 (x) S 1 31 31 0 0 0\n", "", std::nullopt},
        {"31 (x) S 1 31 31 0 +7\n", "", 7u},
        {"31 (x) S 1 31 31 0 -2\n", "invalid foreground process group", std::nullopt},
        {"31 (x) S 1 31 31 0 z\n", "invalid foreground process group", std::nullopt},
        {"31 (x) S 1 0 31 0 -1\n", "invalid process group", std::nullopt},
        {"31 (x) S 1 -3 31 0 -1\n", "invalid process group", std::nullopt},
        {"31 (x) S 1 31 31 0\n", "process group fields missing", std::nullopt},
        {"31 x S 1 31 31 0 -1\n", "missing process comm", std::nullopt},
        {"31 )x( S 1 31 31 0 -1\n", "invalid process comm", std::nullopt},
        {"32 (x) S 1 31 31 0 -1\n", "process stat PID mismatch", std::nullopt},
        {"31 (\xff) S 1 31 31 0 -1\n", "invalid process stat encoding", std::nullopt},
        {"31 (x)" + std::string(4100, ' '), "oversized process stat", std::nullopt},
    };
    for (const auto& c : stats) {
        // Trace text is cut to 40 characters so that the oversized record does not flood a failure
        // message.
        SCOPED_TRACE(c.stat.substr(0, 40));
        write_file(std::filesystem::path(root) / "31/stat", c.stat);
        auto groups = process_facts::groups(31, table.procfs());
        if (c.message.empty()) {
            ASSERT_TRUE(groups) << groups.error().message;
            EXPECT_EQ(groups->process_group, 31u);
            EXPECT_EQ(groups->foreground_group, c.foreground);
        } else {
            ASSERT_FALSE(groups);
            EXPECT_EQ(groups.error().kind, ErrorKind::invalid_data);
            EXPECT_EQ(groups.error().message, c.message);
        }
    }
    struct StatusCase {
        std::string status;
        std::string message;  // empty: 501 and 502
    };
    // The Uid line needs exactly four numbers and may occur only once. All four must fit in 32
    // bits even though just the first two are returned: 4294967296 is 2 to the 32nd, one too many,
    // and fails in the last place. Tabs, spaces and a carriage return all count as separators.
    const StatusCase statuses[] = {
        {"Name:\tx\r\nUid:\t501\t502\t0\t0\r\n", ""},
        {"Uid:\t+501 502 1 1", ""},
        {"Name:\tx\n", "process UID missing"},
        {"Uid:\t501\t502\t0\n", "invalid process UID fields"},
        {"Uid:\t501\t502\t0\t0\nUid:\t1\t1\t1\t1\n", "invalid process UID fields"},
        {"Uid:\t501\t-1\t0\t0\n", "invalid process UID"},
        {"Uid:\t501\t502\t0\t4294967296\n", "invalid process UID"},
        {"Name:\t\xc3\n", "invalid process status encoding"},
        {std::string(65537, 'x'), "oversized process status"},
    };
    for (const auto& c : statuses) {
        SCOPED_TRACE(c.status.substr(0, 40));
        write_file(std::filesystem::path(root) / "31/status", c.status);
        auto ids = process_facts::user_ids(31, table.procfs());
        if (c.message.empty()) {
            ASSERT_TRUE(ids) << ids.error().message;
            EXPECT_EQ(*ids, (proto::ProcessUserIds{501, 502}));
        } else {
            ASSERT_FALSE(ids);
            EXPECT_EQ(ids.error().kind, ErrorKind::invalid_data);
            EXPECT_EQ(ids.error().message, c.message);
        }
    }
    // A removed folder keeps the kernel's text.
    table.link("cwd", "/gone/work (deleted)");
    // The kernel adds " (deleted)" to the link of a removed folder. The text passes through
    // unchanged, so a caller may receive a path that cannot be opened.
    EXPECT_EQ(process_facts::working_directory(31, table.procfs()).value(), "/gone/work (deleted)");
}

TEST(ProcessFacts, PathText) {
    struct Case {
        std::string bytes;
        std::string text;  // empty: the message below
        std::string message;
    };
    // The path ends at the first NUL byte: 15 bytes go in and the 10 before the NUL come out. A
    // leading NUL therefore leaves an empty path, which is not absolute. Lengths are given
    // explicitly because a plain literal would itself stop at the NUL.
    const Case cases[] = {
        {std::string("/usr/bin/x\0junk", 15), "/usr/bin/x", ""},
        {"/caf\xC3\xA9", "/caf\xC3\xA9", ""},
        {"", "", "native process path is not absolute"},
        {std::string("\0/x", 3), "", "native process path is not absolute"},
        {"bin/x", "", "native process path is not absolute"},
        {"/caf\xE9", "", "native process path is not UTF-8"},
        {"/\xED\xA0\x80", "", "native process path is not UTF-8"},  // a surrogate
    };
    for (const auto& c : cases) {
        auto text = process_facts::path_text(c.bytes);
        if (c.message.empty()) {
            ASSERT_TRUE(text) << c.bytes;
            EXPECT_EQ(*text, c.text);
        } else {
            ASSERT_FALSE(text) << c.bytes;
            EXPECT_EQ(text.error().kind, ErrorKind::invalid_data);
            EXPECT_EQ(text.error().message, c.message);
        }
    }
}

// The mapping loses detail on purpose of reporting: invalid input and invalid data share one
// reason, and interrupted and other both become io.
TEST(ProcessFacts, ErrorKindsMapToReasons) {
    struct Case {
        ErrorKind kind;
        UnavailableReason reason;
    };
    const Case cases[] = {
        {ErrorKind::not_found, UnavailableReason::not_found},
        {ErrorKind::permission_denied, UnavailableReason::permission_denied},
        {ErrorKind::invalid_input, UnavailableReason::invalid_data},
        {ErrorKind::invalid_data, UnavailableReason::invalid_data},
        {ErrorKind::timed_out, UnavailableReason::timed_out},
        {ErrorKind::unsupported, UnavailableReason::unsupported},
        {ErrorKind::interrupted, UnavailableReason::io},
        {ErrorKind::other, UnavailableReason::io},
    };
    for (const auto& c : cases) EXPECT_EQ(process_facts::reason_for(c.kind), c.reason);
    pemu::platform::Result<int> failed = pemu::platform::fail(ErrorKind::permission_denied, "x");
    // value turns a Result into a fact: an error keeps only its mapped reason and drops the
    // message, while a success carries its value through, here 7.
    EXPECT_EQ(pemu::test::reason(process_facts::value(failed)),
              UnavailableReason::permission_denied);
    EXPECT_EQ(pemu::test::available(process_facts::value(pemu::platform::Result<int>(7))), 7);
}

TEST(ProcessFacts, SlowAccountWorkerTimesOutAfterAQuarterSecond) {
    TempDir dir;
    // With exec the sleep takes over the shell's process, so the worker is one process and there
    // is no separate sleeping child to outlive it.
    write_file(dir / "worker", "#!/bin/sh\nexec /bin/sleep 30\n", 0755);
    FakeFacts table;
    table.stat(31, 31);
    // A valid uid line is needed here, because a bad one would end the account lookup as invalid
    // data before the worker's time limit could matter.
    table.status("0\t0\t0\t0");
    auto identity = process_identity::observe(31, table.procfs()).value();
    const auto start = Clock::now();
    auto facts = process_facts::inspect(identity, settings(dir / "worker"), table.procfs());
    const auto took = Clock::now() - start;
    ASSERT_TRUE(facts);
    EXPECT_EQ(pemu::test::reason(facts->account), UnavailableReason::timed_out);
    // The lower bound shows that the worker was really waited for. The upper bound lies below both
    // the ten-second deadline in the settings and the thirty-second sleep, so only the account's
    // own limit can have ended the wait.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
}

}  // namespace process_facts_test
