// The Helper calls against a stand-in `ssh` that plays back canned replies:
// each run N writes its standard input to in.N, prints out.N and exits with
// code.N (0 when missing).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pemu/engine/remote/manager.hpp"
#include "pemu/pty/process_identity.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/test/temp_dir.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace rpc_test {
namespace {

using namespace std::chrono_literals;
using platform::ErrorKind;
namespace fs = std::filesystem;

constexpr const char* token = "0123456789abcdef0123456789abcdef";

// Runs the real manager against a script in place of ssh. A test queues replies by run number,
// makes its calls and then reads back what was sent and how many runs took place. The numbers
// start at 1 for each test, and every launched command uses one up, so a reply has to be written
// under the number of the run that will consume it.
class StandInSsh : public ::testing::Test {
  protected:
    void SetUp() override {
        // The script reads its standard input to the end before it prints anything, so a caller
        // that keeps the pipe open gets no reply. The count is raised first, so a run is counted
        // even when no reply was prepared for it. A missing output or error file prints nothing.
        const std::string script = R"(#!/bin/sh
d=)" + testing::sh_quote(dir_.path().string()) + R"(
n=$(($(cat "$d/count" 2>/dev/null || echo 0) + 1))
echo "$n" > "$d/count"
cat > "$d/in.$n"
[ -f "$d/out.$n" ] && cat "$d/out.$n"
[ -f "$d/err.$n" ] && cat "$d/err.$n" >&2
exit $(cat "$d/code.$n" 2>/dev/null || echo 0)
)";
        // Needs the execute bit, since the manager starts it as a program.
        pemu::test::write_file(dir_ / "ssh", script, 0700);
        auto catalog = ArtifactCatalog::from_native_helper(testing::helper_build());
        ASSERT_TRUE(catalog) << catalog.error().message;
        auto made = RemoteManager::make(ProcessExecutor(dir_ / "ssh", std::nullopt), std::move(*catalog),
                                        dir_ / "ctl");
        ASSERT_TRUE(made) << made.error().message;
        manager_.emplace(std::move(*made));
        proto::HostEntry host;
        host.id = "h1";
        host.ssh = "stand-in";
        // Built by hand and not through an install, so no run is spent before the test's first
        // call. The build id and the protocol 1.23 are what the canned replies are checked
        // against.
        helper_ = InstalledHelper{"build-1", manager_->transport(host), {1, 23}, RemoteTarget::x86_64_linux_musl};
    }

    // The reply of run `n`.
    void reply(int n, const std::string& out, int code = 0, const std::string& err = {}) {
        pemu::test::write_file(dir_ / ("out." + std::to_string(n)), out);
        pemu::test::write_file(dir_ / ("code." + std::to_string(n)), std::to_string(code));
        // No file is written for an empty text, and the script then leaves standard error
        // untouched.
        if (!err.empty()) pemu::test::write_file(dir_ / ("err." + std::to_string(n)), err);
    }
    std::string input(int n) const { return pemu::test::file_bytes(dir_ / ("in." + std::to_string(n))); }
    int runs() const {
        std::error_code ignored;
        // The script creates the count on its first run, so a missing file means that nothing has
        // run yet.
        if (!fs::exists(dir_ / "count", ignored)) return 0;
        return std::stoi(pemu::test::file_bytes(dir_ / "count"));
    }

    // Pinned to "inc-1" unless the caller passes nullopt, which gives the unpinned selector that
    // some calls must refuse.
    static proto::SessionSelector selector(std::optional<std::string> incarnation = "inc-1") {
        return {"s1", proto::SessionToken(token), std::move(incarnation)};
    }
    // By default it agrees with selector() and helper_ on session, incarnation and build, so a
    // test can spoil one field and know which check answered.
    static proto::SessionInspection inspection(proto::RemoteProcessState state) {
        proto::SessionInspection reply;
        reply.session_id = "s1";
        reply.session_incarnation = "inc-1";
        reply.holder_build_id = "build-1";
        reply.holder_pid = 100;
        reply.process_state = std::move(state);
        reply.cols = 80;
        reply.rows = 24;
        return reply;
    }
    // Code and signal are set independently, so replies no real process could give, such as both
    // or neither, can be built too.
    static proto::RemoteProcessState exited(std::optional<int> code, std::optional<int> signal) {
        return proto::RemoteProcessState{proto::RemoteProcessExited{code, signal}};
    }

    pemu::test::TempDir dir_;
    std::optional<RemoteManager> manager_;
    InstalledHelper helper_;
};

TEST(RequireRpcSuccess, OnlyAWholeRefusalOnAFailedExitIsStructured) {
    struct Case {
        const char* name;
        int status;
        std::string out;
        bool dropped;
        ErrorKind kind;
        std::string message_start;  // empty: success
    };
    // The exit status need not be 1: status 3 with a whole refusal is mapped as well. A second
    // line after the refusal, or output marked as dropped, makes it untrustworthy, and the general
    // RPC error is given instead. In the success row the kind is not looked at.
    const Case cases[] = {
        {"stop pending", 1, R"({"error":"stop_pending"})", false, ErrorKind::timed_out,
         "remote stop has not completed; no Agent exit is asserted"},
        {"surrounding whitespace", 1, "\n  {\"error\":\"holder_unavailable\"}\n", false, ErrorKind::not_connected,
         "remote Holder owner is unavailable; Agent exit is unknown"},
        {"identity mismatch", 3, R"({"error":"stop_identity_mismatch"})", false, ErrorKind::invalid_data,
         "remote session identity changed while stopping"},
        {"refusal then another line", 1, "{\"error\":\"stop_pending\"}\n{}\n", false, ErrorKind::other,
         "remote Helper RPC"},
        {"truncated refusal", 1, R"({"error":"stop_pending"})", true, ErrorKind::other, "remote Helper RPC"},
        {"success passes whatever it printed", 0, R"({"error":"stop_pending"})", false, ErrorKind::other, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandOutput output;
        output.status = c.status;
        output.out = c.out;
        output.out_dropped = c.dropped;
        output.err = "stderr text";
        auto result = require_rpc_success(output);
        if (c.message_start.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            // The output comes back unchanged even though it reads like a refusal, because a zero
            // status decides first. Making sense of the text is left to the caller.
            EXPECT_EQ(result->out, c.out);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        // Compares the beginning only, since the general message goes on with details of the
        // failed run.
        EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << result.error().message;
    }
}

TEST_F(StandInSsh, ARefusalOnlyCountsWithAFailedExit) {
    reply(1, R"({"error":"stop_pending"})", 1);
    auto refused = manager_->kill(helper_, selector());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::timed_out);
    EXPECT_EQ(refused.error().message, "remote stop has not completed; no Agent exit is asserted");

    // The same text with status 0 passes as a success and then fails to decode as an inspection.
    // The error is therefore about a bad response and not about a pending stop.
    reply(2, R"({"error":"stop_pending"})", 0);
    auto undecodable = manager_->kill(helper_, selector());
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().kind, ErrorKind::invalid_data);
    EXPECT_EQ(undecodable.error().message, "Helper JSON response is missing or invalid");

    // The selector travelled as the request.
    auto sent = record::read_bytes<proto::SessionSelector>(input(1));
    ASSERT_TRUE(sent) << input(1);
    EXPECT_EQ(*sent, selector());
}

TEST_F(StandInSsh, StopNeedsTheSelectedSessionAndAClearExit) {
    struct Case {
        const char* name;
        proto::SessionInspection reply;
        std::string error;  // empty: success
    };
    // Each of these three has a good exit and one wrong identity field, so the exit check cannot
    // be what refuses them.
    auto other_session = inspection(exited(0, std::nullopt));
    other_session.session_id = "s2";
    auto other_build = inspection(exited(0, std::nullopt));
    other_build.holder_build_id = "build-2";
    auto other_incarnation = inspection(exited(0, std::nullopt));
    other_incarnation.session_incarnation = "inc-2";
    // An exit is accepted when exactly one of code and signal is given and the signal, if any, is
    // not 0. Code 0 is a valid exit, while signal 0 names no signal and is turned down like a
    // missing one.
    const Case cases[] = {
        {"exit code 0", inspection(exited(0, std::nullopt)), ""},
        {"killed by signal 9", inspection(exited(std::nullopt, 9)), ""},
        {"signal 0", inspection(exited(std::nullopt, 0)), "stop did not return unambiguous observed exit facts"},
        {"code and signal", inspection(exited(1, 9)), "stop did not return unambiguous observed exit facts"},
        {"neither", inspection(exited(std::nullopt, std::nullopt)),
         "stop did not return unambiguous observed exit facts"},
        {"still running", inspection(proto::RemoteProcessState{proto::RemoteProcessRunning{42}}),
         "stop did not return unambiguous observed exit facts"},
        {"another session", other_session, "stop returned a different remote session identity"},
        {"another build", other_build, "stop returned a different remote session identity"},
        {"another incarnation", other_incarnation, "stop returned a different remote session identity"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The banner line comes first in each reply, so the inspection has to be found behind it.
        // Raising n before each call keeps it equal to the number of the run about to happen.
        reply(++n, "login banner\n" + record::write_text(c.reply) + "\n");
        auto stopped = manager_->kill(helper_, selector());
        if (c.error.empty()) {
            ASSERT_TRUE(stopped) << stopped.error().message;
            EXPECT_EQ(*stopped, c.reply);
        } else {
            ASSERT_FALSE(stopped);
            EXPECT_EQ(stopped.error().kind, ErrorKind::invalid_data);
            EXPECT_EQ(stopped.error().message, c.error);
        }
    }

    InstalledHelper newer = helper_;
    newer.protocol.major = 2;
    auto refused = manager_->kill(newer, selector());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(refused.error().message, "remote Helper protocol major does not match this Engine");
    // n is 9 after the nine cases. The version is compared before ssh is started, so the count
    // must not have moved.
    EXPECT_EQ(runs(), n) << "a refused stop runs nothing";
}

TEST_F(StandInSsh, LaunchTriesOnceMoreWithTheSameRequest) {
    proto::LaunchRequest request;
    request.session_id = "s1";
    request.session_token = proto::SessionToken(token);
    request.argv = {"bash"};
    request.cwd = "/";
    request.cols = 80;
    request.rows = 24;
    const proto::LaunchResult result{"s1", "inc-1", 10, 11, proto::PersistenceCapability::non_persistent};

    // An empty reply with status 1 is a plain failure and not a refusal, and launch answers it
    // with a second run.
    reply(1, "", 1, "first failure");
    reply(2, record::write_text(result) + "\n");
    auto launched = manager_->launch(helper_, request);
    ASSERT_TRUE(launched) << launched.error().message;
    EXPECT_EQ(*launched, result);
    EXPECT_EQ(input(1), record::write_text(request));
    // The retry sends the same bytes, including the session id and token. A fresh token or id
    // would make it a request for another session.
    EXPECT_EQ(input(2), input(1));

    reply(3, "", 1, "first failure");
    reply(4, R"({"error":"holder_unavailable"})", 1);
    auto failed_twice = manager_->launch(helper_, request);
    ASSERT_FALSE(failed_twice);
    // The kind comes from the second failure: the first run alone would have given the general
    // error.
    EXPECT_EQ(failed_twice.error().kind, ErrorKind::not_connected);
    const std::string& message = failed_twice.error().message;
    EXPECT_TRUE(message.starts_with("remote launch failed before and after idempotent retry: remote Helper RPC"))
        << message;
    // Text from both attempts must survive, the first run's standard error here and the second
    // run's refusal at the end, so that neither cause is hidden.
    EXPECT_NE(message.find("first failure"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("; remote Holder owner is unavailable; Agent exit is unknown")) << message;
    // Two launches of two runs each: there is no third attempt after the second failure.
    EXPECT_EQ(runs(), 4);
}

TEST_F(StandInSsh, AReplyOverTwoMebibytesIsTruncated) {
    // Ten bytes over the bound, with status 0. The answer must name the truncation, although the
    // text would not decode as JSON either.
    reply(1, std::string(helper_output_bound + 10, 'x'));
    auto captured = manager_->capture_environment(helper_, {std::nullopt, 1000});
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().kind, ErrorKind::invalid_data);
    EXPECT_EQ(captured.error().message, "remote Helper response was truncated");

    const proto::EnvironmentCaptureResult environment{"/bin/bash", "/home/u", {{"PATH", "/usr/bin"}}, "", false};
    reply(2, record::write_text(environment) + "\n");
    // A good reply after the oversized one shows that the failure leaves nothing behind in the
    // manager.
    auto again = manager_->capture_environment(helper_, {"/tmp", 1000});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, environment);
    // Fixes the exact text on the wire, key names and order included.
    EXPECT_EQ(input(2), R"({"cwd":"/tmp","timeoutMillis":1000})");
}

TEST_F(StandInSsh, ProcessFactsAreThoseOfTheVerifiedChild) {
    // The test's own process serves as the child, which gives a real identity without starting
    // another program.
    auto me = pty::process_identity::observe(getpid());
    ASSERT_TRUE(me) << me.error().message;
    const auto pid = static_cast<std::uint32_t>(me->pid);
    auto running = inspection(proto::RemoteProcessState{proto::RemoteProcessRunning{pid}});
    // Three values have to name the same process for the facts to be accepted: the pid in the
    // running state, the child identity and the identity inside the facts. The cases below break
    // them one at a time.
    running.child_identity = *me;
    running.process_facts = proto::ProcessFacts{};
    running.process_facts->identity = *me;
    reply(1, record::write_text(running));
    auto facts = manager_->inspect_process_facts(helper_, selector(), platform::Clock::now() + 3s);
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(*facts, *running.process_facts);
    auto sent = record::read_bytes<proto::ProcessInspectionRequest>(input(1));
    ASSERT_TRUE(sent) << input(1);
    EXPECT_TRUE(sent->include_process_facts);
    EXPECT_EQ(sent->timeout_ms, 1000u) << "at most one second of the three left";
    EXPECT_EQ(sent->expected_incarnation, "inc-1");

    reply(2, record::write_text(running));
    ASSERT_TRUE(manager_->inspect_process_facts(helper_, selector(), platform::Clock::now() + 300ms));
    auto short_one = record::read_bytes<proto::ProcessInspectionRequest>(input(2));
    ASSERT_TRUE(short_one);
    // With 300 ms left the request asks for what remains, less the time already spent, and never
    // for 0.
    EXPECT_GE(short_one->timeout_ms, 1u);
    EXPECT_LE(short_one->timeout_ms, 300u);

    struct Case {
        const char* name;
        proto::SessionInspection reply;
        ErrorKind kind;
        std::string error;
    };
    auto exited_child = running;
    exited_child.process_state = exited(0, std::nullopt);
    auto no_child = running;
    no_child.child_identity.reset();
    auto other_pid = running;
    other_pid.process_state = proto::RemoteProcessState{proto::RemoteProcessRunning{pid + 1}};
    auto no_facts = running;
    no_facts.process_facts.reset();
    auto other_facts = running;
    other_facts.process_facts->identity.pid = me->pid + 1;
    auto other_incarnation = running;
    other_incarnation.session_incarnation = "inc-2";
    // Each reply is the good one with one change, so the message shows which check refused it. All
    // arrive with status 0, which means the refusals come from the manager's own comparison and
    // not from the Helper.
    const Case cases[] = {
        {"another incarnation", other_incarnation, ErrorKind::invalid_data,
         "remote identity facts do not match the expected session incarnation/build"},
        {"agent exited", exited_child, ErrorKind::not_connected, "remote Agent has exited"},
        {"no child identity", no_child, ErrorKind::unsupported,
         "remote Holder has no verified running child identity"},
        {"pid disagrees", other_pid, ErrorKind::invalid_data, "remote child identity disagrees with its process PID"},
        {"facts omitted", no_facts, ErrorKind::unsupported, "remote Helper omitted process facts"},
        {"facts of another process", other_facts, ErrorKind::invalid_data, "process facts changed child identity"},
    };
    // Two replies were used above, so the cases take runs 3 to 8.
    int n = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply(++n, record::write_text(c.reply));
        auto refused = manager_->inspect_process_facts(helper_, selector(), platform::Clock::now() + 3s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, c.error);
    }

    // Refused before anything runs.
    auto unpinned = manager_->inspect_process_facts(helper_, selector(std::nullopt), platform::Clock::now() + 3s);
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unpinned.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(unpinned.error().message, "process facts require a pinned incarnation");
    InstalledHelper older = helper_;
    // The major still matches; minor 12 is simply too old for process facts, which the 1.23 of the
    // fixture has.
    older.protocol.minor = 12;
    auto old = manager_->inspect_process_facts(older, selector(), platform::Clock::now() + 3s);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().message, "remote Helper does not support process facts");
    auto expired = manager_->inspect_process_facts(helper_, selector(), platform::Clock::now() - 1ms);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().kind, ErrorKind::timed_out);
    EXPECT_EQ(expired.error().message, "local request deadline expired");
    // Still 8: a missing pin, an old Helper and a passed deadline are found before ssh is started.
    EXPECT_EQ(runs(), n);
}

TEST_F(StandInSsh, ListDirChecksItsRequestAndTheReplysSize) {
    proto::ListDirRequest request;
    request.selector = selector();
    request.path = "src";
    request.limit = 10;
    proto::ListDirResult listing{"/work", "/work/src", {}, false, std::nullopt};
    // Ten entries meet the limit of 10 exactly and are accepted. The eleventh added below is one
    // too many, so the bound is inclusive.
    for (int i = 0; i < 10; ++i) listing.entries.push_back({"d" + std::to_string(i), proto::ListDirEntryKind::directory});
    reply(1, record::write_text(listing));
    auto listed = manager_->list_dir(helper_, request, platform::Clock::now() + 3s);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(*listed, listing);

    listing.entries.push_back({"one-more", proto::ListDirEntryKind::file});
    reply(2, record::write_text(listing));
    auto over = manager_->list_dir(helper_, request, platform::Clock::now() + 3s);
    // The limit is checked again on the reply and the whole listing is refused, not cut down to
    // ten entries.
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::invalid_data);
    EXPECT_EQ(over.error().message, "remote Helper exceeded the list-dir limit");

    struct Case {
        const char* name;
        std::uint16_t minor;
        proto::ListDirRequest request;
        ErrorKind kind;
        std::string error;
    };
    auto unpinned = request;
    unpinned.selector.expected_incarnation.reset();
    auto zero_limit = request;
    zero_limit.limit = 0;
    // One fault per case. The two bad requests go with minor 23, so the version check cannot be
    // what stops them.
    const Case cases[] = {
        {"old Helper", 20, request, ErrorKind::unsupported, "remote Helper does not support list-dir-v1"},
        {"unpinned", 23, unpinned, ErrorKind::invalid_input, "list-dir requires a pinned incarnation"},
        {"bad limit", 23, zero_limit, ErrorKind::invalid_input,
         "invalid launch request: list-dir limit must be 1..=2000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes a copy, so the fixture's Helper keeps minor 23 for the cases that follow.
        InstalledHelper helper = helper_;
        helper.protocol.minor = c.minor;
        auto refused = manager_->list_dir(helper, c.request, platform::Clock::now() + 3s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, c.error);
    }
    EXPECT_EQ(runs(), 2) << "refused listings run nothing";
}

TEST_F(StandInSsh, AttachOpensTheHelpersChannel) {
    // No code file is written, so the script exits with 0 after printing.
    pemu::test::write_file(dir_ / "out.1", "frames");
    auto channel = manager_->attach(helper_, "s1");
    ASSERT_TRUE(channel) << channel.error().message;
    // The script copies its input until it ends before it prints. Without closing this pipe the
    // read below would wait forever.
    channel->stdin_pipe.reset();
    auto read = platform::read_all(channel->stdout_pipe.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "frames");
    // The channel hands its child to the caller, so the test ends the process group itself.
    terminate_process_group(channel->child);

    // A session id that holds path parts is refused with an error, and no channel is opened for
    // it.
    auto bad = manager_->attach(helper_, "../s1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::other);
}

}  // namespace
}  // namespace rpc_test
}  // namespace pemu::engine::remote
