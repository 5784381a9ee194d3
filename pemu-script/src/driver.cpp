/*
 * Runs one script on the thread that calls run, fed by a queue that other threads fill. Sender and
 * Receiver are the two ends of that queue; its mutex guards the items, the count of senders and
 * the flag that someone still receives. Driver::run alternates between due timers and one queued
 * input, which handle passes to the runtime. A detached reader thread turns the daemon's
 * subscription into Seed and Event inputs, and program news arrives as Wake. ConsoleHost serves
 * the script's logs, notifications and program grants on a terminal.
 */
#include "pemu/script/driver.hpp"

#include <cstdio>
#include <thread>

#include "pemu/platform/thread_name.hpp"

namespace pemu::script::driver {

// ---- Channel -----------------------------------------------------------------

Sender::Sender(std::shared_ptr<detail::Queue> q) : q_(std::move(q)) {
  std::lock_guard lock(q_->mutex);
  ++q_->senders;
}

// Delegates so that the copy is counted as a sender of its own.
Sender::Sender(const Sender& o) : Sender(o.q_) {}

Sender& Sender::operator=(const Sender& o) {
  // Assigning between two senders of one queue is fine too: the source keeps its own count, so the
  // total cannot touch zero in between.
  if (this != &o) {
    release();
    q_ = o.q_;
    std::lock_guard lock(q_->mutex);
    ++q_->senders;
  }
  return *this;
}

Sender::~Sender() { release(); }

// Wakes the receiver after the count drops, since the last sender leaving is what ends a wait
// without a deadline. Clearing the pointer makes a second call do nothing.
void Sender::release() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mutex);
    --q_->senders;
  }
  q_->ready.notify_all();
  q_.reset();
}

// False means the receiver is gone and the input was dropped; the event reader takes that as its
// signal to end.
bool Sender::send(Input input) const {
  {
    std::lock_guard lock(q_->mutex);
    if (!q_->receiving) return false;
    q_->items.push_back(std::move(input));
  }
  q_->ready.notify_one();
  return true;
}

Receiver::~Receiver() {
  if (!q_) return;
  // Declared outside the locked block, so the leftover inputs are destroyed after the mutex is
  // free and their destructors cannot block on it.
  std::deque<Input> dropped;
  {
    std::lock_guard lock(q_->mutex);
    q_->receiving = false;
    dropped.swap(q_->items);
  }
}

// Queued inputs come before both other results. With two items left and no senders, two calls
// return input and the third returns closed; an instant already past still yields a waiting item.
Receiver::Got Receiver::receive(std::optional<Instant> until, Input& out) {
  std::unique_lock lock(q_->mutex);
  auto ready = [&] { return !q_->items.empty() || q_->senders == 0; };
  if (until) {
    if (!q_->ready.wait_until(lock, *until, ready)) return Got::timeout;
  } else {
    q_->ready.wait(lock, ready);
  }
  if (q_->items.empty()) return Got::closed;
  out = std::move(q_->items.front());
  q_->items.pop_front();
  return Got::input;
}

std::pair<Sender, Receiver> channel() {
  auto q = std::make_shared<detail::Queue>();
  return {Sender(q), Receiver(q)};
}

// ---- Driver ------------------------------------------------------------------

Driver::Driver(Config config, HostFactory host_factory, std::unique_ptr<Sink> sink, Sender sender)
    : config_(std::move(config)),
      sender_(std::move(sender)),
      host_factory_(std::move(host_factory)),
      sink_(std::move(sink)) {}

// Builds the new runtime completely before touching the old one, so a reload that fails reports to
// the sink and leaves the previous script running. Options are copied from the config each time,
// so nothing set for one load carries over to the next.
std::expected<void, std::string> Driver::load() {
  // True for the first attempt only, even if that attempt fails.
  const bool first = loads_ == 0;
  ++loads_;
  Options options = config_.options;
  options.exec_waker = std::make_shared<std::function<void()>>([sender = sender_] { (void)sender.send(input::Wake{}); });
  const auto* file = std::get_if<std::filesystem::path>(&config_.source);
  // A folder given in the options wins. The path is made absolute first because a bare "a.lua" has
  // no parent; it then yields the working directory.
  if (!options.script_folder && file) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(*file, ec);
    if (!ec && absolute.has_parent_path()) options.script_folder = absolute.parent_path();
  }
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    sink_->loaded(std::unexpected(message), first);
    return std::unexpected(std::move(message));
  };
  auto runtime = Runtime::create(host_factory_(), std::move(options));
  if (!runtime) return fail(std::move(runtime.error()));
  auto loaded = file ? runtime->load_file(*file)
                     : runtime->load_source(std::get<CodeSource>(config_.source).code, "(command line)");
  if (!loaded) return fail(std::move(loaded.error()));
  // A new runtime replaces the whole layer, even an empty one.
  (void)runtime->take_layer_changed();
  sink_->layer(runtime->layer());
  // The old runtime, with its callbacks and timers, goes only now.
  runtime_.emplace(std::move(*runtime));
  ensure_reader();
  sink_->loaded({}, first);
  return {};
}

// Returns false when the loop must end: on Stop, or when the script has stopped itself. The layer
// and the reader are looked at after each input because any callback may have changed key maps or
// added a handler.
bool Driver::handle(Input in) {
  bool go_on = true;
  std::visit(
      [&](auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, input::Event>) {
          // Always derived, so the deriving state stays current.
          auto derived = deriver_.derive(i.name, std::move(i.params));
          if (runtime_)
            for (const auto& e : derived) runtime_->emit(e.name, e.payload);
        } else if constexpr (std::is_same_v<T, input::Seed>) {
          deriver_.seed(i.sessions);
        } else if constexpr (std::is_same_v<T, input::Warn>) {
          if (runtime_) runtime_->report_error("pemu.on", i.message);
        } else if constexpr (std::is_same_v<T, input::Emit>) {
          if (runtime_) runtime_->emit(i.name, i.payload);
        } else if constexpr (std::is_same_v<T, input::Binding>) {
          if (runtime_) runtime_->run_binding(i.id, i.value);
        } else if constexpr (std::is_same_v<T, input::Command>) {
          // Without a runtime the reply still gets an error, so whoever asked is not left waiting.
          if (runtime_) runtime_->run_command(i.id, i.arguments, std::move(i.reply));
          else if (i.reply) i.reply(std::unexpected(std::string("the script did not load")));
        } else if constexpr (std::is_same_v<T, input::Wake>) {
          if (runtime_) runtime_->pump();
        } else if constexpr (std::is_same_v<T, input::Reload>) {
          (void)load();
        } else if constexpr (std::is_same_v<T, input::Eval>) {
          auto result = runtime_ ? runtime_->eval(i.code)
                                 : std::expected<std::string, std::string>(std::unexpected("the script did not load"));
          if (i.reply) i.reply(std::move(result));
        } else if constexpr (std::is_same_v<T, input::Stop>) {
          go_on = false;
        }
      },
      in);
  if (!go_on) return false;
  publish_layer();
  ensure_reader();
  return !(runtime_ && runtime_->stopped());
}

Outcome Driver::run(Receiver& inputs, std::optional<Instant> deadline) {
  // The window is fixed at the first Reload and not extended. Reloads at 0, 40 and 90 ms give one
  // load at 120 ms.
  constexpr Duration debounce = std::chrono::milliseconds(120);
  for (;;) {
    if (runtime_) {
      runtime_->run_timers(Clock::now());
      if (runtime_->stopped()) return Outcome::stopped;
      publish_layer();
    }
    ensure_reader();
    // Checked after the timers ran, since a last timer may have started a program or registered a
    // handler.
    if (config_.finish_when_idle) {
      if (!runtime_) return Outcome::finished;
      if (runtime_->handler_count() == 0 && runtime_->timer_count() == 0 && runtime_->waiter_count() == 0 &&
          runtime_->exec_count() == 0)
        return Outcome::finished;
    }
    std::optional<Instant> wake = runtime_ ? runtime_->next_timer() : std::nullopt;
    // Sleeps until the earlier of the two: a timer due in 5 s and a deadline in 3 s give a wait of
    // 3 s. The timeout then goes round the loop, which runs the timers or ends at the deadline.
    if (deadline && (!wake || *deadline < *wake)) wake = deadline;
    if (deadline && *deadline <= Clock::now()) return Outcome::timed_out;
    Input in;
    const auto got = inputs.receive(wake, in);
    if (got == Receiver::Got::timeout) continue;
    if (got == Receiver::Got::closed) return Outcome::disconnected;
    std::optional<Input> held;
    if (std::holds_alternative<input::Reload>(in)) {
      const Instant until = Clock::now() + debounce;
      for (;;) {
        Input next;
        const auto more = inputs.receive(until, next);
        if (more != Receiver::Got::input) break;
        if (std::holds_alternative<input::Reload>(next)) continue;
        // Another kind of input closes the window early and is handled after the reload, so it
        // reaches the new script in the order it was sent.
        held = std::move(next);
        break;
      }
    }
    if (!handle(std::move(in))) return Outcome::stopped;
    if (held && !handle(std::move(*held))) return Outcome::stopped;
  }
}

void Driver::publish_layer() {
  if (runtime_ && runtime_->take_layer_changed()) sink_->layer(runtime_->layer());
}

// Starts at most one reader per driver, and only once the script wants the daemon's events. The
// thread works on copies and never touches the driver, which may be gone before it.
void Driver::ensure_reader() {
  if (reader_started_ || !runtime_ || !runtime_->wants_engine_events()) return;
  // Set before the attempt, so a failed start is reported once instead of on every pass of the
  // loop.
  reader_started_ = true;
  try {
    std::thread([socket = config_.socket_path, build = config_.build, sender = sender_] {
      platform::set_current_thread_name("pemu-script-events");
      read_events(socket, build, sender);
    }).detach();
  } catch (const std::system_error& e) {
    runtime_->report_error("pemu.on", std::string("could not start the event reader: ") + e.code().message());
  }
}

// Subscribes again and again until a send fails. Each session list received becomes a Seed, which
// brings the deriver up to date after a gap.
void read_events(std::filesystem::path socket, std::string build, Sender sender, Backoff backoff) {
  const std::vector<std::string> kinds(std::begin(engine::subscribed_events), std::end(engine::subscribed_events));
  Duration delay = backoff.first;
  bool connected = false;
  bool warned = false;
  for (;;) {
    const Instant start = Clock::now();
    bool gone = false;
    engine::SubscribeSteps steps{
        [&](json::Array sessions) {
          connected = true;
          if (!sender.send(input::Seed{std::move(sessions)})) gone = true;
          return !gone;
        },
        [&](std::string name, json::Value params) {
          if (!sender.send(input::Event{std::move(name), std::move(params)})) gone = true;
          return !gone;
        }};
    auto result = engine::subscribe(socket, build, kinds, steps);
    if (gone) return;
    // Warns once, and only if no connection ever succeeded; later drops are retried silently.
    if (!result && !connected && !warned) {
      if (!sender.send(input::Warn{"no events yet, retrying: " + result.error().message})) return;
      warned = true;
    }
    // An attempt that lasted over 30 seconds resets the delay; otherwise it doubles up to the cap,
    // so 1 s with a cap of 5 s gives 1, 2, 4, 5, 5.
    if (Clock::now() - start > std::chrono::seconds(30)) delay = backoff.first;
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, backoff.most);
  }
}

// ---- Console host --------------------------------------------------------------

namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::info: return "info";
    case Level::success: return "success";
    case Level::warning: return "warning";
    case Level::error: return "error";
  }
  return "info";
}

// Text and newline go out in one write so that other output cannot split the line, and the flush
// shows it at once even through a pipe.
void put_line(std::FILE* to, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

}  // namespace

std::expected<json::Value, HostError> ConsoleHost::request(std::string_view method, const json::Value& params,
                                                           Duration limit) {
  return client_.request(method, params, limit);
}

// Plain output goes to stdout without a prefix, so it can be piped apart from warnings and errors.
void ConsoleHost::log(Level level, std::string_view text) {
  switch (level) {
    case Level::info:
    case Level::success: put_line(stdout, text); break;
    case Level::warning: put_line(stderr, "warning: " + std::string(text)); break;
    case Level::error: put_line(stderr, "error: " + std::string(text)); break;
  }
}

void ConsoleHost::notify(const Notification& n) {
  // The runtime logs a script error first and notifies it marked as logged.
  if (n.logged) return;
  std::string line = std::string(level_name(n.level)) + ": " + n.message;
  if (n.detail) line += ": " + *n.detail;
  put_line(stderr, line);
}

// Only programs not allowed up front are looked up or asked about: a request for a and b with a
// allowed concerns b alone. Remembered answers are tied to the script's digest.
bool ConsoleHost::grant(const GrantRequest& request) {
  std::vector<std::string> missing;
  for (const auto& p : request.programs)
    if (std::find(grants_.allowed.begin(), grants_.allowed.end(), p) == grants_.allowed.end()) missing.push_back(p);
  if (missing.empty()) return true;
  if (grants_.store && grants::remembered(*grants_.store, request.digest, missing)) return true;
  if (!grants_.may_ask) {
    put_line(stderr, grants::hint(request.script, missing));
    return false;
  }
  switch (grants::ask(request.script, missing, end_.get())) {
    case grants::Answer::once: return true;
    case grants::Answer::always:
      if (grants_.store) {
        // A failure to store is only reported; the grant still holds for this request.
        if (auto stored = grants::remember(*grants_.store, request, missing); !stored)
          put_line(stderr, "pemutal: could not remember the answer: " + stored.error());
      }
      return true;
    case grants::Answer::no: return false;
    case grants::Answer::unavailable: put_line(stderr, grants::hint(request.script, missing)); return false;
  }
  return false;
}

}  // namespace pemu::script::driver
