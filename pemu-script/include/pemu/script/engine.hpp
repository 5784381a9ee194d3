#pragma once
// The script run's own connection to the daemon's control socket: numbered
// requests under the frame limit, a line reader that tells a reply from the
// events and stray lines sharing the socket, a client that reopens once
// after a daemon restart, and the event subscription of the reader thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/proto/control/control_message.hpp"
#include "pemu/script/runtime.hpp"

namespace pemu::script::engine {

inline constexpr std::int64_t protocol = 1;
// One line, its newline included, in either direction.
inline constexpr std::size_t frame_limit = 4194304;
inline constexpr std::size_t read_buffer = 8192;
inline constexpr Duration hello_limit = std::chrono::seconds(3);
inline constexpr Duration subscribe_limit = std::chrono::seconds(3);
inline constexpr Duration seed_limit = std::chrono::seconds(10);
// How often a request that waits for its reply looks whether the run ended.
inline constexpr Duration end_step = std::chrono::milliseconds(100);

// The daemon events a script run follows, in the order they are asked for.
inline constexpr std::string_view subscribed_events[] = {
    "session.updated",   "session.removed",   "session.notification",
    "session.bell",      "workspace.updated", "schedule.updated"};

// A socket error as the script sees it.
HostError io_error(std::error_code error);

class Connection {
 public:
  // Connects and says hello; the daemon must speak our protocol and be the
  // engine kind we know. With `end`, waits for a reply give up once the
  // run's end is due ("run_ended").
  static std::expected<Connection, HostError> open(const std::filesystem::path& socket,
                                                   std::string_view build, const RunEnd* end = nullptr);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // What a request came to, and whether any of its line reached the socket:
  // a request that was written may have been acted on and is never resent.
  struct Sent {
    std::expected<json::Value, HostError> reply;
    bool written = false;
  };
  Sent send(std::string_view method, const json::Value& params, Duration limit, const RunEnd* end = nullptr);
  std::expected<json::Value, HostError> request(std::string_view method, const json::Value& params,
                                                Duration limit) {
    return send(method, params, limit).reply;
  }
  // One message; without a deadline it waits as long as it takes.
  std::expected<proto::ControlMessage, HostError> read(std::optional<Instant> deadline);

  std::uint64_t next_id() const { return next_id_; }

 private:
  Connection(int writer, int reader);
  void close();

  std::uint64_t next_id_ = 1;
  int writer_ = -1;
  int reader_ = -1;
  std::string pending_;  // bytes read past the last line
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no newline
  bool skipping_ = false;  // inside a line refused as too large
};

// A lazily opened connection that comes back after the daemon restarted.
class EngineClient {
 public:
  EngineClient(std::filesystem::path socket, std::string build)
      : socket_(std::move(socket)), build_(std::move(build)) {}

  std::expected<json::Value, HostError> request(std::string_view method, const json::Value& params,
                                                Duration limit);
  bool connected() const { return connection_.has_value(); }
  void drop() { connection_.reset(); }
  // Requests stop waiting for their reply once this end is due.
  void give_up_at(std::shared_ptr<const RunEnd> end) { end_ = std::move(end); }

 private:
  std::filesystem::path socket_;
  std::string build_;
  std::optional<Connection> connection_;
  std::shared_ptr<const RunEnd> end_;
};

// What the subscription hands on; a false return asks it to stop (the
// driver is gone).
struct SubscribeSteps {
  std::function<bool(json::Array sessions)> seed;
  std::function<bool(std::string name, json::Value params)> event;
};

// Subscribes to `kinds`, seeds with session.list once the subscription
// stands, then pumps events until a failure (returned) or a step asks to
// stop (success).
std::expected<void, HostError> subscribe(const std::filesystem::path& socket, std::string_view build,
                                         const std::vector<std::string>& kinds,
                                         const SubscribeSteps& steps);

}  // namespace pemu::script::engine

namespace pemu::script::api {

// Why a script may not call this method, or nothing.
std::optional<std::string_view> reserved(std::string_view method);

// One control method offered to scripts, as the method catalog describes
// it: `params` is the JSON Schema calls are checked against.
struct ApiMethod {
  std::string_view name;
  std::string_view summary;
  const json::Value* params = nullptr;
};

// The catalog without the reserved methods, in catalog order; built once.
const std::vector<ApiMethod>& methods();
const ApiMethod* find(std::string_view method);

}  // namespace pemu::script::api
