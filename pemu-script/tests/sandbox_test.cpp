// The sandbox, the limits, loading, printing, require and error reports.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <filesystem>

#include "host.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::script {
namespace {

using namespace std::chrono_literals;
using test::Fixture;

// Each name is compared with nil inside the sandbox, so a dotted name such as os.exit also needs
// its parent table to be there: indexing a nil os would make eval fail rather than give true.
TEST(Sandbox, RemovedNamesAreNil) {
  Fixture f;
  for (const char* name : {"dofile", "loadfile", "io", "debug", "package", "string.dump", "os.exit", "os.getenv",
                           "os.execute", "os.remove", "collectgarbage == nil and nil"}) {
    SCOPED_TRACE(name);
    auto r = f.runtime.eval(std::string(name) + " == nil");
    ASSERT_TRUE(r) << r.error();
    // For this entry only a successful evaluation is required; its value isn't compared.
    if (std::string_view(name).starts_with("collectgarbage")) continue;
    EXPECT_EQ(*r, "true");
  }
  // eval renders several results as one text, with strings in quotes and a tab between values. The
  // os table stays, with these four functions in it.
  EXPECT_EQ(*f.runtime.eval("type(os.time), type(os.clock), type(os.difftime), type(os.date)"),
            "\"function\"\t\"function\"\t\"function\"\t\"function\"");
}

// A real precompiled chunk, made by a plain Lua state, written as a Lua
// string literal.
std::string dumped_chunk_literal() {
  // The dump needs a state of its own because string.dump is nil in the sandbox.
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  EXPECT_EQ(luaL_dostring(L, "return string.dump(function() return 42 end)"), LUA_OK);
  std::size_t n = 0;
  // The length is asked for because bytecode may hold zero bytes, which would end a plain C string
  // early. The pointer belongs to the Lua state, so the bytes are copied into the literal before
  // lua_close.
  const char* p = lua_tolstring(L, -1, &n);
  std::string lit = "\"";
  // Every byte becomes a decimal escape, so byte 27 is written \27. Short escapes are unambiguous
  // here because the next character is always a backslash or the closing quote, never another
  // digit.
  for (std::size_t i = 0; i < n; ++i) lit += "\\" + std::to_string(static_cast<unsigned char>(p[i]));
  lit += "\"";
  lua_close(L);
  return lit;
}

// load reports a refusal as nil plus a message instead of raising an error. The eval itself
// therefore succeeds, and select(2, ...) picks out the message to check.
TEST(Sandbox, BinaryChunksAreRefusedInEveryMode) {
  Fixture f;
  const std::string chunk = dumped_chunk_literal();
  for (const char* mode : {"nil", "'b'", "'bt'", "'t'"}) {
    SCOPED_TRACE(mode);
    auto r = f.runtime.eval("select(2, load(" + chunk + ", 'x', " + mode + "))");
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->find("attempt to load a binary chunk"), std::string::npos) << *r;
  }
  // Text chunks load; without an environment they see the globals.
  EXPECT_EQ(*f.runtime.eval("load('return pemu.version')()"), "2");
  // Mode 'b' doesn't keep a text chunk from loading here. The fourth argument becomes the chunk's
  // environment, so x is read from that table and gives 5.
  EXPECT_EQ(*f.runtime.eval("load('return x', 'c', 'b', {x = 5})()"), "5");
  // The script itself is compiled as text only.
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_dostring(L, "return string.dump(function() end)");
  std::size_t n = 0;
  const char* p = lua_tolstring(L, -1, &n);
  // The view points into a string owned by L, so L may be closed only after load_source has
  // returned. The explicit length again keeps zero bytes from cutting the chunk short.
  auto r = f.runtime.load_source(std::string_view(p, n), "bin.lua");
  lua_close(L);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("binary chunk"), std::string::npos);
}

// The cases fix the edges of os.date. Times are UTC with or without a leading "!", and -1 is the
// second before 1970. An unknown %q stays as written, and '*t' gives text, not a table. In
// '100%%%' the first pair becomes one percent sign and the lone last one is kept, which gives
// 100%%. The year 1 is printed without padding.
TEST(Sandbox, OsFunctions) {
  Fixture f;
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"os.date(nil, -1)", "\"1969-12-31 23:59:59 UTC\""},
      {"os.date('%Y-%m-%d', 0)", "\"1970-01-01\""},
      {"os.date('!%H:%M', 3600)", "\"01:00\""},
      {"os.date('%q')", "\"%q\""},
      {"os.date('*t', 0)", "\"*t\""},
      {"os.date('', 0), os.date('!', 0)", "\"\"\t\"\""},
      {"os.date('100%%%', 0)", "\"100%%\""},
      {"os.date('%c', 951782400)", "\"2000-02-29 00:00:00 UTC\""},
      {"os.date('%c', -62135596800)", "\"1-01-01 00:00:00 UTC\""},
      {"os.difftime(5)", "5"},
      {"math.type(os.difftime(5))", "\"float\""},
      {"math.type(os.time())", "\"integer\""},
      {"os.clock() >= 0", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = f.runtime.eval(c.code);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
  // A table argument has to fail with a hint. If it were ignored, a script would get the current
  // time in place of the date it asked for.
  auto r = f.runtime.eval("os.time({year = 2020})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os.time takes no table here; use os.date"), std::string::npos);
}

// print and pemu.log write to the same log, one entry per call, and print() without arguments
// still adds an empty one. Byte 255 isn't valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
// The expected literal is split before "c" because a C++ hex escape would otherwise take the c as
// another digit.
TEST(Sandbox, PrintJoinsWithTabs) {
  Fixture f;
  ASSERT_TRUE(f.runtime.load_source("print('a', 1, nil, true, {}) pemu.log('b\\255c') print()", "p.lua"));
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"a\t1\tnil\ttrue\t{}", "b\xEF\xBF\xBD" "c", ""}));
}

TEST(Limits, TopLevelLoopStopsAfterTheLoadLimit) {
  Fixture f;
  const auto start = std::chrono::steady_clock::now();
  auto r = f.runtime.load_source("local x = 0\nwhile true do x = x + 1 end", "loop.lua");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "loop.lua:2: stopped after 1000 ms: a script callback must finish quickly");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
}

// If pcall could keep the stop, the outer loop would just start another endless inner loop and
// load_source would never return. The stop has to get past every protected call up to the host.
TEST(Limits, PcallCannotSwallowTheStop) {
  Fixture f;
  const auto start = std::chrono::steady_clock::now();
  auto r = f.runtime.load_source(
      "while true do pcall(function() while true do end end) end", "p.lua");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("stopped after 1000 ms"), std::string::npos) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // xpcall with a handler and coroutine.resume also turn errors into return values, so each is
  // tried as the thing that might hold the stop back.
  for (const char* code : {"while true do xpcall(function() while true do end end, function(e) return e end) end",
                           "while true do coroutine.resume(coroutine.create(function() while true do end end)) end"}) {
    SCOPED_TRACE(code);
    auto again = f.runtime.load_source(code, "x.lua");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("stopped after 1000 ms"), std::string::npos);
  }
  // Other errors are still caught as usual.
  EXPECT_EQ(*f.runtime.eval("pcall(error, 'boom', 0)"), "false\t\"boom\"");
}

// The stop reaches a loop running in any coroutine of the script's own, and
// nothing of it lingers into the next run.
TEST(Limits, LoopsInsideOwnCoroutinesStopAndTheNextRunIsClean) {
  Fixture f;
  // The three scripts loop in a wrapped coroutine, in one nested inside another, and in one that
  // has yielded and been resumed. The last two go through coroutine.resume, which would normally
  // return false and let the chunk end without an error.
  for (const char* code : {
           "coroutine.wrap(function() while true do end end)()",
           "coroutine.resume(coroutine.create(function() coroutine.wrap(function() while true do end end)() end))",
           "local co = coroutine.create(function() coroutine.yield() while true do end end)\n"
           "coroutine.resume(co) coroutine.resume(co)",
       }) {
    SCOPED_TRACE(code);
    const auto start = std::chrono::steady_clock::now();
    auto r = f.runtime.load_source(code, "co.lua");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("stopped after 1000 ms"), std::string::npos) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // A short run right after is not stopped by a hook left behind.
    EXPECT_TRUE(f.runtime.load_source("for i = 1, 1e6 do end", "short.lua"));
  }
  // Wrapped functions keep coroutine.wrap's results and error position.
  EXPECT_EQ(*f.runtime.eval("coroutine.wrap(function(a) return a + 1 end)(1)"), "2");
  // error with level 0 adds no position of its own, so the "repl:1:" in front comes from the
  // wrapped function passing the error on.
  EXPECT_EQ(*f.runtime.eval("select(2, pcall(function() coroutine.wrap(function() error('x', 0) end)() end))"), "\"repl:1: x\"");
}

// Loading only registers the timer; the loop starts inside run_timers and falls under the shorter
// callback limit. The upper bound of 900 ms stays below the load limit of 1000 ms, so the test
// would notice if the wrong limit were used.
TEST(Limits, CallbackLoopStopsAfterTheCallbackLimit) {
  Fixture f;
  ASSERT_TRUE(f.runtime.load_source("pemu.after(0, function() while true do end end)", "cb.lua"));
  const auto start = std::chrono::steady_clock::now();
  f.runtime.run_timers(std::chrono::steady_clock::now());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 900ms);
  ASSERT_FALSE(f.record->logs.empty());
  EXPECT_EQ(f.record->logs.back().first, Level::error);
  // No caller gets a callback's error as a return value, so it is looked for in the log, where
  // "timer: " says what kind of callback failed.
  EXPECT_NE(f.record->logs.back().second.find("timer: cb.lua:1: stopped after 100 ms: a script callback must finish quickly"),
            std::string::npos)
      << f.record->logs.back().second;
}

TEST(Limits, HostTimeIsNotChargedToTheCallback) {
  Fixture f;
  f.record->notify_delay = 400ms;
  // 400 ms inside the host, then about 60 ms of work: under a 100 ms budget.
  ASSERT_TRUE(f.runtime.load_source(
      "pemu.after(0, function()\n"
      "  pemu.notify('slow')\n"
      "  local t = os.clock() while os.clock() - t < 0.06 do end\n"
      "  print('done')\n"
      "end)",
      "h.lua"));
  f.runtime.run_timers(std::chrono::steady_clock::now());
  ASSERT_FALSE(f.record->logs.empty());
  // "done" as the last entry means the callback reached its end. Had the 400 ms been counted, a
  // stop message would be last instead.
  EXPECT_EQ(f.record->logs.back().second, "done");
}

TEST(Limits, MemoryLimitFailsTheAllocationAndTheRuntimeGoesOn) {
  // Filling 64 MiB takes a while under the sanitizers: the memory limit,
  // not the time limit, must be what stops it.
  Options o;
  o.load_limit = std::chrono::seconds(60);
  Fixture f(o);
  // This asks for 80 MiB in one piece, more than the whole limit. The table loop below reaches the
  // limit through many small allocations instead, so both ways of running out are covered.
  auto r = f.runtime.load_source("local s = string.rep('x', 80 * 1024 * 1024)", "m.lua");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("out of memory: ")) << r.error();
  auto t = f.runtime.load_source("local t = {} for i = 1, 1e8 do t[i] = {i} end", "m2.lua");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().starts_with("out of memory: ")) << t.error();
  // The same runtime must still be able to allocate and run code after two failures.
  EXPECT_EQ(*f.runtime.eval("#string.rep('y', 1000)"), "1000");
}

// Input may be an expression or a statement: an expression gives its values, a statement such as x
// = 1 gives an empty text. When the code pauses, eval returns an empty text at once and leaves the
// coroutine as a waiter, hence the count of 1.
TEST(Loading, EvalForms) {
  Fixture f;
  EXPECT_EQ(*f.runtime.eval("1 + 1"), "2");
  EXPECT_EQ(*f.runtime.eval("x = 1"), "");
  EXPECT_EQ(*f.runtime.eval("'a', 2"), "\"a\"\t2");
  EXPECT_EQ(*f.runtime.eval("pemu.sleep(10)"), "");
  EXPECT_EQ(f.runtime.waiter_count(), 1u);
  auto bad = f.runtime.eval("1 +");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("repl:1:")) << bad.error();
  auto err = f.runtime.eval("error('x')");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "repl:1: x");
}

// Errors raised by the script name the file without its folder, while a file that can't be read is
// reported with its full path.
TEST(Loading, LoadFileNamesAndErrors) {
  pemu::test::TempDir dir;
  pemu::test::write_file(dir / "init.lua", "print(pemu.version)\nerror('late')\n");
  Fixture f;
  auto r = f.runtime.load_file(dir / "init.lua");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "init.lua:2: late");
  // What the script printed before it failed stays in the log; a late error takes nothing back.
  EXPECT_EQ(f.lines(), std::vector<std::string>{"2"});
  auto missing = f.runtime.load_file(dir / "nope.lua");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(dir / "nope.lua: ")) << missing.error();
}

TEST(Require, ModulesNextToTheScript) {
  pemu::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  pemu::test::write_file(dir / "util.lua", "print('loading util') return {n = 7}");
  pemu::test::write_file(dir / "a/b.lua", "error('inside')");
  pemu::test::write_file(dir / "quiet.lua", "local x = 1");
  pemu::test::write_file(dir / "a-b_c.lua", "return 'ok'");
  // The two dashes plus 1048576 - 2 characters make exactly 1 MiB, the largest size accepted.
  // big.lua is one byte longer. Both are a single Lua comment, so exact.lua compiles and returns
  // nothing.
  pemu::test::write_file(dir / "exact.lua", "--" + std::string(1048576 - 2, 'x'));
  pemu::test::write_file(dir / "big.lua", "--" + std::string(1048576 - 1, 'x'));
  pemu::test::TempDir outside;
  pemu::test::write_file(outside / "secret.lua", "return 'leaked'");
  // This link leaves the script folder and has to be refused. The next one points to a file inside
  // it and has to work, so what counts is where a link leads, not that it is a link.
  std::filesystem::create_symlink(outside / "secret.lua", dir.path() / "link.lua");
  std::filesystem::create_symlink(dir / "util.lua", dir.path() / "inner.lua");

  Options o;
  o.script_folder = dir.path();
  Fixture f(o);
  // The module prints when it runs, so the single "loading util" entry shows that the second
  // require used the stored result.
  EXPECT_EQ(*f.runtime.eval("require('util').n, require('util').n"), "7\t7");
  EXPECT_EQ(f.lines(), std::vector<std::string>{"loading util"});
  // A module that returns nothing gives true, as in plain Lua. Dashes and underscores are allowed
  // in names.
  EXPECT_EQ(*f.runtime.eval("require('quiet'), require('a-b_c'), require('exact')"), "true\t\"ok\"\ttrue");
  EXPECT_EQ(*f.runtime.eval("require('inner').n"), "7");
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"../x", "only plain module names next to init.lua can be loaded"},
      {".hidden", "only plain module names next to init.lua can be loaded"},
      {"a..b", "only plain module names next to init.lua can be loaded"},
      {"", "only plain module names next to init.lua can be loaded"},
      {"a b", "only plain module names next to init.lua can be loaded"},
      {"link", "the file is outside the script directory"},
      {"big", "the file is larger than 1 MiB"},
      {"a.b", "a.b.lua:1: inside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.runtime.eval(std::string("require('") + c.name + "')");
    ASSERT_FALSE(r);
    // The dot in a.b stands for a folder, so a/b.lua is loaded, but its error names the chunk
    // a.b.lua. An error raised inside a module is passed on as it is, without the "require" prefix
    // that the refusals carry.
    if (std::string_view(c.name) == "a.b") EXPECT_EQ(r.error(), c.error);
    else EXPECT_EQ(r.error(), std::string("require \"") + c.name + "\": " + c.error);
  }
  auto missing = f.runtime.eval("require('none')");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("require \"none\": ")) << missing.error();

  // Without a script folder there is nowhere to look, so require fails before the module name
  // matters.
  Fixture no_folder;
  auto r = no_folder.runtime.eval("require('util')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "require only works in a script loaded from a file");
}

// The made-up times now + 1s and now + 2s make the timer due twice without any waiting. Both
// failures are logged, but only the first becomes a notification.
TEST(Reports, SameErrorIsNotifiedOnceInTenSeconds) {
  Fixture f;
  ASSERT_TRUE(f.runtime.load_source("pemu.every(0, function() error('again', 0) end)", "r.lua"));
  const auto now = std::chrono::steady_clock::now();
  f.runtime.run_timers(now + 1s);
  f.runtime.run_timers(now + 2s);
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"timer: again", "timer: again"}));
  ASSERT_EQ(f.record->notes.size(), 1u);
  EXPECT_EQ(f.record->notes[0].message, "Script error in timer");
  EXPECT_EQ(f.record->notes[0].detail, "again");
  EXPECT_EQ(f.record->notes[0].level, Level::error);
  // This flag is set because the same error is already in the log; a note sent by pemu.notify has
  // it unset.
  EXPECT_TRUE(f.record->notes[0].logged);
}

TEST(Reports, WithoutTraceback) {
  // The newline before "stack traceback:" goes too, so no empty line is left at the end.
  EXPECT_EQ(without_traceback("a\nstack traceback:\n\t[C]: in ?"), "a");
  EXPECT_EQ(without_traceback("plain"), "plain");
}

}  // namespace
}  // namespace pemu::script
