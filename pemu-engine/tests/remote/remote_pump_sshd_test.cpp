// The remote pump against a real OpenSSH server on loopback and the real
// remote agent: a Holder running bash on the host, the pump's thread
// reading its channel into a session's log and screen, the channel's ssh
// cut under it, and the session stopped for good.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "pemu/engine/remote/client.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/engine/session/remote_pump.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"
#include "sshd_suite.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace {

using namespace std::chrono_literals;
using State = proto::RemoteConnectionState;

// Each test gets its own session: start() launches a process in a Holder over ssh, builds a client
// for it and runs the pump on a second thread. The test then watches the connection state and the
// screen, which it shares with that thread through locks.
class RemotePump : public testing::WithSshd<> {
  protected:
    // Also runs after a failed assertion, when start() may have stopped halfway, hence the null
    // and joinable checks. The stop flag has to be set before the join, or the pump would keep
    // running and the join would not return.
    void TearDown() override {
        if (shared_) shared_->stop.store(true);
        if (pump_.joinable()) pump_.join();
        for (pid_t pid : started_) {
            // Negated below, 0 would signal the test's own process group and 1 would signal every
            // process it may reach.
            if (pid <= 1) continue;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }

    // Launches `argv` in a Holder on the fixture's host and starts a pump on it.
    void start(const std::vector<std::string>& argv) {
        auto catalog = ArtifactCatalog::from_native_helper(testing::helper_build());
        ASSERT_TRUE(catalog) << catalog.error().message;
        auto made = RemoteManager::make(ProcessExecutor(sshd_->ssh_wrapper(), std::nullopt), std::move(*catalog),
                                        sshd_->control_dir());
        ASSERT_TRUE(made) << made.error().message;
        // Shared and const, because the client keeps using the manager after start() has returned.
        auto manager = std::make_shared<const RemoteManager>(std::move(*made));
        proto::HostEntry host;
        host.id = "h1";
        host.ssh = testing::Sshd::alias;
        auto helper = manager->ensure_helper(host);
        ASSERT_TRUE(helper) << helper.error().message;
        auto a = random_hex();
        auto b = random_hex();
        ASSERT_TRUE(a && b);
        // Two draws of 32 digits make a session token of 64.
        const std::string token = *a + *b;
        // The process id keeps parallel or repeated runs apart, and the counter keeps the tests of
        // one run apart.
        id_ = "pump-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
        proto::LaunchRequest request;
        request.session_id = id_;
        request.session_token = proto::SessionToken(token);
        request.argv = argv;
        request.cwd = "/";
        request.cols = 80;
        request.rows = 24;
        auto launched = manager->launch(*helper, request);
        ASSERT_TRUE(launched) << launched.error().message;
        // Noted as soon as they are known, so that TearDown can still kill both if a later step
        // here fails.
        started_.push_back(static_cast<pid_t>(launched->holder_pid));
        started_.push_back(static_cast<pid_t>(launched->process_pid));
        process_pid_ = launched->process_pid;

        auto store = RemoteBindingStore::open(dir_ / "bindings");
        ASSERT_TRUE(store);
        // The stored binding carries the same token and incarnation as the client made next from
        // the same store.
        ASSERT_TRUE(store->save(RemoteBinding{id_, host.id, helper->build_id, helper->protocol,
                                              proto::SessionToken(token), launched->session_incarnation, 0}));
        auto c = client::RemoteSessionClient::make(manager, *helper, id_, proto::SessionToken(token),
                                                   launched->session_incarnation, *store, 0);
        ASSERT_TRUE(c) << c.error().message;
        client_ = *c;

        SessionSpec spec;
        spec.session_id = id_;
        spec.log_folder = dir_.path().string();
        auto log = OutputLog::writer(spec.log_folder, spec.session_id);
        ASSERT_TRUE(log) << log.error().message;
        shared_ = new_shared(spec, std::move(*log), manifests_, true, true);
        *shared_->remote_grid.lock() = new_remote_grid_state();
        // A thread copies its arguments, so the manifests go in by reference and must outlive the
        // pump, which the join in TearDown ensures. The shared state and the client are copied as
        // shared pointers, so the test and the pump work on the same objects.
        pump_ = std::thread(pump_remote, shared_, std::cref(manifests_), client_, std::string("shell"));
    }
    // The lock lasts until the end of the expression, and the state is returned as a copy, so
    // nothing guarded is used after it is released.
    State state() { return (*shared_->remote_grid.lock())->connection.state; }
    // Looks at the lines the screen holds at this moment, so tests poll it instead of asking once.
    bool screen_has(const std::string& text) {
        const auto lines = shared_->screen.lock()->lines();
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    }
    // Counts matching lines, not matches: a line that holds the text twice counts once.
    std::size_t screen_count(const std::string& text) {
        const auto lines = shared_->screen.lock()->lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
    }
    // Sends the text as it is, so a command needs its own newline to run. True means the client
    // accepted the write, not that the shell has seen it.
    bool type(const std::string& text) {
        return client_->write_terminal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                       false)
            .has_value();
    }

    // Static, because each test gets a fresh fixture object and a plain member would start from 0
    // again and repeat session ids.
    static inline int count_ = 0;
    pemu::test::TempDir dir_{"pemu-remote-pump"};
    detect::ManifestEngine manifests_;
    std::vector<pid_t> started_;
    std::string id_;
    std::uint32_t process_pid_ = 0;
    std::shared_ptr<client::RemoteSessionClient> client_;
    SharedHandle shared_;
    std::thread pump_;
};

TEST_F(RemotePump, TypedTextReachesTheShellAndAChannelCutReconnectsWithoutLoss) {
    start({"bash", "--norc", "--noprofile"});
    ASSERT_TRUE(pemu::test::eventually([&] { return state() == State::connected; }, 20s)) << "never connected";
    EXPECT_EQ(shared_->child_pid.load(), static_cast<std::int32_t>(process_pid_));
    // The typed line shows the expression and not its value, so "hi-42" can appear on the screen
    // only if the shell worked it out. The echo of the input alone would not satisfy the wait.
    ASSERT_TRUE(type("echo hi-$((6*7))\n"));
    ASSERT_TRUE(pemu::test::eventually([&] { return screen_has("hi-42"); }, 10s));

    // Cut the channel's ssh; the pump reconnects and input typed meanwhile
    // arrives once.
    pid_t ssh = -1;
    {
        // The block releases the writer's lock before the kill and the waits, so the test does not
        // hold it while the pump reconnects.
        auto w = client_->lock_writer();
        ASSERT_TRUE(w.state.child);
        ssh = w.state.child->child.pid();
    }
    ASSERT_GT(ssh, 0);
    ::kill(ssh, SIGKILL);
    // The state has to be seen as reconnecting before anything is typed; otherwise the text might
    // still go into the old channel and prove nothing about the gap.
    ASSERT_TRUE(pemu::test::eventually([&] { return state() == State::reconnecting; }, 5s));
    ASSERT_TRUE(type("echo gap-$((40+2))\n"));
    ASSERT_TRUE(pemu::test::eventually([&] { return state() == State::connected; }, 10s));
    ASSERT_TRUE(pemu::test::eventually([&] { return screen_has("gap-42"); }, 10s));
    // A second delivery could arrive a little after the first, so it gets time to show up before
    // the lines are counted.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(screen_count("gap-42"), 1u) << "the echo and its output line: once each, the command not retyped";
    EXPECT_EQ(shared_->child_pid.load(), static_cast<std::int32_t>(process_pid_)) << "the same process";

    // The log holds every byte once, in order.
    ASSERT_TRUE(type("for i in $(seq 1 50); do echo L$i; done\n"));
    // The typed loop contains "L$i" but not "L50", so this waits for the last line of real output.
    ASSERT_TRUE(pemu::test::eventually([&] { return screen_has("L50"); }, 10s));
    // Compares two separate counts, the offset the client has observed and the one the session
    // expects next. They must agree even though the channel was replaced in between.
    EXPECT_EQ(client_->observed_output_offset(), shared_->expected_output_offset.load());
}

TEST_F(RemotePump, AStopEndsTheAgentOnTheHostAndThePump) {
    start({"bash", "--norc", "--noprofile"});
    ASSERT_TRUE(pemu::test::eventually([&] { return state() == State::connected; }, 20s));
    auto stopped = stop_remote(*shared_, client_, 500ms);
    ASSERT_TRUE(stopped) << stopped.error().message;
    // Either an exit code or a signal will do, since the way the shell ends depends on which step
    // of the stop reached it.
    EXPECT_TRUE(stopped->code.has_value() || stopped->signal.has_value());
    EXPECT_TRUE(shared_->exited.load());
    EXPECT_TRUE(shared_->stopping.load());
    EXPECT_EQ(state(), State::exited);
    // Signal 0 delivers nothing and just tests whether the process exists. It still succeeds for a
    // process that has died but has not been reaped, so the check is repeated.
    ASSERT_TRUE(pemu::test::eventually([&] { return ::kill(static_cast<pid_t>(process_pid_), 0) != 0; }, 10s))
        << "the agent is gone from the host";
    shared_->stop.store(true);
    // Joining here proves that the pump returns after a stop. The thread is then no longer
    // joinable, so TearDown skips it.
    pump_.join();
}

// No sshd here: an ssh that always fails keeps the pump in its reconnect
// waits, and a stop must not wait for the current one to run out.
TEST(RemotePumpWaits, AStopDuringAReconnectWaitEndsThePumpAtOnce) {
    platform::processes::ignore_signal(SIGPIPE);
    pemu::test::TempDir dir{"pemu-remote-wait"};
    auto made = RemoteManager::make(ProcessExecutor("/bin/false", std::nullopt), ArtifactCatalog(), dir / "ctl");
    ASSERT_TRUE(made) << made.error().message;
    auto manager = std::make_shared<const RemoteManager>(std::move(*made));
    proto::HostEntry host;
    host.id = "h1";
    host.ssh = "nowhere";
    // Filled in by hand, because installing a Helper would need an ssh that works.
    InstalledHelper helper;
    helper.build_id = "build-7";
    helper.protocol = {1, 23};
    helper.transport = manager->transport(host);
    auto c = client::RemoteSessionClient::make(manager, helper, "s_wait", proto::SessionToken(std::string(64, 'a')),
                                               "inc-1", RemoteBindingStore(dir / "bindings"), 0);
    ASSERT_TRUE(c) << c.error().message;
    detect::ManifestEngine manifests;
    SessionSpec spec;
    spec.session_id = "s_wait";
    spec.log_folder = dir.path().string();
    auto shared = new_shared(spec, OutputLog::view(spec.log_folder, spec.session_id, 64, 64, true), manifests, true,
                             true);
    *shared->remote_grid.lock() = new_remote_grid_state();
    std::thread pump(pump_remote, shared, std::cref(manifests), *c, std::string("shell"));
    // 50 + 100 + ... + 1600 ms of waits, then into the first 2 s one.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ((*shared->remote_grid.lock())->connection.state, State::reconnecting);
    const auto asked = std::chrono::steady_clock::now();
    shared->stop.store(true);
    pump.join();
    // The waits so far add up to 3150 ms, so at 3500 ms the 2 s wait has about 1650 ms to go. A
    // pump that slept it out would miss the 200 ms bound by far.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms);
}

}  // namespace
}  // namespace pemu::engine::remote
