#include "pemu/pty/account_lookup.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "pemu/platform/procfs.hpp"
#include "pty_test_support.hpp"

namespace account_lookup_test {

using namespace pemu::pty;
namespace proto = pemu::proto;
using namespace std::chrono_literals;
using pemu::platform::Clock;
using pemu::test::TempDir;
using pemu::test::write_file;
using proto::ProcessAccount;
using proto::ProcessValue;
using proto::UnavailableReason;
namespace account = pemu::pty::process_facts::account;

namespace {

using Account = ProcessValue<ProcessAccount>;

// A decoder standing in for the reply reader: it accepts "ok" and records
// what it was given.
struct RecordingDecoder {
    std::string bytes;
    std::uint32_t uid = 0;
    account::Decoder decoder() {
        return [this](std::string_view reply,
                      std::uint32_t asked) -> std::expected<Account, std::string_view> {
            bytes = std::string(reply);
            uid = asked;
            if (reply.starts_with("ok")) return Account::available({asked, "alice", "/home/alice"});
            return std::unexpected(proto::facts_text::bad_reply);
        };
    }
};

std::string worker(const TempDir& dir, const std::string& name, const std::string& body) {
    write_file(dir / name, "#!/bin/sh\n" + body + "\n", 0755);
    return dir / name;
}

void expect_reason(const Account& account, UnavailableReason reason) {
    EXPECT_EQ(pemu::test::reason(account), reason);
}

bool budget_drains(const reap::Budget& budget) {
    return pemu::test::eventually([&] { return budget.live() == 0; });
}

}  // namespace

TEST(AccountLookup, ReplyIsDecodedWithTheAskedUid) {
    TempDir dir;
    reap::Budget budget;
    RecordingDecoder decoder;
    // The worker gets an empty environment and its two arguments.
    const auto program = worker(dir, "w", "echo \"ok $1 $2 [$HOME]\"");
    auto result =
        account::lookup_until(program, 1234, Clock::now() + 10s, budget, decoder.decoder());
    ASSERT_TRUE(result.is_available());
    EXPECT_EQ(pemu::test::available(result).name, "alice");
    EXPECT_EQ(decoder.bytes, "ok --account-facts 1234 []\n");
    EXPECT_EQ(decoder.uid, 1234u);
    EXPECT_TRUE(budget_drains(budget));
}

TEST(AccountLookup, FailuresBecomeReasons) {
    TempDir dir;
    RecordingDecoder decoder;
    struct Case {
        std::string name;
        std::string body;
        UnavailableReason reason;
    };
    const Case cases[] = {
        {"exit1", "echo ok; exit 1", UnavailableReason::unsupported},
        {"signal", "echo ok; kill -9 $$", UnavailableReason::unsupported},
        {"big", "/usr/bin/head -c 9000 /dev/zero", UnavailableReason::invalid_data},
        {"bad", "echo not a reply", UnavailableReason::invalid_data},
        {"empty", "exit 0", UnavailableReason::invalid_data},
    };
    for (const auto& c : cases) {
        reap::Budget budget;
        auto result = account::lookup_until(worker(dir, c.name, c.body), 7, Clock::now() + 10s,
                                            budget, decoder.decoder());
        expect_reason(result, c.reason);
        EXPECT_TRUE(budget_drains(budget)) << c.name;
    }
    reap::Budget budget;
    expect_reason(
        account::lookup_until(dir / "missing", 7, Clock::now() + 10s, budget, decoder.decoder()),
        UnavailableReason::not_found);
    // Exactly the bound is still read.
    auto at_bound =
        account::lookup_until(worker(dir, "8192", "printf ok; /usr/bin/head -c 8190 /dev/zero"), 7,
                              Clock::now() + 10s, budget, decoder.decoder());
    EXPECT_TRUE(at_bound.is_available());
    EXPECT_EQ(decoder.bytes.size(), 8192u);
}

TEST(AccountLookup, SilentWorkerIsKilledWithinTheSecond) {
    TempDir dir;
    reap::Budget budget;
    RecordingDecoder decoder;
    const auto start = Clock::now();
    auto result = account::lookup_until(worker(dir, "silent", "exec /bin/sleep 30"), 7, start + 30s,
                                        budget, decoder.decoder());
    const auto took = Clock::now() - start;
    expect_reason(result, UnavailableReason::timed_out);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(budget_drains(budget));  // reaped, by the lookup or its reaper
}

TEST(AccountLookup, CallersDeadlineHoldsAndAPastDeadlineStartsNothing) {
    TempDir dir;
    reap::Budget budget;
    RecordingDecoder decoder;
    const auto silent = worker(dir, "silent", "exec /bin/sleep 30");
    const auto start = Clock::now();
    auto result = account::lookup_until(silent, 7, start + 100ms, budget, decoder.decoder());
    expect_reason(result, UnavailableReason::timed_out);
    // Ending before the lookup's own limit is what shows that the caller's
    // deadline ended it (the silent-worker test shows the own limit is never
    // shorter); anything tighter than that limit only measures how busy the
    // machine is, and a sanitizer build on two loaded cores is slow to spawn.
    EXPECT_LT(Clock::now() - start, account::lookup_limit);

    const auto marker = dir / "started";
    auto past = account::lookup_until(worker(dir, "touch", "echo > " + marker), 7,
                                      Clock::now() - 1ms, budget, decoder.decoder());
    expect_reason(past, UnavailableReason::timed_out);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(budget_drains(budget));
}

TEST(AccountLookup, FifthConcurrentWorkerIsBusy) {
    TempDir dir;
    reap::Budget budget;
    RecordingDecoder decoder;
    std::vector<reap::Permit> held;
    for (unsigned i = 0; i < reap::Budget::max_permits; ++i) {
        auto permit = budget.acquire();
        ASSERT_TRUE(permit);
        held.push_back(std::move(*permit));
    }
    const auto marker = dir / "started";
    const auto program = worker(dir, "touch", "echo ok > " + marker + "; echo ok");
    const auto start = Clock::now();
    auto busy = account::lookup_until(program, 7, start + 10s, budget, decoder.decoder());
    expect_reason(busy, UnavailableReason::busy);
    // Busy at once: a lookup that waited for a permit would wait until its
    // own limit at the least. Only that limit is the bound the behaviour
    // needs; the permit check itself starts no process.
    EXPECT_LT(Clock::now() - start, account::lookup_limit);
    EXPECT_FALSE(std::filesystem::exists(marker));

    held.pop_back();
    auto served = account::lookup_until(worker(dir, "touch2", "echo ok"), 7, Clock::now() + 10s,
                                        budget, decoder.decoder());
    EXPECT_TRUE(served.is_available());
    held.clear();
    EXPECT_TRUE(budget_drains(budget));
}

TEST(AccountLookup, LateWorkersCountUntilReaped) {
    TempDir dir;
    reap::Budget budget;
    RecordingDecoder decoder;
    // Four lookups that all run out of time at once: each worker is killed,
    // and whichever is not gone at once is reaped in the background.
    const auto program = worker(dir, "late", "exec /bin/sleep 30");
    std::vector<std::thread> lookups;
    for (int i = 0; i < 4; ++i) {
        lookups.emplace_back([&] {
            account::lookup_until(program, 7, Clock::now() + 300ms, budget, decoder.decoder());
        });
    }
    for (auto& thread : lookups) thread.join();
    EXPECT_TRUE(budget_drains(budget));
    EXPECT_TRUE(budget.acquire());
}

TEST(AccountLookup, WorkerRepliesAreReadWithTheCoreModelsReader) {
    TempDir dir;
    const auto reply = proto::encode_account_reply(Account::available({7, "alice", "/home/alice"}));
    ASSERT_TRUE(reply);
    write_file(dir / "reply.json", *reply);
    const auto program = worker(dir, "w", "/bin/cat " + (dir / "reply.json"));
    auto result = account::lookup_until(program, 7, Clock::now() + 10s);
    EXPECT_EQ(pemu::test::available(result), (ProcessAccount{7, "alice", "/home/alice"}));
    // The same reply for another uid is refused.
    expect_reason(account::lookup_until(program, 8, Clock::now() + 10s),
                  UnavailableReason::invalid_data);
    // An unavailable answer of the worker is passed on as it is.
    const auto gone =
        proto::encode_account_reply(Account::unavailable(UnavailableReason::not_found));
    ASSERT_TRUE(gone);
    write_file(dir / "reply.json", *gone);
    expect_reason(account::lookup_until(program, 7, Clock::now() + 10s),
                  UnavailableReason::not_found);
    write_file(dir / "reply.json", "{}");
    expect_reason(account::lookup_until(program, 7, Clock::now() + 10s),
                  UnavailableReason::invalid_data);
}

TEST(ReapBudget, RetainedWorkersAreSettledByTheNextAcquire) {
    reap::Budget budget;
    auto spawn = [](const char* program, std::vector<std::string> args) {
        pemu::platform::ChildCommand command;
        command.program = program;
        command.args = std::move(args);
        return pemu::platform::spawn_child(command).value();
    };
    // A worker that has already ended but was never collected.
    reap::Job ended{spawn("/bin/true", {}), std::move(*budget.acquire())};
    const pid_t ended_pid = ended.process.pid();
    ASSERT_TRUE(pemu::test::eventually([&] {
        auto stat = pemu::platform::ProcFs().stat(ended_pid);
        return stat && stat->state == 'Z';
    }));
    // A worker that is still running.
    reap::Job running{spawn("/bin/sleep", {"30"}), std::move(*budget.acquire())};
    const pid_t running_pid = running.process.pid();
    budget.retain(std::move(ended));
    budget.retain(std::move(running));
    EXPECT_EQ(budget.live(), 2u);

    // The ended one is collected and its permit freed; the running one goes
    // to a reaper and keeps counting until it ends.
    auto permit = budget.acquire();
    ASSERT_TRUE(permit);
    EXPECT_EQ(budget.live(), 2u);
    EXPECT_FALSE(pemu::platform::ProcFs().stat(ended_pid));
    ::kill(running_pid, SIGKILL);
    EXPECT_TRUE(pemu::test::eventually([&] { return budget.live() == 1; }));
    permit.reset();
    EXPECT_EQ(budget.live(), 0u);
}

}  // namespace account_lookup_test
