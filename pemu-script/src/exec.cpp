// The process runner: each child gets two reader threads, a writer when it
// has input, and a waiter that reports the exit only after both readers
// have handed over their output.
#include "pemu/script/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pemu/platform/child.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::script::exec {

std::string_view stream_name(Stream s) { return s == Stream::out ? "stdout" : "stderr"; }

// The bounded channel: many process threads send, the runtime's thread
// receives. A full channel holds the senders back (and with them the
// children, through full pipes); a closed one fails every send.
struct Channel {
  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<Event> items;
  bool closed = false;

  // False when the receiver is gone or `stop` was set while waiting for room.
  bool send(Event e, const std::atomic<bool>* stop) {
    std::unique_lock lock(mutex);
    not_full.wait(lock, [&] { return closed || items.size() < channel_capacity || (stop && stop->load()); });
    if (closed || items.size() >= channel_capacity) return false;
    items.push_back(std::move(e));
    lock.unlock();
    not_empty.notify_one();
    return true;
  }
  std::optional<Event> receive(Duration limit) {
    std::unique_lock lock(mutex);
    if (!not_empty.wait_for(lock, limit, [&] { return !items.empty(); })) return std::nullopt;
    Event e = std::move(items.front());
    items.pop_front();
    lock.unlock();
    not_full.notify_one();
    return e;
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      items.clear();
    }
    not_full.notify_all();
    not_empty.notify_all();
  }
};

// What the threads of one process share: the stop that ends its readers
// (a stop pipe wakes a reader blocked on its output pipe) and the count of
// readers that are done.
struct Control {
  std::atomic<bool> stop{false};
  platform::UniqueFd stop_read;
  platform::UniqueFd stop_write;
  std::mutex mutex;
  std::condition_variable done;
  int readers_done = 0;

  void request_stop(Channel& channel) {
    if (stop.exchange(true)) return;
    const char byte = 1;
    (void)!::write(stop_write.get(), &byte, 1);
    // A reader waiting for room in the channel must see the stop too.
    { std::lock_guard lock(channel.mutex); }
    channel.not_full.notify_all();
  }
};

namespace {

// What every process thread holds to report news.
struct Notify {
  std::shared_ptr<Channel> channel;
  std::shared_ptr<std::atomic<bool>> pending;
  std::shared_ptr<std::function<void()>> wake;

  bool send(Event e, const std::atomic<bool>* stop) const {
    if (!channel->send(std::move(e), stop)) return false;
    if (wake && !pending->exchange(true)) (*wake)();
    return true;
  }
};

void read_stream(platform::UniqueFd pipe, std::uint64_t id, Stream stream, Notify notify,
                 std::shared_ptr<Control> control) {
  std::string buffer(read_size, '\0');
  for (;;) {
    pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {control->stop_read.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || control->stop.load()) break;
    const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (!notify.send(event::Output{id, stream, buffer.substr(0, static_cast<std::size_t>(n))}, &control->stop)) break;
  }
  pipe.reset();
  {
    std::lock_guard lock(control->mutex);
    ++control->readers_done;
  }
  control->done.notify_all();
}

// Writes all the bytes and closes the pipe; a child that does not read only
// makes the write fail.
void write_input(platform::UniqueFd pipe, std::string bytes) {
  // The write to a closed pipe raises SIGPIPE on this thread; blocked, it
  // stays pending here and is taken back below instead of ending the program.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(pipe.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == EPIPE) {
        const timespec none{0, 0};
        (void)sigtimedwait(&pipe_signal, nullptr, &none);
      }
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  pipe.reset();
}

void wait_for(platform::ChildProcess child, std::uint64_t id, Instant deadline, std::thread out_reader,
              std::thread err_reader, Notify notify, std::shared_ptr<Control> control) {
  platform::set_current_thread_name("pemu-script-exec");
  auto status = child.wait();
  // A grandchild that keeps an output pipe open must not hold the exit back
  // for ever: past the deadline the readers stop with what they have read.
  {
    std::unique_lock lock(control->mutex);
    if (!control->done.wait_until(lock, deadline, [&] { return control->readers_done == 2; })) {
      lock.unlock();
      control->request_stop(*notify.channel);
    }
  }
  out_reader.join();
  err_reader.join();
  event::Exited exited;
  if (!status) {
    exited.id = id;
    exited.error = status.error().message;
  } else {
    exited = decode_status(id, *status);
  }
  (void)notify.send(std::move(exited), nullptr);
}

std::string os_text(int number) {
  return platform::Error::from_errno(number).message;
}

}  // namespace

event::Exited decode_status(std::uint64_t id, int status) {
  event::Exited e;
  e.id = id;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

std::vector<std::string> split_lines(std::string& pending, bool final) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
    std::size_t end = nl;
    if (end > start && pending[end - 1] == '\r') --end;
    lines.push_back(platform::utf8::lossy(std::string_view(pending).substr(start, end - start)));
    start = nl + 1;
  }
  pending.erase(0, start);
  if ((final && !pending.empty()) || (!final && pending.size() > longest_pending)) {
    lines.push_back(platform::utf8::lossy(pending));
    pending.clear();
  }
  return lines;
}

Execs::Execs(std::shared_ptr<std::function<void()>> wake)
    : channel_(std::make_shared<Channel>()),
      wake_(std::move(wake)),
      wake_pending_(std::make_shared<std::atomic<bool>>(false)) {}

Execs::~Execs() {
  for (auto& [id, r] : running_) {
    if (!r.exit_recorded) (void)platform::processes::signal_group(r.pid, SIGKILL);
    r.control->request_stop(*channel_);
  }
  channel_->close();
}

std::expected<std::uint64_t, std::string> Execs::spawn(const Spec& spec) {
  if (running_.size() >= max_running) return std::unexpected(std::string("a script can run at most 16 processes at once"));
  if (spec.argv.empty()) return std::unexpected(std::string("argv is empty"));
  const std::string& program = spec.argv.front();

  platform::ChildCommand command;
  auto environment = platform::launch::local_environment();
  // The grant names a program: it is looked up on the runtime's own PATH,
  // so that a PATH in `env` cannot swap in another file of that name.
  if (program.find('/') == std::string::npos) {
    auto found = platform::launch::find_executable(program, environment, "/");
    if (!found) return std::unexpected(program + ": " + os_text(ENOENT));
    command.program = *found;
  } else {
    command.program = program;
  }
  for (const auto& [name, value] : spec.env) {
    auto at = std::find_if(environment.begin(), environment.end(), [&](const auto& p) { return p.first == name; });
    if (at != environment.end()) at->second = value;
    else environment.emplace_back(name, value);
  }
  command.args.assign(spec.argv.begin() + 1, spec.argv.end());
  command.env = std::move(environment);
  if (spec.cwd) command.cwd = spec.cwd->string();
  command.stdin_mode = spec.input ? platform::Stdio::pipe : platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  command.new_process_group = true;

  auto control = std::make_shared<Control>();
  auto stop_pipe = platform::make_pipe();
  if (!stop_pipe) return std::unexpected("could not wait for " + program + ": " + stop_pipe.error().message);
  control->stop_read = std::move(stop_pipe->read);
  control->stop_write = std::move(stop_pipe->write);

  auto child = platform::spawn_child(command);
  if (!child) {
    const int number = child.error().os_error;
    return std::unexpected(program + ": " + (number ? os_text(number) : child.error().message));
  }
  const std::uint64_t id = ++next_id_;
  const pid_t pid = child->pid();
  const Instant deadline = Clock::now() + spec.timeout;
  const Notify notify{channel_, wake_pending_, wake_};
  try {
    std::thread out(read_stream, std::move(child->stdout_pipe()), id, Stream::out, notify, control);
    std::thread err(read_stream, std::move(child->stderr_pipe()), id, Stream::err, notify, control);
    if (spec.input) std::thread(write_input, std::move(child->stdin_pipe()), *spec.input).detach();
    std::thread(wait_for, std::move(*child), id, deadline, std::move(out), std::move(err), notify, control).detach();
  } catch (const std::system_error& e) {
    // The child is started but cannot be watched: it goes at once.
    (void)platform::processes::signal_group(pid, SIGKILL);
    control->request_stop(*channel_);
    return std::unexpected("could not wait for " + program + ": " + e.code().message());
  }
  Running r;
  r.pid = pid;
  r.deadline = deadline;
  r.control = std::move(control);
  running_.emplace(id, std::move(r));
  return id;
}

Recorded Execs::record(Event e) {
  Recorded out;
  if (auto* o = std::get_if<event::Output>(&e)) {
    out.id = o->id;
    auto it = running_.find(o->id);
    if (it == running_.end()) return out;
    Running& r = it->second;
    std::string& capture = o->stream == Stream::out ? r.out : r.err;
    const std::size_t room = capture_limit - std::min(capture_limit, capture.size());
    capture.append(o->chunk, 0, std::min(room, o->chunk.size()));
    if (o->chunk.size() > room) r.truncated = true;
    std::string& pending = o->stream == Stream::out ? r.pending_out : r.pending_err;
    pending += o->chunk;
    for (auto& line : split_lines(pending, false)) out.lines.emplace_back(o->stream, std::move(line));
    return out;
  }
  auto& x = std::get<event::Exited>(e);
  out.id = x.id;
  auto it = running_.find(x.id);
  if (it == running_.end()) return out;
  Running& r = it->second;
  r.code = x.code;
  r.signal = x.signal;
  r.error = std::move(x.error);
  r.exit_recorded = true;
  for (auto& line : split_lines(r.pending_out, true)) out.lines.emplace_back(Stream::out, std::move(line));
  for (auto& line : split_lines(r.pending_err, true)) out.lines.emplace_back(Stream::err, std::move(line));
  out.exited = true;
  return out;
}

std::optional<Finished> Execs::take(std::uint64_t id) {
  auto it = running_.find(id);
  if (it == running_.end() || !it->second.exit_recorded) return std::nullopt;
  Running& r = it->second;
  Finished f{std::move(r.out), std::move(r.err), std::move(r.error), r.code, r.signal, r.truncated, r.timed_out};
  running_.erase(it);
  return f;
}

std::optional<Event> Execs::next(Duration limit) { return channel_->receive(limit); }

void Execs::clear_wake_pending() { wake_pending_->store(false); }

void Execs::kill(std::uint64_t id) {
  auto it = running_.find(id);
  if (it == running_.end() || it->second.exit_recorded) return;
  it->second.timed_out = true;
  (void)platform::processes::signal_group(it->second.pid, SIGKILL);
}

void Execs::kill_overdue(Instant now) {
  for (auto& [id, r] : running_) {
    if (r.exit_recorded || r.timed_out || r.deadline > now) continue;
    r.timed_out = true;
    (void)platform::processes::signal_group(r.pid, SIGKILL);
  }
}

std::optional<Instant> Execs::next_deadline() const {
  std::optional<Instant> next;
  for (const auto& [id, r] : running_)
    if (!r.exit_recorded && !r.timed_out && (!next || r.deadline < *next)) next = r.deadline;
  return next;
}

std::optional<Instant> Execs::deadline_of(std::uint64_t id) const {
  auto it = running_.find(id);
  if (it == running_.end()) return std::nullopt;
  return it->second.deadline;
}

bool Execs::exit_recorded(std::uint64_t id) const {
  auto it = running_.find(id);
  return it != running_.end() && it->second.exit_recorded;
}

std::optional<pid_t> Execs::pid_of(std::uint64_t id) const {
  auto it = running_.find(id);
  if (it == running_.end()) return std::nullopt;
  return it->second.pid;
}

}  // namespace pemu::script::exec
