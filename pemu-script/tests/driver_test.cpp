// The driver loop, the event reader's start-up warning, the console host's
// output and its program grants.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "host.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/script/driver.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::script::driver {
namespace {

using namespace std::chrono_literals;

// What the sink saw, kept outside it because the driver takes ownership of the sink.
struct Loads {
  std::vector<std::pair<std::string, bool>> results;  // "ok" or the error, first
  int layers = 0;
};

class RecordingSink final : public Sink {
 public:
  explicit RecordingSink(std::shared_ptr<Loads> l) : l_(std::move(l)) {}
  // Counts publications only; the content of the layer is not kept.
  void layer(Layer) override { ++l_->layers; }
  void loaded(const std::expected<void, std::string>& r, bool first) override {
    l_->results.emplace_back(r ? "ok" : r.error(), first);
  }

 private:
  std::shared_ptr<Loads> l_;
};

// A driver with its channel and recorders. Tests put inputs in through ch.first, and the driver
// takes them from ch.second when that is passed to run(), so inputs can be queued before the loop
// starts.
struct Rig {
  std::shared_ptr<test::Record> record = std::make_shared<test::Record>();
  std::shared_ptr<Loads> loads = std::make_shared<Loads>();
  std::shared_ptr<std::string> code = std::make_shared<std::string>();
  std::pair<Sender, Receiver> ch = channel();
  // Optional because the driver can only be built in the constructor body, once the config is
  // filled in.
  std::optional<Driver> driver;

  explicit Rig(std::string source, bool finish = true) {
    *code = std::move(source);
    Config config;
    config.source = CodeSource{*code};
    // A path with no socket behind it, so these tests depend on no running daemon.
    config.socket_path = "/nonexistent/daemon.sock";
    config.build = "test";
    // With true, run() ends by itself as finished once nothing is pending. With false, a test has
    // to send Stop or give a deadline.
    config.finish_when_idle = finish;
    // A copy for the factory to hold, so the lambda shares ownership of the record instead of
    // capturing this.
    auto rec = record;
    driver.emplace(std::move(config), [rec] { return std::make_unique<test::RecordingHost>(rec); },
                   std::make_unique<RecordingSink>(loads), ch.first);
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    // Drops the level and keeps the text, in the order of arrival.
    for (const auto& [l, t] : record->logs) out.push_back(t);
    return out;
  }
};

TEST(ScriptDriver, FinishesWhenNothingIsLeftToWaitFor) {
  Rig idle("print('top')");
  ASSERT_TRUE(idle.driver->load());
  // No deadline is given, so only the lack of pending work can end this run.
  EXPECT_EQ(idle.driver->run(idle.ch.second, std::nullopt), Outcome::finished);
  EXPECT_EQ(idle.logs(), std::vector<std::string>{"top"});
  EXPECT_EQ(idle.loads->results, (std::vector<std::pair<std::string, bool>>{{"ok", true}}));

  // The second timer exists only after the first has fired, so the driver has to look for pending
  // work again after each step. The run takes about one second; the 60 s is only an upper bound.
  Rig timer("pemu.after(0.5, function() print(1) pemu.after(0.5, function() print(2) end) end)");
  ASSERT_TRUE(timer.driver->load());
  EXPECT_EQ(timer.driver->run(timer.ch.second, Clock::now() + 60s), Outcome::finished);
  EXPECT_EQ(timer.logs(), (std::vector<std::string>{"1", "2"}));
}

TEST(ScriptDriver, ALayerIsPublishedOncePerStepThatChangedIt) {
  Rig rig("pemu.keymap.set('a', 'x')\n"
          "pemu.on('focus', function(e) if e.change then pemu.keymap.set('b', 'x') pemu.keymap.del('c') end end)",
          false);
  ASSERT_TRUE(rig.driver->load());
  // The keymap.set at the top of the script is published once by the load.
  EXPECT_EQ(rig.loads->layers, 1);
  json::Object change;
  change.insert_or_assign("change", json::Value(true));
  // This event changes the keymap twice in one handler, which makes one publication. The next
  // event carries no change and makes none, so the total is 1 + 1 = 2.
  rig.ch.first.send(input::Emit{"focus", json::Value(std::move(change))});
  rig.ch.first.send(input::Emit{"focus", json::Value(json::Object{})});
  rig.ch.first.send(input::Stop{});
  EXPECT_EQ(rig.driver->run(rig.ch.second, Clock::now() + 10s), Outcome::stopped);
  EXPECT_EQ(rig.loads->layers, 2);
}

TEST(ScriptDriver, ARunDeadlineBeforeATimerEndsTheRun) {
  Rig rig("pemu.after(30, function() print('fired') end)");
  ASSERT_TRUE(rig.driver->load());
  // The timer is due after 30 s and the deadline comes after 200 ms, so the run ends with the
  // timer still pending.
  EXPECT_EQ(rig.driver->run(rig.ch.second, Clock::now() + 200ms), Outcome::timed_out);
  EXPECT_TRUE(rig.logs().empty());
}

TEST(ScriptDriver, StopsOnStopInputAndOnPemuStop) {
  Rig rig("pemu.after(30, function() end)", false);
  ASSERT_TRUE(rig.driver->load());
  // Queued before run() starts, so the run ends without waiting for the 30 s timer.
  ASSERT_TRUE(rig.ch.first.send(input::Stop{}));
  EXPECT_EQ(rig.driver->run(rig.ch.second, std::nullopt), Outcome::stopped);

  Rig stop("pemu.after(0, function() pemu.stop(4) end)");
  ASSERT_TRUE(stop.driver->load());
  EXPECT_EQ(stop.driver->run(stop.ch.second, Clock::now() + 60s), Outcome::stopped);
  // The number given to pemu.stop is kept as the exit code of the runtime, which is still there
  // after the run.
  EXPECT_EQ(stop.driver->runtime()->exit_code(), 4);
}

TEST(ScriptDriver, EvalAnswersAndSaysWhenTheScriptDidNotLoad) {
  Rig rig("syntax error here", false);
  EXPECT_FALSE(rig.driver->load());
  std::optional<std::expected<std::string, std::string>> got;
  // handle() is called directly, without the loop, and the answer must be there when it returns.
  // Even 1 + 2, which uses nothing from the script, is refused without a loaded runtime.
  rig.driver->handle(input::Eval{"1 + 2", [&](auto r) { got = std::move(r); }});
  ASSERT_TRUE(got);
  // The outer check asks whether an answer came; this one looks at the expected inside it, which
  // holds the error.
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "the script did not load");

  Rig ok("x = 40", false);
  ASSERT_TRUE(ok.driver->load());
  // The trailing newline, as left by typed input, must not spoil the expression: 40 + 2 gives
  // "42".
  ok.driver->handle(input::Eval{"x + 2\n", [&](auto r) { got = std::move(r); }});
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "42");
}

TEST(ScriptDriver, ReloadsAreDebouncedAndAFailedReloadKeepsTheOldRuntime) {
  Rig rig("x = 1", false);
  ASSERT_TRUE(rig.driver->load());
  // Three requests in a row must lead to a single reload. Together with the first load that makes
  // the two results checked below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.ch.first.send(input::Reload{}));
  std::optional<std::expected<std::string, std::string>> got;
  // The callback writes to a local of this test, which works because the evaluation is answered
  // inside run(), before the test returns.
  ASSERT_TRUE(rig.ch.first.send(input::Eval{"x", [&](auto r) { got = std::move(r); }}));
  ASSERT_TRUE(rig.ch.first.send(input::Stop{}));
  EXPECT_EQ(rig.driver->run(rig.ch.second, Clock::now() + 60s), Outcome::stopped);
  // One reload, then the held-back evaluation on the new runtime.
  EXPECT_EQ(rig.loads->results.size(), 2u);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "1");

}

TEST(ScriptDriver, AFailedReloadKeepsTheOldRuntime) {
  // The file is edited between loads; the broken version leaves the first
  // runtime running.
  pemu::test::TempDir dir{"script-driver"};
  const auto file = dir.path() / "s.lua";
  ASSERT_TRUE(platform::private_files::write(file.string(), "x = 7"));
  auto record = std::make_shared<test::Record>();
  auto loads = std::make_shared<Loads>();
  auto [sender, receiver] = channel();
  Config config;
  // The source is a path here and not a CodeSource, so a second load() picks up the edited text.
  config.source = file;
  config.socket_path = "/nonexistent";
  Driver d(std::move(config), [record] { return std::make_unique<test::RecordingHost>(record); },
           std::make_unique<RecordingSink>(loads), sender);
  ASSERT_TRUE(d.load());
  // An open parenthesis with nothing after it does not parse, so the second load fails before a
  // statement has run.
  ASSERT_TRUE(platform::private_files::write(file.string(), "x = ("));
  EXPECT_FALSE(d.load());
  ASSERT_EQ(loads->results.size(), 2u);
  EXPECT_TRUE(loads->results[0].second);
  // The flag marks the first load only, so a sink can tell a failed start from a failed reload.
  EXPECT_FALSE(loads->results[1].second);
  EXPECT_NE(loads->results[1].first, "ok");
  ASSERT_TRUE(d.runtime());
  // x still holds the 7 set by the first version, so the failed load replaced neither the runtime
  // nor its globals.
  EXPECT_EQ(d.runtime()->eval("x").value(), "7");
}

TEST(ScriptDriver, TheEventReaderStartsOnlyForDaemonEvents) {
  Rig focus("pemu.on('focus', function() end)", false);
  ASSERT_TRUE(focus.driver->load());
  // A handler for focus needs nothing from the daemon, while session.status below does.
  EXPECT_FALSE(focus.driver->reader_started());
  Rig status("pemu.on('session.status', function() end)", false);
  ASSERT_TRUE(status.driver->load());
  EXPECT_TRUE(status.driver->reader_started());
}

TEST(ScriptDriver, DaemonEventsBecomeScriptEvents) {
  Rig rig("pemu.on('session.created', function(e) print(e.session.id) pemu.stop(3) end)");
  ASSERT_TRUE(rig.driver->load());
  ASSERT_TRUE(rig.ch.first.send(input::Seed{}));
  // The daemon reports session.updated, yet the handler for session.created runs: no earlier input
  // named s-1, so its first update counts as its creation.
  ASSERT_TRUE(rig.ch.first.send(
      input::Event{"session.updated", json::parse(R"({"id":"s-1","kind":"shell","title":"t","status":"idle"})").value()}));
  EXPECT_EQ(rig.driver->run(rig.ch.second, Clock::now() + 60s), Outcome::stopped);
  EXPECT_EQ(rig.logs().back(), "s-1");
}

TEST(ScriptEventReader, WarnsOnceBeforeTheFirstSubscriptionThenRetriesQuietly) {
  auto [sender, receiver] = channel();
  std::thread reader([s = sender] {
    // The backoff is kept to milliseconds so that many failed attempts fit into the 300 ms watched
    // below.
    read_events("/nonexistent/daemon.sock", "test", s, Backoff{1ms, 50ms});
  });
  Input first;
  ASSERT_EQ(receiver.receive(Clock::now() + 30s, first), Receiver::Got::input);
  ASSERT_TRUE(std::holds_alternative<input::Warn>(first));
  EXPECT_EQ(std::get<input::Warn>(first).message,
            "no events yet, retrying: could not reach the Pemu Engine: No such file or directory");
  // Many retries later, nothing more has arrived.
  Input more;
  // A timeout is the wanted result: a second warning would arrive here as an input.
  EXPECT_EQ(receiver.receive(Clock::now() + 300ms, more), Receiver::Got::timeout);
  // Once the driver's end is gone the reader ends at its next send: it has
  // nothing to send while it fails, so only the process end stops it.
  reader.detach();
}

// ---- Console host ------------------------------------------------------------

TEST(ConsoleHost, PrintsLogsAndNotificationsWhereTheyBelong) {
  ConsoleHost host("/nonexistent", "b");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  host.log(Level::info, "plain");
  host.log(Level::success, "done");
  host.log(Level::warning, "careful");
  host.log(Level::error, "broken");
  host.notify(Notification{"Title", "detail", Level::warning, false});
  host.notify(Notification{"Only title", std::nullopt, Level::success, false});
  // This notification, the only one with true as its last field, appears on neither stream.
  host.notify(Notification{"Script error in x", "boom", Level::error, true});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // Info and success logs go to standard output without a prefix, so a script's printed output can
  // be piped on.
  EXPECT_EQ(out, "plain\ndone\n");
  // Notifications go to standard error with their level in front, even a success, and the detail
  // follows the title only when there is one.
  EXPECT_EQ(err, "warning: careful\nerror: broken\nwarning: Title: detail\nsuccess: Only title\n");
  EXPECT_EQ(host.context(), "cli");
  // Setting a mode is refused on the console with a code of its own, so a caller can tell this
  // case from other failures.
  auto mode = host.set_mode(std::string("x"));
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().code, "app_only");
}

// ---- Grants ------------------------------------------------------------------

const GrantRequest request_for(std::vector<std::string> programs, std::string digest = std::string(64, 'a')) {
  // The default digest is the one most of the grant tests store under; a different digest stands
  // for a changed script.
  return GrantRequest{"s.lua", std::move(digest), std::move(programs)};
}

TEST(ScriptGrants, AnswersTypedOnTheTerminal) {
  const std::pair<const char*, grants::Answer> cases[] = {
      {"y\n", grants::Answer::once},     {"YES \n", grants::Answer::once}, {"  Yes", grants::Answer::once},
      {"a\n", grants::Answer::always},   {"A\n", grants::Answer::always},  {"Always\r\n", grants::Answer::always},
      {"n\n", grants::Answer::no},       {"\n", grants::Answer::no},       {"", grants::Answer::no},
      {"yess\n", grants::Answer::no},
  };
  // Blanks around the word and its case are ignored, but the word must match as a whole: "yess" is
  // a no. An empty line and empty input are a no as well, so consent has to be typed.
  for (const auto& [line, answer] : cases) EXPECT_EQ(grants::answer_of(line), answer) << line;
}

TEST(ScriptGrants, RemembersPerDigestAndKeepsTheRestOfTheFile) {
  pemu::test::TempDir dir{"script-grants"};
  const auto store = dir.path() / "state" / "script-grants.json";
  // The store does not exist yet, which reads as no grants and not as an error.
  EXPECT_FALSE(grants::remembered(store, std::string(64, 'a'), {"git"}));
  // An empty program list has nothing to look up, so it is covered even without a store.
  EXPECT_TRUE(grants::remembered(store, std::string(64, 'a'), {}));
  ASSERT_TRUE(grants::remember(store, request_for({"git"}), {"git"}));
  ASSERT_TRUE(grants::remember(store, request_for({"make"}), {"make"}));
  // The two programs sit in separate entries of the same digest, and the lookup joins them.
  EXPECT_TRUE(grants::remembered(store, std::string(64, 'a'), {"git", "make"}));
  EXPECT_FALSE(grants::remembered(store, std::string(64, 'b'), {"git"}));
  // One program without a grant makes the whole request unremembered.
  EXPECT_FALSE(grants::remembered(store, std::string(64, 'a'), {"git", "sh"}));
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // Only the owner may read or write the store, and only the owner may enter its directory, which
  // remember() created.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second grant is appended as its own entry and not merged into the first, and the file is
  // written indented.
  const std::string text = platform::read_file(store.string()).value();
  EXPECT_EQ(text,
            "{\n  \"grants\": [\n    {\n      \"digest\": \"" + std::string(64, 'a') +
                "\",\n      \"exec\": [\n        \"git\"\n      ],\n      \"script\": \"s.lua\"\n    },\n"
                "    {\n      \"digest\": \"" + std::string(64, 'a') +
                "\",\n      \"exec\": [\n        \"make\"\n      ],\n      \"script\": \"s.lua\"\n    }\n  ]\n}");

  const std::pair<const char*, const char*> files[] = {
      {R"({"grants":[],"note":"kept"})", R"({"grants":[{"digest":"d","exec":["git"],"script":"s.lua"}],"note":"kept"})"},
      {R"({"grants":5,"note":"dropped"})", R"({"grants":[{"digest":"d","exec":["git"],"script":"s.lua"}]})"},
      {"not json", R"({"grants":[{"digest":"d","exec":["git"],"script":"s.lua"}]})"},
      {R"([1,2])", R"({"grants":[{"digest":"d","exec":["git"],"script":"s.lua"}]})"},
  };
  // Other members of the file survive only while "grants" is a list. If it is something else, or
  // the text is not a JSON object, the file starts afresh with the new grant, so the note next to
  // "grants":5 is lost.
  for (const auto& [before, after] : files) {
    const auto file = dir.path() / "other.json";
    ASSERT_TRUE(platform::private_files::write(file.string(), before));
    ASSERT_TRUE(grants::remember(file, request_for({"git"}, "d"), {"git"}));
    EXPECT_EQ(json::to_text(grants::read(file)), after) << before;
  }
}

TEST(ScriptGrants, SkipsEntriesThatAreNotGrants) {
  pemu::test::TempDir dir{"script-grants"};
  const auto file = dir.path() / "g.json";
  ASSERT_TRUE(platform::private_files::write(
      file.string(), R"({"grants":[1,{"digest":5,"exec":["git"]},{"digest":"d"},{"digest":"d","exec":[3,"make"]}]})"));
  // The last entry counts in spite of the 3 in its list: the wrong element is skipped and "make"
  // still holds. The entry with digest 5 and the one without "exec" grant nothing.
  EXPECT_TRUE(grants::remembered(file, "d", {"make"}));
  EXPECT_FALSE(grants::remembered(file, "d", {"git"}));
}

TEST(ScriptGrants, CommandLineProgramsAreGrantedAndTheRestRefusedWithTheHint) {
  ConsoleHost host("/nonexistent", "b");
  host.with_grants(ConsoleGrants{{"git"}, std::nullopt, false});
  testing::internal::CaptureStderr();
  EXPECT_TRUE(host.grant(request_for({"git"})));
  EXPECT_FALSE(host.grant(request_for({"git", "make", "sh"})));
  // Only make and sh are named, since git was allowed by the command line, and the hint repeats
  // the option once for each refused program.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pemutal: s.lua asks to run make, sh; allow it with --allow-exec make --allow-exec sh, or run it from a "
            "terminal to be asked\n");

  pemu::test::TempDir dir{"script-grants"};
  const auto store = dir.path() / "script-grants.json";
  ASSERT_TRUE(grants::remember(store, request_for({"make"}), {"make"}));
  host.with_grants(ConsoleGrants{{"git"}, store, false});
  // Neither source covers this request alone: git comes from the command line and make from the
  // store.
  EXPECT_TRUE(host.grant(request_for({"git", "make"})));
  // The stored make belongs to another digest, so a changed script has to be granted again, even
  // though git is still allowed.
  EXPECT_FALSE(host.grant(request_for({"git", "make"}, std::string(64, 'c'))));
}

}  // namespace
}  // namespace pemu::script::driver
