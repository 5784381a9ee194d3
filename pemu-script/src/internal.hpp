#pragma once
// The runtime's shared state and the helpers its Lua functions use.
//
// Lua errors unwind with longjmp: a C function that builds C++ objects does
// its work inside `guarded`, which destroys them before it raises.
#include <lua.hpp>

#include <condition_variable>
#include <exception>
#include <map>
#include <string_view>
#include <mutex>
#include <thread>
#include <variant>

#include "pemu/script/exec.hpp"
#include "pemu/script/runtime.hpp"

namespace pemu::script {

struct Timer {
  std::optional<Duration> interval;
  std::uint64_t id = 0;
  Instant due;
};

struct UntilTime {
  Instant at;
};
struct UntilEvent {
  std::string name;
  int filter_ref = LUA_NOREF;  // registry reference of the filter, or none
  std::optional<Instant> deadline;
};
struct UntilProgram {
  std::uint64_t exec_id = 0;
};
using Until = std::variant<UntilTime, UntilEvent, UntilProgram>;

struct Waiter {
  std::string name;
  Until until;
  int thread_ref = LUA_NOREF;  // registry reference that keeps the coroutine
  Completion completion;
};

// What a refusal of --check starts with: the run stops there, cleanly.
inline constexpr std::string_view check_mark = "pemu-check-stop";

struct State {
  std::vector<std::pair<std::uint64_t, std::string>> handlers;
  std::vector<Timer> timers;
  std::vector<Waiter> waiters;
  std::vector<std::string> granted;
  std::vector<std::string> asked;
  std::string script_name;
  std::string digest;
  std::optional<std::string> check_stop;
  std::map<std::string, Instant> error_times;
  std::uint64_t next_id = 0;
  std::int32_t exit_code = 0;
  Layer layer;
  // The host's action names, asked for once per runtime.
  std::optional<std::vector<std::string>> action_names;
  bool layer_changed = false;
  bool stopped = false;
};

struct Memory {
  std::size_t used = 0;
  std::size_t limit = 0;
};

// Installs the budget's count hook only once a deadline has passed: while
// any count hook is set, Lua sends every instruction through its hook
// dispatcher, which doubles the cost of a tight loop. A thread waits for the
// deadline and then sets the hook (lua_sethook may be called from another
// thread) on every coroutine of the running resume chain.
class Watchdog {
 public:
  explicit Watchdog(lua_Hook hook);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A run of `co` starts with `at` as its deadline.
  void arm(Instant at, lua_State* co);
  // The run ended: no hook stays behind on the threads it used.
  void disarm();
  // The deadline moved later (host time): the hook comes off until then.
  void rearm(Instant at);
  // A coroutine resumed inside the run, and its return.
  void enter(lua_State* co);
  void leave();

 private:
  void loop();
  void set_hooks(bool on);

  lua_Hook hook_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Instant> due_;
  std::vector<lua_State*> chain_;
  bool fired_ = false;
  bool quit_ = false;
  std::thread thread_;
};

struct Shared {
  Options options;
  Duration callback_limit{};
  std::unique_ptr<Host> host;
  bool host_borrowed = false;
  State state;
  std::optional<Instant> deadline;
  Duration deadline_limit{};
  std::unique_ptr<Watchdog> watchdog;
  bool check = false;
  Memory memory;
  lua_State* lua = nullptr;
  Instant clock_origin = Clock::now();
  std::optional<std::filesystem::path> module_root;
  std::string context;
  // The process runner and the on_output function (a registry reference)
  // of each process that has one.
  std::unique_ptr<exec::Execs> execs;
  std::map<std::uint64_t, int> on_output;

  ~Shared();

  // One host operation with the host borrowed; time spent in it is not
  // charged to the running callback.
  template <class F>
  auto host_call(F&& op) -> decltype(op(*host)) {
    const Instant start = Clock::now();
    host_borrowed = true;
    struct Release {
      Shared& s;
      Instant start;
      ~Release() {
        s.host_borrowed = false;
        if (s.deadline) *s.deadline += Clock::now() - start;
      }
    } release{*this, start};
    return op(*host);
  }
  // The run's end is due: the script's waits in place give up, and its
  // pcall no longer catches what that raises.
  bool ending() const { return options.run_end && options.run_end->due(Clock::now()); }
  // Time spent waiting for a program is not charged either.
  void not_charged(Duration spent) {
    if (deadline) *deadline += spent;
  }
  void log(Level level, std::string_view text) {
    host_call([&](Host& h) { h.log(level, text); });
  }
};

Shared& shared_of(lua_State* L);
lua_Hook budget_hook_entry();

// Runs `body` (returning the number of results or an error text) and raises
// the error only after everything the body built is destroyed; a C++
// exception becomes a Lua error instead of crossing into Lua.
template <class F>
int guarded(lua_State* L, F&& body) {
  bool failed = false;
  int results = 0;
  {
    std::expected<int, std::string> r = [&]() -> std::expected<int, std::string> {
      try {
        return body();
      } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("not enough memory"));
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    }();
    if (r) {
      results = *r;
    } else {
      lua_pushlstring(L, r.error().data(), r.error().size());
      failed = true;
    }
  }
  if (failed) return lua_error(L);
  return results;
}

// t[name] of the table at `idx` without metamethods (which could raise past
// C++ objects): pushes the value and gives its type.
inline int raw_field(lua_State* L, int idx, const char* name) {
  lua_pushstring(L, name);
  return lua_rawget(L, idx);
}

// Values (values.cpp).
inline constexpr int max_depth = 128;
std::expected<json::Value, std::string> from_lua_raw(lua_State* L, int idx);
std::expected<json::Value, std::string> from_lua(lua_State* L, int idx);
// Pushes the value; fails (pushing nothing) when nested too deep.
std::expected<void, std::string> to_lua(lua_State* L, const json::Value& v);
std::string inspect(lua_State* L, int idx);
std::string inspect_string(std::string_view bytes);
// The text of the error object on top of `L` after a call ended with `status`.
std::string describe(lua_State* L, int status);
std::string join(lua_State* L, int first, int last);
void install_values(lua_State* L, Shared& s);
void install_os(lua_State* L, Shared& s);

// Engine calls and app actions (calls.cpp).
void install_calls(lua_State* L, Shared& s);

// Waits, timers and events (waits.cpp).
void install_events(lua_State* L, Shared& s);
void install_timers(lua_State* L, Shared& s);
void install_waits(lua_State* L, Shared& s);
// Key maps and palette commands (keymap.cpp).
void install_keymap(lua_State* L, Shared& s);
void store_callback(lua_State* L, std::uint64_t id);  // the function on top
void drop_callback(lua_State* L, std::uint64_t id);
void report(Shared& s, std::string_view name, std::string_view message);
// Raises the message, recording the check stop location when it carries the
// check-stop marker.
int stop_here(lua_State* L, Shared& s, std::string_view message);
std::optional<std::string> caller(lua_State* L);

// Programs (exec_calls.cpp): the natives handed to the waiting prelude,
// and the runtime's side of process events.
int l_start_exec(lua_State* L);
int l_run_exec(lua_State* L);
// Records the event and calls the process's on_output (on `L`) once per line.
void record_exec_event(Shared& s, lua_State* L, exec::Event e);
void push_exec_result(lua_State* L, const exec::Finished& f);

}  // namespace pemu::script
