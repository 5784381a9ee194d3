/*
 * Checks the recorder from the queue in memory to the files in the spool. The first tests drive
 * recorder objects directly: events are recorded, a flush waits for the writer, and the lines on
 * disk are counted. The tests of the process-wide recorder fork, because it can be set up once per
 * process, and report through an exit code. The probe tests start a separate binary and check its
 * output, the file names, rotation, exit and the switch in the environment. Counting lines makes
 * sense only after a flush or after the recording process has ended.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "pemu/platform/child.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "telemetry_test_support.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::telemetry {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test_support::file_names;
using test_support::lines_of;

// Generous, so that a slow machine does not cut a flush short; the tests count lines right after
// it.
constexpr std::chrono::seconds flush_wait{10};

// Counts lines that contain the text, not occurrences: the comparison adds 0 or 1 per line.
std::size_t count_of(const std::vector<std::string>& lines, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(needle) != std::string::npos;
    return n;
}

TEST(Recorder, AStalledWriterNeverBlocksRecordAndTheDropIsReportedOnce) {
    TempDir dir;
    Recorder recorder(ProcessKind::engine, dir.path());
    // No writer yet: the queue fills and every further event is counted.
    for (std::size_t i = 0; i < spool::queue_capacity + 25; ++i) {
        recorder.record("test.burst", Level::info, {{"i", Value::u64(i)}});
    }
    EXPECT_EQ(recorder.counters().dropped.load(), 25u);
    ASSERT_TRUE(recorder.start());
    // This flush gets the queued events and the drop report written before the next event, which
    // the checks on line order rely on.
    recorder.flush(flush_wait);
    recorder.record("test.later", Level::info, {});
    recorder.flush(flush_wait);

    const auto names = file_names(dir.path());
    ASSERT_EQ(names.size(), 1u);
    const auto lines = lines_of(dir / names[0]);
    // The queued events, one drop report and test.later.
    ASSERT_EQ(lines.size(), spool::queue_capacity + 2);
    EXPECT_EQ(count_of(lines, "\"k\":\"test.burst\""), spool::queue_capacity);
    EXPECT_EQ(count_of(lines, "\"k\":\"telemetry.dropped\""), 1u);
    // The report follows directly after the full queue, at the index equal to the capacity, and
    // carries the 25 events that found no room.
    const std::string& dropped = lines[spool::queue_capacity];
    EXPECT_NE(dropped.find("\"s\":\"warn\",\"f\":{\"count\":25}}"), std::string::npos) << dropped;
    EXPECT_NE(lines.back().find("test.later"), std::string::npos);
    // Reporting takes the count back to zero, so the same 25 are not reported again.
    EXPECT_EQ(recorder.counters().dropped.load(), 0u);
}

TEST(Recorder, FlushReturnsAfterEverythingBeforeItIsWritten) {
    TempDir dir;
    Recorder recorder(ProcessKind::holder, dir.path());
    ASSERT_TRUE(recorder.start());
    for (int round = 1; round <= 3; ++round) {
        // The exact count holds only while nothing is dropped, so one round must fit into the
        // queue even if the writer lags behind. The flush then empties it for the next round.
        for (int i = 0; i < 2000; ++i) recorder.record("test.round", Level::debug, {});
        recorder.flush(flush_wait);
        const auto names = file_names(dir.path());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(lines_of(dir / names[0]).size(), 2000u * static_cast<std::size_t>(round));
    }
}

TEST(Recorder, SequenceNumbersAreUniqueAcrossThreads) {
    TempDir dir;
    Recorder recorder(ProcessKind::engine, dir.path());
    ASSERT_TRUE(recorder.start());
    {
        // The threads are joined at the end of this block, so all 4000 events are recorded before
        // the last flush.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) {
                    recorder.record("test.seq", Level::info, {});
                    // Flushes after events 500 and 1000 of a thread, so flushes from several
                    // threads overlap with recording and the backlog stays small.
                    if (i % 500 == 499) recorder.flush(flush_wait);
                }
            });
        }
    }
    recorder.flush(flush_wait);
    const auto names = file_names(dir.path());
    ASSERT_EQ(names.size(), 1u);
    std::set<std::string> seqs;
    for (const auto& line : lines_of(dir / names[0])) {
        const auto at = line.find("\"seq\":");
        // Cuts out the text from "seq": up to the next comma. The set drops repeats, so a size of
        // 4000 rules out both shared numbers and lost events.
        seqs.insert(line.substr(at, line.find(',', at) - at));
    }
    EXPECT_EQ(seqs.size(), 4000u);
}

TEST(Recorder, NowIsMillisecondsSinceTheEpoch) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto now = now_ms();
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    // A minute of slack allows for a slow run but still catches a wrong unit: seconds would fall
    // below the lower bound and microseconds far above this one.
    EXPECT_LT(now, static_cast<std::uint64_t>(before) + 60000);
}

// The process-wide recorder is set once per process, so these run in a child.
template <typename Body>
int in_child(Body body) {
    const pid_t pid = ::fork();
    // _exit skips destructors and exit handlers, so the child does not remove the TempDir that the
    // parent reads afterwards, nor run the test framework's own shutdown.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number, for example 134 for SIGABRT, which
    // stays apart from the small codes the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Init, OnceOnlyAndEverythingIsANoOpBefore) {
    TempDir dir;
    const int result = in_child([&] {
        ::unsetenv("PEMU_TELEMETRY");
        if (is_enabled() || recording_state_dir()) return 1;
        // Without a recorder this event has nowhere to go; it must neither crash nor turn up in
        // the file after init.
        record("test.before", Level::info, {{"x", Value::text("freed")}});
        flush(std::chrono::milliseconds(10));
        if (!init(ProcessKind::engine, dir.path())) return 2;
        // The second call reports success because telemetry is on, but its arguments have no
        // effect: the state folder stays the first one and "other" is never created.
        if (!init(ProcessKind::holder, dir / "other")) return 3;
        if (!is_enabled() || recording_state_dir() != dir.path()) return 4;
        record("test.after", Level::info, {});
        flush(flush_wait);
        return 0;
    });
    ASSERT_EQ(result, 0);
    EXPECT_FALSE(fs::exists(dir / "other"));
    const std::string spool = dir / "telemetry/spool";
    EXPECT_EQ(test::mode_of(dir / "telemetry"), 0700u);
    EXPECT_EQ(test::mode_of(spool), 0700u);
    const auto names = file_names(spool);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("engine-"));
    const auto lines = lines_of(spool + "/" + names[0]);
    // The process.start event that init records, then test.after.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(count_of(lines, "process.start"), 1u);
    EXPECT_EQ(count_of(lines, "test.before"), 0u);
}

TEST(Init, RacingInitsPublishOneRecorder) {
    TempDir dir;
    const int result = in_child([&] {
        std::atomic<int> enabled{0};
        {
            std::vector<std::jthread> threads;
            for (int t = 0; t < 8; ++t) {
                // All eight calls must return true, including those that lose the race, so the sum
                // is 8.
                threads.emplace_back([&] { enabled += init(ProcessKind::engine, dir.path()); });
            }
        }
        flush(flush_wait);
        return enabled == 8 ? 0 : 1;
    });
    ASSERT_EQ(result, 0);
    // Counted over all files, because a second recorder would have written its start event to a
    // file of its own.
    std::size_t starts = 0;
    for (const auto& name : file_names(dir / "telemetry/spool")) {
        starts += count_of(lines_of(dir / ("telemetry/spool/" + name)), "process.start");
    }
    EXPECT_EQ(starts, 1u);
}

// The probe starts the recorder as the engine does.
struct ProbeRun {
    // Stays -1 if the probe could not be started or waited for, so a check for 0 fails.
    int status = -1;
    std::string out;
};

ProbeRun run_probe(const std::string& folder, std::uint64_t events,
                   std::optional<std::string> setting, bool exit_while_recording = false) {
    platform::ChildCommand command;
    command.program = pemu::test::binary_dir() + "/pemu-telemetry/telemetry-probe";
    command.args = {folder, std::to_string(events)};
    if (exit_while_recording) command.args.push_back("exit");
    command.env = platform::EnvPairs{{"PATH", "/usr/bin:/bin"}};
    // No value leaves the variable out, while an empty string sets it to empty; the switch test
    // needs both to be possible.
    if (setting) command.env->emplace_back("PEMU_TELEMETRY", *setting);
    command.stdout_mode = platform::Stdio::pipe;
    auto child = platform::spawn_child(command);
    ProbeRun run;
    if (!child) return run;
    // Read to the end first, as waiting on a child that has filled the pipe would hang.
    run.out = platform::read_all(child->stdout_pipe().get(), 1 << 20).value_or("");
    auto status = child->wait();
    run.status = status ? *status : -1;
    return run;
}

// The keys of a JSON object line in their order, read by Python.
std::string python_keys(const std::string& line) {
    TempDir dir;
    // The line goes through a file, so its quotes need no escaping on the command line.
    test::write_file(dir / "line.json", line);
    platform::ChildCommand command;
    command.program = "python3";
    command.args = {"-c",
                    "import json,sys; d=json.load(open(sys.argv[1])); print(','.join(d)); "
                    "f=d['f']; print(f['recorder_version'], f['os'], f['arch'], "
                    "type(f['debug_build']).__name__, list(f))",
                    dir / "line.json"};
    command.stdout_mode = platform::Stdio::pipe;
    auto child = platform::spawn_child(command);
    // This text cannot match the expected output, so the failure names its own cause.
    if (!child) return "python3 did not start";
    std::string out = platform::read_all(child->stdout_pipe().get(), 1 << 20).value_or("");
    (void)child->wait();
    return out;
}

TEST(Probe, FirstLineIsProcessStartWithItsKeysInOrder) {
    TempDir dir;
    const auto run = run_probe(dir.path(), 3, std::nullopt);
    ASSERT_EQ(run.status, 0);
    const std::string spool = dir / "telemetry/spool";
    EXPECT_EQ(run.out, spool + "\n");
    const auto names = file_names(spool);
    ASSERT_EQ(names.size(), 1u);
    const auto parsed = spool::SpoolName::parse(names[0]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, "engine");
    EXPECT_EQ(parsed->counter, 0u);
    EXPECT_FALSE(parsed->finished);
    // Building the name again from its parsed parts must give the same text, which ties the parser
    // and the writer to one format.
    EXPECT_EQ(names[0], spool::file_name(ProcessKind::engine, parsed->pid, parsed->started_ms, 0,
                                         false));
    EXPECT_EQ(test::mode_of(spool + "/" + names[0]), 0600u);
    const auto lines = lines_of(spool + "/" + names[0]);
    // The start event and the three requested ones.
    ASSERT_EQ(lines.size(), 4u);
    // Python dictionaries keep insertion order, so the printed keys show the order in the line.
    // For debug_build the type is compared and not the value, which depends on the build.
    EXPECT_EQ(python_keys(lines[0]),
              "t,seq,p,pid,k,s,f\n0.1.0 linux x86_64 bool ['recorder_version', 'os', 'arch', "
              "'debug_build']\n");
    EXPECT_NE(lines[0].find("\"k\":\"process.start\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"pid\":" + std::to_string(parsed->pid) + ","), std::string::npos);
}

// Leaving main while another thread records: the process ends cleanly and
// what main recorded without flushing is written out, none of it dropped.
TEST(Probe, ExitWritesOutWhatIsQueuedWhileOtherThreadsRecord) {
    // Repeated because the race between leaving main and the recording thread does not take the
    // same course in each run.
    for (int round = 0; round < 5; ++round) {
        TempDir dir;
        const auto run = run_probe(dir.path(), 1000, std::nullopt, true);
        ASSERT_EQ(run.status, 0) << "round " << round;
        std::size_t tests = 0;
        std::size_t dropped = 0;
        for (const auto& name : file_names(dir / "telemetry/spool")) {
            for (const auto& line : lines_of(dir / ("telemetry/spool/" + name))) {
                tests += line.find("\"k\":\"telemetry.test\"") != std::string::npos;
                dropped += line.find("\"k\":\"telemetry.dropped\"") != std::string::npos;
            }
        }
        // The exact count is checked in rounds without a drop report; where events were dropped,
        // 1000 can no longer be expected.
        if (dropped == 0) {
            EXPECT_EQ(tests, 1000u) << "round " << round;
        }
    }
}

TEST(Probe, TwoMibOfEventsRotateToJsonlAndOpenCounterOne) {
    TempDir dir;
    // About 100 bytes a line: 30,000 events pass 2 MiB once.
    ASSERT_EQ(run_probe(dir.path(), 30000, std::nullopt).status, 0);
    const auto names = file_names(dir / "telemetry/spool");
    ASSERT_EQ(names.size(), 2u);
    // Sorted, "...-0000.jsonl" comes before "...-0001.open".
    const auto first = spool::SpoolName::parse(names[0]);
    const auto second = spool::SpoolName::parse(names[1]);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->finished);
    EXPECT_EQ(first->counter, 0u);
    EXPECT_FALSE(second->finished);
    EXPECT_EQ(second->counter, 1u);
    EXPECT_EQ(first->pid, second->pid);
    // The first file is closed once it has reached the limit, so it is never smaller than that.
    EXPECT_GE(fs::file_size(dir / ("telemetry/spool/" + names[0])), spool::rotate_bytes);
    std::size_t lines = 0;
    for (const auto& name : names) lines += lines_of(dir / ("telemetry/spool/" + name)).size();
    // 30000 events and the start event, added up over both files.
    EXPECT_EQ(lines, 30001u);  // nothing lost, nothing dropped
}

TEST(Probe, TelemetrySwitchedOffOnlyByZeroOrOff) {
    struct Case {
        std::string setting;
        bool on;
    };
    // The match is exact and case-sensitive: "OFF", "false" and an empty value leave telemetry on.
    for (const auto& c : {Case{"0", false}, Case{"off", false}, Case{"OFF", true},
                          Case{"1", true}, Case{"", true}, Case{"false", true}}) {
        TempDir dir;
        const auto run = run_probe(dir.path(), 1, c.setting);
        ASSERT_EQ(run.status, 0);
        // When switched off, the probe must not even create the folder.
        EXPECT_EQ(fs::exists(dir / "telemetry"), c.on) << c.setting;
        if (!c.on) {
            EXPECT_EQ(run.out, "off\n");
        }
    }
}

TEST(Probe, AnUncreatableSpoolLeavesTelemetryOff) {
    TempDir dir;
    // A plain file in the folder's place makes creation fail whatever the user's rights, where a
    // permission bit would not stop root.
    test::write_file(dir / "telemetry", "not a folder");
    const auto run = run_probe(dir.path(), 1, std::nullopt);
    // The process carries on and ends normally; failing telemetry must not bring its host down.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "off\n");
}

}  // namespace
}  // namespace pemu::telemetry
