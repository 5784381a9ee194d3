/*
 * Runs real programs on a terminal through DirectSession and checks what the pump makes of their
 * output: the screen, the byte log, the exit state, telemetry and, for a shell, the program in
 * front. The pump works on its own thread, so tests poll with eventually(), or release the session
 * first and then read the shared record, which both sides reach through its locks and atomics.
 * Tests without a program feed the smaller parts directly: the repaint ceiling, building the
 * shared record, applying outcomes to it, and judging exits and holder state.
 */
#include "pemu/engine/session/pump.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "direct_session.hpp"
#include "telemetry_spool.hpp"
#include "pemu/engine/session/agent_exit.hpp"
#include "pemu/engine/session/observe.hpp"
#include "pemu/engine/session/reducer_link.hpp"
#include "pemu/engine/session/return_to_shell.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/test/environment.hpp"

namespace pump_test {

using namespace pemu::engine;
using namespace std::chrono_literals;
using pemu::engine::testing::DirectSession;
using pemu::engine::testing::process_telemetry;
using pemu::engine::testing::recorded;
using pemu::test::eventually;
using Case = pemu::proto::SessionStatus::Case;
namespace fs = std::filesystem;

namespace {

// The signals the pumps sent, per session.
class SignalLog {
  public:
    // The observer is one for the whole process, so a test keeps a single SignalLog at a time. It
    // is called from pump threads, hence the lock, and the time is taken here, on arrival.
    SignalLog() {
        set_signal_observer([this](std::string_view session, const PumpSignal& signal) {
            const std::lock_guard lock(mutex_);
            seen_.push_back({std::string(session), signal, std::chrono::steady_clock::now()});
        });
    }
    // The observer holds `this`; it has to be gone before the members are.
    ~SignalLog() { set_signal_observer({}); }

    // The signals of kind T that one session sent from `since` on, in order of arrival and as
    // copies, so the caller reads them without the lock. The default `since` is the clock's epoch
    // and leaves nothing out.
    template <typename T>
    std::vector<T> of(const std::string& session,
                      std::chrono::steady_clock::time_point since = {}) {
        const std::lock_guard lock(mutex_);
        std::vector<T> out;
        for (const auto& entry : seen_) {
            if (entry.session != session || entry.at < since) continue;
            if (const auto* s = std::get_if<T>(&entry.signal)) out.push_back(*s);
        }
        return out;
    }

    // When the first signal of that kind passing `test` was sent.
    template <typename T, typename Test>
    std::chrono::steady_clock::time_point first_at(const std::string& session, Test test) {
        const std::lock_guard lock(mutex_);
        for (const auto& entry : seen_) {
            const auto* s = std::get_if<T>(&entry.signal);
            if (entry.session == session && s != nullptr && test(*s)) return entry.at;
        }
        // Without a match the result is the clock's epoch. A caller that subtracts a later time
        // then gets a negative duration, which fails a check for a least delay.
        return {};
    }

  private:
    struct Entry {
        std::string session;
        PumpSignal signal;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex_;
    std::vector<Entry> seen_;
};


std::vector<std::string> bash(std::string script) { return {"/bin/bash", "-c", std::move(script)}; }

// ---- the blank-repaint ceiling ----

TEST(PumpCeiling, EnvironmentValuesAreParsedAndClamped) {
    // The value is held between 80 and 5000 ms: 40 becomes 80 and 9000 becomes 5000. Text that is
    // not a whole number gives 80 as well, and so does a number too large to parse: the long row
    // of nines is not cut to 5000.
    const struct {
        const char* value;
        std::chrono::milliseconds expected;
    } cases[] = {
        {"40", 80ms},
        {"80", 80ms},
        {"+250", 250ms},
        {"5000", 5000ms},
        {"9000", 5000ms},
        {"-5", 80ms},
        {"abc", 80ms},
        {nullptr, 80ms},
        {"", 80ms},
        {"12x", 80ms},
        {"99999999999999999999999", 80ms},
    };
    for (const auto& c : cases) {
        // The variable changes with each round and the ceiling has to follow it, so it cannot be
        // read once and kept. A nullptr value means that the variable is unset.
        pemu::test::EnvVar env("PEMUTAL_BLANK_REPAINT_CEILING_MS", c.value);
        EXPECT_EQ(blank_repaint_ceiling(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

// ---- the shared record ----

detect::Manifest agent_manifest(std::string id, std::string binary, bool rules,
                                std::optional<std::string> notice = std::nullopt) {
    detect::Manifest m;
    m.schema_version = 1;
    m.id = id;
    // Built from the length of the id, so that versions differ: "claude-code" has 11 characters
    // and gets 1.2.11, "codex" gets 1.2.5.
    m.version = "1.2." + std::to_string(id.size());
    agent::AgentDescriptor block;
    block.binary = std::move(binary);
    // A notice also switches on the return to the login shell, so one argument sets both fields.
    block.return_to_login_shell = notice.has_value();
    block.relaunch_notice = std::move(notice);
    m.agent = block;
    if (rules) {
        detect::Rule rule;
        rule.id = "r1";
        m.rules.push_back(rule);
    }
    return m;
}

// Has no agent block, so it must not turn up among a shell session's known agents.
detect::Manifest plain_manifest() {
    detect::Manifest m;
    m.id = "plain";
    return m;
}

TEST(PumpShared, NewSharedBuildsLocalRemoteShellAndAdoptedRecords) {
    pemu::test::TempDir folder{"pemu-shared"};
    detect::ManifestEngine manifests({agent_manifest("claude-code", "claude", true, "relaunch me"),
                                      agent_manifest("codex", "codex", false), plain_manifest()});
    SessionSpec spec;
    spec.session_id = "s_0000000000aa";
    spec.log_folder = folder.path().string();
    spec.agent_id = "shell";

    // A fresh local shell. The final true marks a start made now, so started_at and exec_at are
    // set; the adopted record below passes false there and has neither.
    auto local = new_shared(
        spec, OutputLog::view(spec.log_folder, spec.session_id, 1024, 1024, true), manifests, true);
    EXPECT_TRUE(fs::exists(folder / "s_0000000000aa.attention.sqlite"));
    EXPECT_EQ(local->cell_pixels, (std::pair<std::uint16_t, std::uint16_t>{16, 34}));
    EXPECT_TRUE(local->screen.lock()->host_replies());
    EXPECT_TRUE(local->started_at.has_value());
    EXPECT_TRUE(local->exec_at.lock()->has_value());
    EXPECT_EQ(local->grid_wake->family(), AgentFamily::shell);
    EXPECT_EQ(local->status.lock()->which, Case::starting);
    ASSERT_EQ(local->known_agents.size(), 2u);
    EXPECT_EQ(local->known_agents[0], (KnownAgent{"claude", "claude-code", "1.2.11", true}));
    EXPECT_EQ(local->known_agents[1].binary, "codex");
    EXPECT_FALSE(local->known_agents[1].has_rules);
    EXPECT_FALSE(local->relaunch_notice.has_value());

    // An agent session of a manifest that returns to its login shell.
    spec.agent_id = "claude-code";
    auto agent =
        new_shared(spec, OutputLog::view(spec.log_folder, spec.session_id, 1024, 1024, true),
                   manifests, false, /*remote=*/true);
    // An agent session gets no list of agents to recognise, though the manifests are the same.
    EXPECT_TRUE(agent->known_agents.empty());
    EXPECT_EQ(agent->relaunch_notice, "relaunch me");
    EXPECT_EQ(agent->grid_wake->family(), AgentFamily::claude);
    // Remote: no host replies, no cell size; adopted: no run-time start.
    EXPECT_FALSE(agent->screen.lock()->host_replies());
    EXPECT_FALSE(agent->cell_pixels.has_value());
    EXPECT_FALSE(agent->started_at.has_value());
    EXPECT_FALSE(agent->exec_at.lock()->has_value());
    EXPECT_NE(local->incarnation, agent->incarnation);
}

TEST(PumpShared, IncarnationsDifferEvenWithinOneClockTick) {
    pemu::test::TempDir folder{"pemu-shared"};
    detect::ManifestEngine manifests;
    SessionSpec spec;
    spec.session_id = "s_0000000000bb";
    spec.log_folder = folder.path().string();
    std::set<std::string> seen;
    // Records made in a row may share a clock reading, so the counter must tell them apart.
    for (int i = 0; i < 20; ++i) {
        auto s = new_shared(spec, OutputLog::view(spec.log_folder, spec.session_id, 64, 64, true),
                            manifests, true);
        const auto& text = s->incarnation;
        EXPECT_EQ(std::count(text.begin(), text.end(), '-'), 2) << text;
        EXPECT_TRUE(text.starts_with(std::to_string(getpid()) + "-")) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 20u);
    // A call uses up a number, so two calls in a row differ by one unless another thread takes one
    // in between.
    const std::uint64_t before = next_incarnation_counter();
    EXPECT_EQ(next_incarnation_counter(), before + 1);
}

TEST(PumpShared, AgentFamiliesFollowTheTable) {
    // An unknown agent and an empty name both fall to other, while "generic" counts as a shell.
    const std::pair<const char*, AgentFamily> cases[] = {
        {"claude-code", AgentFamily::claude}, {"codex", AgentFamily::codex},
        {"cursor", AgentFamily::cursor},      {"gemini", AgentFamily::gemini},
        {"shell", AgentFamily::shell},        {"generic", AgentFamily::shell},
        {"aider", AgentFamily::other},        {"", AgentFamily::other},
    };
    for (const auto& [agent, family] : cases) EXPECT_EQ(agent_family(agent), family) << agent;
    EXPECT_EQ(InputModesUnavailable{}.message(),
              "enhanced keyboard state is unavailable; input was not sent");
}

// ---- apply ----

// An outcome with the given parts.
ReducerOutcome outcome(std::optional<pemu::proto::SessionStatus> status,
                       std::optional<pemu::proto::NeedsInputDetail> detail = std::nullopt,
                       bool evidence = false, bool turn = false, bool attention = false) {
    ReducerOutcome o;
    o.status = std::move(status);
    o.detail = std::move(detail);
    if (evidence) o.evidence = pemu::proto::StatusEvidence{};
    o.turn_completed = turn;
    o.attention_changed = attention;
    return o;
}

// Applies reducer outcomes to a record with no pump behind it, so nothing but the test changes the
// revision.
class PumpApply : public ::testing::Test {
  protected:
    pemu::test::TempDir folder{"pemu-apply"};
    detect::ManifestEngine manifests;
    // Built from the two members above, which must therefore stay declared before it: members are
    // initialised in the order of declaration.
    SharedHandle shared = [this] {
        SessionSpec spec;
        spec.session_id = "s_0000000000cc";
        spec.log_folder = folder.path().string();
        return new_shared(spec, OutputLog::view(spec.log_folder, spec.session_id, 64, 64, true),
                          manifests, true);
    }();
    std::uint64_t revision() const { return shared->revision.load(); }
};

TEST_F(PumpApply, OnlyVisibleChangesRaiseTheRevision) {
    using pemu::proto::SessionStatus;
    apply(*shared, ReducerOutcome{});
    EXPECT_EQ(revision(), 0u);
    apply(*shared, outcome(SessionStatus::of(Case::starting)));
    EXPECT_EQ(revision(), 0u) << "the same status again is no change";

    apply(*shared, outcome(SessionStatus::of(Case::working)));
    EXPECT_EQ(revision(), 1u);
    EXPECT_EQ(shared->status.lock()->which, Case::working);

    apply(*shared, outcome(std::nullopt, std::nullopt, true));
    EXPECT_EQ(revision(), 2u);
    apply(*shared, outcome(std::nullopt, std::nullopt, false, false, true));
    EXPECT_EQ(revision(), 3u);

    pemu::proto::NeedsInputDetail detail;
    detail.summary = "allow?";
    auto needs = SessionStatus::of(Case::needs_input);
    // Status and detail change together and count as one step, from 3 to 4.
    apply(*shared, outcome(needs, detail));
    EXPECT_EQ(revision(), 4u);
    apply(*shared, outcome(std::nullopt, detail));
    EXPECT_EQ(revision(), 4u) << "an equal detail is no change";

    // Back to working clears the detail and counts once.
    apply(*shared, outcome(SessionStatus::of(Case::working), std::nullopt, true));
    EXPECT_EQ(revision(), 5u);
    EXPECT_FALSE(shared->needs_input.lock()->has_value());

    // A finished turn changes no status, but it stamps last_turn_completed and counts.
    apply(*shared, outcome(std::nullopt, std::nullopt, false, true));
    EXPECT_EQ(revision(), 6u);
    EXPECT_TRUE(shared->last_turn_completed.lock()->has_value());
}

TEST_F(PumpApply, ExitedStatusSetsTheRunTimeOnceAndTheFlag) {
    auto exited = pemu::proto::SessionStatus::of(Case::exited);
    exited.exit.code = 3;
    apply(*shared, outcome(exited));
    EXPECT_TRUE(shared->exited.load());
    const auto ran = *shared->ran.lock();
    ASSERT_TRUE(ran.has_value());
    // Lets the clock move on, so a run time worked out a second time would differ from the first.
    std::this_thread::sleep_for(5ms);
    exited.exit.code = 4;
    apply(*shared, outcome(exited));
    EXPECT_EQ(*shared->ran.lock(), ran);
    // The status itself still follows the later outcome, from code 3 to 4; it is the run time that
    // stays fixed.
    EXPECT_EQ(shared->status.lock()->exit.code, 4);
}

// ---- exits ----

TEST(PumpExit, SystemRestartSuspicionFollowsTheSignalTable) {
    // Signals 1, 9 and 15 are suspected, and so are the codes a shell gives for them, 128 plus the
    // signal: 129, 137 and 143. Signal 11 and plain codes such as 0 and 2 are not. An unknown exit
    // is suspected too. A requested stop clears the suspicion, as the rows with true show.
    const struct {
        std::optional<ChildExit> exit;
        bool requested;
        bool expected;
    } cases[] = {
        {std::nullopt, false, true},
        {std::nullopt, true, false},
        {ChildExit{std::nullopt, 9}, false, true},
        {ChildExit{std::nullopt, 9}, true, false},
        {ChildExit{std::nullopt, 1}, false, true},
        {ChildExit{std::nullopt, 15}, false, true},
        {ChildExit{std::nullopt, 11}, false, false},
        {ChildExit{143, std::nullopt}, false, true},
        {ChildExit{137, std::nullopt}, false, true},
        {ChildExit{129, std::nullopt}, false, true},
        {ChildExit{2, std::nullopt}, false, false},
        {ChildExit{0, std::nullopt}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(system_restart_suspected(c.exit, c.requested), c.expected)
            << (c.exit && c.exit->code ? *c.exit->code : -1) << "/"
            << (c.exit && c.exit->signal ? *c.exit->signal : -1) << " requested " << c.requested;
    }
}

TEST(PumpDirect, PrintsToTheScreenAndRecordsTheExitCode) {
    DirectSession session(bash("printf hi; exit 3"), "generic");
    ASSERT_TRUE(session.wait_exited());
    // Released before the checks, so the pump has finished writing the record.
    session.release();
    EXPECT_NE(session.screen_text().find("hi"), std::string::npos);
    EXPECT_EQ(*session.shared->exit.lock(), (ChildExit{3, std::nullopt}));
    const auto status = *session.shared->status.lock();
    EXPECT_EQ(status.which, Case::exited);
    EXPECT_EQ(status.exit.code, 3);
    EXPECT_FALSE(status.exit.system_restart);
    EXPECT_EQ(session.log_bytes(), "hi");
    EXPECT_TRUE(session.shared->ran.lock()->has_value());
}

TEST(PumpDirect, AKillFromOutsideIsSuspectedAKillAfterAStopRequestIsNot) {
    for (const bool requested : {false, true}) {
        // exec puts the sleep in the shell's place, so the kill hits the last process and leaves
        // no sleep behind.
        DirectSession session(bash("echo ready; exec sleep 30"), "generic");
        ASSERT_TRUE(
            eventually([&] { return session.log_bytes().find("ready") != std::string::npos; }));
        // Set before the kill, since the pump judges the exit as soon as it sees the child end.
        session.shared->stop_requested.store(requested);
        ASSERT_EQ(::kill(session.shared->child_pid.load(), SIGKILL), 0);
        ASSERT_TRUE(session.wait_exited());
        session.release();
        EXPECT_EQ(*session.shared->exit.lock(), (ChildExit{std::nullopt, 9}));
        const auto status = *session.shared->status.lock();
        EXPECT_EQ(status.exit.signal, 9);
        EXPECT_EQ(status.exit.system_restart, !requested) << "requested " << requested;
    }
}

TEST(PumpDirect, ReleasingARunningSessionKillsItsGroupAndJoinsThePump) {
    // The shell waits on a background sleep, so there are two processes in the group to end.
    DirectSession session(bash("echo up; sleep 30 & wait"), "generic");
    ASSERT_TRUE(eventually([&] { return session.log_bytes().find("up") != std::string::npos; }));
    const auto start = std::chrono::steady_clock::now();
    session.release();
    // Far below the 30 s of the sleep: the release must kill, not wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(session.shared->exited.load());
    EXPECT_EQ(session.shared->exit.lock()->value_or(ChildExit{}).signal, 9);
}

// Listing /proc/self/fd opens a descriptor that is counted too. It is there in both counts, so the
// comparison holds.
std::size_t entries_of(const char* folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(PumpDirect, NoDescriptorLeaksIntoTheChildAndNothingOutlivesTheRelease) {
    const std::size_t fds_before = entries_of("/proc/self/fd");
    const std::size_t threads_before = entries_of("/proc/self/task");
    {
        DirectSession session({"/bin/ls", "-1", "/proc/self/fd"}, "generic");
        ASSERT_TRUE(session.wait_exited());
        session.release();
        std::string listed = session.log_bytes();
        // The terminal turns a line feed into carriage return and line feed.
        std::erase(listed, '\r');
        // 0, 1, 2 and the folder ls itself opened to list them.
        EXPECT_EQ(listed, "0\n1\n2\n3\n");
    }
    // A thread that has ended can stay listed for a moment, so this count is polled.
    EXPECT_TRUE(eventually([&] { return entries_of("/proc/self/task") == threads_before; }));
    EXPECT_EQ(entries_of("/proc/self/fd"), fds_before);
}

// ---- nothing lost, bursts ----

TEST(PumpDirect, EveryByteReachesTheLogInOrderAcrossLargeBursts) {
    // Three MiB without line ends, so the terminal passes them unchanged.
    DirectSession session({"/usr/bin/python3", "-c",
                           "import sys\n"
                           "out = sys.stdout.buffer\n"
                           "for block in range(48):\n"
                           "    out.write(bytes((65 + (block + i) % 26) for i in range(65536)))\n"
                           "out.flush()\n"},
                          "generic");
    ASSERT_TRUE(session.wait_exited(30s));
    session.release();
    // 48 blocks of 65536 bytes, each starting one letter later than the one before: block 0 begins
    // with A, block 1 with B. Two neighbouring blocks in the wrong order therefore change the text
    // even where the size agrees.
    std::string expected;
    for (int block = 0; block < 48; ++block) {
        for (int i = 0; i < 65536; ++i)
            expected.push_back(static_cast<char>(65 + (block + i) % 26));
    }
    const std::string logged = session.log_bytes();
    ASSERT_EQ(logged.size(), expected.size());
    // Compared inside EXPECT_TRUE, so a failure does not print two texts of three MiB.
    EXPECT_TRUE(logged == expected);
    EXPECT_EQ(*session.shared->exit.lock(), (ChildExit{0, std::nullopt}));
}

TEST(PumpDirect, AClearAndRedrawWithinTheCeilingIsOneBurst) {
    // A wide ceiling, so that a busy machine's slow sleep still redraws inside it.
    pemu::test::EnvVar ceiling("PEMUTAL_BLANK_REPAINT_CEILING_MS", "1500");
    SignalLog signals;
    DirectSession session(
        bash("for i in $(seq 1 20); do echo line $i; done; sleep 0.6; printf 'X'; sleep 0.6; "
             "printf '\\033[H\\033[2J'; sleep 0.03; printf 'redrawn screen'; sleep 30"),
        "generic");
    ASSERT_TRUE(
        eventually([&] { return session.screen_text().find("line 20") != std::string::npos; }));
    // The marker separates the first screen from the repaint.
    ASSERT_TRUE(eventually([&] { return session.log_bytes().find('X') != std::string::npos; }));
    // Lets the signal for X go out before `since` is taken, while the clear is still some 0.5 s
    // away.
    std::this_thread::sleep_for(100ms);
    const auto since = std::chrono::steady_clock::now();
    const auto wake_before = session.shared->grid_wake->generation();
    ASSERT_TRUE(eventually(
        [&] { return session.screen_text().find("redrawn screen") != std::string::npos; }));
    // Leaves time for a second signal to show up; without the pause a split burst could still
    // count as one.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(signals.of<signal::Output>(session.shared->id, since).size(), 1u);
    EXPECT_EQ(session.shared->grid_wake->generation() - wake_before, 1u);
    EXPECT_FALSE(session.shared->repaint_pending.load());
}

// ---- reports through the terminal ----

TEST(PumpReports, ProgressProgramStatusAndTheWrapperExitArriveFromARealShell) {
    process_telemetry();
    // The pause before the agent-exit report leaves time to see the program's status before that
    // report clears it.
    DirectSession session(
        bash("printf '\\033]9;4;3;50\\007'; printf '\\033]7501;id=agent:state=working\\007'; "
             "echo first; sleep 0.5; printf '\\033]6973;agent-exit;137\\007'; echo done; sleep 30"),
        "generic");
    ASSERT_TRUE(eventually([&] { return session.log_bytes().find("first") != std::string::npos; }));
    ASSERT_TRUE(
        eventually([&] { return session.shared->program_status.lock()->summary.has_value(); }));
    EXPECT_EQ(session.shared->program_status.lock()->summary->state,
              pemu::term::ProgramState::working);
    {
        auto progress = session.shared->progress.lock();
        // Report state 3 maps to 2, and its 50 percent is dropped for 0.
        EXPECT_EQ(progress->state, 2);
        EXPECT_EQ(progress->percent, 0);
    }
    // The wrapper's report ends the program's status.
    ASSERT_TRUE(eventually([&] { return session.shared->agent_exit.lock()->has_value(); }));
    {
        auto status = session.shared->program_status.lock();
        EXPECT_FALSE(status->summary.has_value());
        EXPECT_EQ(status->removal, 3);
    }
    // The raw code is kept here; the event below reads 137 as 128 plus 9 and records signal 9 with
    // a null code.
    EXPECT_EQ(*session.shared->agent_exit.lock(), 137);
    session.release();
    const auto lines = recorded("session.agent_exited", session.shared->id);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"s\":\"warn\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"code\":null"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"signal\":9"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"source\":\"wrapper\""), std::string::npos) << lines[0];
}

TEST(PumpReports, LinksInTheOutputBecomeArtifacts) {
    DirectSession session(
        bash("echo 'opened https://github.com/acme/tool/pull/9 for review'; sleep 30"), "generic");
    ASSERT_TRUE(eventually([&] { return !session.shared->artifacts.lock()->empty(); }, 15s));
    const auto list = *session.shared->artifacts.lock();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, pemu::proto::ArtifactKind::pull_request);
    // The address ends before the space, without the words that follow it in the output.
    EXPECT_EQ(list[0].url, "https://github.com/acme/tool/pull/9");
}

TEST(PumpReports, ProgressMapsEveryReportState) {
    // States 1 to 4 become 0 to 3, and the states 0 and 9 give nothing. The percentage is capped
    // at 100, so 250 gives 100; it is 0 for state 3 even though the report carries 50.
    const struct {
        std::optional<pemu::term::ProgressReport> report;
        std::optional<std::pair<std::uint8_t, std::uint8_t>> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {pemu::term::ProgressReport{1, true, 40}, std::pair<std::uint8_t, std::uint8_t>{0, 40}},
        {pemu::term::ProgressReport{1, true, 250}, std::pair<std::uint8_t, std::uint8_t>{0, 100}},
        {pemu::term::ProgressReport{2, false, 0}, std::pair<std::uint8_t, std::uint8_t>{1, 0}},
        {pemu::term::ProgressReport{3, true, 50}, std::pair<std::uint8_t, std::uint8_t>{2, 0}},
        {pemu::term::ProgressReport{4, true, 70}, std::pair<std::uint8_t, std::uint8_t>{3, 70}},
        {pemu::term::ProgressReport{0, true, 70}, std::nullopt},
        {pemu::term::ProgressReport{9, true, 70}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(map_progress(c.report), c.expected);
}

TEST(PumpReports, TheExitTelemetryIsRecordedOnceWithTheExit) {
    process_telemetry();
    // Turns on the alternate screen and mouse reporting, then kills itself with signal 11 before
    // turning them off, so the exit finds both modes still set.
    DirectSession session(bash("printf '\\033[?1049h\\033[?1000h'; kill -SEGV $$"), "generic");
    ASSERT_TRUE(session.wait_exited());
    session.release();
    record_exit_telemetry(*session.shared);  // a second call records nothing
    const auto exits = recorded("session.exit", session.shared->id);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_NE(exits[0].find("\"signal\":11"), std::string::npos) << exits[0];
    EXPECT_NE(exits[0].find("\"adopted\":false"), std::string::npos) << exits[0];
    EXPECT_NE(exits[0].find("\"alt_screen\":true"), std::string::npos) << exits[0];
    const auto early = recorded("session.early_exit", session.shared->id);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_NE(early[0].find("\"kind\":\"exit\""), std::string::npos) << early[0];
    EXPECT_EQ(recorded("session.modes_left_on_exit", session.shared->id).size(), 1u);
}

TEST(PumpReports, TheRelaunchNoticeIsFoundAcrossTheLastLines) {
    // The last four lines that are not blank are joined with nothing between them, so a notice
    // wrapped over two rows reads as one: "Please rel" and "aunch now" give "Please relaunch now".
    // Here "old" is the fifth from the end and falls out.
    const std::vector<std::string> lines{"old", "", "Please rel", "  ", "aunch now", "x", "y"};
    EXPECT_EQ(relaunch_tail(lines), "Please relaunch nowxy");
    EXPECT_EQ(relaunch_tail({"a", "b", "c", "d", "e"}), "bcde");
    EXPECT_EQ(relaunch_tail({}), "");
}

// ---- held children: who is in front, whose facts ----

TEST(PumpReturnToShell, TheHoldersStatTellsWhetherTheShellIsBackInFront) {
    // A yes needs three things at once: a live child of the holder, that child in the foreground,
    // and no children of its own. The steps below change one of them at a time.
    pemu::platform::ProcFs procfs;
    HolderStat stat;
    stat.alive = true;
    stat.child_pid = getpid();  // this test program has children only while it runs one
    EXPECT_EQ(returned_to_shell(stat, procfs), ReturnedToShell::no) << "no foreground pid";
    stat.foreground_pid = stat.child_pid + 1;
    EXPECT_EQ(returned_to_shell(stat, procfs), ReturnedToShell::no) << "another program in front";
    stat.foreground_pid = stat.child_pid;
    EXPECT_EQ(returned_to_shell(stat, procfs), ReturnedToShell::yes);
    {
        // The session's program is a child of this very process, which the stat names as the
        // shell.
        DirectSession child(bash("sleep 30"), "generic");
        EXPECT_EQ(returned_to_shell(stat, procfs), ReturnedToShell::no) << "a child still runs";
    }
    stat.alive = false;
    EXPECT_EQ(returned_to_shell(stat, procfs), ReturnedToShell::no);
    // No holder answers here, and that must read as unknown rather than no.
    HolderClient nowhere("/nonexistent/holder.sock");
    EXPECT_EQ(agent_returned_to_shell(nowhere), ReturnedToShell::unknown);
}

TEST(PumpReturnToShell, TheBoundIdentityIsTheCapturedOneOfTheLiveChild) {
    // bound_identity refuses in turn a child that is not live, one without a captured identity,
    // and an identity whose pid is not the child's, here 99 against 1234.
    HolderStat stat;
    stat.child_pid = 1234;
    auto dead = process_facts::bound_identity(stat);
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().message, "Holder child is not live");
    EXPECT_EQ(dead.error().kind, pemu::platform::ErrorKind::not_connected);

    stat.alive = true;
    auto missing = process_facts::bound_identity(stat);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, pemu::platform::ErrorKind::unsupported);
    EXPECT_EQ(missing.error().message, "owner does not provide a captured child identity");

    pemu::proto::ProcessIdentity other;
    other.pid = 99;
    stat.child_identity = other;
    EXPECT_FALSE(process_facts::bound_identity(stat)) << "the identity of another pid";
    stat.child_identity->pid = 1234;
    auto bound = process_facts::bound_identity(stat);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->pid, 1234);

    auto late = process_facts::inspect_local(*bound, std::chrono::steady_clock::now() - 1ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "local request deadline expired");
}

TEST(PumpReturnToShell, TheProbeThreadNamesAreCutToFifteenBytes) {
    // Linux keeps 15 bytes of a thread name. Both names fill that, and they must still differ
    // after the cut.
    EXPECT_EQ(pemu::platform::cut_thread_name(early_exit_probe_thread), "pemu-early-exit");
    EXPECT_EQ(pemu::platform::cut_thread_name(agent_end_probe_thread), "pemu-agent-end-");
}

// ---- a shell session's foreground ----

class PumpShell : public ::testing::Test {
  protected:
    // Without startup files bash shows its own default prompt. The test waits for it, so that the
    // keys typed next reach a shell that is ready to read them.
    void SetUp() override {
        session = std::make_unique<DirectSession>(
            std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"}, "shell", 100, 30,
            folder.path().string());
        ASSERT_TRUE(
            eventually([&] { return session->log_bytes().find("$ ") != std::string::npos; }));
    }
    void TearDown() override { session.reset(); }

    // A copy taken under the lock, as the pump keeps changing the record.
    ForegroundProgram foreground() { return *session->shared->foreground.lock(); }

    pemu::test::TempDir folder{"pemu-shell"};
    std::unique_ptr<DirectSession> session;
};

TEST_F(PumpShell, AProgramInFrontIsNamedAndANestedShellIsNot) {
    session->type("sleep 30\r");
    ASSERT_TRUE(eventually([&] { return foreground().name == "sleep"; }));
    // 2 is another program in front, 1 the shell itself, as it is again after the Ctrl-C below.
    EXPECT_EQ(session->shared->foreground_owner.load(), 2);
    EXPECT_TRUE(foreground().foreign);
    session->type("\x03");
    ASSERT_TRUE(eventually([&] { return session->shared->foreground_owner.load() == 1; }));

    session->type("bash --norc --noprofile\r");
    // A nested shell counts as foreign but gets no name, so the pause has to outlast the time in
    // which one could still appear.
    ASSERT_TRUE(eventually([&] { return foreground().foreign; }));
    std::this_thread::sleep_for(2500ms);  // past the naming window
    EXPECT_FALSE(foreground().name.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(foreground().recognized));
}

TEST_F(PumpShell, AListenersPortAppears) {
    // Port 0 lets the system choose a free one, so the test reads the number from the program's
    // own output.
    session->type(
        "python3 -c 'import socket,time; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
        "s.listen(); print(\"PORT\", s.getsockname()[1], flush=True); time.sleep(30)'\r");
    std::int64_t port = 0;
    ASSERT_TRUE(eventually([&] {
        const std::string log = session->log_bytes();
        // The echoed command has a quote after PORT, so the space here picks the printed line. The
        // line end must be there as well, or a number that had arrived by half would be taken as
        // whole.
        const auto at = log.find("PORT ");
        if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
        port = std::stoll(log.substr(at + 5));
        return true;
    }));
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : foreground().ports) {
            if (p.port == port) return true;
        }
        return false;
    }));
    EXPECT_EQ(foreground().ports.front().process_name, "python3");
}

TEST_F(PumpShell, TheShellsFolderIsSampled) {
    const fs::path inner = folder.path() / "inner";
    fs::create_directory(inner);
    // The first folder is awaited before the cd, so the second wait proves that the folder is
    // sampled again.
    ASSERT_TRUE(eventually([&] { return foreground().cwd == folder.path().string(); }));
    session->type("cd inner\r");
    ASSERT_TRUE(eventually([&] { return foreground().cwd == inner.string(); }));
}

TEST_F(PumpShell, ASecretPromptSetsSecretInputButNotInsideTheAlternateScreen) {
    // read -s turns the terminal's echo off while it waits, with no program but the shell in
    // front.
    session->type("read -s -p 'Password: ' pw\r");
    ASSERT_TRUE(eventually([&] { return session->shared->secret_input.load(); }));
    session->type("hunter2\r");
    ASSERT_TRUE(eventually([&] { return !session->shared->secret_input.load(); }));

    session->type("printf '\\033[?1049h'; read -s pw2\r");
    // There is no event to wait for when a flag should stay unset, so the pump just gets time to
    // set it.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(session->shared->secret_input.load());
    session->type("x\r");
}

TEST_F(PumpShell, AWaitingCatGivesALineWaitWithTheCursorRow) {
    SignalLog signals;
    const auto typed = std::chrono::steady_clock::now();
    session->type("cat\r");
    // Without a line end cat keeps waiting, and the echoed text stays on the cursor's row.
    session->type("partial");
    std::vector<signal::LineWait> waits;
    ASSERT_TRUE(eventually([&] {
        waits = signals.of<signal::LineWait>(session->shared->id);
        // A LineWait can come without a line, so the search goes on until one carries it.
        for (const auto& w : waits) {
            if (w.line) return true;
        }
        return false;
    }));
    const auto waiting =
        std::find_if(waits.begin(), waits.end(), [](auto& w) { return w.line.has_value(); });
    EXPECT_EQ(waiting->line->text, "partial");
    // The job is asked only once the shell has been working for the settle time.
    EXPECT_GE(signals.first_at<signal::LineWait>(session->shared->id,
                                                 [](const auto& w) { return w.line.has_value(); }) -
                  typed,
              750ms);
    EXPECT_FALSE(waiting->line->secret);
    // The first Ctrl-D hands cat the unfinished line; the second, on an empty line, is the end of
    // input.
    session->type("\x04\x04");
}

}  // namespace

}  // namespace pump_test
