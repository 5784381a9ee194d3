// The remote session client and the probe's launch and session commands
// against a real OpenSSH server on loopback and the real remote agent: real
// Holders running real shells.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <memory>

#include "pemu/engine/remote/client.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/temp_dir.hpp"
#include "sshd_suite.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace {

using namespace std::chrono_literals;

// Fixture for tests that start real sessions through the suite's shared SSH server. The processes
// a launch starts are not children of this test, so ending a channel or a probe is not enough to
// clean them up. A test hands each launch result to `remember`, and `TearDown` kills the recorded
// pids.
class RemoteSession : public testing::WithSshd<> {
  protected:
    void TearDown() override {
        // The Holders these tests started, and their agents.
        for (pid_t pid : started_) {
            // A pid of 0 or 1 must not reach the two kills. Negated, 0 would signal the test's own
            // process group and 1 would signal every process this user may signal. The pids come
            // from parsed text, and `launch_result` returns a default value when the parse fails.
            if (pid <= 1) continue;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }

    static proto::HostEntry host() {
        proto::HostEntry h;
        h.id = "h1";
        h.ssh = testing::Sshd::alias;
        return h;
    }
    static std::shared_ptr<const RemoteManager> manager() {
        auto catalog = ArtifactCatalog::from_native_helper(testing::helper_build());
        EXPECT_TRUE(catalog) << catalog.error().message;
        // The executor runs the fixture's ssh wrapper in place of the system's ssh, and the
        // control directory is the one the probe gets through `--control`, so both ways of
        // reaching the host share one setup.
        auto made = RemoteManager::make(ProcessExecutor(sshd_->ssh_wrapper(), std::nullopt), std::move(*catalog),
                                        sshd_->control_dir());
        EXPECT_TRUE(made) << made.error().message;
        return std::make_shared<const RemoteManager>(std::move(*made));
    }
    // The probe with the fixture's ssh and agent; `command` follows "--".
    static std::string probe_command(const std::string& args, const std::string& command) {
        // The fixture's directory goes first in PATH so that its programs win over installed ones.
        // `"$PATH"` stays outside `sh_quote` because the local shell has to expand it. `args` and
        // `command` are pasted in raw, so a caller must quote anything in them that the shell
        // should not touch.
        return "PATH=" + testing::sh_quote(sshd_->bin_dir()) + ":\"$PATH\" PEMU_REMOTE_HELPER_PATH=" +
               testing::sh_quote(testing::helper_build()) + " " + testing::sh_quote(testing::client_probe()) + " " +
               args + " --control " + testing::sh_quote(sshd_->control_dir()) + " -- " + command;
    }
    void remember(const proto::LaunchResult& launched) {
        started_.push_back(static_cast<pid_t>(launched.holder_pid));
        started_.push_back(static_cast<pid_t>(launched.process_pid));
    }

    std::vector<pid_t> started_;
};

// Turns the probe's printed launch record into a value. It uses EXPECT because an ASSERT cannot
// return from a function with a result. A bad text therefore records a failure and yields a
// default result.
proto::LaunchResult launch_result(const std::string& text) {
    auto parsed = record::read_bytes<proto::LaunchResult>(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : proto::LaunchResult{};
}

TEST_F(RemoteSession, LaunchIsIdempotentForItsTokenOnly) {
    // The process id keeps the session name apart from those of other runs, since the host files
    // its session state under this name.
    const std::string id = "idem-" + std::to_string(::getpid());
    const auto launch = [](const std::string& session, const std::string& token) {
        return pemu::test::run_shell_split(probe_command(
            "launch " + std::string(testing::Sshd::alias) + " h1 " + session + " --token " + token, "sleep 600"));
    };
    const auto first = launch(id, std::string(32, 'a'));
    ASSERT_EQ(first.status, 0) << first.err;
    const auto one = launch_result(first.out);
    // Recorded before the remaining checks, so that a failure in any of them still leaves
    // `TearDown` the pids to kill.
    remember(one);
    EXPECT_TRUE(first.out.find("\"sessionIncarnation\"") != std::string::npos) << first.out;

    // Same session and same token: equal incarnation and equal pids show that the running Holder
    // was found again, because a new one would have pids of its own.
    const auto second = launch(id, std::string(32, 'a'));
    ASSERT_EQ(second.status, 0) << second.err;
    const auto two = launch_result(second.out);
    EXPECT_EQ(two.session_incarnation, one.session_incarnation);
    EXPECT_EQ(two.holder_pid, one.holder_pid);
    EXPECT_EQ(two.process_pid, one.process_pid);

    // Same session with another token must not attach to the live Holder or replace it. The
    // message's prefix shows that the probe also made its retry before giving up, and its end
    // carries the Holder's reason.
    const auto other = launch(id, std::string(32, 'b'));
    EXPECT_EQ(other.status, 1);
    EXPECT_TRUE(other.err.starts_with("remote launch failed before and after idempotent retry: ")) << other.err;
    EXPECT_NE(other.err.find("session token does not match the live Holder"), std::string::npos) << other.err;
}

TEST_F(RemoteSession, TheProbeSessionTypesIntoARemoteShellAndKeepsItsBinding) {
    const pemu::test::TempDir dir("pemu-probe-session");
    const std::string bindings = dir / "bindings";
    const std::string id = "shell-" + std::to_string(::getpid());
    // The single quotes stop the local shell from expanding `$((6*7))`, so only the remote bash
    // can turn it into 42. The terminal's echo of the typed line still shows the unexpanded form.
    const auto run = pemu::test::run_shell_split(probe_command(
        "session " + std::string(testing::Sshd::alias) + " h1 " + id +
        " --type 'echo hi-$((6*7))-there\\n' --for 10 --bindings " + testing::sh_quote(bindings),
        "bash"));
    const auto marker = run.err.find("launched ");
    ASSERT_NE(marker, std::string::npos) << run.err;
    // The marker "launched " is nine characters long, so the record starts at marker + 9 and runs
    // to the end of that line. With the marker at 0 and the newline at 50, 41 characters are
    // taken.
    const auto launched = launch_result(run.err.substr(marker + 9, run.err.find('\n', marker) - marker - 9));
    remember(launched);
    ASSERT_EQ(run.status, 0) << run.err;
    // The shell ran the line: the echo's own output, not only its echo.
    EXPECT_NE(run.out.find("hi-42-there"), std::string::npos) << run.out;

    const std::string path = bindings + "/" + id + ".json";
    // The mask drops the file type bits and keeps the permission and special bits. A binding
    // carries the session token, so its file has to be readable by its owner alone.
    EXPECT_EQ(pemu::test::mode_of(path) & 07777, 0600u);
    const std::string text = pemu::test::file_bytes(path);
    // Exactly one newline, right after the closing brace, means the binding is a single line that
    // was written to its end.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(text.ends_with("}\n")) << text;
    auto binding = RemoteBindingStore(bindings).load_one(path);
    ASSERT_TRUE(binding) << binding.error().message;
    EXPECT_EQ(binding->session_id, id);
    EXPECT_EQ(binding->host_id, "h1");
    EXPECT_EQ(binding->session_incarnation, launched.session_incarnation);
    // The host's record names the same incarnation.
    const std::string record =
        pemu::test::file_bytes(sshd_->remote_home() + "/.local/state/pemu/sessions/" + id + "/session.json");
    EXPECT_NE(record.find("\"" + launched.session_incarnation + "\""), std::string::npos) << record;
}

// Reads the channel's frames until `done` says so or time runs out.
bool pump(int fd, proto::RemoteCodec& codec, const std::function<bool(const proto::RemoteMessage&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // The short wait brings the loop back to its deadline at least every 200 ms on a quiet
        // channel. A timeout and an interrupted poll are both simply tried again.
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[65536];
        auto n = platform::read_some(fd, buffer, sizeof buffer);
        if (!n || *n == 0) return false;
        auto messages = codec.feed(std::span(reinterpret_cast<const std::uint8_t*>(buffer), *n));
        if (!messages) return false;
        // The search stops at the first match, so messages decoded from the same read after it are
        // dropped. A frame cut by the end of a read stays in the codec, which is why callers pass
        // the same codec again for the same channel.
        for (const auto& m : *messages) {
            if (done(m)) return true;
        }
    }
    return false;
}

TEST_F(RemoteSession, ASecondConnectSupersedesTheFirstAgainstARealHolder) {
    const auto m = manager();
    auto helper = m->ensure_helper(host());
    ASSERT_TRUE(helper) << helper.error().message;
    const std::string token = std::string(24, 'k');
    proto::LaunchRequest request;
    request.session_id = "twice-" + std::to_string(::getpid());
    request.session_token = proto::SessionToken(token);
    request.argv = {"bash"};
    request.cwd = "/";
    request.cols = 80;
    request.rows = 24;
    auto launched = m->launch(*helper, request);
    ASSERT_TRUE(launched) << launched.error().message;
    remember(*launched);

    const pemu::test::TempDir dir("pemu-client-bindings");
    auto made = client::RemoteSessionClient::make(m, *helper, request.session_id, proto::SessionToken(token),
                                                  launched->session_incarnation, RemoteBindingStore(dir / "b"), 0);
    ASSERT_TRUE(made) << made.error().message;
    auto& c = **made;
    auto one = c.connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(one) << one.error().message;
    // The Holder takes attaches in the order they reach it, and the first
    // channel's end on the host outlives its ssh by a moment: on a busy
    // machine it could arrive after the second. So the first is the
    // controller there before the second is made.
    proto::RemoteCodec first_codec;
    ASSERT_TRUE(pump(one->output.get(), first_codec, [](const proto::RemoteMessage& message) {
        return std::holds_alternative<proto::ControlGranted>(message);
    }));
    auto two = c.connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_EQ(one->generation, 1u);
    EXPECT_EQ(two->generation, 2u);

    proto::RemoteCodec codec;
    std::optional<proto::HelloAck> ack;
    std::optional<std::uint64_t> granted;
    // The acknowledgement is picked up on the way to the grant. Waiting for the grant alone is
    // enough, and the assertion below checks that the acknowledgement came before it.
    ASSERT_TRUE(pump(two->output.get(), codec, [&](const proto::RemoteMessage& message) {
        if (const auto* a = std::get_if<proto::HelloAck>(&message)) ack = *a;
        if (const auto* g = std::get_if<proto::ControlGranted>(&message)) granted = g->controller_epoch;
        return granted.has_value();
    }));
    ASSERT_TRUE(ack);
    ASSERT_TRUE(c.validate_hello(*ack)) << c.validate_hello(*ack).error().message;
    // The epoch is the valid one from the second channel, so the old generation number is the only
    // ground for this refusal.
    const auto stale = c.accept_hello(one->generation, ack->controller_epoch);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "SSH channel was superseded");
    ASSERT_TRUE(c.accept_hello(two->generation, ack->controller_epoch));
    ASSERT_TRUE(c.grant_control(two->generation, *granted));
    {
        // The remote shell has to compute the 2, so finding "two-2-done" proves that the line ran
        // and was not merely echoed. The block ends the writer lock before the wait for output
        // begins.
        const std::string line = "echo two-$((1+1))-done\n";
        auto w = c.lock_writer();
        ASSERT_TRUE(c.write_message(w.state, proto::Frame{proto::frame_type::input, {line.begin(), line.end()}}));
    }
    std::string output;
    EXPECT_TRUE(pump(two->output.get(), codec, [&](const proto::RemoteMessage& message) {
        if (const auto* f = std::get_if<proto::Frame>(&message)) {
            // Output is gathered across frames because the searched text may be split between two
            // of them.
            if (auto o = f->output_payload()) output.append(o->bytes.begin(), o->bytes.end());
        }
        return output.find("two-2-done") != std::string::npos;
    })) << output;
    c.close();
}

}  // namespace
}  // namespace pemu::engine::remote
