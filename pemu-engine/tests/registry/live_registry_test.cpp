// The registry with real programs on real pseudo-terminals: stopping,
// freezing and waking live sessions.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/pty/pty.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace {

namespace fs = std::filesystem;

// The process state letter of /proc/<pid>/stat ('S', 'T', ...).
char process_state(pid_t pid) {
    const std::string stat = test::file_bytes("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the search starts from the end.
    const auto close = stat.rfind(')');
    // Text without a closing parenthesis, or cut off right after it, gives '?', which matches no
    // state the tests wait for.
    if (close == std::string::npos || close + 2 >= stat.size()) return '?';
    // Skips the parenthesis and one space. In "42 (sh) S 1" the parenthesis is at index 6 and the
    // letter at index 8.
    return stat[close + 2];
}

// A direct session as the registry sees it: the program's group is
// signalled as a whole, and input waits in a queue while it is frozen.
class DirectLive final : public LiveSession {
  public:
    // Takes over the pty and its writer by move, so this object alone is in charge of ending and
    // reaping the program.
    DirectLive(std::string id, pty::Pty pty, pty::PtyStream writer)
        : id_(std::move(id)), pty_(std::move(pty)), writer_(std::move(writer)) {}
    ~DirectLive() override {
        // After a successful terminate the child has been reaped and its process id may belong to
        // something else, so no signal may be sent.
        if (ended_) return;
        (void)pty_.kill_group(SIGCONT);
        (void)pty_.kill_group(SIGKILL);
        // Waits for the killed child so that it does not stay behind as a zombie. An error from
        // try_wait ends the wait as well, since there is then nothing more to collect.
        test::eventually([&] {
            auto waited = pty_.try_wait();
            return !waited || waited->has_value();
        });
    }

    const std::string& id() const override { return id_; }
    bool held() const override { return false; }
    proto::SessionStatus status() const override { return proto::SessionStatus::working(); }
    pid_t pid() const { return pty_.child_pid(); }

    platform::Result<SessionExitStatus> terminate(std::chrono::milliseconds grace) override {
        // The refusal comes before any signal, so the program runs on and a later call can still
        // stop it. Otherwise SIGCONT goes out first, because a frozen program acts on SIGTERM only
        // once it is continued.
        if (fail_terminate) return platform::fail(platform::ErrorKind::other, "refused");
        (void)pty_.kill_group(SIGCONT);
        (void)pty_.kill_group(SIGTERM);
        std::optional<pty::Exit> exit;
        // try_wait has three outcomes: an error, not ended yet, or an exit. The exit is stored
        // here because a child can be reaped only once.
        auto reaped = [&] {
            auto waited = pty_.try_wait();
            if (waited && *waited) exit = **waited;
            return exit.has_value();
        };
        // The program gets the grace period to end by itself. Only then is the group killed and
        // waited for a second time.
        if (!test::eventually(reaped, grace)) {
            (void)pty_.kill_group(SIGKILL);
            test::eventually(reaped);
        }
        if (!exit) return platform::fail(platform::ErrorKind::other, "did not end");
        // Set only once the child has been reaped. If it did not end, the flag stays false and the
        // destructor tries again.
        ended_ = true;
        SessionExitStatus status;
        // Exactly one field is filled: the signal if one ended the program, otherwise its exit
        // code.
        if (exit->kind == pty::Exit::Kind::signal) {
            status.signal = exit->value;
        } else {
            status.code = exit->value;
        }
        return status;
    }
    platform::Result<std::vector<SignalledProcess>> signal_tree(int signal) override {
        // Noted before sending, so a signal that fails to go out is in the list too.
        signals.push_back(signal);
        if (auto sent = pty_.kill_group(signal); !sent) return std::unexpected(sent.error());
        // No processes are listed, which is why the hibernation record in the first test has an
        // empty tree.
        return std::vector<SignalledProcess>{};
    }
    platform::Result<void> set_hibernated(bool hibernated) override {
        // The lock covers the flag and the flush together. Without that, a concurrent write_input
        // could see the session awake and get its bytes in ahead of the queued ones.
        std::lock_guard lock(mutex_);
        hibernated_ = hibernated;
        if (hibernated) return {};
        std::string queued;
        // The swap empties the queue before writing, so each byte is sent on one wake only and a
        // further wake finds nothing left.
        queued.swap(queue_);
        return writer_.write_all(queued);
    }
    bool hibernated() const override {
        std::lock_guard lock(mutex_);
        return hibernated_;
    }
    platform::Result<void> write_input(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        // While frozen, input is reported as accepted although it has only been queued. "first\n"
        // and then "second\n" join into one string that is written on waking.
        if (hibernated_) {
            queue_ += bytes;
            return {};
        }
        return writer_.write_all(bytes);
    }

    // Holds what came through signal_tree only. The signals that terminate and the destructor send
    // directly to the group are not in it.
    std::vector<int> signals;
    bool fail_terminate = false;

  private:
    std::string id_;
    pty::Pty pty_;
    pty::PtyStream writer_;
    mutable std::mutex mutex_;
    bool hibernated_ = false;
    bool ended_ = false;
    std::string queue_;
};

struct LiveRegistryTest : ::testing::Test {
    // Declared first because the paths and the registry are built from it. It is also destroyed
    // last, after the registry has let go of its sessions.
    test::TempDir dir{"pemu-live-registry"};
    std::string path = dir / "state.json";
    std::string out = dir / "out";
    Registry registry{path};

    // Starts a shell on its own pty and installs it together with a working record. It returns
    // null if the spawn or the writer fails, so callers check the pointer first. The kind matters
    // only where agents are told apart from shells.
    std::shared_ptr<DirectLive> start(const std::string& id, std::string kind = "claude") {
        // Each line read is appended to a file, so what arrives is counted.
        pty::PtySpec spec(
            {"/bin/sh", "-c", "while read -r line; do echo \"$line\" >> " + out + "; done"},
            dir.path().string());
        spec.env = {{"PATH", "/usr/bin:/bin"}};
        auto spawned = pty::Pty::spawn(spec);
        if (!spawned) return nullptr;
        // Has to be taken before the pty is moved into the session below.
        auto writer = spawned->writer();
        if (!writer) return nullptr;
        auto session = std::make_shared<DirectLive>(id, std::move(*spawned), std::move(*writer));
        proto::SessionRecord record;
        record.id = proto::SessionId{id};
        record.kind.id = std::move(kind);
        record.cwd = dir.path().string();
        record.status = proto::SessionStatus::working();
        // A null result means that no live session had this id. Callers must therefore stop the
        // old session before starting another under the same id.
        EXPECT_FALSE(registry.install_session(session, record));
        return session;
    }
};

TEST_F(LiveRegistryTest, HibernatedSessionIsStoppedAndGetsItsInputOnceOnWake) {
    auto session = start("s_000000000001");
    ASSERT_TRUE(session);
    // Waits until the shell sleeps in read, so the later change to 'T' can only come from the
    // freeze.
    ASSERT_TRUE(test::eventually([&] { return process_state(session->pid()) == 'S'; }));

    ASSERT_TRUE(registry.hibernate("s_000000000001", proto::HibernationReason::manual));
    // A stop signal takes effect on its own time, so the state is polled and not read once.
    EXPECT_TRUE(test::eventually([&] { return process_state(session->pid()) == 'T'; }));
    const auto record = registry.record("s_000000000001");
    ASSERT_TRUE(record->hibernation);
    EXPECT_EQ(record->hibernation->reason, proto::HibernationReason::manual);
    EXPECT_TRUE(record->hibernation->tree_pids.empty());
    // The start times are present but empty, in step with the empty process list, which is not the
    // same as being absent.
    ASSERT_TRUE(record->hibernation->tree_start_times);
    EXPECT_TRUE(record->hibernation->tree_start_times->empty());
    EXPECT_GT(record->hibernation->since.millis, 0);
    EXPECT_EQ(registry.governed_records().size(), 1u);
    // The counts overlap: this one session is live, hibernated and working at the same time,
    // because freezing it does not change its status.
    const SessionCounts counts = registry.telemetry_counts();
    EXPECT_EQ(counts.records, 1u);
    EXPECT_EQ(counts.live, 1u);
    EXPECT_EQ(counts.hibernated, 1u);
    EXPECT_EQ(counts.working, 1u);
    EXPECT_EQ(counts.held, 0u);

    ASSERT_TRUE(session->write_input("first\n"));
    ASSERT_TRUE(session->write_input("second\n"));
    // The loop creates the file with the first line it reads, so its absence shows that no input
    // got through.
    EXPECT_FALSE(fs::exists(out));

    ASSERT_TRUE(registry.wake_session("s_000000000001"));
    EXPECT_FALSE(registry.record("s_000000000001")->hibernation);
    EXPECT_FALSE(session->hibernated());
    // Both lines must arrive in the order they were written, and once each. A second flush would
    // make the file longer.
    ASSERT_TRUE(test::eventually([&] { return test::file_bytes(out) == "first\nsecond\n"; }))
        << test::file_bytes(out);
    EXPECT_TRUE(test::eventually([&] { return process_state(session->pid()) == 'S'; }));
    // A second wake finds nothing to do and signals nothing.
    ASSERT_TRUE(registry.wake_session("s_000000000001"));
    // One stop and one continue. The second wake adds no SIGCONT, since the record no longer says
    // hibernated.
    EXPECT_EQ(session->signals, (std::vector<int>{SIGSTOP, SIGCONT}));
    EXPECT_EQ(test::file_bytes(out), "first\nsecond\n");
}

TEST_F(LiveRegistryTest, HibernationNeedsALiveSession) {
    proto::SessionRecord record;
    record.id = proto::SessionId{"s_000000000002"};
    record.cwd = "/";
    proto::HibernationInfo info;
    info.reason = proto::HibernationReason::idle;
    // Only a record is inserted, with no session behind it. The refusal says "no session" even
    // though the id is known.
    registry.insert(record);
    auto refused = registry.hibernate("s_000000000002", proto::HibernationReason::idle);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no session s_000000000002");

    // A record left hibernated by an earlier daemon is cleared without a signal.
    registry.set_hibernation("s_000000000002", info);
    // With nothing live under the id there is nothing to signal. The call succeeds and only
    // removes the old mark from the record.
    ASSERT_TRUE(registry.ensure_session_awake("s_000000000002"));
    EXPECT_FALSE(registry.record("s_000000000002")->hibernation);
    EXPECT_TRUE(registry.wake_session("s_unknown"));
}

TEST_F(LiveRegistryTest, AwakeSessionStillGetsContinued) {
    auto session = start("s_000000000003");
    ASSERT_TRUE(session);
    // Sends SIGCONT even though no hibernation is recorded, unlike wake_session, which sends
    // nothing to a session that is already awake.
    ASSERT_TRUE(registry.ensure_session_awake("s_000000000003"));
    EXPECT_EQ(session->signals, (std::vector<int>{SIGCONT}));
    EXPECT_FALSE(registry.record("s_000000000003")->hibernation);
}

TEST_F(LiveRegistryTest, TerminateRecordsTheExitAndPutsBackOnFailure) {
    auto session = start("s_000000000004");
    ASSERT_TRUE(session);
    // The program is frozen first, so stopping it also has to work from that state.
    ASSERT_TRUE(registry.hibernate("s_000000000004", proto::HibernationReason::idle));

    session->fail_terminate = true;
    EXPECT_FALSE(registry.terminate("s_000000000004", std::chrono::seconds(3)));
    // After the failed stop the session must be live again under its id with its old status, or
    // the second attempt would have nothing to end.
    EXPECT_TRUE(registry.is_live("s_000000000004"));
    EXPECT_EQ(registry.record("s_000000000004")->status, proto::SessionStatus::working());

    session->fail_terminate = false;
    auto stopped = registry.terminate("s_000000000004", std::chrono::seconds(3));
    ASSERT_TRUE(stopped);
    // The outer result says that the call worked, the inner one that there was a session to stop.
    // The repeat at the end succeeds with the inner one empty.
    ASSERT_TRUE(*stopped);
    // The shell dies from SIGTERM within the three seconds, so SIGKILL is not needed and the
    // record shows the signal as the reason.
    EXPECT_EQ((*stopped)->signal, SIGTERM);
    EXPECT_FALSE(registry.is_live("s_000000000004"));
    proto::ExitInfo info;
    info.reason = proto::ExitReason::signaled;
    info.signal = SIGTERM;
    EXPECT_EQ(registry.record("s_000000000004")->status, proto::SessionStatus::exited(info));

    // Not live any more: nothing to stop, nothing changed.
    auto again = registry.terminate("s_000000000004", std::chrono::seconds(3));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST_F(LiveRegistryTest, InstallingOverALiveIdHandsTheSessionBack) {
    auto first = start("s_000000000005");
    ASSERT_TRUE(first);
    auto another = start("s_000000000006", "shell");
    ASSERT_TRUE(another);
    // Seen from the shell, the claude session is another live agent. Seen from the claude session,
    // only the shell is left, and that does not count as one.
    EXPECT_TRUE(registry.other_live_agent("s_000000000006"));
    EXPECT_FALSE(registry.other_live_agent("s_000000000005"));
    // The id is already live, so a session comes back, where start() expects null for a free id.
    EXPECT_EQ(registry.install_session(another, std::nullopt), another);
    EXPECT_EQ(registry.get("s_000000000006"), another);
    EXPECT_TRUE(registry.reserve_launch("s_000000000006", false).error().kind ==
                platform::ErrorKind::already_exists);
}

TEST_F(LiveRegistryTest, RemovingALiveSessionStopsItFirst) {
    auto session = start("s_000000000007");
    ASSERT_TRUE(session);
    // Read before the removal, so the process can still be looked up once the session has left the
    // registry.
    const pid_t pid = session->pid();
    ASSERT_TRUE(registry.remove("s_000000000007", dir / "logs"));
    EXPECT_FALSE(registry.is_live("s_000000000007"));
    EXPECT_FALSE(registry.record("s_000000000007"));
    // The record kept for reopening is the one from before the stop.
    ASSERT_EQ(registry.recently_closed().size(), 1u);
    EXPECT_EQ(registry.recently_closed().back().status, proto::SessionStatus::working());
    // The shell slept in 'S' while it ran. Once it has been reaped there is no stat file left to
    // show that letter.
    EXPECT_NE(process_state(pid), 'S');
}

// A reconnect comes back to the registry after asking the host without its
// lock: it acts only on the very session it started with.
TEST_F(LiveRegistryTest, AReconnectActsOnlyOnTheSessionItStartedWith) {
    auto first = start("s_000000000021");
    ASSERT_TRUE(first);
    // Serves only as an identity to compare. The shared pointer above keeps the old object alive
    // through both cases, so a new session cannot turn up at the same address.
    const LiveSession* owner = first.get();
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        platform::ErrorKind kind;
        std::string message;
    };
    // The cases build on each other: the first leaves a new session running under the id, and the
    // second stops that one.
    const std::vector<Case> cases = {
        {"replaced",
         [&] {
             ASSERT_TRUE(registry.terminate("s_000000000021", std::chrono::milliseconds(500)));
             ASSERT_TRUE(start("s_000000000021"));
         },
         platform::ErrorKind::other, "session owner changed during reconnect"},
        {"stopped", [&] { ASSERT_TRUE(registry.terminate("s_000000000021", std::chrono::milliseconds(500))); },
         platform::ErrorKind::not_found, "no session s_000000000021"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.meanwhile();
        // The new session in the first case and null in the second. It is read after the change,
        // so the last check shows what the refused reconnect itself did.
        const LiveSession* now_live = registry.get("s_000000000021").get();
        auto refused = registry.reconnect_remote("s_000000000021", owner, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, c.message);
        // Whatever runs under the id now is left as it is.
        EXPECT_EQ(registry.get("s_000000000021").get(), now_live);
    }
}

}  // namespace
}  // namespace pemu::engine
