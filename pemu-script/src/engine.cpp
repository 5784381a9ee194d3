/*
 * Carries out requests to the Pemu Engine over a Unix stream socket, one control message per
 * newline-ended line. Connection::open connects and says hello; send writes a line and then calls
 * read until the response with its own id turns up. EngineClient keeps one such connection, opened
 * on first use and dropped after errors that leave its state in doubt. subscribe holds a
 * connection of its own for events and seeds its caller through a separate client. The api
 * functions at the end look up methods in the published catalog, leaving out the reserved ones.
 */
#include "pemu/script/engine.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/proto/methods/api_catalog.hpp"

namespace pemu::script::engine {

namespace {

HostError unreachable(std::string message) { return HostError{"engine_unreachable", std::move(message)}; }
HostError timed_out() { return HostError{"timeout", "the Pemu Engine did not answer in time"}; }
// Not a plain constructor: it also calls note_cut() on the run end, so call it only where a
// request is really given up.
HostError run_ended(const RunEnd& end) {
  end.note_cut();
  return HostError{"run_ended", "the run is ending"};
}
// Reads errno, so it has to run before any other call that could change it, such as ::close.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The socket's send or receive time limit; zero clears it.
void set_limit(int fd, int option, Duration limit) {
  timeval tv{};
  if (limit > Duration::zero()) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    // A zero timeval means no limit at all, so a limit below one microsecond is raised to 1
    // instead of turning into an endless wait. A limit of 1.5 s gives 1500000 us, stored as tv_sec
    // 1 and tv_usec 500000.
    if (us < 1) us = 1;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

// An expired send or receive limit shows up as EAGAIN and becomes "timeout"; other failures become
// "engine_unreachable". EngineClient::request drops the connection on both codes, which matters
// after a half-written line.
HostError io_error(std::error_code error) {
  if (error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block ||
      error == std::errc::timed_out)
    return timed_out();
  return unreachable("Pemu Engine: " + error.message());
}

Connection::Connection(int writer, int reader) : writer_(writer), reader_(reader) {}

Connection::Connection(Connection&& o) noexcept
    : next_id_(o.next_id_),
      writer_(o.writer_),
      reader_(o.reader_),
      pending_(std::move(o.pending_)),
      scanned_(o.scanned_),
      skipping_(o.skipping_) {
  // The source gives up both descriptors; otherwise its destructor would close the ones now used
  // here.
  o.writer_ = o.reader_ = -1;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The descriptors held so far are closed first, since overwriting them would leak them.
    // Without the self-assignment check this would close the very ones about to be taken over.
    close();
    next_id_ = o.next_id_;
    writer_ = o.writer_;
    reader_ = o.reader_;
    pending_ = std::move(o.pending_);
    scanned_ = o.scanned_;
    skipping_ = o.skipping_;
    o.writer_ = o.reader_ = -1;
  }
  return *this;
}

Connection::~Connection() { close(); }

// Can run more than once: both fields go to -1 and -1 is skipped, so a later call can't close a
// number the system has since reused.
void Connection::close() {
  if (reader_ >= 0) ::close(reader_);
  if (writer_ >= 0) ::close(writer_);
  reader_ = writer_ = -1;
}

std::expected<Connection, HostError> Connection::open(const std::filesystem::path& socket,
                                                      std::string_view build, const RunEnd* end) {
  const std::string path = socket.string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for a closing zero byte, which the zeroed addr supplies, so a path exactly
  // as long as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path)
    return std::unexpected(unreachable("could not reach the Pemu Engine: " +
                                       std::make_error_code(std::errc::filename_too_long).message()));
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(unreachable("could not reach the Pemu Engine: " + last_error().message()));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const auto error = last_error();
    ::close(fd);
    return std::unexpected(unreachable("could not reach the Pemu Engine: " + error.message()));
  }
  // Reader and writer get a descriptor each, but both refer to the same socket. Until the
  // Connection below takes them over, the error paths have to close fd by hand.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    const auto error = last_error();
    ::close(fd);
    return std::unexpected(io_error(error));
  }
  Connection c(fd, dup);
  json::Object params;
  params.insert_or_assign("proto", json::Value(protocol));
  params.insert_or_assign("build", json::Value(std::string(build)));
  // From here c owns both descriptors, so a failed handshake closes them on return.
  auto reply = c.send("hello", json::Value(std::move(params)), hello_limit, end).reply;
  if (!reply) return std::unexpected(std::move(reply.error()));
  const json::Value* proto = reply->find("proto");
  const json::Value* kind = reply->find("engineKind");
  // A missing or mistyped field counts as a mismatch, just like a wrong protocol number or engine
  // kind, and not as a transport error.
  const bool proto_ok = proto && proto->is_number() && proto->as_number().is_integer() &&
                        proto->as_number() == json::Number::from_i64(protocol);
  if (!proto_ok || !kind || !kind->is_string() || kind->as_string() != proto::engine_kind)
    return std::unexpected(
        HostError{"engine_mismatch", "the running Pemu Engine speaks another protocol; restart Pemu"});
  return c;
}

// Writes one request, then waits for its answer. The flag returned beside the reply is false when
// the whole line was not handed to the socket, so the request can be repeated. It is true once the
// daemon may have acted on it, even if the reply is an error.
Connection::Sent Connection::send(std::string_view method, const json::Value& params, Duration limit,
                                  const RunEnd* end) {
  if (end && end->due(Clock::now())) return {std::unexpected(run_ended(*end)), false};
  const std::uint64_t id = next_id_++;
  std::string line;
  // Encoding may throw; nothing has been sent by then, so the connection stays usable.
  try {
    line = proto::write_control_message(
        proto::ControlMessage{proto::ControlMessage::Request{id, std::string(method), params}});
  } catch (const std::exception& e) {
    return {std::unexpected(HostError{"invalid_params", e.what()}), false};
  }
  // The newline counts towards the frame: a line of frame_limit - 1 bytes plus its newline just
  // fits, matching the nl + 1 check in read.
  if (line.size() >= frame_limit)
    return {std::unexpected(HostError{"frame_too_large", "the request is larger than the Engine accepts"}), false};
  line.push_back('\n');
  // This limit applies to each ::send call, not to the line as a whole.
  set_limit(writer_, SO_SNDTIMEO, limit);
  std::size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL: a daemon that went away is an error here, never SIGPIPE.
    const ssize_t n = ::send(writer_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::unexpected(io_error(last_error())), false};
    if (n == 0) return {std::unexpected(io_error(std::make_error_code(std::errc::io_error))), false};
    done += static_cast<std::size_t>(n);
  }
  // The wait for the reply starts counting only after the last byte is written. With a limit of 5
  // s and a write that took 2 s, the call can last 7 s.
  const Instant deadline = Clock::now() + limit;
  for (;;) {
    // In steps, when the run's end could come meanwhile: a reply that is
    // slow to come must not hold an interrupted run.
    auto message = read(end ? std::min(deadline, Clock::now() + end_step) : deadline);
    // A timeout here may only mean that one step ran out. Before the full deadline, the run's end
    // is checked and the wait goes on.
    if (!message && end && message.error().code == "timeout" && Clock::now() < deadline) {
      if (end->due(Clock::now())) return {std::unexpected(run_ended(*end)), true};
      continue;
    }
    if (!message) return {std::unexpected(std::move(message.error())), true};
    auto* response = std::get_if<proto::ControlMessage::Response>(&message->value);
    // Events and answers to other ids are dropped here, so a caller that needs events must read
    // the connection itself, as subscribe does.
    if (!response || response->id != id) continue;
    if (response->outcome) return {std::move(*response->outcome), true};
    return {std::unexpected(HostError{response->outcome.error().code, response->outcome.error().message}), true};
  }
}

// Returns the next whole line, decoded. Bytes after the newline stay in pending_ for the next
// call, so one recv can serve several messages, and a timeout loses nothing already received.
std::expected<proto::ControlMessage, HostError> Connection::read(std::optional<Instant> deadline) {
  for (;;) {
    // Only the bytes that arrived since the last look are searched, so a
    // long line is assembled in linear time.
    const auto nl = pending_.find('\n', scanned_);
    // What follows a found newline has not been searched yet, so the next search restarts at 0.
    // With "ab" searched and "c", a newline and "d" arriving, find starts at 2, hits 3, yields
    // "abc" and leaves "d".
    scanned_ = 0;
    if (nl != std::string::npos) {
      if (skipping_) {
        // The rest of a line already refused as too large.
        pending_.erase(0, nl + 1);
        skipping_ = false;
        continue;
      }
      // One recv can bring the end of an overlong line together with its newline. The line is then
      // complete, so it is dropped whole and skipping_ stays off.
      if (nl + 1 > frame_limit) {
        pending_.erase(0, nl + 1);
        return std::unexpected(
            HostError{"frame_too_large", "the Engine sent a reply larger than the frame limit"});
      }
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      auto decoded = proto::read_control_message(line);
      if (!decoded) return std::unexpected(HostError{"protocol", "unreadable Engine reply: " + decoded.error().display()});
      return std::move(*decoded);
    }
    scanned_ = pending_.size();
    // Still inside a refused line with no newline yet: its bytes are thrown away so that pending_
    // can't grow with it.
    if (skipping_) {
      pending_.clear();
      scanned_ = 0;
    } else if (pending_.size() > frame_limit) {
      // Keep the connection usable: what is left of this line is dropped
      // as it arrives.
      pending_.clear();
      scanned_ = 0;
      skipping_ = true;
      return std::unexpected(HostError{"frame_too_large", "the Engine sent a reply larger than the frame limit"});
    }
    if (deadline) {
      // Worked out anew on each pass, so a reply trickling in by small pieces can't stretch the
      // deadline. A rest of zero or less must return here, because set_limit would take it as no
      // limit.
      const auto left = *deadline - Clock::now();
      if (left <= Duration::zero()) return std::unexpected(timed_out());
      set_limit(reader_, SO_RCVTIMEO, left);
    } else {
      // The socket keeps the last limit set on it, for instance from waiting for the hello reply,
      // so it has to be cleared.
      set_limit(reader_, SO_RCVTIMEO, Duration::zero());
    }
    char buffer[read_buffer];
    const ssize_t n = ::recv(reader_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(last_error()));
    if (n == 0) return std::unexpected(unreachable("the Pemu Engine closed the connection"));
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Errors that don't disturb the stream, such as invalid_params, leave the connection open for the
// next request.
std::expected<json::Value, HostError> EngineClient::request(std::string_view method, const json::Value& params,
                                                            Duration limit) {
  if (end_ && end_->due(Clock::now())) return std::unexpected(run_ended(*end_));
  if (!connection_) {
    auto opened = Connection::open(socket_, build_, end_.get());
    if (!opened) return std::unexpected(std::move(opened.error()));
    connection_.emplace(std::move(*opened));
  }
  auto sent = connection_->send(method, params, limit, end_.get());
  if (sent.reply) return std::move(sent.reply);
  const std::string code = sent.reply.error().code;
  if (code == "engine_unreachable") {
    connection_.reset();
    // Sent again only when the daemon cannot have read it: a connection left
    // over from before a daemon restart fails its write. A request the
    // daemon may have taken (it closed after the write) could act twice.
    if (sent.written) return std::move(sent.reply);
    auto opened = Connection::open(socket_, build_, end_.get());
    if (!opened) return std::unexpected(std::move(opened.error()));
    connection_.emplace(std::move(*opened));
    // The second and last try gets the full limit again, after a new hello, so a request can take
    // longer than limit in all.
    sent = connection_->send(method, params, limit, end_.get());
    if (sent.reply) return std::move(sent.reply);
    const std::string again = sent.reply.error().code;
    if (again == "engine_unreachable" || again == "timeout" || again == "run_ended") connection_.reset();
    return std::move(sent.reply);
  }
  // A late reply must never be read as the answer to a later request.
  if (code == "timeout" || code == "run_ended") connection_.reset();
  return std::move(sent.reply);
}

// Blocks while the stream lasts and runs both steps on the calling thread, seed once and before
// any event. Success means a step asked to stop; a closed connection comes back as an error.
std::expected<void, HostError> subscribe(const std::filesystem::path& socket, std::string_view build,
                                         const std::vector<std::string>& kinds, const SubscribeSteps& steps) {
  auto connection = Connection::open(socket, build);
  if (!connection) return std::unexpected(std::move(connection.error()));
  json::Array names;
  for (const auto& k : kinds) names.emplace_back(k);
  json::Object params;
  params.insert_or_assign("kinds", json::Value(std::move(names)));
  auto reply = connection->request("events.subscribe", json::Value(std::move(params)), subscribe_limit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const json::Value* subscribed = reply->find("subscribed");
  if (!subscribed || !subscribed->is_bool() || !subscribed->as_bool())
    return std::unexpected(HostError{"protocol", "the Engine did not accept the event subscription"});

  bool stop = false;
  {
    // Events that arrive meanwhile wait in the socket, so none falls between
    // the snapshot and the stream.
    EngineClient seeder(socket, std::string(build));
    json::Array sessions;
    // A failed or malformed listing isn't fatal: seed then gets an empty array.
    if (auto listed = seeder.request("session.list", json::Value(json::Object{}), seed_limit)) {
      if (const json::Value* s = listed->find("sessions"); s && s->is_array()) sessions = s->as_array();
    }
    if (!steps.seed(std::move(sessions))) stop = true;
  }
  for (;;) {
    auto message = connection->read(std::nullopt);
    if (!message) return std::unexpected(std::move(message.error()));
    if (std::holds_alternative<proto::ControlMessage::Response>(message->value)) continue;
    if (std::holds_alternative<proto::ControlMessage::Request>(message->value))
      return std::unexpected(HostError{"protocol", "the Engine sent a request on an event stream"});
    auto& event = std::get<proto::ControlMessage::Event>(message->value);
    if (stop) return {};
    // The event's name and params are moved out, so the message can't be used after this call.
    if (!steps.event(std::move(event.event), std::move(event.params))) return {};
  }
}

}  // namespace pemu::script::engine

namespace pemu::script::api {

// Names match exactly, and the reason returned is a view of a string literal, so it stays valid.
std::optional<std::string_view> reserved(std::string_view method) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"hello", "the connection says hello itself"},
      {"events.subscribe", "listen with pemu.on instead"},
      {"events.wait", "listen with pemu.on instead"},
      {"app.actions.publish", "only the window publishes its actions"},
      {"app.reply", "only the window answers its actions"},
      {"client.set_active", "only the window reports its focus"},
      {"hook.report", "only Agents' hooks report"},
      {"daemon.shutdown", "stopping the Engine ends every session"},
      {"daemon.prepare_shutdown", "stopping the Engine ends every session"},
      {"daemon.shutdown_if_idle", "stopping the Engine ends every session"},
  };
  for (const auto& [name, reason] : table)
    if (name == method) return reason;
  return std::nullopt;
}

// Built on the first call and not changed after that, which lets find hand out pointers into it.
const std::vector<ApiMethod>& methods() {
  static const std::vector<ApiMethod> list = [] {
    // The published catalog lives as long as the process, so the rows can
    // point into it.
    std::vector<ApiMethod> out;
    for (const auto& entry : proto::api_catalog::methods())
      if (!reserved(entry.name)) out.push_back(ApiMethod{entry.name, entry.summary, &entry.params});
    return out;
  }();
  return list;
}

// A reserved name gives nullptr just like an unknown one; reserved() tells the two apart.
const ApiMethod* find(std::string_view method) {
  for (const auto& m : methods())
    if (m.name == method) return &m;
  return nullptr;
}

}  // namespace pemu::script::api
