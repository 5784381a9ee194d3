// The held pump against the real pemu-holder and a real bash: every byte
// reaches the screen once and in order however the stream and the pumps
// change hands, replayed output is never answered, and the child's end is
// read from the exit marker, or from the holder's silence when it has none.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "held_world.hpp"
#include "pemu/engine/held/echo_request.hpp"
#include "pemu/engine/held/held_checkpoint.hpp"
#include "pemu/engine/held/held_pump.hpp"
#include "pemu/engine/held/output_source.hpp"
#include "pemu/engine/holder/output_stream.hpp"
#include "pemu/engine/session/launch_failure.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine {
namespace {

using testing::HeldWorld;
using namespace std::chrono_literals;

// Idle pumps of this program seal their history away after 300 ms (the
// setting is read once per process, before any pump runs).
const bool short_swap_idle = ::setenv("PEMU_HISTORY_SWAP_IDLE_MS", "300", 1) == 0;

// The numbers of the "line-N" lines in `text`, in order.
std::vector<int> numbered(const std::string& text) {
    std::vector<int> found;
    static const std::regex line("line-([0-9]+)\\b");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        found.push_back(std::stoi((*it)[1].str()));
    }
    return found;
}

// Where two sequences first differ, for the failure message.
std::string first_difference(const std::vector<int>& got, const std::vector<int>& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    std::string text = "first difference at index " + std::to_string(i) + ": got";
    for (std::size_t j = i; j < got.size() && j < i + 8; ++j) text += " " + std::to_string(got[j]);
    text += " (of " + std::to_string(got.size()) + "), want";
    for (std::size_t j = i; j < want.size() && j < i + 8; ++j) text += " " + std::to_string(want[j]);
    return text;
}

std::vector<int> one_to(int n) {
    std::vector<int> all;
    for (int i = 1; i <= n; ++i) all.push_back(i);
    return all;
}

// The acceptance case: a cut output stream and a new pump taking over from
// the checkpoint the first one left lose no line and repeat none.
TEST(HeldPump, NumberedLinesSurviveAStreamCutAndACheckpointTakeover) {
    constexpr int lines = 1500;
    HeldWorld world("for i in $(seq 1 " + std::to_string(lines) +
                    "); do echo line-$i; if [ $((i % 50)) = 0 ]; then sleep 0.1; fi; done; "
                    "echo done-printing; sleep 60");
    const auto stat = world.wait_ready();
    ASSERT_TRUE(stat);
    const std::uint64_t epoch = stat->epoch_offset.value_or(0);
    auto shared = world.start_pump(epoch, true);

    // Cut the stream once output flows.
    ASSERT_TRUE(test::eventually([&] { return numbered(world.screen_and_history()).size() > 200; }, 30s));
    EXPECT_GE(world.cut_connections_to_holder(), 1);

    // Hand over to a new pump while output still flows.
    ASSERT_TRUE(test::eventually([&] { return numbered(world.screen_and_history()).size() > 600; }, 30s));
    world.stop_pump();
    // Nothing lost by the cut alone.
    const auto before_takeover = numbered(world.screen_and_history());
    const auto expected_so_far = one_to(static_cast<int>(before_takeover.size()));
    EXPECT_EQ(before_takeover, expected_so_far) << first_difference(before_takeover, expected_so_far)
        << world.screen_and_history().substr(800, 1200);
    ASSERT_TRUE(std::filesystem::exists(world.checkpoint_path()));
    const auto before = held_pump_counters().checkpoints_written.load();
    EXPECT_GT(before, 0U);
    world.start_pump(epoch, false);

    ASSERT_TRUE(test::eventually(
        [&] { return world.screen_and_history().find("done-printing") != std::string::npos; }, 60s))
        << world.screen_and_history();
    const auto seen = numbered(world.screen_and_history());
    EXPECT_EQ(seen, one_to(lines)) << first_difference(seen, one_to(lines));
    EXPECT_EQ(held_pump_counters().skipped_bytes.load(), 0U);
}

// Replayed bytes rebuild the screen but a question in them is never
// answered; the same question asked live is.
TEST(HeldPump, ATerminalQueryBeforeTheReplayEndGetsNoReply) {
    const std::string script =
        "stty -echo -icanon; printf 'ask\\033[6n\\n'; sleep 3; "
        "IFS= read -r -t 2 -n 16 x; printf 'reply=[%s]\\n' \"${x//$'\\033'/ESC}\"; sleep 60";
    for (const bool replayed : {true, false}) {
        SCOPED_TRACE(replayed ? "replayed" : "live");
        HeldWorld world(script);
        const auto stat = world.wait_ready();
        ASSERT_TRUE(stat);
        if (replayed) {
            // The question is in the log before this pump starts.
            ASSERT_TRUE(test::eventually([&] { return world.client().stat()->log_offset > stat->epoch_offset.value_or(0); }));
            world.start_pump(stat->epoch_offset.value_or(0), false);
        } else {
            world.start_pump(stat->epoch_offset.value_or(0), true);
        }
        ASSERT_TRUE(test::eventually(
            [&] { return world.screen_and_history().find("reply=[") != std::string::npos; }, 30s));
        const std::string text = world.screen_and_history();
        if (replayed) {
            EXPECT_NE(text.find("reply=[]"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("reply=[ESC["), std::string::npos) << text;
        }
    }
}

TEST(HeldPump, TheExitMarkerEndsTheSessionWithItsCodeAndKeepsTheFinalScreen) {
    HeldWorld world("sleep 1; echo last-words; exit 7");
    const auto stat = world.wait_ready();
    // The child may already have ended: a holder that answers at all is enough.
    const std::uint64_t epoch = stat ? stat->epoch_offset.value_or(0) : 0;
    auto shared = world.start_pump(epoch, true);
    ASSERT_TRUE(test::eventually([&] { return shared->exited.load(); }, 30s));
    world.pump_thread.join();
    EXPECT_EQ(*shared->exit.lock(), (ChildExit{7, std::nullopt}));
    EXPECT_EQ(shared->status.lock()->which, proto::SessionStatus::Case::exited);
    const auto capture = *shared->completed_capture.lock();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->exit.code, 7);
    EXPECT_FALSE(capture->exit.system_restart);
    // The final screen holds the last words, read back from its cells.
    std::string cells;
    for (const auto& row : capture->screen.grid.changed_rows) {
        for (const auto& cell : row.cells) cells.push_back(cell.ch < 128 ? static_cast<char>(cell.ch) : '?');
        cells.push_back('\n');
    }
    EXPECT_NE(cells.find("last-words"), std::string::npos) << cells;
    EXPECT_EQ(world.screen_and_history().find("pemutal-exit"), std::string::npos);
}

// A program that prints the marker's bytes itself does not end its session.
TEST(HeldPump, AMarkerPrintedWhileTheChildLivesIsIgnored) {
    const std::string marker = HolderExitMarker::encode(HolderExitStatus{HolderExitReason::exited, 3, {}});
    std::string escaped;
    for (const char c : marker) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(static_cast<unsigned char>(c)));
        escaped += octal;
    }
    HeldWorld world("printf '" + escaped + "'; echo after-marker; sleep 60");
    const auto stat = world.wait_ready();
    ASSERT_TRUE(stat);
    auto shared = world.start_pump(stat->epoch_offset.value_or(0), true);
    ASSERT_TRUE(test::eventually(
        [&] { return world.screen_and_history().find("after-marker") != std::string::npos; }, 30s));
    // Give the pump time to act on the marker if it were going to.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(shared->exited.load());
    EXPECT_FALSE(*shared->exit.lock());
}

// The log holds an earlier child's output and exit marker before the epoch
// offset: an adopted pump starts at the new child's output and that marker
// never ends the new session.
TEST(HeldPump, AnEarlierChildsMarkerBeforeTheEpochDoesNotEndTheSession) {
    HeldWorld world("sleep 0.5; echo first-child; exit 5");
    ASSERT_TRUE(test::eventually([&] {
        auto log = OutputLog::view(world.dir.path().string(), "s_0000000000a1", 0, 1 << 25, true);
        if (!log.open_or_recover()) return false;
        return log.read(0, 1 << 20).bytes.find("pemutal-exit") != std::string::npos;
    }, 30s));
    world.kill_holder();
    world.start_holder("echo second-child; sleep 60");
    const auto stat = world.wait_ready();
    ASSERT_TRUE(stat);
    ASSERT_GT(stat->epoch_offset.value_or(0), 0U);
    auto shared = world.start_pump(*stat->epoch_offset, false);
    ASSERT_TRUE(test::eventually(
        [&] { return world.screen_and_history().find("second-child") != std::string::npos; }, 30s));
    EXPECT_EQ(world.screen_and_history().find("first-child"), std::string::npos);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(shared->exited.load());
}

// A holder that dies without a marker: an unknown exit, once nothing is
// left unread (2 s of silence while streaming is bounded by 10 s).
TEST(HeldPump, AVanishedHolderEndsTheSessionWithAnUnknownExit) {
    HeldWorld world("echo alive; sleep 120");
    const auto stat = world.wait_ready();
    ASSERT_TRUE(stat);
    auto shared = world.start_pump(stat->epoch_offset.value_or(0), true);
    ASSERT_TRUE(test::eventually(
        [&] { return world.screen_and_history().find("alive") != std::string::npos; }, 30s));
    world.crash_holder();
    ASSERT_TRUE(test::eventually([&] { return shared->exited.load(); }, 30s));
    EXPECT_FALSE(*shared->exit.lock());
    EXPECT_FALSE(*shared->completed_capture.lock());
    const auto status = *shared->status.lock();
    ASSERT_EQ(status.which, proto::SessionStatus::Case::exited);
}

TEST(HeldPump, StopWithoutAnExitStatusRecordsNoExit) {
    HeldWorld world("echo running; sleep 60");
    const auto stat = world.wait_ready();
    ASSERT_TRUE(stat);
    auto shared = world.start_pump(stat->epoch_offset.value_or(0), true);
    ASSERT_TRUE(test::eventually(
        [&] { return world.screen_and_history().find("running") != std::string::npos; }, 30s));
    world.stop_pump();
    EXPECT_FALSE(shared->exited.load());
    EXPECT_FALSE(shared->held_pump.running());
}

// Holder waits and launch failures, against a real holder.

TEST(HeldLaunch, ASilentHolderFailsTheLaunchWithExitCode127) {
    HeldWorld world("sleep 60", "s_0000000000b2");
    world.kill_holder();
    auto shared = world.make_shared_record(true);
    const auto waited =
        wait_for_holder(world.client(), world.dir.path().string(), "s_0000000000b2", 0, 300ms);
    ASSERT_EQ(waited.outcome, HolderWait::Outcome::failed);
    ASSERT_TRUE(waited.error);
    const HolderError& error = *waited.error;
    EXPECT_EQ(error.display(), "holder launch: holder did not become ready");
    mark_launch_failed(*shared, "holder_wait", error);
    EXPECT_EQ(*shared->exit.lock(), (ChildExit{127, std::nullopt}));
    EXPECT_TRUE(shared->exited.load());
    EXPECT_TRUE(shared->exit_telemetry_sent.load());
    EXPECT_EQ(shared->status.lock()->which, proto::SessionStatus::Case::exited);
}

TEST(HeldLaunch, AHolderThatBecomesReadyLateIsStopped) {
    HeldWorld world("echo hi; sleep 60", "s_0000000000b3");
    const auto waited = wait_for_holder(world.client(), world.dir.path().string(), "s_0000000000b3", 0);
    ASSERT_EQ(waited.outcome, HolderWait::Outcome::ready);
    ASSERT_TRUE(waited.stat);
    EXPECT_TRUE(waited.stat->alive);
    auto shared = world.make_shared_record(true);
    // A stopped session sends no kill.
    shared->stop.store(true);
    EXPECT_FALSE(stop_late_holder(*shared, world.client(), 20s));
    ASSERT_TRUE(world.client().stat()->alive);
    shared->stop.store(false);
    EXPECT_TRUE(stop_late_holder(*shared, world.client(), 20s));
    EXPECT_TRUE(test::eventually([&] {
        auto stat = world.client().stat();
        return !stat || !stat->alive;
    }, 20s));
}

// An idle held session's history goes to the sealed swap and still reads
// back whole through it.
TEST(HeldPump, IdleHistoryIsPagedOutAndStillReadsBack) {
    ASSERT_TRUE(short_swap_idle);
    constexpr int lines = 3000;
    HeldWorld world("for i in $(seq 1 " + std::to_string(lines) +
                    "); do echo line-$i-padding-to-make-the-history-larger-than-sixty-four-kib; done; "
                    "exec sleep 120");
    const auto stat = world.wait_ready();
    ASSERT_TRUE(stat);
    auto shared = world.start_pump(stat->epoch_offset.value_or(0), true);
    const std::string swap_root = world.dir / "history-swap";
    ASSERT_TRUE(test::eventually([&] {
        std::error_code ec;
        for (const auto& folder : std::filesystem::directory_iterator(swap_root, ec)) {
            for (const auto& file : std::filesystem::directory_iterator(folder.path(), ec)) {
                if (file.path().extension() == ".swap") return true;
            }
        }
        return false;
    }, 60s)) << "status " << static_cast<int>(shared->status.lock()->which);
    const auto seen = numbered(world.screen_and_history());
    EXPECT_EQ(seen, one_to(lines)) << first_difference(seen, one_to(lines));
}

// Parking: an idle pump gives its thread up and wakes on the next thing.

// How many threads of this process carry `name` (as the kernel keeps it).
int threads_named(const std::string& name) {
    int found = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++found;
    }
    return found;
}

// Waits until the session's pump sits in the reactor with no thread.
bool parked_without_thread(const std::string& thread, std::uint64_t parks_before) {
    return test::eventually([&] {
        auto& c = held_pump_counters();
        return c.parks.load() > parks_before && c.parks.load() == c.resumes.load() + 1 &&
               threads_named(thread) == 0;
    }, 30s);
}

// Output written while the pump is parked wakes it on a new thread of the
// session's name, and every byte lands once and in order; a pump parked
// again ends on `stop` without recording an exit.
TEST(HeldParking, AParkedPumpWakesForOutputAndLosesNothing) {
    constexpr int lines = 2000;
    const std::string id = "s_0000000000c3";
    HeldWorld world("echo ready; read go; for i in $(seq 1 " + std::to_string(lines) +
                        "); do echo line-$i; done; echo printed; read wait",
                    id);
    const auto stat = world.wait_ready();
    ASSERT_TRUE(stat);
    const std::string thread = held_thread_name(id);
    ASSERT_EQ(thread.size(), 15U);
    const auto parks = held_pump_counters().parks.load();
    auto shared = world.start_pump(stat->epoch_offset.value_or(0), true);
    ASSERT_TRUE(parked_without_thread(thread, parks)) << "never parked";
    world.pump_thread.join();  // the first thread ended of itself
    EXPECT_TRUE(shared->held_pump.running());
    EXPECT_NE(world.screen_and_history().find("ready"), std::string::npos);

    // Input reaches the child past the daemon's session (no pump wake): the
    // output alone must wake the pump.
    const auto resumes = held_pump_counters().resumes.load();
    ASSERT_TRUE(world.client().write("go\r"));
    std::atomic<bool> named_thread_seen{false};
    ASSERT_TRUE(test::eventually([&] {
        if (threads_named(thread) > 0) named_thread_seen = true;
        return world.screen_and_history().find("printed") != std::string::npos;
    }, 30s));
    EXPECT_GT(held_pump_counters().resumes.load(), resumes);
    EXPECT_TRUE(named_thread_seen) << "no thread named " << thread << " ran the woken pump";
    const auto seen = numbered(world.screen_and_history());
    EXPECT_EQ(seen, one_to(lines)) << first_difference(seen, one_to(lines));

    // Everything the log holds was consumed.
    const auto parks_again = held_pump_counters().parks.load();
    ASSERT_TRUE(parked_without_thread(thread, parks_again - 1));
    {
        auto log = shared->log.lock();
        (void)log->refresh_from_disk();
        EXPECT_EQ(shared->output_offset.load(), log->end());
    }

    shared->stop.store(true);
    shared->pump_wake.ring();
    shared->held_pump.wait_ended();
    EXPECT_FALSE(shared->exited.load());
    EXPECT_FALSE(*shared->exit.lock());
    // The woken thread ends just after it says the pump has ended.
    EXPECT_TRUE(test::eventually([&] { return threads_named(thread) == 0; }, 5s));
}

// A reset and a scrollback clear asked of a parked session are carried out
// at once by the pump they wake.
TEST(HeldParking, ResetAndClearRequestsWakeTheParkedPump) {
    const std::string id = "s_0000000000c4";
    HeldWorld world("for i in $(seq 1 100); do echo line-$i; done; read wait", id);
    const auto stat = world.wait_ready();
    ASSERT_TRUE(stat);
    const auto parks = held_pump_counters().parks.load();
    auto shared = world.start_pump(stat->epoch_offset.value_or(0), true);
    ASSERT_TRUE(parked_without_thread(held_thread_name(id), parks));
    ASSERT_FALSE(shared->screen.lock()->scrollback().lines.empty());

    ASSERT_EQ(numbered(world.screen_and_history()).front(), 1);
    shared->clear_requested.store(true);
    shared->pump_wake.ring();
    ASSERT_TRUE(test::eventually([&] {
        const auto left = numbered(world.screen_and_history());
        return left.empty() || left.front() > 1;
    }, 5s));

    ASSERT_TRUE(parked_without_thread(held_thread_name(id), parks));
    const auto generation = shared->reset_generation.load();
    shared->reset_requested.store(true);
    shared->pump_wake.ring();
    ASSERT_TRUE(test::eventually([&] { return shared->reset_generation.load() > generation; }, 5s));
}

// The pump woken by typed input watches for its echo once, while no output
// answered it and for a short while only.
TEST(HeldStream, TheEchoOfTypedInputIsWatchedForOnceWhileItIsDue) {
    HeldWorld world("sleep 60");
    ASSERT_TRUE(world.wait_ready());
    SharedHandle shared = world.make_shared_record(true);
    using steady = std::chrono::steady_clock;
    const auto now = steady::now();
    std::optional<steady::time_point> awaited;
    EXPECT_FALSE(echo_watch_until(*shared, now, awaited)) << "no input";

    auto place = [&](steady::duration age, std::uint8_t remaining) {
        auto request = std::make_shared<EchoRequest>();
        request->at = now - age;
        request->remaining = remaining;
        *shared->echo_request.lock() = std::move(request);
    };
    struct Case {
        const char* name;
        steady::duration age;
        std::uint8_t remaining;
        bool watched;
    };
    for (const Case c : {
             Case{"fresh input", 100us, echo_publications, true},
             Case{"answered by a publication", 100us, echo_publications - 1, false},
             Case{"at the end of the watch", echo_watch, echo_publications, false},
             Case{"older still", 5ms, echo_publications, false},
         }) {
        SCOPED_TRACE(c.name);
        awaited.reset();
        place(c.age, c.remaining);
        const auto until = echo_watch_until(*shared, now, awaited);
        ASSERT_EQ(until.has_value(), c.watched);
        if (until) {
            EXPECT_EQ(*until, now - c.age + echo_watch);
            EXPECT_FALSE(echo_watch_until(*shared, now, awaited)) << "watched twice";
        }
    }
    // The next keystroke is watched for again.
    place(50us, echo_publications);
    EXPECT_TRUE(echo_watch_until(*shared, now, awaited));
}

// The runs a slow reader takes from a real holder's output stream hold the
// log's bytes at their offsets, byte for byte, however the frames were cut.
TEST(HeldStream, RunsMatchTheLogByteForByte) {
    HeldWorld world("for i in $(seq 1 600); do echo line-$i; if [ $((i % 50)) = 0 ]; then sleep 0.1; fi; done; "
                    "echo done-printing; sleep 60");
    ASSERT_TRUE(world.wait_ready());
    auto opened = HolderOutputStream::open(world.socket_path(), 0);
    ASSERT_TRUE(opened && *opened);
    auto stream = std::move(**opened);
    std::vector<std::pair<std::uint64_t, std::string>> runs;
    std::string run;
    for (bool done = false; !done;) {
        auto got = stream.next_run_into(5s, 524'288, run);
        ASSERT_TRUE(got);
        ASSERT_TRUE(*got) << "no output for 5 s";
        done = run.find("done-printing") != std::string::npos;
        runs.emplace_back(**got, run);
        std::this_thread::sleep_for(3ms);
    }
    // The stream may run ahead of the holder's log writes for a moment.
    const std::uint64_t end = runs.back().first + runs.back().second.size();
    std::string bytes;
    ASSERT_TRUE(test::eventually([&] {
        auto log = OutputLog::view(world.dir.path().string(), "s_0000000000a1", 0, 1 << 25, true);
        if (!log.open_or_recover()) return false;
        bytes = log.read(0, 1 << 20).bytes;
        return bytes.size() >= end;
    }));
    for (const auto& [offset, text] : runs) {
        ASSERT_EQ(bytes.substr(offset, text.size()), text) << "run at " << offset;
    }
}

}  // namespace
}  // namespace pemu::engine
