#pragma once
// What keeps a script run alive: the driver loop on the thread that owns the
// runtime, its input channel that every other thread writes to, the event
// reader that follows the daemon, and the console host of `pemutal script`
// with its program grants.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/script/engine.hpp"
#include "pemu/script/events.hpp"
#include "pemu/script/runtime.hpp"

namespace pemu::script::driver {

// ---- Inputs ------------------------------------------------------------------

namespace input {
struct Event {
  std::string name;
  json::Value params;
};
struct Seed {
  json::Array sessions;
};
struct Warn {
  std::string message;
};
struct Emit {
  std::string name;
  json::Value payload;
};
struct Binding {
  std::uint64_t id = 0;
  json::Value value;
};
struct Command {
  std::uint64_t id = 0;
  json::Value arguments;
  Completion reply;
};
struct Wake {};
struct Reload {};
using EvalReply = std::function<void(std::expected<std::string, std::string>)>;
struct Eval {
  std::string code;
  EvalReply reply;
};
struct Stop {};
}  // namespace input

using Input = std::variant<input::Event, input::Seed, input::Warn, input::Emit, input::Binding, input::Command,
                           input::Wake, input::Reload, input::Eval, input::Stop>;

// An unbounded channel with many senders and one receiver. Senders never
// block; a send fails once the receiver is gone, and the receiver hears
// "closed" once every sender is gone and nothing is left.
namespace detail {
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Input> items;
  std::size_t senders = 0;
  bool receiving = true;
};
}  // namespace detail

class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Queue> q);
  Sender(const Sender& o);
  Sender& operator=(const Sender& o);
  ~Sender();
  bool send(Input input) const;

 private:
  void release();
  std::shared_ptr<detail::Queue> q_;
};

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Queue> q) : q_(std::move(q)) {}
  Receiver(Receiver&&) noexcept = default;
  ~Receiver();
  enum class Got { input, timeout, closed };
  // Waits until `until` (none: as long as it takes).
  Got receive(std::optional<Instant> until, Input& out);

 private:
  std::shared_ptr<detail::Queue> q_;
};

std::pair<Sender, Receiver> channel();

// ---- Driver ------------------------------------------------------------------

// Where the script's key layer and load results go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void layer(Layer layer) = 0;
  virtual void loaded(const std::expected<void, std::string>& result, bool first) = 0;
};

struct CodeSource {
  std::string code;
};
using Source = std::variant<std::filesystem::path, CodeSource>;

struct Config {
  Source source;
  std::filesystem::path socket_path;
  std::string build;
  Options options;
  bool finish_when_idle = false;
};

enum class Outcome { stopped, finished, timed_out, disconnected };

using HostFactory = std::function<std::unique_ptr<Host>()>;

class Driver {
 public:
  Driver(Config config, HostFactory host_factory, std::unique_ptr<Sink> sink, Sender sender);

  std::expected<void, std::string> load();
  Outcome run(Receiver& inputs, std::optional<Instant> deadline);
  // False: the run stops.
  bool handle(Input input);
  void ensure_reader();
  // Hands the layer to the sink when the step that just ended changed it.
  void publish_layer();

  Runtime* runtime() { return runtime_ ? &*runtime_ : nullptr; }
  bool reader_started() const { return reader_started_; }

 private:
  Config config_;
  Sender sender_;
  std::optional<Runtime> runtime_;
  HostFactory host_factory_;
  std::unique_ptr<Sink> sink_;
  events::Deriver deriver_;
  std::uint64_t loads_ = 0;
  bool reader_started_ = false;
};

// How long `read_events` waits before it subscribes again.
struct Backoff {
  Duration first = std::chrono::seconds(1);
  Duration most = std::chrono::seconds(30);
};

// The event reader thread's body: subscribes, hands events to the driver and
// subscribes again after a failure; returns once the driver is gone.
void read_events(std::filesystem::path socket, std::string build, Sender sender, Backoff backoff = {});

// ---- Console host and grants -------------------------------------------------

struct ConsoleGrants {
  std::vector<std::string> allowed;
  std::optional<std::filesystem::path> store;
  bool may_ask = false;
};

namespace grants {

inline constexpr std::string_view file_name = "script-grants.json";

std::optional<std::filesystem::path> default_store();
json::Value read(const std::filesystem::path& store);
bool remembered(const std::filesystem::path& store, std::string_view digest,
                const std::vector<std::string>& programs);
std::expected<void, std::string> remember(const std::filesystem::path& store, const GrantRequest& request,
                                          const std::vector<std::string>& programs);
enum class Answer { once, always, no, unavailable };
// The answer typed on a line (trimmed, ASCII case ignored).
Answer answer_of(std::string_view line);
// With `end`, a question nobody answered before the run's end is a no.
Answer ask(std::string_view script, const std::vector<std::string>& programs, const RunEnd* end = nullptr);
std::string hint(std::string_view script, const std::vector<std::string>& programs);

}  // namespace grants

class ConsoleHost final : public Host {
 public:
  ConsoleHost(std::filesystem::path socket, std::string build) : client_(std::move(socket), std::move(build)) {}
  void with_grants(ConsoleGrants grants) { grants_ = std::move(grants); }
  // The daemon's replies and the user's answer are waited for only until
  // the run's end is due.
  void with_run_end(std::shared_ptr<const RunEnd> end) {
    client_.give_up_at(end);
    end_ = std::move(end);
  }

  std::expected<json::Value, HostError> request(std::string_view method, const json::Value& params,
                                                Duration limit) override;
  void notify(const Notification& n) override;
  void log(Level level, std::string_view text) override;
  std::string context() override { return "cli"; }
  bool grant(const GrantRequest& request) override;

 private:
  engine::EngineClient client_;
  ConsoleGrants grants_;
  std::shared_ptr<const RunEnd> end_;
};

}  // namespace pemu::script::driver
