// pemu.call, the per-method functions, pemu.methods, pemu.action and
// pemu.actions, against a host that records what reaches the daemon.
#include <gtest/gtest.h>

#include <thread>

#include "pemu/json/json.hpp"
#include "pemu/script/runtime.hpp"

namespace pemu::script {
namespace {

using namespace std::chrono_literals;

// One request as the host received it. The params are kept as JSON text, so a test compares the
// exact form, including number format and key order.
struct Sent {
  std::string method;
  std::string params;
  Duration limit;
};

// Shared by the test and the host. The runtime takes ownership of the host, so the test keeps this
// record to script the next answer, error or delay and to read what arrived.
struct Calls {
  std::vector<Sent> sent;
  std::vector<std::string> logs;
  json::Value answer = json::Value(json::Object{});
  std::optional<HostError> error;
  Duration delay{};
};

// Stands in for the daemon connection: a request sleeps for the set delay, is recorded, and then
// gets the set error or, without one, the set answer.
class CallHost final : public Host {
 public:
  explicit CallHost(std::shared_ptr<Calls> c) : c_(std::move(c)) {}
  std::expected<json::Value, HostError> request(std::string_view method, const json::Value& params,
                                                Duration limit) override {
    std::this_thread::sleep_for(c_->delay);
    // Recording comes before the error is returned, so a failed request still counts as sent.
    c_->sent.push_back({std::string(method), json::to_text(params), limit});
    if (c_->error) return std::unexpected(*c_->error);
    return c_->answer;
  }
  void notify(const Notification&) override {}
  void log(Level, std::string_view text) override { c_->logs.emplace_back(text); }
  std::string context() override { return "test"; }
  bool grant(const GrantRequest&) override { return false; }

 private:
  std::shared_ptr<Calls> c_;
};

struct CallRun {
  // Must stay declared before runtime, whose initializer hands this pointer to the host; members
  // are initialized in declaration order.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  Runtime runtime;
  explicit CallRun(bool check = false)
      : runtime(*Runtime::create(std::make_unique<CallHost>(calls), [&] {
          // The options are built in a lambda called on the spot, because a member initializer
          // takes an expression and not statements.
          Options o;
          o.check = check;
          return o;
        }())) {}
  // The printed line, or the error of the load.
  std::string out(std::string_view code) {
    // Only the log is cleared. The sent list keeps growing from one call to the next, so counts
    // cover the whole run unless a test clears it.
    calls->logs.clear();
    auto r = runtime.load_source(code, "t.lua");
    if (!r) return "error: " + r.error();
    // When a script prints several lines the last one is returned; the earlier ones stay readable
    // in calls->logs until the next call.
    return calls->logs.empty() ? "" : calls->logs.back();
  }
};

TEST(ScriptCalls, CallAndTheDottedFunctionSendTheSameRequest) {
  CallRun run;
  run.calls->answer = json::parse(R"({"sessions":[{"id":"a"}]})").value();
  EXPECT_EQ(run.out("print(pemu.call('session.list').sessions[1].id)"), "a");
  EXPECT_EQ(run.out("print(#pemu.session.list().sessions)"), "1");
  ASSERT_EQ(run.calls->sent.size(), 2u);
  for (const auto& s : run.calls->sent) {
    EXPECT_EQ(s.method, "session.list");
    EXPECT_EQ(s.params, "{}");
    // The limit that travels when the script gives no timeout option.
    EXPECT_EQ(s.limit, 10s);
  }
  EXPECT_EQ(run.out("print(pemu.hello, type(pemu.methods['session.list']), pemu.methods['hello'])"),
            "nil\tstring\tnil");
}

TEST(ScriptCalls, RefusalsSendNothing) {
  // The order of the checks shows in the cases that break two rules: 'hello' with timeout 0 and
  // the misspelled method with 0/0 both report the timeout, so it is checked before the method
  // name. 0/0 is NaN, which must be refused although it compares false with both bounds.
  const std::pair<const char*, const char*> cases[] = {
      {"pemu.call('hello')", "hello is not available to scripts: the connection says hello itself"},
      {"pemu.call('daemon.shutdown')", "daemon.shutdown is not available to scripts: stopping the Engine ends every session"},
      {"pemu.call('session.lsit')", "unknown Engine method \"session.lsit\"; pemu.methods lists them"},
      {"pemu.call('Session.list')", "unknown Engine method \"Session.list\"; pemu.methods lists them"},
      {"pemu.call('hello', nil, {timeout = 0})", "timeout is seconds, more than 0 and at most 600"},
      {"pemu.call('session.list', nil, {timeout = 601})", "timeout is seconds, more than 0 and at most 600"},
      {"pemu.call('session.lsit', nil, {timeout = 0/0})", "timeout is seconds, more than 0 and at most 600"},
      {"pemu.call('session.list', {f = print})", "unsupported value type `function`"},
  };
  for (const auto& [code, message] : cases) {
    // A fresh run for each case, so the empty sent list speaks for that case alone.
    CallRun run;
    // pcall turns the raised error into a printed line. Without it the load would fail and out()
    // would return the text behind its "error: " prefix.
    EXPECT_EQ(run.out(std::string("local ok, e = pcall(function() ") + code + " end) print(e)"), message) << code;
    EXPECT_TRUE(run.calls->sent.empty()) << code;
  }
}

TEST(ScriptCalls, TimeoutsAndParamsAsTheyTravel) {
  CallRun run;
  // 600 is the inclusive upper bound, and 0.25 shows that fractions of a second survive as 250 ms.
  // Nothing is printed, so an empty result means that neither call raised an error.
  EXPECT_EQ(run.out("pemu.call('session.list', nil, {timeout = 600}) pemu.session.list({}, {timeout = 0.25})"), "");
  ASSERT_EQ(run.calls->sent.size(), 2u);
  EXPECT_EQ(run.calls->sent[0].limit, 600s);
  EXPECT_EQ(run.calls->sent[1].limit, 250ms);
  // test.run hands any object on, so its params show the conversion alone.
  const std::pair<const char*, const char*> params[] = {
      {"{count = 3.0}", R"({"count":3})"},
      {"{big = 2^53}", R"({"big":9007199254740992.0})"},
      {"{}", "{}"},
  };
  // The float 3.0 goes out as the integer 3, while 2^53 keeps its fraction mark as
  // 9007199254740992.0. An empty Lua table could be a list or an object; as params it becomes an
  // object.
  for (const auto& [lua, json] : params) {
    CallRun r;
    r.out(std::string("pemu.call('test.run', ") + lua + ")");
    ASSERT_EQ(r.calls->sent.size(), 1u) << lua;
    EXPECT_EQ(r.calls->sent[0].params, json) << lua;
  }
}

// Params are checked against the method's schema before anything is sent;
// the refusal names the method and the first violation.
TEST(ScriptCalls, ParamsOutsideTheMethodsSchemaSendNothing) {
  // The reported violation can be a missing argument, a wrong member type or a wrong type of the
  // params as a whole. An empty table counts as an object, so session.kill with {} fails on the
  // missing sessionID and not on the shape.
  const std::pair<const char*, const char*> cases[] = {
      {"pemu.session.send_text{sessionID = 's1', text = 5, submit = true}",
       "session.send_text: params.text must be string"},
      {"pemu.call('session.kill', {})", "session.kill: missing required argument: sessionID"},
      {"pemu.call('session.kill', {sessionID = true})", "session.kill: params.sessionID must be string"},
      // A table with a sequence part travels as an array, which no method takes.
      {"pemu.call('test.run', {1, 2, x = 3})", "test.run: params must be object"},
  };
  for (const auto& [code, message] : cases) {
    CallRun run;
    EXPECT_EQ(run.out(std::string("local ok, e = pcall(function() ") + code + " end) print(e)"), message) << code;
    EXPECT_TRUE(run.calls->sent.empty()) << code;
  }
  // The same call with well-typed params goes out unchanged.
  CallRun run;
  run.out("pemu.session.send_text{sessionID = 's1', text = 'ls', submit = true}");
  ASSERT_EQ(run.calls->sent.size(), 1u);
  EXPECT_EQ(run.calls->sent[0].method, "session.send_text");
  // The keys come out in alphabetical order, so submit precedes text although the script wrote
  // them the other way round.
  EXPECT_EQ(run.calls->sent[0].params, R"({"sessionID":"s1","submit":true,"text":"ls"})");
}

TEST(ScriptCalls, MethodsListTheCatalogSummaries) {
  CallRun run;
  EXPECT_EQ(run.out("print(pemu.methods['session.list'])"), "Every session record and project.");
  EXPECT_EQ(run.out("print(pemu.methods['session.send_text'])"),
            "Type text into a session's terminal, optionally pressing Return.");
  // Reserved methods are not offered.
  EXPECT_EQ(run.out("print(pemu.methods['events.wait'], pemu.methods['hook.report'])"), "nil\tnil");
  // The exact number of offered methods: offering one more or one fewer changes this count, and
  // the number here has to follow.
  EXPECT_EQ(run.out("local n = 0 for _ in pairs(pemu.methods) do n = n + 1 end print(n)"), "102");
}

TEST(ScriptCalls, ResultsComeBackAsLuaAndErrorsNameTheMethod) {
  CallRun run;
  // An empty JSON list has to remain a list through Lua, so encoding it again gives [] and not {}.
  // A null member reads as nil.
  run.calls->answer = json::parse(R"({"list":[],"a":null})").value();
  EXPECT_EQ(run.out("local r = pemu.session.list() print(pemu.json.encode(r.list), r.a)"), "[]\tnil");
  run.calls->error = HostError{"engine_unreachable", "could not reach the Pemu Engine: gone"};
  // select(2, ...) skips the false that pcall returns first. The message is built as method, then
  // error code, then the host's text.
  EXPECT_EQ(run.out("print(select(2, pcall(pemu.session.list)))"),
            "session.list: engine_unreachable: could not reach the Pemu Engine: gone");
}

TEST(ScriptCalls, ActionsGoThroughAppPerform) {
  CallRun run;
  run.calls->answer = json::parse(R"({"result":{"done":true}})").value();
  // The function new_tab sends the action "new-tab", with an underscore for the hyphen. The script
  // sees the value inside the answer's "result" member, so done is read from it directly.
  EXPECT_EQ(run.out("print(pemu.actions.new_tab().done)"), "true");
  EXPECT_EQ(run.out("print(pemu.action('split-right', {ratio = 50}).done)"), "true");
  // An answer without a "result" member gives the script nil, which is the second value printed
  // below.
  run.calls->answer = json::Value(json::Object{});
  // Only a "script." name the script has no palette command for is the app's.
  EXPECT_EQ(run.out("pemu.command{name = 'mine', run = function() return 'mine' end}\n"
                    "print(pemu.action('script.mine'), pemu.action('script.nothing'))"),
            "mine\tnil");
  // Two requests from the first actions and one for script.nothing; script.mine ran inside the
  // script and sent none.
  ASSERT_EQ(run.calls->sent.size(), 3u);
  EXPECT_EQ(run.calls->sent[0].method, "app.perform");
  EXPECT_EQ(run.calls->sent[0].params, R"({"action":"new-tab","args":{}})");
  // An action travels with a limit of 12 s, where a plain method call above gets 10 s.
  EXPECT_EQ(run.calls->sent[0].limit, 12s);
  EXPECT_EQ(run.calls->sent[1].params, R"({"action":"split-right","args":{"ratio":50}})");
  EXPECT_EQ(run.calls->sent[2].params, R"({"action":"script.nothing","args":{}})");
  run.calls->error = HostError{"no_window", "no window is connected"};
  // The prefix is the action's name and not app.perform, the method that carried it.
  EXPECT_EQ(run.out("print(select(2, pcall(pemu.action, 'new-tab')))"), "new-tab: no_window: no window is connected");
}

TEST(ScriptCalls, TheScriptsOwnPaletteCommandsRunInPlace) {
  CallRun run;
  ASSERT_TRUE(run.runtime.load_source(
      "pemu.command{name = 'x', run = function(a)\n"
      "  print('ran', a.origin, pemu.json.encode(a.args)) return 'back', 'dropped' end}\n"
      "pemu.command{name = 'tools.split', run = 'split-right', args = {ratio = 50}}\n"
      "pemu.command{name = 'fails', run = function() error('boom', 0) end}\n"
      "pemu.command{name = 'naps', run = function(a) pemu.sleep(0) return a.args.n end}",
      "t.lua"));
  run.calls->sent.clear();
  // With an error set, a request that did reach the host would raise in the script, so the plain
  // results below also show that the function ran in place.
  run.calls->error = HostError{"app_not_connected", "no window is connected"};
  // A function command gets the params and answers with its first result;
  // nothing reaches the app.
  EXPECT_EQ(run.out("print(pemu.action('script.x', {n = 3}))"), "back");
  // The command prints first, then the caller prints its result. The second return value,
  // 'dropped', does not reach the caller.
  EXPECT_EQ(run.calls->logs, (std::vector<std::string>{"ran\tscript\t{\"n\":3}", "back"}));
  EXPECT_EQ(run.out("print(pemu.actions['script.x']())"), "back");
  EXPECT_EQ(run.calls->logs.front(), "ran\tscript\t{}");
  // error with level 0 adds no position, and the text arrives without the action name that a
  // failed app request puts in front.
  EXPECT_EQ(run.out("print(select(2, pcall(pemu.action, 'script.fails')))"), "boom");
  EXPECT_TRUE(run.calls->sent.empty());
  // The command's function may pause the caller like any other wait.
  ASSERT_EQ(run.out("print('woke', pemu.action('script.naps', {n = 7}))"), "");
  // The load has already returned with the script paused in sleep. Passing a time one second ahead
  // makes the pause due without a real wait.
  run.runtime.run_timers(Clock::now() + 1s);
  EXPECT_EQ(run.calls->logs, std::vector<std::string>{"woke\t7"});
  // An action command performs its own action with its own arguments.
  run.calls->error.reset();
  run.calls->answer = json::parse(R"({"result":"split"})").value();
  EXPECT_EQ(run.out("print(pemu.action('script.tools.split', {ratio = 10}))"), "split");
  ASSERT_EQ(run.calls->sent.size(), 1u);
  EXPECT_EQ(run.calls->sent[0].method, "app.perform");
  // The ratio is the 50 from the registration; the 10 passed by the caller is ignored for this
  // kind of command.
  EXPECT_EQ(run.calls->sent[0].params, R"({"action":"split-right","args":{"ratio":50}})");
  // The prefix alone, or another case, is no command of the script's.
  run.calls->sent.clear();
  // Command names are case sensitive: x is registered, so script.X goes to the app like an unknown
  // name.
  run.out("pemu.action('script.X') pemu.action('script.')");
  ASSERT_EQ(run.calls->sent.size(), 2u);
  EXPECT_EQ(run.calls->sent[0].params, R"({"action":"script.X","args":{}})");
  EXPECT_EQ(run.calls->sent[1].params, R"({"action":"script.","args":{}})");
}

TEST(ScriptCalls, ACheckRunStillRunsTheScriptsOwnFunctionCommands) {
  CallRun run(true);
  ASSERT_TRUE(run.runtime.load_source("pemu.command{name = 'x', run = function() print('ran') return 1 end}\n"
                                      "pemu.command{name = 'y', run = 'split-right'}\n"
                                      "print(pemu.action('script.x'))\n"
                                      "pemu.action('script.y')\n"
                                      "print('never')\n",
                                      "c.lua"));
  // The function command ran and returned 1. The next action stopped the script before
  // print('never'), yet the load still reports success.
  EXPECT_EQ(run.calls->logs, (std::vector<std::string>{"ran", "1"}));
  // The fourth line of the joined source is the script.y call, counting the two command lines and
  // the print before it.
  EXPECT_EQ(run.runtime.summary().check_stop, std::optional<std::string>("c.lua:4"));
  // The message names split-right, the action behind the command, and not script.y.
  EXPECT_EQ(run.out("print(select(2, pcall(pemu.action, 'script.y')))"),
            "pemu-check-stop: pemu.action(\"split-right\") is not run by --check");
}

TEST(ScriptCalls, ACheckRunStopsAtTheFirstCallAndRemembersWhere) {
  CallRun run(true);
  ASSERT_TRUE(run.runtime.load_source("local a = 1\n\npemu.session.list()\npemu.action('x')\n", "s.lua"));
  EXPECT_TRUE(run.calls->sent.empty());
  EXPECT_EQ(run.runtime.summary().check_stop, std::optional<std::string>("s.lua:3"));
  CallRun later(true);
  ASSERT_TRUE(later.runtime.load_source("pemu.action('new-tab')\npemu.call('session.list')\n", "s.lua"));
  EXPECT_EQ(later.runtime.summary().check_stop, std::optional<std::string>("s.lua:1"));
  EXPECT_EQ(later.out("print(select(2, pcall(pemu.call, 'session.list')))"),
            "pemu-check-stop: session.list is not run by --check");
  EXPECT_EQ(later.out("print(select(2, pcall(pemu.action, 'new-tab')))"),
            "pemu-check-stop: pemu.action(\"new-tab\") is not run by --check");
  // The two refused calls came from later loads named t.lua, and the first recorded stop stays in
  // place.
  EXPECT_EQ(later.runtime.summary().check_stop, std::optional<std::string>("s.lua:1"));
}

TEST(ScriptCalls, TimeWaitingForTheDaemonIsNotChargedToTheCallback) {
  CallRun run;
  run.calls->delay = 400ms;
  ASSERT_TRUE(run.runtime.load_source("id = pemu.after(0, function() pemu.session.list() print('after') end)", "t.lua"));
  // The callback is made due by the time passed in, then spends 400 ms inside the host's request.
  // 'after' is printed only if the callback is still allowed to run once the answer is back.
  run.runtime.run_timers(Clock::now() + 1s);
  ASSERT_FALSE(run.calls->logs.empty());
  EXPECT_EQ(run.calls->logs.back(), "after");
}

}  // namespace
}  // namespace pemu::script
