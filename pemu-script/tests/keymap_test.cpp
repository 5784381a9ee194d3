// Key chords, key maps, modes and palette commands, with a host that
// records the app actions and mode switches a script's layer asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host.hpp"
#include "pemu/json/json.hpp"
#include "pemu/script/keys.hpp"
#include "pemu/script/runtime.hpp"

namespace pemu::script {
namespace {

using namespace std::chrono_literals;

// Shared between a test and its KeyHost. The runtime takes the host over, so this record is how a
// test sees what the host was asked. The flags are read on each call, so a test can flip one after
// the runtime exists and the next call follows it.
struct KeyRecord {
  std::vector<std::pair<std::string, json::Value>> performed;  // action, args
  // An empty entry means a mode was left, a name means it was entered.
  std::vector<std::optional<std::string>> modes;
  std::vector<std::pair<Level, std::string>> logs;
  // Counts calls to actions(), the failing ones too.
  int action_lists = 0;
  // The window actions the fake app knows. A target name outside this list draws a warning, unless
  // it is one of the script's own, like script.mine.
  std::vector<std::string> actions = {"focus-down", "split-pane-right", "some-action"};
  bool fail_perform = false;
  bool fail_actions = false;
  bool app = true;  // set_mode works, as inside the app
};

// Plays the app's side: it performs actions, lists them and switches modes, noting each in the
// shared record, and can be told to fail at any of the three. Every other request is answered as
// offline.
class KeyHost final : public Host {
 public:
  explicit KeyHost(std::shared_ptr<KeyRecord> r) : r_(std::move(r)) {}
  std::expected<json::Value, HostError> request(std::string_view method, const json::Value& params,
                                                Duration) override {
    if (method != "app.perform") return std::unexpected(HostError{"offline", "no daemon"});
    if (r_->fail_perform) return std::unexpected(HostError{"no_window", "no window is open"});
    // Expects params to hold both action and args. A refused request has returned above, so
    // performed lists just the actions that went through.
    r_->performed.emplace_back(params.find("action")->as_string(), *params.find("args"));
    json::Object reply;
    // The runtime unwraps this object: a command's reply is the bare "done", not
    // {"result":"done"}.
    reply.insert_or_assign("result", json::Value("done"));
    return json::Value(std::move(reply));
  }
  void notify(const Notification&) override {}
  void log(Level level, std::string_view text) override { r_->logs.emplace_back(level, std::string(text)); }
  std::string context() override { return "app"; }
  std::expected<json::Array, HostError> actions() override {
    // Counted before the failure check, so a test can tell that a failed listing is not asked for
    // again.
    ++r_->action_lists;
    if (r_->fail_actions) return std::unexpected(HostError{"app_not_connected", "no window is connected"});
    json::Array out;
    for (const auto& a : r_->actions) {
      json::Object row;
      row.insert_or_assign("name", json::Value(a));
      out.emplace_back(std::move(row));
    }
    return out;
  }
  bool grant(const GrantRequest&) override { return false; }
  std::expected<void, HostError> set_mode(const std::optional<std::string>& mode) override {
    // The base class refuses with the app_only error that ModeSwitchesGoToTheHost expects, and
    // nothing is recorded.
    if (!r_->app) return Host::set_mode(mode);
    r_->modes.push_back(mode);
    return {};
  }

 private:
  std::shared_ptr<KeyRecord> r_;
};

// A runtime on a KeyHost, with the record kept at hand for the checks.
struct Keys {
  // Must stay above runtime: members are initialised in declaration order, and the constructor
  // hands this pointer to the host while it builds the runtime.
  std::shared_ptr<KeyRecord> record = std::make_shared<KeyRecord>();
  Runtime runtime;
  explicit Keys(Options o = {}) : runtime(*Runtime::create(std::make_unique<KeyHost>(record), std::move(o))) {}
  // The chunk name shows up in sources and errors, which is why the tests expect texts such as
  // "k.lua:3".
  std::expected<void, std::string> run(std::string_view code) { return runtime.load_source(code, "k.lua"); }
  // Filters by level because a script's print output lands in the same log.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& [l, t] : record->logs)
      if (l == Level::warning) out.push_back(t);
    return out;
  }
  // With print going to the log, this is also how a test reads what a script printed last.
  std::string last_log() const { return record->logs.empty() ? "" : record->logs.back().second; }
};

TEST(KeyChords, AcceptedAndRefusedWithTheirReasons) {
  // Covers the edges of the grammar: modifiers and key names in any letter case, a two-stroke
  // sequence, a leading zero in f05, F24 as the highest function key, a non-ASCII letter, and the
  // minus sign as a key, alone or after a modifier (ctrl-- is ctrl plus -).
  for (const char* good : {"cmd-shift-d", "ctrl-a c", "CTRL-PageUp", "f12", "f05", "ctrl--", "-", "shift-/",
                           "\xC3\xA9", "secondary-F24", "alt-backspace"}) {
    // A result means refusal and holds the message. The dereference is evaluated just when the
    // expectation fails, that is, when there is a message to show.
    EXPECT_FALSE(keys::check(good)) << good << ": " << *keys::check(good);
  }
  // Each reason is the part in brackets. An unknown modifier is quoted as written (Ctl), an
  // unknown key name in lower case (Bogus becomes bogus). In ctrl--a the text between the two
  // dashes is an empty modifier, while in hyper-- the last dash is the key and hyper is what gets
  // refused.
  struct Case {
    const char* chord;
    const char* reason;
  } bad[] = {
      {"ctrl-", "no key after the modifiers"},
      {"ctrl-f25", "unknown key name \"f25\""},
      {"f0", "unknown key name \"f0\""},
      {"ctrl--a", "unknown modifier \"\""},
      {"hyper-a", "unknown modifier \"hyper\""},
      {"Ctl-Q", "unknown modifier \"Ctl\""},
      {"ctrl-a Bogus", "unknown key name \"bogus\""},
      {"hyper--", "unknown modifier \"hyper\""},
      {"   ", "keys are empty"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.chord);
    EXPECT_EQ(keys::check(c.chord), "\"" + std::string(c.chord) + "\" is not a key (" + c.reason +
                                        "); write it like cmd-shift-d or \"ctrl-a c\"");
  }
}

// All cases run on one runtime, so a registration that slipped through in any of them would still
// show in the layer checked at the end.
TEST(KeyMaps, ErrorsRegisterNothing) {
  Keys k;
  // Declared so that the resize cases get past the mode lookup and fail for their own reason. The
  // mode nav is left undeclared on purpose.
  ASSERT_TRUE(k.run("pemu.keymap.mode('resize')"));
  struct Case {
    const char* code;
    const char* error;
  } cases[] = {
      {"pemu.keymap.set('  ', 'x')", "pemu.keymap.set: keys are empty"},
      {"pemu.keymap.set('nav/h', 'x')",
       "pemu.keymap.set(\"nav/h\"): no mode is named \"nav\"; declare it first with pemu.keymap.mode(\"nav\")"},
      {"pemu.keymap.set('resize/h j', 'x')", "pemu.keymap.set(\"resize/h j\"): a key in a mode is one keystroke, not a sequence"},
      {"pemu.keymap.set('a', {mode = true})", "pemu.keymap.set(\"a\"): mode is a mode's name, or false to leave the mode"},
      {"pemu.keymap.set('a', {mode = 'nav'})",
       "pemu.keymap.set(\"a\"): no mode is named \"nav\"; declare it first with pemu.keymap.mode(\"nav\")"},
      {"pemu.keymap.set('a', {args = {}})", "pemu.keymap.set(\"a\"): a table target needs action = \"name\" or mode = \"name\""},
      {"pemu.keymap.set('a', 5)", "pemu.keymap.set(\"a\"): the target is an action name, {action=, args=}, {mode=} or a function"},
      {"pemu.keymap.set('a')", "pemu.keymap.set(\"a\"): the target is an action name, {action=, args=}, {mode=} or a function"},
      {"pemu.keymap.del('nav/j')",
       "pemu.keymap.del(\"nav/j\"): no mode is named \"nav\"; declare it first with pemu.keymap.mode(\"nav\")"},
      {"pemu.keymap.mode('a.b')", "pemu.keymap.mode: name \"a.b\" must be letters, digits, - or _"},
      {"pemu.keymap.mode('')", "pemu.keymap.mode: name \"\" must be letters, digits, - or _"},
      {"pemu.keymap.enter()", "pemu.keymap.enter: which mode?"},
      {"pemu.keymap.enter('nav')",
       "pemu.keymap.enter: no mode is named \"nav\"; declare it first with pemu.keymap.mode(\"nav\")"},
      {"pemu.keymap.exit({})", "bad argument #1 to 'exit' (string expected, got table)"},
      {"pemu.command{run = 'x'}", "pemu.command: name is required"},
      {"pemu.command{name = 'a b', run = 'x'}", "pemu.command: name \"a b\" must be letters, digits, - _ or ."},
      {"pemu.command{name = '', run = 'x'}", "pemu.command: name \"\" must be letters, digits, - _ or ."},
      {"pemu.command{name = 'x'}", "pemu.command(\"x\"): the target is an action name, {action=, args=}, {mode=} or a function"},
      {"pemu.command{name = 'x', run = {mode = 'resize'}}",
       "pemu.command(\"x\"): a palette command cannot enter a mode; bind a key to {mode = ...}"},
      {"pemu.command{name = 'x', run = {mode = false}}",
       "pemu.command(\"x\"): a palette command cannot enter a mode; bind a key to {mode = ...}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = k.run(c.code);
    ASSERT_FALSE(r);
    // Compares the end alone, which leaves room for a script position in front of the message.
    EXPECT_TRUE(r.error().ends_with(c.error)) << r.error();
  }
  const Layer l = k.runtime.layer();
  EXPECT_TRUE(l.bindings.empty());
  EXPECT_TRUE(l.commands.empty());
  // A refused del leaves no trace either: nav/j is not listed as unbound.
  EXPECT_TRUE(l.unbound_keys.empty());
  // No id was spent on a refused registration.
  ASSERT_TRUE(k.run("print(pemu.keymap.set('a', 'focus-down'))"));
  // Ids start at 1, so the first accepted binding after all the refusals still gets 1.
  EXPECT_EQ(k.last_log(), "1");
}

// A binding is identified by its mode and its trimmed chord together. Five set calls leave four
// bindings, because the second root ctrl-a replaces the first, while the ctrl-a inside resize is a
// separate one and stays.
TEST(KeyMaps, TheLayerKeepsRegistrationOrder) {
  Keys k;
  ASSERT_TRUE(k.run("pemu.keymap.mode('resize', {exclusive = true, desc = 'Resize'})\n"
                    "pemu.keymap.set('ctrl-a', 'focus-down')\n"
                    "pemu.keymap.set('resize/ ctrl-a ', {mode = false}, {desc = 'leave'})\n"
                    "pemu.keymap.set('x', {action = 'some-action', mode = 'resize'})\n"
                    "pemu.keymap.set('y', {action = 'split-pane-right', args = {ratio = 0.5}})\n"
                    "pemu.keymap.set('ctrl-a', function() end)\n"
                    "pemu.keymap.mode('nav') pemu.keymap.mode('resize')"));
  // Reading the flag clears it: the second call finds no change because nothing was registered in
  // between.
  EXPECT_TRUE(k.runtime.take_layer_changed());
  EXPECT_FALSE(k.runtime.take_layer_changed());
  const Layer l = k.runtime.layer();
  ASSERT_EQ(l.bindings.size(), 4u);
  const Binding& mode_leave = l.bindings[0];
  EXPECT_EQ(mode_leave.keys, "ctrl-a");
  EXPECT_EQ(mode_leave.mode, "resize");
  EXPECT_EQ(mode_leave.desc, "leave");
  EXPECT_EQ(mode_leave.source, "k.lua:3");
  ASSERT_TRUE(std::holds_alternative<BindingTarget::ModeSwitch>(mode_leave.target.what));
  // A script's mode = false becomes a switch with no mode name, which means leave the current
  // mode.
  EXPECT_FALSE(std::get<BindingTarget::ModeSwitch>(mode_leave.target.what).mode);
  // The binding for x gave both an action and a mode, and the mode wins.
  EXPECT_EQ(std::get<BindingTarget::ModeSwitch>(l.bindings[1].target.what).mode, "resize");
  const auto& action = std::get<BindingTarget::Action>(l.bindings[2].target.what);
  EXPECT_EQ(action.name, "split-pane-right");
  EXPECT_EQ(json::to_text(action.args), "{\"ratio\":0.5}");
  // Bound again, the root ctrl-a moved to the end with its new id and target.
  EXPECT_EQ(l.bindings[3].keys, "ctrl-a");
  // No mode means the binding sits at the root.
  EXPECT_FALSE(l.bindings[3].mode);
  EXPECT_TRUE(std::holds_alternative<BindingTarget::Callback>(l.bindings[3].target.what));
  ASSERT_EQ(l.modes.size(), 2u);
  // Declaring resize again moved it behind nav, just as a rebound key moves to the end.
  EXPECT_EQ(l.modes[0].name, "nav");
  EXPECT_EQ(l.modes[1].name, "resize");
  EXPECT_FALSE(l.modes[1].exclusive);  // declared again without options
  EXPECT_EQ(k.runtime.summary().keys, 4u);
  EXPECT_EQ(k.runtime.summary().modes, 2u);
}

// Deleting a root chord lists it as unbound, whether the script had bound it (cmd-k) or not
// (ctrl-/), and deleting it twice lists it once. Deleting a key in a mode just drops the binding.
// The slash that ends ctrl-/ is the key, not a mode separator.
TEST(KeyMaps, RemovalsAndUnboundChords) {
  Keys k;
  ASSERT_TRUE(k.run("pemu.keymap.mode('resize')\n"
                    "pemu.keymap.set('resize/h', 'focus-down') pemu.keymap.set('cmd-k', 'focus-down')\n"
                    "pemu.keymap.del('cmd-k') pemu.keymap.del(' cmd-k ') pemu.keymap.del('resize/h')\n"
                    "pemu.keymap.del('ctrl-/')"));
  const Layer l = k.runtime.layer();
  EXPECT_TRUE(l.bindings.empty());
  EXPECT_EQ(l.unbound_keys, (std::vector<std::string>{"cmd-k", "ctrl-/"}));
  // The summary counts the removed keys with the bound ones.
  ASSERT_TRUE(k.run("pemu.keymap.set('a', 'focus-down') pemu.keymap.set('resize/j', 'focus-down')"));
  // Two bound keys (a and resize/j) plus two unbound chords (cmd-k and ctrl-/).
  EXPECT_EQ(k.runtime.summary().keys, 4u);
}

TEST(KeyMaps, WarningsNeverFailARegistration) {
  Keys k;
  ASSERT_TRUE(k.run("pemu.keymap.set('ctl-q', 'focus-down')\n"
                    "pemu.keymap.set('a', 'no-such-action')\n"
                    "pemu.keymap.set('b', 'script.mine')\n"
                    "pemu.command{name = 'c', run = 'nope'}"));
  EXPECT_EQ(k.warnings(), (std::vector<std::string>{
                              "pemu.keymap.set(\"ctl-q\"): \"ctl-q\" is not a key (unknown modifier \"ctl\"); write "
                              "it like cmd-shift-d or \"ctrl-a c\"",
                              "pemu.keymap.set(\"a\"): no window action is named \"no-such-action\" (pemutal "
                              "actions lists them)",
                              "pemu.command(\"c\"): no window action is named \"nope\" (pemutal actions lists them)",
                          }));
  // The misspelt chord and the unknown action are registered all the same, along with script.mine,
  // which draws no warning.
  EXPECT_EQ(k.runtime.layer().bindings.size(), 3u);
  // Several names were looked up, yet the host was asked for its list once.
  EXPECT_EQ(k.record->action_lists, 1);

  // An empty list, or one that could not be had, names no action: every
  // name but the script's own draws the warning, and the list is asked for
  // once.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    Keys empty;
    empty.record->actions.clear();
    // When set, actions() returns an error instead of the empty list. The warnings must be the
    // same in both rounds.
    empty.record->fail_actions = fails;
    ASSERT_TRUE(empty.run("pemu.keymap.set('a', 'anything')\n"
                          "pemu.keymap.set('b', 'script.mine')\n"
                          "pemu.command{name = 'c', run = {action = 'other'}}"));
    EXPECT_EQ(empty.warnings(),
              (std::vector<std::string>{
                  "pemu.keymap.set(\"a\"): no window action is named \"anything\" (pemutal actions lists them)",
                  "pemu.command(\"c\"): no window action is named \"other\" (pemutal actions lists them)",
              }));
    // Two names needed the list, so a count of 1 shows that a failed answer is remembered too.
    EXPECT_EQ(empty.record->action_lists, 1);
  }

  // A check run asks the app nothing, so it has nothing to warn about.
  Options o;
  o.check = true;
  Keys check(o);
  ASSERT_TRUE(check.run("pemu.keymap.set('a', 'no-such-action')"));
  EXPECT_TRUE(check.warnings().empty());
  EXPECT_EQ(check.record->action_lists, 0);
}

TEST(KeyMaps, ModeSwitchesGoToTheHost) {
  Keys k;
  ASSERT_TRUE(k.run("pemu.keymap.mode('nav') pemu.keymap.enter('nav') pemu.keymap.exit('anything') pemu.keymap.exit()"));
  // exit sends an empty mode whatever name it is given, so exit('anything') passes even though no
  // such mode was declared.
  EXPECT_EQ(k.record->modes, (std::vector<std::optional<std::string>>{"nav", std::nullopt, std::nullopt}));
  // Takes effect on the runtime already built, since the host reads the flag on each call.
  k.record->app = false;
  auto r = k.run("pemu.keymap.enter('nav')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("app_only: key modes exist only inside the Pemu app")) << r.error();

  Options o;
  o.check = true;
  Keys check(o);
  ASSERT_TRUE(check.run("pemu.keymap.mode('nav')\npemu.keymap.enter('nav')"));
  EXPECT_EQ(check.runtime.summary().check_stop, "k.lua:2");
  EXPECT_TRUE(check.record->modes.empty());
}

// Registering split.right again replaces the first one and moves it to the end, so the order
// becomes x, a.b-c_1, split.right.
TEST(PaletteCommands, RegistrationRules) {
  Keys k;
  ASSERT_TRUE(k.run("pemu.command{name = 'split.right', run = 'split-pane-right'}\n"
                    "pemu.command{name = 'x', run = 'some-action', args = {ratio = 0.5}, title = ' Go ',\n"
                    "  desc = 'd', description = 'long', destructive = true}\n"
                    "pemu.command{name = 'a.b-c_1', run = {action = 'some-action'}, args = {no = 1}, title = '   ',\n"
                    "  description = 'long'}\n"
                    "print(pemu.command{name = 'split.right', run = function() end})"));
  const Layer l = k.runtime.layer();
  ASSERT_EQ(l.commands.size(), 3u);
  EXPECT_EQ(l.commands[0].name, "x");
  // A title is kept as written, spaces included. One that is blank falls back to the command's
  // name, as a.b-c_1 shows below.
  EXPECT_EQ(l.commands[0].title, " Go ");
  // desc wins when description is given as well.
  EXPECT_EQ(l.commands[0].description, "d");
  EXPECT_TRUE(l.commands[0].destructive);
  EXPECT_EQ(json::to_text(std::get<BindingTarget::Action>(l.commands[0].target.what).args), "{\"ratio\":0.5}");
  EXPECT_EQ(l.commands[1].title, "a.b-c_1");
  EXPECT_EQ(l.commands[1].description, "long");
  // With run as a table, args belong inside that table. Those given next to it are ignored, so {no
  // = 1} does not arrive.
  EXPECT_EQ(json::to_text(std::get<BindingTarget::Action>(l.commands[1].target.what).args), "{}");
  EXPECT_EQ(l.commands[2].name, "split.right");
  EXPECT_EQ(l.commands[2].title, "split.right");
  // Four registrations were accepted, and the replacement takes a fresh id instead of reusing 1.
  EXPECT_EQ(l.commands[2].id, 4u);
  EXPECT_EQ(l.commands[2].source, "k.lua:6");
  EXPECT_EQ(k.last_log(), "4");
}

using test::drive;

TEST(PaletteCommands, TargetsRunThroughTheHost) {
  Keys k;
  // keys and cmds are Lua globals so that the eval calls below can reach the ids after the script
  // has finished.
  ASSERT_TRUE(k.run("pemu.keymap.mode('nav')\n"
                    "keys = {pemu.keymap.set('j', {action = 'focus-down', args = {n = 2}}),\n"
                    "        pemu.keymap.set('k', function(v) pemu.sleep(10) print('key', v.pressed) end),\n"
                    "        pemu.keymap.set('l', {mode = 'nav'})}\n"
                    "cmds = {pemu.command{name = 'act', run = 'some-action', args = {a = 1}},\n"
                    "        pemu.command{name = 'fn', run = function(args) pemu.sleep(10) return args.x * 2 end},\n"
                    "        pemu.command{name = 'bad', run = function() error('broken\\nsecond line') end}}"));
  // Evaluates a Lua expression in the running script and parses its text as an id.
  auto id = [&](const char* expr) {
    return static_cast<std::uint64_t>(std::stoull(*k.runtime.eval(expr)));
  };
  std::vector<std::expected<json::Value, std::string>> replies;
  // Collects replies in the order they arrive, so the checks by index below depend on when each
  // command finishes.
  auto reply = [&](std::expected<json::Value, std::string> r) { replies.push_back(std::move(r)); };

  k.runtime.run_binding(id("keys[1]"), json::Value());
  // An action target is performed within run_binding itself, with no timer to drive.
  ASSERT_EQ(k.record->performed.size(), 1u);
  EXPECT_EQ(k.record->performed[0].first, "focus-down");
  EXPECT_EQ(json::to_text(k.record->performed[0].second), "{\"n\":2}");

  json::Object pressed;
  pressed.insert_or_assign("pressed", json::Value("k"));
  k.runtime.run_binding(id("keys[2]"), json::Value(std::move(pressed)));
  // The callback is parked in pemu.sleep, so run_binding has returned before it printed. Driving
  // the timers lets it finish.
  EXPECT_EQ(k.runtime.waiter_count(), 1u);
  drive(k.runtime, 2s);
  EXPECT_EQ(k.last_log(), "key\tk");

  // Running a mode binding by id does not switch the mode, and an unknown id is ignored. Neither
  // reaches set_mode.
  k.runtime.run_binding(id("keys[3]"), json::Value());
  k.runtime.run_binding(9999, json::Value());
  EXPECT_TRUE(k.record->modes.empty());

  k.runtime.run_command(id("cmds[1]"), json::Value(json::Object{}), reply);
  json::Object x;
  x.insert_or_assign("x", json::Value(21));
  k.runtime.run_command(id("cmds[2]"), json::Value(std::move(x)), reply);
  // The fn command sleeps before it returns, so its reply must come in here, ahead of the next
  // command's, to be replies[1]. With x = 21 it returns 42.
  drive(k.runtime, 2s);
  k.runtime.run_command(id("cmds[3]"), json::Value(json::Object{}), reply);
  k.runtime.run_command(9999, json::Value(json::Object{}), reply);
  // The id of a key is not accepted as a command. Keys and commands draw from one counter: with
  // separate ones, the third key would share its id with the third command, bad.
  k.runtime.run_command(id("keys[3]"), json::Value(json::Object{}), reply);
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(*replies[0], json::Value("done"));
  EXPECT_EQ(k.record->performed.back().first, "some-action");
  EXPECT_EQ(json::to_text(k.record->performed.back().second), "{\"a\":1}");
  EXPECT_EQ(*replies[1], json::Value(42));
  ASSERT_FALSE(replies[2]);
  // The reply carries just the first line of the script's error. The log entry below adds the
  // command's name in front.
  EXPECT_EQ(replies[2].error(), "k.lua:7: broken");
  EXPECT_TRUE(k.last_log().starts_with("command bad: k.lua:7: broken")) << k.last_log();
  EXPECT_EQ(replies[3].error(), "the script no longer has this command");
  EXPECT_EQ(replies[4].error(), "the script no longer has this command");

  // Makes the host refuse the action that succeeded above. The reply joins the action's name, the
  // error code and the message, and the log line puts the command's name before that.
  k.record->fail_perform = true;
  k.runtime.run_command(id("cmds[1]"), json::Value(json::Object{}), reply);
  // The refusal is answered before run_command returns, so there is nothing to drive here.
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[5].error(), "some-action: no_window: no window is open");
  EXPECT_EQ(k.last_log(), "command act: some-action: no_window: no window is open");
}

}  // namespace
}  // namespace pemu::script
