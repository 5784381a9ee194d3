#pragma once
// The process runner behind pemu.exec: child processes in groups of their
// own, their output carried to the runtime's thread through a bounded
// channel, line splitting and capture, time limits and the clean-up.
//
// Everything but the channel and the wake handshake is touched only on the
// runtime's thread.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pemu/script/runtime.hpp"

namespace pemu::script::exec {

enum class Stream { out, err };
// "stdout" or "stderr".
std::string_view stream_name(Stream s);

inline constexpr std::size_t max_running = 16;
inline constexpr std::size_t channel_capacity = 256;
inline constexpr std::size_t read_size = 16384;
inline constexpr std::size_t capture_limit = 1048576;
inline constexpr std::size_t longest_pending = 65536;
inline constexpr Duration default_timeout = std::chrono::seconds(60);
inline constexpr Duration poll_step = std::chrono::milliseconds(50);

// One program to run.
struct Spec {
  std::vector<std::string> argv;
  Duration timeout = default_timeout;
  std::optional<std::filesystem::path> cwd;
  // Set one by one over the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Without it standard input is the null device.
  std::optional<std::string> input;
};

namespace event {
struct Output {
  std::uint64_t id = 0;
  Stream stream = Stream::out;
  std::string chunk;
};
struct Exited {
  std::uint64_t id = 0;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  std::optional<std::string> error;
};
}  // namespace event
using Event = std::variant<event::Output, event::Exited>;

// What the result table needs of an ended process.
struct Finished {
  std::string out;
  std::string err;
  std::optional<std::string> error;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  bool truncated = false;
  bool timed_out = false;
};

// The lines one recorded event hands out, in order.
struct Recorded {
  std::uint64_t id = 0;
  std::vector<std::pair<Stream, std::string>> lines;
  bool exited = false;
};

// Cuts the complete lines (CRLF or LF, decoded as UTF-8 with repair) off the
// front of `pending`; the rest stays. Final: a non-empty rest is one more
// line. Not final: a rest longer than `longest_pending` is handed out as it
// is.
std::vector<std::string> split_lines(std::string& pending, bool final);

// The decoded wait status: a code after a normal exit, a signal after a
// signal, neither otherwise.
event::Exited decode_status(std::uint64_t id, int status);

struct Channel;
struct Control;

class Execs {
 public:
  explicit Execs(std::shared_ptr<std::function<void()>> wake = nullptr);
  // Every process still running gets SIGKILL sent to its group.
  ~Execs();
  Execs(const Execs&) = delete;
  Execs& operator=(const Execs&) = delete;

  std::expected<std::uint64_t, std::string> spawn(const Spec& spec);
  Recorded record(Event e);
  // The result once the exit is recorded; the entry goes with it.
  std::optional<Finished> take(std::uint64_t id);

  // The next event in the channel, waiting at most `limit`.
  std::optional<Event> next(Duration limit);
  // The wake handshake: the pump clears the flag before it drains.
  void clear_wake_pending();
  bool can_wake() const { return wake_ != nullptr; }

  // Marks the process timed out and sends SIGKILL to its group (again when
  // called again).
  void kill(std::uint64_t id);
  // The timer pass: kills each process past its deadline, once.
  void kill_overdue(Instant now);
  // The earliest deadline among processes not killed yet whose exit is not
  // recorded.
  std::optional<Instant> next_deadline() const;
  std::optional<Instant> deadline_of(std::uint64_t id) const;
  bool exit_recorded(std::uint64_t id) const;
  std::size_t count() const { return running_.size(); }
  std::optional<pid_t> pid_of(std::uint64_t id) const;

 private:
  struct Running {
    pid_t pid = -1;
    Instant deadline;
    std::string out, err, pending_out, pending_err;
    bool truncated = false;
    bool exit_recorded = false;
    bool timed_out = false;
    std::optional<std::int32_t> code, signal;
    std::optional<std::string> error;
    std::shared_ptr<Control> control;
  };

  std::shared_ptr<Channel> channel_;
  std::map<std::uint64_t, Running> running_;
  std::uint64_t next_id_ = 0;
  std::shared_ptr<std::function<void()>> wake_;
  std::shared_ptr<std::atomic<bool>> wake_pending_;
};

}  // namespace pemu::script::exec
