// Coroutines that pause, timers, pemu.stop, grants and event delivery, driven
// as the embedder's loop drives them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host.hpp"
#include "pemu/json/json.hpp"

namespace pemu::script {
namespace {

using namespace std::chrono_literals;
using test::Fixture;
using Clock = std::chrono::steady_clock;

using test::drive;

// load_source returns successfully at the first pause, with only "a" printed. The rest of the
// chunk runs later, when drive resumes the waiter. sleep(0) is a real pause as well, from which
// the script is resumed like from any other.
TEST(Waits, SleepPausesTheTopLevel) {
  Fixture f;
  // The pause is counted from the call, which happens while the source loads.
  const auto start = Clock::now();
  ASSERT_TRUE(f.runtime.load_source("print('a') pemu.sleep(50) print('b') pemu.sleep(0) print('c')", "s.lua"));
  EXPECT_EQ(f.lines(), std::vector<std::string>{"a"});
  drive(f.runtime, 2s);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(f.runtime.waiter_count(), 0u);
}

// Every case fails while the source loads, so none of them needs the loop to be driven. Sleeps and
// wait timeouts are in milliseconds but timer delays in seconds: 86400000 ms and 86400 s are both
// one day. Numbers given as strings, such as '5', are refused rather than converted.
TEST(Waits, ArgumentErrorsAndOwnCoroutines) {
  Fixture f;
  struct Case {
    const char* code;
    const char* error;
  } cases[] = {
      {"pemu.sleep(86400001)", "pemu.sleep takes milliseconds, from 0 to 86400000"},
      {"pemu.sleep(-1)", "pemu.sleep takes milliseconds, from 0 to 86400000"},
      {"pemu.sleep('5')", "pemu.sleep takes milliseconds, from 0 to 86400000"},
      {"pemu.wait('session.nope')", "pemu.wait: unknown event \"session.nope\"; pemu.events lists them"},
      {"pemu.wait('session.bell', 5)", "pemu.wait: the filter is a table of fields to match, or a function"},
      {"pemu.wait('session.bell', nil, 0)", "pemu.wait: the timeout is milliseconds, more than 0"},
      {"coroutine.wrap(function() pemu.sleep(1) end)()",
       "s.lua:1: pemu.sleep works directly in a callback or a script's top level, not in a coroutine of your own"},
      {"coroutine.wrap(function() pemu.wait('focus') end)()",
       "s.lua:1: pemu.wait works directly in a callback or a script's top level, not in a coroutine of your own"},
      {"coroutine.yield(1)", "coroutine.yield outside a coroutine of your own: use pemu.sleep or pemu.wait to pause"},
      {"pemu.after(86400.5, print)", "a timer's delay is seconds, from 0 to 86400"},
      {"pemu.on('session.Status', print)", "pemu.on: unknown event \"session.Status\"; one of: session.created, "
                                          "session.status, session.exited, session.title, session.removed, "
                                          "session.cwd, session.program, session.bell, session.notification, "
                                          "workspace.updated, schedule.updated, focus"},
      {"pemu.require_grant({run = {'git'}})",
       "pemu.require_grant: there are no \"run\" grants; exec is the one there is"},
      {"pemu.require_grant({exec = {'git log'}})", "pemu.require_grant: \"git log\" is not a program name"},
      {"pemu.require_grant({exec = {'  '}})", "pemu.require_grant: \"  \" is not a program name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = f.runtime.load_source(c.code, "s.lua");
    ASSERT_FALSE(r);
    // coroutine.wrap puts the caller's position before an error it passes on.
    EXPECT_TRUE(r.error().ends_with(c.error)) << r.error();
  }
  // Coroutines of the script's own still yield freely.
  EXPECT_EQ(*f.runtime.eval("coroutine.wrap(function() coroutine.yield(7) end)()"), "7");
}

// No session.bell is ever emitted, so only the 50 ms timeout can resume the script, and the event
// it then gets is nil.
TEST(Waits, TimedOutWaitReturnsNothing) {
  Fixture f;
  ASSERT_TRUE(f.runtime.load_source("print(pemu.wait('session.bell', nil, 50) == nil)", "w.lua"));
  drive(f.runtime, 2s);
  EXPECT_EQ(f.lines(), std::vector<std::string>{"true"});
}

TEST(Waits, TheWaiterLimit) {
  Fixture g;
  // The callbacks are registered first, but the top level is the first to wait, since timers don't
  // run during loading. It holds one of the 256 places, so 255 callbacks fit and the last one
  // fails.
  ASSERT_TRUE(g.runtime.load_source(
      "for i = 1, 256 do pemu.after(0, function() pemu.sleep(10) print('after') end) end "
      "pemu.sleep(0) pemu.sleep(10) print('top')",
      "l.lua"));
  g.runtime.run_timers(Clock::now());
  // 256 timer callbacks wait; the top level was already waiting, so the
  // last timer callback is the 257th and is refused.
  EXPECT_EQ(g.runtime.waiter_count(), 256u);
  ASSERT_FALSE(g.record->logs.empty());
  EXPECT_EQ(g.record->logs.back().second, "timer: a script can keep at most 256 callbacks waiting");
  drive(g.runtime, 2s);
  std::size_t after = 0;
  for (const auto& l : g.lines()) after += l == "after";
  // The refused callback failed inside pemu.sleep and never reached its print.
  EXPECT_EQ(after, 255u);
}

// The requested 0.1 s is raised to 0.5 s, so the timer fires at about 0.5 s and 1.0 s. A third run
// would come at 1.5 s, after the 1200 ms are over.
TEST(Timers, EveryRunsNoFasterThanHalfASecond) {
  Fixture f;
  ASSERT_TRUE(f.runtime.load_source("local n = 0 pemu.every(0.1, function() n = n + 1 print(n) end)", "e.lua"));
  const auto start = Clock::now();
  drive(f.runtime, 1200ms);
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"1", "2"}));
  EXPECT_GE(Clock::now() - start, 1s);
}

// The 257th registration raises an error and ends the script, but the 256 timers made before it
// stay registered.
TEST(Timers, LimitOrderAndOff) {
  Fixture f;
  auto r = f.runtime.load_source("for i = 1, 257 do pemu.after(1, print) end", "t.lua");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a script can keep at most 256 timers");
  EXPECT_EQ(f.runtime.timer_count(), 256u);

  Fixture g;
  ASSERT_TRUE(g.runtime.load_source(
      "pemu.sleep(0) print('waiter')", "o.lua"));
  ASSERT_TRUE(g.runtime.eval("pemu.after(0, function() print('first') end)"));
  // Each eval is a chunk of its own, so the timer's id has to be a global for the later pemu.off
  // to see it.
  ASSERT_TRUE(g.runtime.eval("gone = pemu.after(0, function() print('removed') end)"));
  ASSERT_TRUE(g.runtime.eval("pemu.after(0, function() print('second') pemu.stop(3) end)"));
  // Turning off an id that doesn't exist, such as 9999, is no error.
  ASSERT_TRUE(g.runtime.eval("pemu.off(gone) pemu.off(9999)"));
  // All timers were due at once, so they run in the order they were made, with the waiter after
  // them. pemu.stop(3) doesn't cut this pass short: the waiter still prints after it.
  g.runtime.run_timers(Clock::now() + 1ms);
  EXPECT_EQ(g.lines(), (std::vector<std::string>{"first", "second", "waiter"}));
  EXPECT_TRUE(g.runtime.stopped());
  EXPECT_EQ(g.runtime.exit_code(), 3);
  EXPECT_EQ(g.runtime.timer_count(), 0u);
}

TEST(Events, WaitersBeforeHandlersAndFilters) {
  Fixture f;
  // The top level starts waiting during the load, and the two timer callbacks only in run_timers.
  // That fixes the order of the waiters as top, by id, by function, whatever their order in the
  // source.
  ASSERT_TRUE(f.runtime.load_source(
      "pemu.on('session.status', function(p) print('handler', p.to) p.seen = true end)\n"
      "pemu.on('session.status', function(p) print('second', p.seen) end)\n"
      "pemu.after(0, function() local p = pemu.wait('session.status', {session = 's_1'}) print('by id', p.to) end)\n"
      "pemu.after(0, function() local p = pemu.wait('session.status', function(p) return p.to == 'idle' end)"
      " print('by function', p.to) end)\n"
      "local p = pemu.wait('session.status', {session = 's_2'}) print('top', p.to)",
      "e.lua"));
  f.runtime.run_timers(Clock::now());
  EXPECT_EQ(f.runtime.waiter_count(), 3u);
  EXPECT_TRUE(f.runtime.wants_engine_events());
  const json::Value working = json::Object{{"session", json::Object{{"id", "s_1"}}}, {"to", "working"}};
  // The filter {session = 's_1'} also matches when the event carries session as an object with
  // that id. One waiter and two handlers run, which makes 3. Both handlers get the same table, so
  // the second sees the field set by the first.
  EXPECT_EQ(f.runtime.emit("session.status", working), 3u);
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"by id\tworking", "handler\tworking", "second\ttrue"}));
  f.record->logs.clear();
  // Here session is a plain string, and the filter matches it too. Both remaining waiters accept
  // the event and each is used up by it; with the two handlers that makes 4.
  EXPECT_EQ(f.runtime.emit("session.status", json::Object{{"session", "s_2"}, {"to", "idle"}}), 4u);
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"top\tidle", "by function\tidle", "handler\tidle", "second\ttrue"}));
  // Nothing listens for this event, so nothing runs and the count is 0.
  EXPECT_EQ(f.runtime.emit("session.bell", json::Object{}), 0u);
}

TEST(Events, HandlerErrorsAreReportedAndOthersRun) {
  Fixture f;
  std::vector<std::string> results;
  // Handlers and timers draw their ids from one sequence, so the timer after the two handlers has
  // id 3, the number used below. Its delay of 60 seconds keeps it from firing by itself.
  ASSERT_TRUE(f.runtime.load_source(
      "pemu.on('focus', function() error('bad', 0) end)\n"
      "pemu.on('focus', function(p) print(p.session) end)\n"
      "answer = pemu.after(60, function(x) return {x = x} end)",
      "h.lua"));
  // A handler for focus alone doesn't make the runtime want engine events, unlike the
  // session.status handlers and waiters in the previous test.
  EXPECT_FALSE(f.runtime.wants_engine_events());
  f.runtime.emit("focus", json::Object{{"session", "s_9"}});
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"pemu.on(\"focus\"): bad", "s_9"}));
  const json::Value arg = 4;
  f.runtime.call_callback(3, &arg, "call", [&](std::expected<json::Value, std::string> r) {
    results.push_back(r ? json::to_text(*r) : "error " + r.error());
  });
  // An unknown id still calls the completion function, with a null value and not an error, so a
  // caller is never left without an answer. Both results are there as soon as the calls return.
  f.runtime.call_callback(99, nullptr, "call", [&](std::expected<json::Value, std::string> r) {
    results.push_back(r ? json::to_text(*r) : "error " + r.error());
  });
  EXPECT_EQ(results, (std::vector<std::string>{R"({"x":4})", "null"}));
}

// Names are trimmed before they are compared or asked for, so ' make ' is requested as make. The
// second call needs only git, which was granted already, and the host is asked just once.
TEST(Grants, AskOnceAndRemember) {
  Fixture f;
  ASSERT_TRUE(f.runtime.load_source(
      "print(pemu.require_grant({exec = {'git', ' make '}})) print(pemu.require_grant({exec = {'git'}}))", "g.lua"));
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"true", "true"}));
  ASSERT_EQ(f.record->grants.size(), 1u);
  EXPECT_EQ(f.record->grants[0].script, "g.lua");
  EXPECT_EQ(f.record->grants[0].digest.size(), 64u);
  EXPECT_EQ(f.record->grants[0].programs, (std::vector<std::string>{"git", "make"}));

  Options o;
  // In check mode the host is never asked: the grant comes back false and the program is only
  // listed in the summary. The run ends at the first pause, so pemu.sleep(5) leaves no waiter
  // behind, and loading still counts as a success.
  o.check = true;
  Fixture c(o);
  ASSERT_TRUE(c.runtime.load_source("print(pemu.require_grant({exec = {'git'}})) pemu.sleep(5)", "c.lua"));
  EXPECT_EQ(c.lines(), std::vector<std::string>{"false"});
  EXPECT_TRUE(c.record->grants.empty());
  EXPECT_EQ(c.runtime.summary().asked_programs, std::vector<std::string>{"git"});
  EXPECT_EQ(c.runtime.summary().check_stop, "c.lua, where it first waits");
  EXPECT_EQ(c.runtime.waiter_count(), 0u);
}

}  // namespace
}  // namespace pemu::script
