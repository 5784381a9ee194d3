// pemu.exec on the runtime's side: the process description read from the
// Lua arguments, the blocking run, the dispatch of output lines to
// on_output and the result table.
#include <algorithm>

#include "internal.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/script/calls.hpp"

namespace pemu::script {

namespace {

struct Described {
  exec::Spec spec;
  bool on_output = false;
};

std::string expand_home(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  auto home = platform::home_dir();
  if (!home) return path;
  std::string_view rest = std::string_view(path).substr(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return *home;
  return *home + (home->ends_with('/') ? "" : "/") + std::string(rest);
}

// The checks, in order, of pemu.exec(argv, opts) with argv at 1, opts at 2.
std::expected<Described, std::string> exec_spec(Shared& s, lua_State* L) {
  Described d;
  exec::Spec& spec = d.spec;
  if (lua_type(L, 1) != LUA_TTABLE) return std::unexpected(std::string("pemu.exec: argv is a list of strings"));
  const auto n = static_cast<lua_Integer>(lua_rawlen(L, 1));
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_rawgeti(L, 1, i);
    if (lua_type(L, -1) != LUA_TSTRING) {
      lua_pop(L, 1);
      return std::unexpected(std::string("pemu.exec: argv is a list of strings"));
    }
    std::size_t len = 0;
    const char* p = lua_tolstring(L, -1, &len);
    spec.argv.emplace_back(p, len);
    lua_pop(L, 1);
  }
  if (spec.argv.empty()) return std::unexpected(std::string("pemu.exec: argv is empty"));
  const std::string& program = spec.argv.front();
  if (s.check) return std::unexpected("pemu-check-stop: pemu.exec(\"" + program + "\") is not run by --check");
  const auto& granted = s.state.granted;
  if (std::find(granted.begin(), granted.end(), program) == granted.end())
    return std::unexpected("pemu.exec: \"" + program + "\" is not granted; ask with pemu.require_grant{exec = {\"" +
                           program + "\"}}");
  const int opts = 2;
  if (lua_isnoneornil(L, opts)) return d;
  if (lua_type(L, opts) != LUA_TTABLE) return std::unexpected(std::string("pemu.exec: opts is a table"));

  const std::string timeout_error = "pemu.exec: timeout is seconds, more than 0 and at most 600";
  const int tt = raw_field(L, opts, "timeout");
  if (tt != LUA_TNIL) {
    const bool number = tt == LUA_TNUMBER;
    const double t = number ? lua_tonumber(L, -1) : 0.0;
    lua_pop(L, 1);
    if (!number) return std::unexpected(timeout_error);
    auto limit = seconds_option(t, exec::default_timeout);
    if (!limit) return std::unexpected(timeout_error);
    spec.timeout = *limit;
  } else {
    lua_pop(L, 1);
  }

  const int ct = raw_field(L, opts, "cwd");
  if (ct == LUA_TSTRING) {
    const std::string written = lua_tostring(L, -1);
    lua_pop(L, 1);
    const std::filesystem::path path = expand_home(written);
    std::error_code ec;
    if (!path.is_absolute() || !std::filesystem::is_directory(path, ec))
      return std::unexpected("pemu.exec: cwd \"" + written + "\" is not an absolute directory");
    spec.cwd = path;
  } else {
    lua_pop(L, 1);
    if (ct != LUA_TNIL) return std::unexpected(std::string("pemu.exec: cwd is a path"));
  }

  const int et = raw_field(L, opts, "env");
  if (et == LUA_TTABLE) {
    const int env = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, env) != 0) {
      const int vt = lua_type(L, -1);
      if (lua_type(L, -2) != LUA_TSTRING || (vt != LUA_TSTRING && vt != LUA_TNUMBER)) {
        lua_pop(L, 3);
        return std::unexpected(std::string("pemu.exec: env maps names to strings"));
      }
      // A number becomes its text on a copy, so the traversal key stays.
      lua_pushvalue(L, -1);
      std::size_t len = 0;
      const char* v = lua_tolstring(L, -1, &len);
      spec.env.emplace_back(lua_tostring(L, -3), std::string(v, len));
      lua_pop(L, 2);
    }
    lua_pop(L, 1);
  } else {
    lua_pop(L, 1);
    if (et != LUA_TNIL) return std::unexpected(std::string("pemu.exec: env is a table"));
  }

  const int st = raw_field(L, opts, "stdin");
  if (st == LUA_TSTRING) {
    std::size_t len = 0;
    const char* p = lua_tolstring(L, -1, &len);
    spec.input = std::string(p, len);
  }
  lua_pop(L, 1);
  if (st != LUA_TNIL && st != LUA_TSTRING) return std::unexpected(std::string("pemu.exec: stdin is a string"));

  const int ot = raw_field(L, opts, "on_output");
  lua_pop(L, 1);
  if (ot != LUA_TNIL && ot != LUA_TFUNCTION) return std::unexpected(std::string("pemu.exec: on_output is a function"));
  d.on_output = ot == LUA_TFUNCTION;
  return d;
}

// Raises the error only after the body's C++ objects are gone; a check
// stop records the calling line first.
template <class F>
int exec_guarded(lua_State* L, F&& body) {
  Shared& s = shared_of(L);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    auto r = body();
    if (!r && r.error().find(check_mark) != std::string::npos && !s.state.check_stop) s.state.check_stop = caller(L);
    return r;
  });
}

void keep_on_output(Shared& s, lua_State* L, std::uint64_t id) {
  raw_field(L, 2, "on_output");
  s.on_output[id] = luaL_ref(L, LUA_REGISTRYINDEX);
}

// The end of the run cuts a wait in place short: nothing else could end it
// while this thread waits here.
std::string cut_short(Shared& s) {
  s.options.run_end->note_cut();
  return "pemu.exec: the run is ending";
}

// Runs the process to its end on this thread, dispatching every event that
// arrives meanwhile, of any process.
std::expected<int, std::string> run_blocking(Shared& s, lua_State* L, const Described& d) {
  if (s.ending()) return std::unexpected(cut_short(s));
  auto id = s.execs->spawn(d.spec);
  if (!id) return std::unexpected("pemu.exec: " + id.error());
  if (d.on_output) keep_on_output(s, L, *id);
  for (;;) {
    if (auto finished = s.execs->take(*id)) {
      push_exec_result(L, *finished);
      return 1;
    }
    if (s.ending()) {
      // The group goes now; the runtime's end reaps what is left of it.
      s.execs->kill(*id);
      return std::unexpected(cut_short(s));
    }
    const Instant start = Clock::now();
    const auto deadline = s.execs->deadline_of(*id);
    Duration wait = exec::poll_step;
    if (deadline && *deadline - start > wait) wait = *deadline - start;
    // An end that can come at any moment is looked for at every step.
    if (s.options.run_end) wait = std::min(wait, exec::poll_step);
    auto e = s.execs->next(wait);
    s.not_charged(Clock::now() - start);
    if (e) {
      // Another process's exit recorded here still resumes its coroutine:
      // the wake its waiter thread sent brings the pump that takes it.
      record_exec_event(s, L, std::move(*e));
    } else if (deadline && Clock::now() >= *deadline && !s.execs->exit_recorded(*id)) {
      s.execs->kill(*id);
    }
  }
}

}  // namespace

int l_start_exec(lua_State* L) {
  return exec_guarded(L, [&]() -> std::expected<int, std::string> {
    Shared& s = shared_of(L);
    auto d = exec_spec(s, L);
    if (!d) return std::unexpected(std::move(d.error()));
    auto id = s.execs->spawn(d->spec);
    if (!id) return std::unexpected("pemu.exec: " + id.error());
    if (d->on_output) keep_on_output(s, L, *id);
    lua_pushinteger(L, static_cast<lua_Integer>(*id));
    return 1;
  });
}

int l_run_exec(lua_State* L) {
  return exec_guarded(L, [&]() -> std::expected<int, std::string> {
    Shared& s = shared_of(L);
    auto d = exec_spec(s, L);
    if (!d) return std::unexpected(std::move(d.error()));
    return run_blocking(s, L, *d);
  });
}

void record_exec_event(Shared& s, lua_State* L, exec::Event e) {
  exec::Recorded rec = s.execs->record(std::move(e));
  auto ref_of = [&]() -> int {
    auto it = s.on_output.find(rec.id);
    return it == s.on_output.end() ? LUA_NOREF : it->second;
  };
  const int ref = ref_of();
  if (ref == LUA_NOREF) return;
  for (const auto& [stream, line] : rec.lines) {
    // A nested blocking run may have seen this process end meanwhile.
    if (ref_of() != ref) return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushlstring(L, line.data(), line.size());
    const std::string_view name = exec::stream_name(stream);
    lua_pushlstring(L, name.data(), name.size());
    const bool outermost = !s.deadline;
    if (outermost) {
      s.deadline_limit = s.callback_limit;
      s.deadline = Clock::now() + s.callback_limit;
      s.watchdog->arm(*s.deadline, L);
    }
    const int status = lua_pcall(L, 2, 0, 0);
    if (outermost) {
      s.deadline.reset();
      s.watchdog->disarm();
    }
    if (status != LUA_OK) {
      const std::string text = describe(L, status);
      lua_pop(L, 1);
      report(s, "pemu.exec on_output", text);
      break;
    }
  }
  if (rec.exited && ref_of() == ref) {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    s.on_output.erase(rec.id);
  }
}

void push_exec_result(lua_State* L, const exec::Finished& f) {
  lua_createtable(L, 0, 8);
  lua_pushboolean(L, f.code == 0 && !f.timed_out && !f.error);
  lua_setfield(L, -2, "ok");
  if (f.code) {
    lua_pushinteger(L, *f.code);
    lua_setfield(L, -2, "code");
  }
  if (f.signal) {
    lua_pushinteger(L, *f.signal);
    lua_setfield(L, -2, "signal");
  }
  lua_pushlstring(L, f.out.data(), f.out.size());
  lua_setfield(L, -2, "stdout");
  lua_pushlstring(L, f.err.data(), f.err.size());
  lua_setfield(L, -2, "stderr");
  lua_pushboolean(L, f.timed_out);
  lua_setfield(L, -2, "timed_out");
  lua_pushboolean(L, f.truncated);
  lua_setfield(L, -2, "truncated");
  if (f.error) {
    lua_pushlstring(L, f.error->data(), f.error->size());
    lua_setfield(L, -2, "error");
  }
}

}  // namespace pemu::script
