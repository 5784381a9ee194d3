// Programs run from scripts: the runner with real children, the blocking
// run, and pausing callbacks driven as the script driver drives them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "host.hpp"
#include "pemu/json/json.hpp"
#include "pemu/script/exec.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/processes.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::script {
namespace {

using namespace std::chrono_literals;
using test::Fixture;

TEST(SplitLines, CutsAtNewlinesAndKeepsTheRest) {
  // lines is what may be handed out now and rest is what must stay pending. A final call also
  // releases an unfinished line. A trailing "\r" stays, as its newline may still come. The byte
  // 0xff becomes U+FFFD. Text without a newline is kept up to 65536 bytes and handed out as a line
  // at 65537.
  struct Case {
    std::string pending;
    bool final;
    std::vector<std::string> lines;
    std::string rest;
  } cases[] = {
      {"a\r\nb", false, {"a"}, "b"},
      {"a\r\nb", true, {"a", "b"}, ""},
      {"\n\nx\r", false, {"", ""}, "x\r"},
      {"one\ntwo\n", true, {"one", "two"}, ""},
      {"bad \xff\n", false, {"bad \xEF\xBF\xBD"}, ""},
      {std::string(65536, 'z'), false, {}, std::string(65536, 'z')},
      {std::string(65537, 'z'), false, {std::string(65537, 'z')}, ""},
      {"", true, {}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pending.substr(0, 20));
    // split_lines removes what it returns from its argument, so it gets a copy and the remainder
    // is compared afterwards.
    std::string pending = c.pending;
    EXPECT_EQ(exec::split_lines(pending, c.final), c.lines);
    EXPECT_EQ(pending, c.rest);
  }
}

TEST(ExecStatus, DecodesExitsAndSignals) {
  // Raw wait statuses: exit code in the second byte, signal in the low bits.
  auto exited = exec::decode_status(1, 3 << 8);
  // 3 << 8 is 768, whose second byte is 3 and whose low bits are 0: a plain exit. Code and signal
  // exclude each other, so the other one is left empty.
  EXPECT_EQ(exited.code, 3);
  EXPECT_FALSE(exited.signal);
  auto killed = exec::decode_status(1, SIGKILL);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_FALSE(killed.code);
}

// Drains the runner until the process's result can be taken.
exec::Finished run_to_end(exec::Execs& execs, std::uint64_t id, std::vector<exec::Recorded>* seen = nullptr) {
  for (;;) {
    // A result becomes available only through record, so the loop keeps feeding it events until
    // take succeeds. Events of other processes are recorded on the way as well.
    if (auto f = execs.take(id)) return *f;
    if (auto e = execs.next(50ms)) {
      auto r = execs.record(std::move(*e));
      if (seen) seen->push_back(std::move(r));
    }
  }
}

exec::Spec sh(std::string script, Duration timeout = exec::default_timeout) {
  exec::Spec spec;
  spec.argv = {"sh", "-c", std::move(script)};
  spec.timeout = timeout;
  return spec;
}

bool group_gone(pid_t pgid) {
  // Polls for up to 3 s, because a killed process remains visible until it has been reaped.
  return pemu::test::eventually([&] { return !pemu::test::group_alive(pgid); }, 3s);
}

TEST(Execs, TheExitComesAfterAllOutputWithTheRemaindersInOrder) {
  exec::Execs execs;
  // Neither stream ends in a newline, so "y" and "e" are still pending when the shell exits.
  auto id = execs.spawn(sh("printf 'x\\ny'; printf 'e' >&2; exit 3"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 1u);
  std::vector<exec::Recorded> seen;
  auto f = run_to_end(execs, *id, &seen);
  EXPECT_EQ(f.code, 3);
  EXPECT_EQ(f.out, "x\ny");
  EXPECT_EQ(f.err, "e");
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().exited);
  using L = std::vector<std::pair<exec::Stream, std::string>>;
  // The exit event carries the unfinished lines, standard output before standard error. The
  // complete line "x" is not among them.
  EXPECT_EQ(seen.back().lines, (L{{exec::Stream::out, "y"}, {exec::Stream::err, "e"}}));
  EXPECT_EQ(execs.count(), 0u);
  // Taking the result freed the slot, but ids go on counting and are not used again.
  EXPECT_EQ(*execs.spawn(sh("true")), 2u);
}

TEST(Execs, AGrandchildHoldingThePipeCannotHoldTheExitBack) {
  // The grandchild leaves the group and keeps standard output open; the
  // shell's exit is still reported, at the deadline, with what was read.
  exec::Execs execs;
  const auto start = Clock::now();
  // setsid puts the sleep in a group of its own, out of reach of a kill aimed at the shell's
  // group. Its pid is printed first so that the test can end it.
  auto id = execs.spawn(sh("setsid sleep 30 & echo $!; echo done", 1s));
  ASSERT_TRUE(id) << id.error();
  auto f = run_to_end(execs, *id);
  EXPECT_LT(Clock::now() - start, 10s);
  // The deadline ended only the wait for output. The shell had exited by itself, so its own code
  // is reported and not a signal.
  EXPECT_EQ(f.code, 0);
  // Also guards the kill below, which reads the pid from the first line of the output.
  ASSERT_NE(f.out.find("\ndone\n"), std::string::npos) << f.out;
  ::kill(static_cast<pid_t>(std::stol(f.out)), SIGKILL);
}

TEST(Execs, DroppingTheRunnerKillsEveryGroup) {
  std::vector<pid_t> groups;
  {
    exec::Execs execs;
    for (int i = 0; i < 3; ++i) {
      // Each shell has one sleep in the background and one in the foreground, so killing the shell
      // alone would leave processes behind.
      auto id = execs.spawn(sh("sleep 100 & sleep 100"));
      ASSERT_TRUE(id) << id.error();
      groups.push_back(*execs.pid_of(*id));
    }
    // Signal 0 delivers nothing and only asks whether the group exists. The negative number
    // addresses the group, whose id is the pid of the shell.
    for (pid_t g : groups) EXPECT_EQ(::kill(-g, 0), 0);
  }
  for (pid_t g : groups) EXPECT_TRUE(group_gone(g));
}

TEST(Execs, AFullChannelHoldsTheChildBack) {
  // Nobody drains: the channel fills, the readers block, the pipe fills and
  // the child waits in its write instead of output piling up in memory.
  exec::Execs execs;
  // Twenty million bytes, written to standard output before "finished" goes to standard error, so
  // that word proves the child got through all of it.
  auto id = execs.spawn(sh("head -c 20000000 /dev/zero; echo finished >&2"));
  ASSERT_TRUE(id);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(::kill(-*execs.pid_of(*id), 0), 0) << "the child ran to its end undrained";
  auto f = run_to_end(execs, *id);
  EXPECT_EQ(f.code, 0);
  // Only the first part is kept, yet the rest is still read and dropped. If reading stopped at the
  // limit, the child would stay blocked in its write and never exit with 0.
  EXPECT_EQ(f.out.size(), exec::capture_limit);
  EXPECT_TRUE(f.truncated);
  EXPECT_EQ(f.err, "finished\n");
}

// ---- Through Lua ---------------------------------------------------------------

struct Programs : Fixture {
  using Fixture::Fixture;
  // Grants the programs, then runs the snippet.
  std::expected<void, std::string> run(std::string_view code) {
    std::string src = "pemu.require_grant{exec = {'sh', 'sleep', 'cat', 'printf', 'head', 'pwd'}}\n";
    src += code;
    return runtime.load_source(src, "x.lua");
  }
  std::string out(std::string_view code) {
    // Gives the last printed line, or the error with a prefix, so that one comparison covers both
    // outcomes.
    auto r = run(code);
    if (!r) return "error: " + r.error();
    return lines().empty() ? "<nothing>" : lines().back();
  }
};

TEST(PemuExec, BlockingResultTable) {
  Programs f;
  EXPECT_EQ(f.out("local r = pemu.exec({'sh', '-c', 'echo hi; echo err >&2; exit 3'})\n"
                  "print(r.ok, r.code, r.signal, r.stdout, r.stderr, r.timed_out, r.truncated, r.error)"),
            "false\t3\tnil\thi\n\terr\n\tfalse\tfalse\tnil");
  EXPECT_EQ(f.out("local r = pemu.exec({'cat'}, {stdin = 'x\\ny\\n'}) print(r.ok, r.stdout)"), "true\tx\ny\n");
  // Without a stdin option the child reads an empty input. Had it inherited the test's own, cat
  // could wait until the time limit.
  EXPECT_EQ(f.out("local r = pemu.exec({'cat'}) print(r.ok, #r.stdout)"), "true\t0");
  // Numbers are accepted as environment values and turned into text, here 5 into "5".
  EXPECT_EQ(f.out("local r = pemu.exec({'sh', '-c', 'echo \"$N $W\"'}, {env = {N = 5, W = 'w'}}) print(r.stdout)"),
            "5 w\n");
  EXPECT_EQ(f.out("local r = pemu.exec({'pwd'}, {cwd = '/tmp'}) print(r.stdout)"), "/tmp\n");
  // A death by signal leaves code nil, so a script cannot tell success from code alone: ok is
  // false in both kinds of failure.
  EXPECT_EQ(f.out("local r = pemu.exec({'sh', '-c', 'kill -TERM $$'}) print(r.ok, r.code, r.signal)"),
            "false\tnil\t15");
}

TEST(PemuExec, Refusals) {
  Programs f;
  // Covers the argument checks, then the grant, then the start itself. 0/0 is NaN, for which every
  // ordering comparison is false, so a check written as "refuse if too small or too large" would
  // let it through.
  struct Case {
    const char* code;
    const char* error;
  } cases[] = {
      {"pemu.exec('sh')", "pemu.exec: argv is a list of strings"},
      {"pemu.exec({'sh', 1})", "pemu.exec: argv is a list of strings"},
      {"pemu.exec({})", "pemu.exec: argv is empty"},
      {"pemu.exec({'git', 'log'})", "pemu.exec: \"git\" is not granted; ask with pemu.require_grant{exec = {\"git\"}}"},
      {"pemu.exec({'sh'}, {timeout = 0})", "pemu.exec: timeout is seconds, more than 0 and at most 600"},
      {"pemu.exec({'sh'}, {timeout = 600.5})", "pemu.exec: timeout is seconds, more than 0 and at most 600"},
      {"pemu.exec({'sh'}, {timeout = 0/0})", "pemu.exec: timeout is seconds, more than 0 and at most 600"},
      {"pemu.exec({'sh'}, {cwd = 'relative'})", "pemu.exec: cwd \"relative\" is not an absolute directory"},
      {"pemu.exec({'sh'}, {cwd = '/no/such/dir'})", "pemu.exec: cwd \"/no/such/dir\" is not an absolute directory"},
      {"pemu.exec({'sh'}, {cwd = 5})", "pemu.exec: cwd is a path"},
      {"pemu.exec({'sh'}, {env = 'A=1'})", "pemu.exec: env is a table"},
      {"pemu.exec({'sh'}, {env = {A = true}})", "pemu.exec: env maps names to strings"},
      {"pemu.exec({'sh'}, {env = {'x'}})", "pemu.exec: env maps names to strings"},
      {"pemu.exec({'sh'}, {stdin = 5})", "pemu.exec: stdin is a string"},
      {"pemu.exec({'sh'}, {on_output = 'print'})", "pemu.exec: on_output is a function"},
      {"pemu.require_grant{exec = {'no-such-program-here'}} pemu.exec({'no-such-program-here'})",
       "pemu.exec: no-such-program-here: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = f.run(c.code);
    ASSERT_FALSE(r);
    // Only the end is compared, as Lua may put the position in the source in front of the message.
    EXPECT_TRUE(r.error().ends_with(c.error)) << r.error();
  }
}

TEST(PemuExec, TheGrantCoversTheProgramNotAFileOfItsNameOnAnotherPath) {
  const pemu::test::TempDir dir("pemu-exec-path");
  const std::string fake = dir / "sh";
  {
    // The temporary stream is closed at the end of the statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(fake) << "#!/bin/sh\necho fake\n";
  }
  ::chmod(fake.c_str(), 0755);
  // If the program were looked up on the child's PATH, the output would be "fake". Printing the
  // directory shows that the granted sh ran and still received that PATH.
  Programs f;
  // The child still gets the PATH it was given.
  EXPECT_EQ(f.out("print(pemu.exec({'sh', '-c', 'echo $PATH'}, {env = {PATH = '" + dir.path().string() +
                  "'}}).stdout)"),
            dir.path().string() + "\n");
}

TEST(PemuExec, OutputLinesAndTheCaptureLimit) {
  Programs f;
  // The "\r" before the newline is dropped, and "b", which has no newline, is handed over when the
  // program ends.
  EXPECT_EQ(f.out("local seen = {}\n"
                  "pemu.exec({'printf', 'a\\r\\nb'}, {on_output = function(line, stream)\n"
                  "  seen[#seen + 1] = line .. '/' .. stream end})\n"
                  "print(table.concat(seen, ' '))"),
            "a/stdout b/stdout");
  // 3145728 bytes are three times the 1048576 that stdout keeps. Zeros contain no newline, so they
  // reach on_output in pieces, and the sum shows that the callback gets all of them although the
  // stored copy is cut.
  EXPECT_EQ(f.out("local bytes, calls = 0, 0\n"
                  "local r = pemu.exec({'head', '-c', '3145728', '/dev/zero'}, {on_output = function(line)\n"
                  "  bytes = bytes + #line; calls = calls + 1 end})\n"
                  "print(#r.stdout, r.truncated, bytes, calls > 1)"),
            "1048576\ttrue\t3145728\ttrue");
  // A failing on_output is reported once per event and the result still comes.
  EXPECT_EQ(f.out("local r = pemu.exec({'sh', '-c', 'echo a; echo b'}, {on_output = function() error('boom') end})\n"
                  "print(r.ok, r.stdout)"),
            "true\ta\nb\n");
  // The two lines may arrive in one event or in two, so one report and two reports are both
  // correct.
  int reports = 0;
  for (const auto& [level, text] : f.record->logs)
    if (text.starts_with("pemu.exec on_output: ") && text.find("boom") != std::string::npos) ++reports;
  EXPECT_GE(reports, 1);
  EXPECT_LE(reports, 2);
}

TEST(PemuExec, ATimeLimitKillsTheWholeGroup) {
  Programs f;
  const auto start = Clock::now();
  // The shell prints its pid, which is also its group id, before it starts two sleeps that outlast
  // the limit by far.
  ASSERT_TRUE(f.run("local r = pemu.exec({'sh', '-c', 'echo $$; sleep 100 & sleep 100'}, {timeout = 1})\n"
                    "print(r.ok, r.code, r.signal, r.timed_out) print(r.stdout)"));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  auto l = f.lines();
  ASSERT_GE(l.size(), 2u);
  // SIGKILL is 9. timed_out is what tells the time limit from a program killed by somebody else.
  EXPECT_EQ(l[l.size() - 2], "false\tnil\t9\ttrue");
  EXPECT_TRUE(group_gone(static_cast<pid_t>(std::stol(l.back()))));
}

TEST(PemuExec, CheckRunStopsBeforeTheGrant) {
  Options o;
  // In a check run the script stops at its first pemu.exec without starting anything. Loading
  // still succeeds, the place is kept in check_stop, and no grant is asked for.
  o.check = true;
  Fixture f(o);
  auto r = f.runtime.load_source("pemu.exec({'rm', '-rf', '/'})", "c.lua");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(f.runtime.summary().check_stop, "c.lua:1");
  EXPECT_TRUE(f.record->grants.empty());
}

TEST(PemuExec, TheRunsEndCutsAWaitInPlaceShort) {
  // In a coroutine of the script's own the program runs in place, where the
  // embedder's loop cannot end the run: an interrupt or the run time must.
  struct Case {
    // In the first case each round starts the program again inside a pcall. If pcall could catch
    // the end of the run like an ordinary error, the loop would go on forever.
    const char* name;
    bool interrupt;
    const char* loop;
  } cases[] = {
      {"an interrupt, through a pcall that may not swallow it", true,
       "while true do pcall(pemu.exec, {'sh', '-c', 'echo $$ > \"$F\"; sleep 100 & sleep 100'}, {env = {F = f}}) "
       "end"},
      {"the run time", false, "pemu.exec({'sh', '-c', 'echo $$ > \"$F\"; sleep 100 & sleep 100'}, {env = {F = f}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pemu::test::TempDir dir("pemu-exec-end");
    const std::string file = dir / "group";
    auto end = std::make_shared<RunEnd>(c.interrupt ? std::nullopt : std::optional<Instant>(Clock::now() + 1s));
    Options o;
    o.run_end = end;
    Programs f(o);
    std::thread interrupter;
    // Waits for the shell to write its group id, so the interrupt hits a program that is running.
    if (c.interrupt)
      interrupter = std::thread([&] {
        (void)pemu::test::eventually([&] { return !pemu::test::file_bytes(file).empty(); }, 30s);
        end->request();
      });
    const auto start = Clock::now();
    // coroutine.wrap is what makes the call block in place. The final print must never be reached,
    // hence the empty output expected below.
    auto r = f.run(std::string("local f = '") + file + "'\n" + "coroutine.wrap(function() " + c.loop +
                   " end)()\nprint('after')");
    if (interrupter.joinable()) interrupter.join();
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("pemu.exec: the run is ending")) << r.error();
    EXPECT_TRUE(end->cut_short());
    EXPECT_TRUE(f.lines().empty()) << f.lines().front();
    const std::string group = pemu::test::file_bytes(file);
    // Asserted because the group id is parsed next, and std::stol throws on empty text.
    ASSERT_FALSE(group.empty());
    EXPECT_TRUE(group_gone(static_cast<pid_t>(std::stol(group))));
    // Nothing more starts, and nothing more is reported.
    const std::size_t killed = f.runtime.exec_count();
    // The runtime still loads a source and still runs its timers after the end, but a pemu.exec in
    // a callback leaves the count unchanged.
    auto again = f.runtime.load_source("pemu.after(0, function() pemu.exec({'sleep', '100'}) end)", "y.lua");
    ASSERT_TRUE(again) << again.error();
    f.runtime.run_timers(Clock::now());
    EXPECT_EQ(f.runtime.exec_count(), killed);
    EXPECT_TRUE(f.lines().empty()) << f.lines().front();
  }
}

// ---- Pausing callbacks -------------------------------------------------------

// A runtime whose runner wakes the loop, driven as the driver drives it.
struct Paused {
  // Declared before f, because make() hands the counter to the waker while f is being built. The
  // waker holds a share of it, so the counter lives as long as anything can still call it.
  std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
  Programs f;
  Paused() : f(make()) {}
  Options make() {
    Options o;
    o.exec_waker = std::make_shared<std::function<void()>>([w = wakes] { ++*w; });
    return o;
  }
  // Runs timers and pumps on wakes until `done` or the time is up.
  bool drive(const std::function<bool()>& done, Duration span = 10s) {
    const auto end = Clock::now() + span;
    int seen = 0;
    while (Clock::now() < end) {
      if (done()) return true;
      // Pumps only when the count has moved. The new value is stored before the pump, so a wake
      // that arrives during it is seen in the next round. Starting from 0 also catches wakes from
      // before this call.
      if (wakes->load() != seen) {
        seen = wakes->load();
        f.runtime.pump();
      }
      f.runtime.run_timers(Clock::now());
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
};

struct PausedFixture : Paused {};

TEST(PemuExecPaused, ACallbackWaitsWhileTimersRun) {
  PausedFixture p;
  // The timer is due about every half second during a 2 s sleep, so around four ticks are
  // possible. Asking for three leaves room for a slow machine.
  ASSERT_TRUE(p.f.run("local ticks = 0\n"
                      "local t = pemu.every(0.5, function() ticks = ticks + 1 end)\n"
                      "local r = pemu.exec({'sleep', '2'})\n"
                      "pemu.off(t) print('ticks', ticks >= 3, r.ok)"));
  // Loading has returned although the script is not done: its main chunk is parked as one waiter
  // until drive pumps the exit.
  EXPECT_EQ(p.f.runtime.waiter_count(), 1u);
  EXPECT_TRUE(p.drive([&] { return p.f.runtime.waiter_count() == 0; }));
  EXPECT_EQ(p.f.lines().back(), "ticks\ttrue\ttrue");
}

TEST(PemuExecPaused, EventsReachHandlersWhileACallbackWaits) {
  PausedFixture p;
  ASSERT_TRUE(p.f.run("pemu.on('focus', function() print('focus') end)\n"
                      "pemu.after(0, function() pemu.exec({'sleep', '0.3'}) print('done') end)"));
  // This pass runs the callback up to its pemu.exec and returns with the program still running, so
  // the event below arrives in the middle of the wait.
  p.f.runtime.run_timers(Clock::now());
  EXPECT_EQ(p.f.runtime.emit("focus", json::Value(json::Object{})), 1u);
  EXPECT_EQ(p.f.lines(), std::vector<std::string>{"focus"});
  EXPECT_TRUE(p.drive([&] { return p.f.lines().size() == 2; }));
  EXPECT_EQ(p.f.lines().back(), "done");
}

TEST(PemuExecPaused, WaitingIsNotChargedToTheBudget) {
  // A blocking run inside a callback lasts longer than its 100 ms budget.
  PausedFixture p;
  // The coroutine makes the 0.4 s run block inside the callback, about four times the budget. If
  // that time were charged, the callback would be stopped before its print.
  ASSERT_TRUE(p.f.run("pemu.after(0, function()\n"
                      "  local r = coroutine.wrap(function() return pemu.exec({'sleep', '0.4'}) end)()\n"
                      "  print('blocking', r.ok)\n"
                      "end)"));
  EXPECT_TRUE(p.drive([&] { return !p.f.lines().empty() && p.f.lines().back().starts_with("blocking"); }));
  EXPECT_EQ(p.f.lines().back(), "blocking\ttrue");
}

TEST(PemuExecPaused, ABlockingRunThatRecordsAnotherExitStillResumesItsWaiter) {
  PausedFixture p;
  // The paused program ends at about 0.2 s, while the other callback blocks from about 0.05 s to
  // 0.55 s. The blocking loop therefore takes in the exit of a process it is not waiting for and
  // must leave that result for its waiter.
  ASSERT_TRUE(p.f.run("pemu.after(0, function() print('paused', pemu.exec({'sh', '-c', 'sleep 0.2; echo a'}).stdout) end)\n"
                      "pemu.after(0.05, function()\n"
                      "  coroutine.wrap(function() pemu.exec({'sleep', '0.5'}) end)() print('blocked')\n"
                      "end)"));
  EXPECT_TRUE(p.drive([&] { return p.f.lines().size() == 2; }));
  EXPECT_EQ(p.f.lines(), (std::vector<std::string>{"blocked", "paused\ta\n"}))
      << "the paused one ended while the blocking one ran";
}

TEST(PemuExecPaused, SixteenAtOnceAndAnUntakenResultCounts) {
  PausedFixture p;
  ASSERT_TRUE(p.f.run("for i = 1, 16 do pemu.after(0, function() pemu.exec({'sleep', '0.5'}) end) end\n"
                      "pemu.after(0.05, function()\n"
                      "  local ok, e = pcall(pemu.exec, {'sleep', '0'}) print(ok, e)\n"
                      "end)"));
  // Sixteen callbacks are due at once and all start here. The one set for 0.05 s follows while
  // their programs still run, which makes it the seventeenth.
  p.f.runtime.run_timers(Clock::now());
  EXPECT_EQ(p.f.runtime.exec_count(), 16u);
  EXPECT_TRUE(p.drive([&] { return !p.f.lines().empty(); }));
  EXPECT_TRUE(p.f.lines().back().ends_with("pemu.exec: a script can run at most 16 processes at once"))
      << p.f.lines().back();
  // Once they are taken a new one starts.
  EXPECT_TRUE(p.drive([&] { return p.f.runtime.exec_count() == 0 && p.f.runtime.waiter_count() == 0; }));
  // Both counts have to be zero first: a process that has exited still holds its place until its
  // result is taken.
  ASSERT_TRUE(p.f.runtime.load_source("pemu.after(0, function() print(pemu.exec({'sleep', '0'}).ok) end)", "y.lua"));
  EXPECT_TRUE(p.drive([&] { return p.f.lines().back() == "true"; }));
}

TEST(PemuExecPaused, OnePipeNeverLeaksIntoAnotherChild) {
  // The second child outlives the first; had it inherited the first one's
  // output pipe, the first would end only with the second.
  PausedFixture p;
  const auto start = Clock::now();
  ASSERT_TRUE(p.f.run("pemu.after(0, function() print('first', pemu.exec({'sh', '-c', 'sleep 0.2; echo a'}).stdout) end)\n"
                      "pemu.after(0, function() pemu.exec({'sleep', '5'}) end)"));
  EXPECT_TRUE(p.drive([&] { return !p.f.lines().empty(); }));
  // The first program ends after about 0.2 s and the second after 5 s, so a limit of 3 s tells the
  // two apart clearly.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(p.f.lines().back(), "first\ta\n");
}

TEST(PemuExecPaused, TheRuntimesEndLeavesNothingRunning) {
  pid_t group = 0;
  {
    PausedFixture p;
    // on_output prints the group id while the call is still waiting, so the fixture can be
    // destroyed with the program running. print also shows the stream name, but std::stol stops
    // after the digits.
    ASSERT_TRUE(p.f.run("pemu.exec({'sh', '-c', 'echo $$; sleep 100 & sleep 100'}, {on_output = print})"));
    ASSERT_TRUE(p.drive([&] { return !p.f.lines().empty(); }));
    group = static_cast<pid_t>(std::stol(p.f.lines().back()));
    EXPECT_EQ(::kill(-group, 0), 0);
  }
  EXPECT_TRUE(group_gone(group));
}

TEST(PemuExecPaused, AnOverdueProcessIsKilledByTheTimerPass) {
  PausedFixture p;
  ASSERT_TRUE(p.f.run("local r = pemu.exec({'sleep', '100'}, {timeout = 0.3}) print(r.timed_out, r.signal, r.ok)"));
  // The program's deadline counts as a timer. A driver that sleeps until next_timer therefore
  // wakes in time to kill it, here after 300 ms, although the script set no timer itself.
  const auto next = p.f.runtime.next_timer();
  ASSERT_TRUE(next);
  EXPECT_LT(*next - Clock::now(), 400ms);
  EXPECT_TRUE(p.drive([&] { return !p.f.lines().empty(); }));
  // The timer pass kills the program, its exit wakes the loop, and the pump resumes the script
  // with signal 9 and timed_out set.
  EXPECT_EQ(p.f.lines().back(), "true\t9\tfalse");
}

}  // namespace
}  // namespace pemu::script
