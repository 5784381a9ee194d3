#pragma once
// One sandboxed Lua 5.4 state that runs one user script. The embedder owns
// the event loop and reaches the runtime through this interface; everything
// the script does outside Lua goes through the embedder's Host.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pemu/json/value.hpp"

namespace pemu::script {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// An error of the daemon, the app or the embedder; shown as "{code}: {message}".
struct HostError {
  std::string code;
  std::string message;
  std::string display() const { return code + ": " + message; }
};

// Notification levels and log levels share these numbers.
enum class Level : int { info = 0, success = 1, warning = 2, error = 3 };

struct Notification {
  std::string message;
  std::optional<std::string> detail;
  Level level = Level::info;
  // The same text has already been written to the log.
  bool logged = false;
};

// The script asks the user to let it run these programs.
struct GrantRequest {
  std::string script;
  std::string digest;
  std::vector<std::string> programs;
};

// The embedder's side of a runtime; operations in slot order.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::expected<json::Value, HostError> request(std::string_view method, const json::Value& params,
                                                        Duration limit) = 0;
  virtual void notify(const Notification& n) = 0;
  virtual void log(Level level, std::string_view text) = 0;
  virtual std::string context() = 0;
  // The app's action records (objects with "name", "title", ...). By default
  // asked of the app with a request.
  virtual std::expected<json::Array, HostError> actions();
  virtual bool grant(const GrantRequest& request) = 0;
  // Key modes exist only inside the app; other hosts keep this default.
  virtual std::expected<void, HostError> set_mode(const std::optional<std::string>& mode);
};

// The end of a run: asked for from any thread (an interrupt), or due at an
// instant (a run time). A script that waits in place, where the embedder's
// loop cannot end it, gives up that wait once the end is due.
class RunEnd {
 public:
  explicit RunEnd(std::optional<Instant> at = std::nullopt) : at_(at) {}
  void request() { requested_.store(true); }
  bool due(Instant now) const { return requested_.load() || (at_ && now >= *at_); }
  // Whether a wait was given up for it, so that what the script failed
  // with then is the end's doing and not an error of the script's.
  bool cut_short() const { return cut_.load(); }
  void note_cut() const { cut_.store(true); }

 private:
  std::atomic<bool> requested_{false};
  mutable std::atomic<bool> cut_{false};
  std::optional<Instant> at_;
};

// A one-shot receiver of a callback's final value or error text.
using Completion = std::function<void(std::expected<json::Value, std::string>)>;

struct Options {
  std::optional<std::filesystem::path> script_folder;
  std::optional<std::string> session_id;
  Duration callback_limit = std::chrono::milliseconds(100);
  Duration load_limit = std::chrono::seconds(1);
  json::Value arguments = json::Object{};
  std::size_t memory_limit = 64u << 20;
  // Called from other threads when a background program has news.
  std::shared_ptr<std::function<void()>> exec_waker;
  bool check = false;
  // Set by an embedder that can be interrupted or has a run time.
  std::shared_ptr<const RunEnd> run_end;
};

struct Summary {
  std::vector<std::string> asked_programs;
  std::optional<std::string> check_stop;
  std::size_t handlers = 0;
  std::size_t timers = 0;
  std::size_t keys = 0;
  std::size_t modes = 0;
  std::size_t commands = 0;
};

namespace targets {
// An app action with its arguments (an empty object when none were given).
struct Action {
  std::string name;
  json::Value args = json::Object{};
};
// The Lua function stored under the binding's or command's id.
struct Callback {};
// Enters the named mode; without a name, leaves the current one.
struct ModeSwitch {
  std::optional<std::string> mode;
};
}  // namespace targets

// What a key binding or palette command runs.
struct BindingTarget {
  using Action = targets::Action;
  using Callback = targets::Callback;
  using ModeSwitch = targets::ModeSwitch;
  std::variant<Action, Callback, ModeSwitch> what;
};

struct Binding {
  std::string keys;                   // without the mode prefix, trimmed
  std::optional<std::string> mode;    // none: the root layer
  std::optional<std::string> desc;
  std::optional<std::string> source;  // "file:line" of the script line
  BindingTarget target;
  std::uint64_t id = 0;
};

struct Mode {
  std::string name;
  bool exclusive = false;
  bool once = false;
  std::optional<std::string> desc;
  std::optional<std::string> source;
};

struct Command {
  std::string name;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> source;
  BindingTarget target;  // never a mode switch
  std::uint64_t id = 0;
  bool destructive = false;
};

// What the script adds to the app's keyboard and palette; every list in
// registration order (registering again moves an entry to the end).
struct Layer {
  std::vector<Binding> bindings;
  std::vector<std::string> unbound_keys;
  std::vector<Command> commands;
  std::vector<Mode> modes;
};

struct Shared;

class Runtime {
 public:
  // `new` in the embedder's words: the sandboxed state with the pemu table.
  static std::expected<Runtime, std::string> create(std::unique_ptr<Host> host, Options options);
  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();

  std::expected<void, std::string> load_source(std::string_view source, std::string_view name);
  std::expected<void, std::string> load_file(const std::filesystem::path& path);
  // One prompt line: the printed results, or the error text.
  std::expected<std::string, std::string> eval(std::string_view line);

  Layer layer() const;
  // Whether key maps or palette commands changed since the last call.
  bool take_layer_changed();
  // The host reports that a binding fired: its target runs under "key "
  // and its keys. An unknown id does nothing.
  void run_binding(std::uint64_t id, const json::Value& value);
  // The host's palette picked a command; the reply gets the target's result.
  void run_command(std::uint64_t id, const json::Value& arguments, Completion reply = nullptr);
  Summary summary() const;
  std::int32_t exit_code() const;
  bool stopped() const;

  // The embedder's loop: sleep until next_timer, run the timers, deliver
  // events.
  std::optional<Instant> next_timer() const;
  void run_timers(Instant now);
  // Delivers one script event; returns resumed waiters plus handlers called.
  std::size_t emit(std::string_view name, const json::Value& payload);
  // Whether a handler or waiter needs the daemon's events.
  bool wants_engine_events() const;
  // Runs the callback stored under `id` in a new runtime coroutine.
  void call_callback(std::uint64_t id, const json::Value* argument, std::string_view name,
                     Completion completion = nullptr);
  // Background programs have news (the exec waker fired).
  void pump();
  // A script error under `where`: logged, then notified at most as often as
  // the repetition rule allows.
  void report_error(std::string_view where, std::string_view message);

  std::size_t waiter_count() const;
  std::size_t timer_count() const;
  std::size_t handler_count() const;
  // Programs started and not yet taken.
  std::size_t exec_count() const;

 private:
  explicit Runtime(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

// The text up to the first "\nstack traceback:".
std::string_view without_traceback(std::string_view text);

// UTC date text of `os.date` (proleptic Gregorian; negative times count back
// from 1970). Without a time, the present one.
std::string date(std::optional<std::string_view> format, std::optional<std::int64_t> time);

// Shortest decimal text of a float that reads back to it, never an exponent;
// integral values without a fraction ("2"), "inf", "-inf", "NaN".
std::string float_text(double value);

// Every float with no fraction below 2^53 in magnitude becomes an integer.
json::Value normalize(json::Value value);

}  // namespace pemu::script
