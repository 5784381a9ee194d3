// `pemutal script` and `pemutal keymap`: a Lua script, a line of Lua or an
// interactive prompt run against the running daemon, the check of a script
// that calls nothing, and the app's key bindings as a table.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/script/driver.hpp"

namespace pemu::pemutal::lua {

namespace {

namespace sd = script::driver;

constexpr std::string_view build_name = "pemutal-script-0.1.0";
// Beyond this a run limit means no limit: now plus it would not fit.
constexpr double longest_run = 1e9;

struct Invocation {
  std::optional<double> run_time;
  std::vector<std::string> allowed;
  std::optional<std::string> code;
  std::optional<std::filesystem::path> script;
  std::optional<std::string> session;
  std::map<std::string, json::Value> arguments;
  bool check = false;
};

bool is_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

json::Value value_of(std::string_view text) {
  if (auto parsed = json::parse(text)) return std::move(*parsed);
  return json::Value(std::string(text));
}

std::expected<void, CliError> add_args(Invocation& inv, const std::string& value) {
  std::string text = value;
  if (!value.empty() && value.front() == '@') {
    auto read = platform::read_file(value.substr(1));
    if (!read) return std::unexpected(CliError::failure("--args " + value + ": " + read.error().message));
    text = std::move(*read);
  }
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(CliError::failure("--args must be a JSON object"));
  for (const auto& [k, v] : parsed->as_object()) inv.arguments[std::string(k)] = v;
  return {};
}

std::expected<double, CliError> seconds_of(const std::string& text) {
  const auto bad = std::unexpected(CliError::failure("--for takes a number of seconds"));
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return bad;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v) || !(v > 0)) return bad;
  return v;
}

std::expected<Invocation, CliError> parse(Args args) {
  Invocation inv;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::expected<std::string, CliError> {
      if (i + 1 >= args.size()) return std::unexpected(CliError::failure(arg + " needs a value"));
      return args[++i];
    };
    if (arg == "-e" || arg == "--eval") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      inv.code = *v;
    } else if (arg == "--session") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      inv.session = *v;
    } else if (arg == "--allow-exec") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      inv.allowed.push_back(*v);
    } else if (arg == "--for") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto s = seconds_of(*v);
      if (!s) return std::unexpected(s.error());
      inv.run_time = *s;
    } else if (arg == "--args") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (auto added = add_args(inv, *v); !added) return std::unexpected(added.error());
    } else if (arg == "--check") {
      inv.check = true;
    } else if (arg.size() >= 2 && arg.front() == '-') {
      return std::unexpected(CliError::failure("unknown option " + arg));
    } else {
      const auto eq = arg.find('=');
      if (!inv.script && !inv.code) {
        std::error_code ec;
        const bool exists = std::filesystem::exists(std::filesystem::symlink_status(arg, ec));
        if (eq == std::string::npos || exists) {
          inv.script = arg;
          continue;
        }
      }
      if (eq == std::string::npos || !is_key(std::string_view(arg).substr(0, eq)))
        return std::unexpected(CliError::failure("expected KEY=VALUE after the script, got " + arg));
      inv.arguments[arg.substr(0, eq)] = value_of(std::string_view(arg).substr(eq + 1));
    }
  }
  return inv;
}

script::Options options_of(const Invocation& inv) {
  script::Options options;
  if (inv.session) {
    options.session_id = inv.session;
  } else if (const char* env = std::getenv("PEMUTAL_SESSION_ID"); env && *env) {
    options.session_id = std::string(env);
  }
  json::Object arguments;
  for (const auto& [k, v] : inv.arguments) arguments.insert_or_assign(k, v);
  options.arguments = json::Value(std::move(arguments));
  return options;
}

void write_to(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

std::string counted(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

Outcome check(const Invocation& inv) {
  if (!inv.script) return std::unexpected(CliError::failure("--check needs a FILE"));
  script::Options options = options_of(inv);
  options.check = true;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(*inv.script, ec);
  if (!ec && absolute.has_parent_path()) options.script_folder = absolute.parent_path();
  auto runtime = script::Runtime::create(
      std::make_unique<sd::ConsoleHost>(default_socket_path(), std::string(build_name)), std::move(options));
  if (!runtime) return std::unexpected(CliError::failure(runtime.error()));
  if (auto loaded = runtime->load_file(*inv.script); !loaded) return std::unexpected(CliError::failure(loaded.error()));
  const script::Summary s = runtime->summary();
  std::string out = inv.script->string() + ": ok\n";
  out += "  " + counted(s.keys, "key") + ", " + counted(s.modes, "mode") + ", " + counted(s.commands, "command") +
         ", " + counted(s.handlers, "handler") + ", " + counted(s.timers, "timer") + "\n";
  if (!s.asked_programs.empty()) {
    out += "  asks to run: ";
    for (std::size_t i = 0; i < s.asked_programs.size(); ++i) out += (i ? ", " : "") + s.asked_programs[i];
    out += "\n";
  }
  if (s.check_stop)
    out += "  stopped at " + *s.check_stop + ", the first call outside the script: the rest was compiled, not run\n";
  write_to(stdout, out);
  return {};
}

// Keys and palette commands belong to the app; a script run only says so.
class QuietSink final : public sd::Sink {
 public:
  void layer(script::Layer layer) override {
    if (!layer.bindings.empty() || !layer.unbound_keys.empty() || !layer.commands.empty() || !layer.modes.empty())
      write_to(stderr, "pemutal: keys and palette commands only take effect from init.lua inside Pemu\n");
  }
  void loaded(const std::expected<void, std::string>&, bool) override {}
};

// Reads standard input a line at a time and hands each line to the driver;
// it never touches the runtime.
void prompt(sd::Sender sender) {
  std::string pending;
  for (;;) {
    write_to(stdout, "pemu> ");
    std::string line;
    bool ended = false;
    for (;;) {
      if (const auto nl = pending.find('\n'); nl != std::string::npos) {
        line = pending.substr(0, nl + 1);
        pending.erase(0, nl + 1);
        break;
      }
      char buffer[4096];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    if (ended && !pending.empty()) {
      line = std::move(pending);
      pending.clear();
      ended = false;
    }
    if (ended) {
      write_to(stdout, "\n");
      (void)sender.send(sd::input::Stop{});
      return;
    }
    if (line.find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
    auto answer = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto future = answer->get_future();
    sd::input::Eval eval{line, [answer](std::expected<std::string, std::string> r) { answer->set_value(std::move(r)); }};
    answer.reset();
    if (!sender.send(std::move(eval))) return;
    std::expected<std::string, std::string> reply;
    try {
      reply = future.get();
    } catch (const std::future_error&) {
      return;  // the driver went away with the line
    }
    if (!reply) write_to(stderr, "error: " + reply.error() + "\n");
    else if (!reply->empty()) write_to(stdout, *reply + "\n");
  }
}

// Ends the process at once: the event reader and the prompt are detached
// and may still be blocked in a read.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

Outcome run_script(const Invocation& inv) {
  sd::Config config;
  const bool has_source = inv.code || inv.script;
  if (inv.code) config.source = sd::CodeSource{*inv.code};
  else if (inv.script) config.source = *inv.script;
  else config.source = sd::CodeSource{""};
  config.socket_path = default_socket_path();
  config.build = std::string(build_name);
  config.options = options_of(inv);
  config.finish_when_idle = has_source;
  std::optional<script::Instant> deadline;
  if (inv.run_time && *inv.run_time < longest_run)
    deadline = script::Clock::now() +
               std::chrono::duration_cast<script::Duration>(std::chrono::duration<double>(*inv.run_time));

  // The allowed programs reach only the console host: a script still asks
  // for what it runs with pemu.require_grant.
  sd::ConsoleGrants grants{inv.allowed, sd::grants::default_store(), ::isatty(2) == 1};
  // The end of the run reaches the script also where it waits in place (a
  // program run to its end in a coroutine of its own, a reply of the
  // daemon, the grant question), not only in the driver's loop.
  auto run_end = std::make_shared<script::RunEnd>(deadline);
  config.options.run_end = run_end;
  auto factory = [socket = config.socket_path, grants, run_end]() -> std::unique_ptr<script::Host> {
    auto host = std::make_unique<sd::ConsoleHost>(socket, std::string(build_name));
    host->with_grants(grants);
    host->with_run_end(run_end);
    return host;
  };
  auto [sender, receiver] = sd::channel();
  // An interrupt stops the driver like the end of the script, so that the
  // runtime's end takes every program it started with it; the tool then
  // ends as the signal would have ended it. Set up before any thread starts.
  static std::atomic<int> interrupted{0};
  if (auto watched = platform::processes::watch_signals({SIGINT, SIGTERM},
                                                        [sender = sender, run_end](int signal) {
                                                          int none = 0;
                                                          interrupted.compare_exchange_strong(none, signal);
                                                          run_end->request();
                                                          (void)sender.send(sd::input::Stop{});
                                                        });
      !watched)
    return std::unexpected(CliError::failure("cannot watch for interrupts: " + watched.error().message));
  // Ends the process as the interrupt would have ended it.
  auto end_if_interrupted = [] {
    if (const int signal = interrupted.load(); signal != 0) {
      std::fflush(stdout);
      std::fflush(stderr);
      platform::processes::end_by_signal(signal);
    }
  };
  std::optional<sd::Driver> driver;
  driver.emplace(std::move(config), factory, std::make_unique<QuietSink>(), sender);
  if (auto loaded = driver->load(); !loaded) {
    driver.reset();
    // The top level failed because its wait was cut short: the run ended
    // as an interrupted or timed-out run ends.
    if (run_end->cut_short()) {
      end_if_interrupted();
      leave(0);
    }
    return std::unexpected(CliError::failure(loaded.error()));
  }
  if (!has_source) std::thread(prompt, sender).detach();
  const sd::Outcome outcome = driver->run(receiver, deadline);
  int status = 0;
  if (outcome == sd::Outcome::stopped && driver->runtime() && driver->runtime()->exit_code() != 0)
    status = driver->runtime()->exit_code();
  // Programs the script still runs end with its runtime.
  driver.reset();
  end_if_interrupted();
  leave(status);
}

std::string cell(const json::Value& row, std::string_view key) {
  const json::Value* v = row.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

std::size_t scalars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Four columns: the first three padded to their widest cell (counted in
// Unicode scalars) and two spaces, the last as it is.
void print_table(const std::array<std::string, 4>& headers, const std::vector<std::array<std::string, 4>>& rows) {
  std::array<std::size_t, 3> width{};
  for (std::size_t c = 0; c < 3; ++c) {
    width[c] = scalars(headers[c]);
    for (const auto& r : rows) width[c] = std::max(width[c], scalars(r[c]));
  }
  std::string out;
  auto line = [&](const std::array<std::string, 4>& r) {
    std::string text;
    for (std::size_t c = 0; c < 3; ++c) text += r[c] + std::string(width[c] - scalars(r[c]) + 2, ' ');
    text += r[3];
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    out += text + "\n";
  };
  line(headers);
  for (const auto& r : rows) line(r);
  write_to(stdout, out);
}

}  // namespace

Outcome run(Args args) {
  // Writes to a daemon or a reader that went away are errors, not SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  auto inv = parse(args);
  if (!inv) return std::unexpected(inv.error());
  if (inv->check) return check(*inv);
  return run_script(*inv);
}

Outcome keymap(Args args) {
  json::Object params;
  params.insert_or_assign("action", json::Value("list-keys"));
  params.insert_or_assign("args", json::Value(json::Object{}));
  auto reply = request("app.perform", json::Value(std::move(params)), std::chrono::seconds(15));
  if (!reply) return std::unexpected(reply.error());
  json::Value listing;
  if (const json::Value* r = reply->find("result")) listing = *r;
  for (const auto& a : args) {
    if (a == "--json") {
      print_json(listing);
      return {};
    }
  }
  std::vector<std::array<std::string, 4>> rows;
  if (const json::Value* b = listing.find("bindings"); b && b->is_array()) {
    for (const auto& row : b->as_array()) {
      const json::Value* mode = row.find("mode");
      std::string key = mode && mode->is_string() ? mode->as_string() + "/" + cell(row, "keys") : cell(row, "keys");
      std::string args_text;
      if (const json::Value* a = row.find("args"); a && a->is_object() && !a->as_object().empty())
        args_text = json::to_text(*a);
      rows.push_back({std::move(key), cell(row, "action"), std::move(args_text), cell(row, "source")});
    }
  }
  print_table({"KEY", "ACTION", "ARGS", "SOURCE"}, rows);
  if (const json::Value* m = listing.find("modes"); m && m->is_array() && !m->as_array().empty()) {
    write_to(stdout, "\n");
    std::vector<std::array<std::string, 4>> modes;
    for (const auto& row : m->as_array()) {
      std::string flags;
      for (const char* flag : {"exclusive", "once"}) {
        const json::Value* f = row.find(flag);
        if (f && f->is_bool() && f->as_bool()) flags += (flags.empty() ? "" : ", ") + std::string(flag);
      }
      modes.push_back({cell(row, "name"), std::move(flags), cell(row, "description"), cell(row, "source")});
    }
    print_table({"MODE", "FLAGS", "DESCRIPTION", "SOURCE"}, modes);
  }
  return {};
}

}  // namespace pemu::pemutal::lua

namespace pemu::pemutal::commands {

Outcome script(std::string_view, Args rest) { return lua::run(rest); }
Outcome keymap(std::string_view, Args rest) { return lua::keymap(rest); }

}  // namespace pemu::pemutal::commands
