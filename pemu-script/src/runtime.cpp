// Construction of the sandboxed state, loading scripts and prompt lines,
// error reports, and the resume/settle cycle of runtime coroutines.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "internal.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/platform/utf8.hpp"
#include "runtime_steps.hpp"

namespace pemu::script {

namespace fs = std::filesystem;

// Builds a Lua state with a memory cap and a time budget, and runs scripts, prompt lines and
// callbacks in coroutines of their own. A function on the main stack goes through thread and then
// resume, which describes the outcome as a Step; settle or the loading code then frees the
// coroutine or stores it as a waiter. run_timers and pump take ready waiters out of the list and
// send them through resume and settle again. The state's extra space points to the Shared object
// with the deadline, watchdog and waiters, so that object must keep its address while the state
// lives.
std::expected<json::Array, HostError> Host::actions() {
  auto r = request("app.actions.list", json::Object{}, std::chrono::seconds(5));
  if (!r) return std::unexpected(std::move(r.error()));
  const json::Value* list = r->find("actions");
  if (!list || !list->is_array()) return std::unexpected(HostError{"protocol", "the app's action list is unreadable"});
  return list->as_array();
}

std::expected<void, HostError> Host::set_mode(const std::optional<std::string>&) {
  return std::unexpected(HostError{"app_only", "key modes exist only inside the Pemu app"});
}

namespace {
void budget_hook(lua_State* L, lua_Debug*);
}
// Gives code outside the unnamed namespace the hook's address; the watchdog and the final count
// hook both use it.
lua_Hook budget_hook_entry() { return budget_hook; }

// Lua copies the main thread's extra space into each new coroutine, so this works from any thread
// of the state once create has stored the pointer.
Shared& shared_of(lua_State* L) { return **static_cast<Shared**>(lua_getextraspace(L)); }

// The body runs before the members are destroyed, so finalizers called by lua_close still find the
// host and the other shared parts in place. A state whose construction failed is closed here too.
Shared::~Shared() {
  if (lua) {
    // Finalizers the script left run now; they get a callback's budget.
    deadline_limit = callback_limit;
    deadline = Clock::now() + callback_limit;
    // Closing runs on the main thread only, so the plain count hook does.
    lua_sethook(lua, budget_hook_entry(), LUA_MASKCOUNT, 1000);
    lua_close(lua);
  }
}

namespace {

// The allocator enforces the memory limit; a shrink never fails.
void* limited_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* m = static_cast<Memory*>(ud);
  // For a new block Lua passes a kind of object in osize, not a size, so it must count as zero.
  const std::size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    m->used -= old;
    return nullptr;
  }
  // Only growth is checked against the limit. With 900 of 1000 bytes used, growing a block from
  // 100 to 250 would make 1050 and is refused; Lua sees the null as running out of memory.
  if (nsize > old && m->used - old + nsize > m->limit) return nullptr;
  void* p = std::realloc(ptr, nsize);
  if (!p) return nsize <= old ? ptr : nullptr;
  m->used = m->used - old + nsize;
  return p;
}

void budget_hook(lua_State* L, lua_Debug*) {
  Shared& s = shared_of(L);
  // No budget is running, so the hook removes itself from this thread instead of stopping code
  // that has no deadline.
  if (!s.deadline) {
    lua_sethook(L, nullptr, 0, 0);
    return;
  }
  if (Clock::now() <= *s.deadline) {
    // Host time moved the deadline after the watchdog fired.
    if (s.watchdog) s.watchdog->rearm(*s.deadline);
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline_limit).count();
  // Inside a hook, level 0 is the function that was interrupted, so the message starts with the
  // script's own position. The time shown is the limit that was set, not the time that passed.
  luaL_where(L, 0);
  lua_pushfstring(L, "stopped after %d ms: a script callback must finish quickly", static_cast<int>(ms));
  lua_concat(L, 2);
  lua_error(L);
}

// Whether the running budget is spent: the sandbox's pcall then lets the
// stop through instead of swallowing it.
// The sandbox's coroutine.resume and coroutine.wrap report the coroutine
// they run, so that the watchdog can reach the thread that is executing.
int l_chain_enter(lua_State* L) {
  // The boolean result tells the prelude whether the watchdog was told, and it must go back to
  // l_chain_leave so that enter and leave stay paired.
  Shared& s = shared_of(L);
  if (lua_State* co = lua_tothread(L, 1); co && s.deadline && s.watchdog) {
    s.watchdog->enter(co);
    lua_pushboolean(L, 1);
  } else {
    lua_pushboolean(L, 0);
  }
  return 1;
}

// Hands back its arguments after the first (whether enter counted).
int l_chain_leave(lua_State* L) {
  Shared& s = shared_of(L);
  if (lua_toboolean(L, 1) && s.watchdog) s.watchdog->leave();
  return lua_gettop(L) - 1;
}

// The coroutine behind a coroutine.wrap function.
int l_wrapped_thread(lua_State* L) {
  // coroutine.wrap returns a C closure that keeps its coroutine as the first upvalue, which
  // lua_getupvalue leaves on the stack as the result.
  if (lua_tocfunction(L, 1) == nullptr || lua_getupvalue(L, 1, 1) == nullptr) return 0;
  return 1;
}

int l_budget_spent(lua_State* L) {
  Shared& s = shared_of(L);
  // A run that is ending counts as spent as well, so a script's pcall can't hold up the end.
  lua_pushboolean(L, (s.deadline && Clock::now() > *s.deadline) || s.ending());
  return 1;
}

// Runs once with the raw functions as arguments, in the order of its second local line. load is
// fixed to text mode and passes an environment only if one was given, because an explicit nil
// would become the environment. When the budget is spent, pass raises the error again at level 0,
// which leaves the message unchanged, and xpcall skips the script's handler. wrap calls through
// raw_pcall so that leave also runs when the coroutine fails.
constexpr const char* sandbox_prelude = R"lua(
local raw = load
load = function(chunk, name, _, ...) if select('#', ...) > 0 then return raw(chunk, name, 't', ...) end return raw(chunk, name, 't') end
local spent, raw_pcall, raw_xpcall, raw_resume, error, enter, leave, wrapped_thread, wrap = ...
local function pass(ok, ...)
  if not ok and spent() then error((...), 0) end
  return ok, ...
end
pcall = function(f, ...) return pass(raw_pcall(f, ...)) end
xpcall = function(f, handler, ...)
  return pass(raw_xpcall(f, function(e) if spent() then return e end return handler(e) end, ...))
end
coroutine.resume = function(co, ...) return pass(leave(enter(co), raw_resume(co, ...))) end
local function unwrap(counted, ok, ...)
  leave(counted)
  if ok then return ... end
  -- Where the wrapped function was called, as coroutine.wrap itself names it.
  error((...), 2)
end
coroutine.wrap = function(f)
  local w = wrap(f)
  local co = wrapped_thread(w)
  return function(...) return unwrap(enter(co), raw_pcall(w, ...)) end
end
)lua";

int l_print(lua_State* L) {
  const int n = lua_gettop(L);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    shared_of(L).log(Level::info, join(L, 1, n));
    return 0;
  });
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  std::string text = std::move(buf).str();
  // Script text must be valid UTF-8; a file that isn't is refused here, before Lua compiles it.
  if (!platform::utf8::valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// ---- require -----------------------------------------------------------

int l_require(lua_State* L) {
  std::size_t n = 0;
  const char* name = luaL_checklstring(L, 1, &n);
  lua_settop(L, 1);
  lua_pushvalue(L, 1);
  // Upvalue 1 is the table of loaded modules, keyed by the name as written. A module that returned
  // false is found as well, since only nil means not loaded.
  if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL) return 1;
  lua_pop(L, 1);
  // Resolve and read the file; the text lands on the stack as a Lua string.
  guarded(L, [&]() -> std::expected<int, std::string> {
    const std::string_view nm(name, n);
    Shared& s = shared_of(L);
    if (!s.module_root) return std::unexpected(std::string("require only works in a script loaded from a file"));
    auto path = module_path(*s.module_root, nm);
    if (!path) return std::unexpected(std::move(path.error()));
    auto text = read_text(*path);
    if (!text) return std::unexpected("require \"" + std::string(nm) + "\": " + text.error());
    lua_pushlstring(L, text->data(), text->size());
    return 0;
  });
  std::size_t len = 0;
  const char* text = lua_tolstring(L, 2, &len);
  // The "@" makes Lua treat the chunk name as a file name, so errors in module "a.b" are shown
  // under "a.b.lua".
  lua_pushfstring(L, "@%s.lua", name);
  const int status = luaL_loadbufferx(L, text, len, lua_tostring(L, -1), "t");
  if (status != LUA_OK) return lua_error(L);
  lua_pushvalue(L, 1);
  // The module gets its own name as argument. lua_call does not allow a yield across it, so the
  // top level of a module can't pause with a wait.
  lua_call(L, 1, 1);
  // A module that returns nothing is stored as true; a nil in the table would make the next
  // require load it again.
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
  }
  lua_pushvalue(L, 1);
  lua_pushvalue(L, -2);
  lua_rawset(L, lua_upvalueindex(1));
  return 1;
}

// If there is no script folder or it can't be resolved, module_root stays empty and require is
// still installed, but answers with an error. The new table becomes the upvalue that l_require
// uses as its cache.
void install_require(lua_State* L, Shared& s) {
  if (s.options.script_folder) {
    std::error_code ec;
    auto root = fs::canonical(*s.options.script_folder, ec);
    if (!ec) s.module_root = root;
  }
  lua_newtable(L);
  lua_pushcclosure(L, l_require, 1);
  lua_setglobal(L, "require");
}

// The construction steps after the state exists, run protected.
int l_construct(lua_State* L) {
  // create calls this through lua_pcall, so a Lua error in any step, running out of memory
  // included, comes back as a status instead of ending the process.
  Shared& s = shared_of(L);
  luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
  luaL_requiref(L, LUA_COLIBNAME, luaopen_coroutine, 1);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
  luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
  lua_settop(L, 0);
  // No package library was opened, but its registry tables still would let
  // nothing in; clear what luaL_requiref left behind.
  lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);

  lua_pushnil(L);
  lua_setglobal(L, "dofile");
  lua_pushnil(L);
  lua_setglobal(L, "loadfile");
  lua_getglobal(L, "string");
  lua_pushnil(L);
  // Together with the text mode forced on load, this keeps compiled chunks out of the script's
  // reach: it can neither make nor load them.
  lua_setfield(L, -2, "dump");
  lua_pop(L, 1);

  if (luaL_loadbufferx(L, sandbox_prelude, std::strlen(sandbox_prelude), "=sandbox", "t") != LUA_OK)
    return lua_error(L);
  // The nine values must be pushed in the order in which the prelude names them. pcall, xpcall,
  // resume and wrap are fetched before the prelude runs, so it receives the unwrapped versions.
  lua_pushcfunction(L, l_budget_spent);
  lua_getglobal(L, "pcall");
  lua_getglobal(L, "xpcall");
  lua_getglobal(L, "coroutine");
  lua_getfield(L, -1, "resume");
  lua_remove(L, -2);
  lua_getglobal(L, "error");
  lua_pushcfunction(L, l_chain_enter);
  lua_pushcfunction(L, l_chain_leave);
  lua_pushcfunction(L, l_wrapped_thread);
  lua_getglobal(L, "coroutine");
  lua_getfield(L, -1, "wrap");
  lua_remove(L, -2);
  lua_call(L, 9, 0);

  install_os(L, s);

  // This table stays on top of the stack while the install steps run and becomes the global pemu
  // at the end, so each step must leave the stack as it found it.
  lua_newtable(L);  // pemu
  lua_newtable(L);
  // Maps callback ids to Lua functions; call_stored looks them up here.
  lua_setfield(L, LUA_REGISTRYINDEX, "pemu.callbacks");

  lua_pushcfunction(L, l_print);
  lua_setglobal(L, "print");
  lua_pushcfunction(L, l_print);
  lua_setfield(L, -2, "log");

  install_require(L, s);

  install_events(L, s);
  install_calls(L, s);
  install_keymap(L, s);
  install_timers(L, s);
  install_values(L, s);
  install_waits(L, s);

  lua_setglobal(L, "pemu");
  return 0;
}

}  // namespace

// Turns a module name into a file below the folder, with dots as separators: "ui.bar" becomes
// ui/bar.lua. A leading dot, an empty name, ".." and path separators are refused before the file
// system is touched.
std::expected<fs::path, std::string> module_path(const fs::path& folder, std::string_view name) {
  const std::string quoted = "require \"" + std::string(name) + "\": ";
  const bool plain = !name.empty() && name.front() != '.' && name.find("..") == std::string_view::npos &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_';
                     });
  if (!plain) return std::unexpected(quoted + "only plain module names next to init.lua can be loaded");
  std::string rel(name);
  std::replace(rel.begin(), rel.end(), '.', '/');
  rel += ".lua";
  std::error_code ec;
  const fs::path file = fs::canonical(folder / rel, ec);
  if (ec) return std::unexpected(quoted + ec.message());
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::unexpected(quoted + ec.message());
  // Both paths are canonical, so links are already resolved, and they are compared by component.
  // The whole root must be a prefix: with root /a/scripts, the file /a/scripts-old/x.lua differs
  // at the second component and is refused.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (r != root.end()) return std::unexpected(quoted + "the file is outside the script directory");
  const auto size = fs::file_size(file, ec);
  if (!ec && size > 1048576) return std::unexpected(quoted + "the file is larger than 1 MiB");
  return file;
}

// ---- Reports -------------------------------------------------------------

void report(Shared& s, std::string_view name, std::string_view message) {
  // What fails once the run is ending fails because of the end.
  if (s.options.run_end && s.options.run_end->cut_short()) return;
  s.log(Level::error, std::string(name) + ": " + std::string(message));
  std::string_view summary = message.substr(0, message.find('\n'));
  if (!summary.empty() && summary.back() == '\r') summary.remove_suffix(1);
  // The zero byte separates name and summary, so that "ab" with "c" and "a" with "bc" give
  // different keys.
  std::string key = std::string(name) + '\0' + std::string(summary);
  const Instant now = Clock::now();
  auto& times = s.state.error_times;
  // The log gets each error, the notification only one per key in ten seconds. A suppressed error
  // does not renew the time, so an error repeated every second notifies at 0, 10 and 20 seconds.
  if (auto it = times.find(key); it != times.end() && now - it->second < std::chrono::seconds(10)) return;
  // Keeps the map small; after clearing, an error notified a moment ago may be notified again.
  if (times.size() > 64) times.clear();
  times[std::move(key)] = now;
  Notification n;
  n.message = "Script error in " + std::string(name);
  n.detail = std::string(summary);
  n.level = Level::error;
  n.logged = true;
  s.host_call([&](Host& h) { h.notify(n); });
}

// For failures before a coroutine could run. The completion gets the whole text here, while settle
// passes on only the first line.
void settle_error(Shared& s, std::string_view name, const std::string& text, const Completion& completion) {
  report(s, name, text);
  if (completion) completion(std::unexpected(text));
}

// Finds the innermost script position among the first 32 stack levels, such as "init.lua:12", and
// skips C functions. Without a Lua frame of the script the result is empty.
std::optional<std::string> caller(lua_State* L) {
  lua_Debug ar;
  for (int level = 0; level < 32; ++level) {
    if (!lua_getstack(L, level, &ar)) break;
    if (!lua_getinfo(L, "Sl", &ar)) continue;
    if (std::strcmp(ar.what, "C") == 0) continue;
    // The runtime's own Lua (the waiting prelude, the sandbox's wrappers)
    // is no place in the script.
    if (std::strcmp(ar.source, "=pemu") == 0 || std::strcmp(ar.source, "=sandbox") == 0) continue;
    std::string src = ar.short_src[0] ? ar.short_src : "?";
    if (ar.currentline > 0) src += ":" + std::to_string(ar.currentline);
    return src;
  }
  return std::nullopt;
}

// ---- Coroutines ------------------------------------------------------------

namespace {

// Creating a thread and writing to a table can raise Lua errors, so this runs under the lua_pcall
// in thread. The table pemu.owned must already be in the registry; it marks the coroutine as one
// made by the runtime.
int l_make_thread(lua_State* L) {
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, "pemu.owned");
  lua_pushvalue(L, -2);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  return 1;
}

}  // namespace

// Takes the function on top of the main stack, also on failure, and moves it into a new coroutine.
// The registry reference keeps that coroutine from being collected, so whoever ends its use must
// release the reference.
std::expected<Thread, std::string> thread(Shared& s) {
  lua_State* L = s.lua;
  lua_pushcfunction(L, l_make_thread);
  lua_insert(L, -2);
  const int status = lua_pcall(L, 1, 1, 0);
  if (status != LUA_OK) {
    std::string text = describe(L, status);
    lua_pop(L, 1);
    return std::unexpected(std::move(text));
  }
  lua_State* co = lua_tothread(L, -1);
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  return Thread{co, ref};
}

// Runs the coroutine until it returns, fails or waits. Only the outermost call sets a deadline; a
// nested one ignores its limit and spends the time left to the outer one. After a finish the
// results stay on the coroutine's stack for the caller to read; in the other cases the stack is
// cleared.
Step resume(Shared& s, lua_State* co, int nargs, Duration limit) {
  const bool outermost = !s.deadline;
  if (outermost) {
    s.deadline_limit = limit;
    s.deadline = Clock::now() + limit;
    s.watchdog->arm(*s.deadline, co);
  } else {
    s.watchdog->enter(co);
  }
  int nres = 0;
  const int status = lua_resume(co, nullptr, nargs, &nres);
  if (outermost) {
    s.deadline.reset();
    s.watchdog->disarm();
  } else {
    s.watchdog->leave();
  }
  Step step;
  if (status == LUA_OK) {
    step.kind = Step::finished;
    step.results = nres;
    return step;
  }
  if (status != LUA_YIELD) {
    step.kind = Step::failed;
    // The error has to be read before the stack is cleared.
    step.error = describe(co, status);
    lua_settop(co, 0);
    return step;
  }
  const int base = lua_gettop(co) - nres + 1;
  lua_getfield(co, LUA_REGISTRYINDEX, "pemu.token");
  // The runtime's own waits yield a private token first, followed by the kind and its arguments.
  // The raw comparison runs no metamethod, and a yield without the token counts as a failure.
  const bool ours = nres > 0 && lua_rawequal(co, base, -1);
  lua_pop(co, 1);
  // Failure is the starting value, so a kind that no branch accepts ends with the error set at the
  // end.
  step.kind = Step::failed;
  if (!ours) {
    step.error = "coroutine.yield outside a coroutine of your own: use pemu.sleep or pemu.wait to pause";
    lua_settop(co, 0);
    return step;
  }
  const char* what = nres > 1 ? lua_tostring(co, base + 1) : nullptr;
  const std::string_view kind = what ? what : "";
  const Instant now = Clock::now();
  auto millis = [](double ms) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
  };
  if (kind == "sleep") {
    const double ms = lua_type(co, base + 2) == LUA_TNUMBER ? lua_tonumber(co, base + 2) : 0.0;
    step.kind = Step::paused;
    step.until = UntilTime{now + millis(ms)};
  } else if (kind == "wait" && lua_type(co, base + 2) == LUA_TSTRING) {
    UntilEvent ev;
    ev.name = lua_tostring(co, base + 2);
    if (lua_type(co, base + 4) == LUA_TNUMBER) ev.deadline = now + millis(lua_tonumber(co, base + 4));
    if (!lua_isnoneornil(co, base + 3)) {
      lua_pushvalue(co, base + 3);
      // The filter leaves the coroutine's stack before it is cleared, so it is kept in the
      // registry. The reference travels with the wait and must be released with it.
      ev.filter_ref = luaL_ref(co, LUA_REGISTRYINDEX);
    }
    step.kind = Step::paused;
    step.until = std::move(ev);
  } else if (kind == "exec" && lua_type(co, base + 2) == LUA_TNUMBER) {
    const double id = lua_tonumber(co, base + 2);
    std::uint64_t v = 0;
    // The constant is 2^64 once stored as a double. Casting a number that large to 64 bits is
    // undefined, so it is clamped first; zero, negative numbers and NaN give 0.
    if (id >= 18446744073709551615.0) v = UINT64_MAX;
    else if (id > 0) v = static_cast<std::uint64_t>(id);
    step.kind = Step::paused;
    step.until = UntilProgram{v};
  } else {
    step.error = "an unknown wait";
  }
  lua_settop(co, 0);
  return step;
}

// Releases only the Lua references. Taking the waiter off the list and calling its completion is
// left to the caller.
void drop_waiter(Shared& s, Waiter& w) {
  if (auto* ev = std::get_if<UntilEvent>(&w.until)) luaL_unref(s.lua, LUA_REGISTRYINDEX, ev->filter_ref);
  luaL_unref(s.lua, LUA_REGISTRYINDEX, w.thread_ref);
  w.thread_ref = LUA_NOREF;
}

void suspend(Shared& s, Thread t, std::string name, Completion completion, Until until) {
  // With 256 waiters stored the next one is refused: its references are released, the error is
  // reported and the completion hears of it, so its caller isn't left waiting.
  if (s.state.waiters.size() >= 256) {
    Waiter w{std::move(name), std::move(until), t.ref, std::move(completion)};
    const std::string message = "a script can keep at most 256 callbacks waiting";
    drop_waiter(s, w);
    report(s, w.name, message);
    if (w.completion) w.completion(std::unexpected(message));
    return;
  }
  s.state.waiters.push_back(Waiter{std::move(name), std::move(until), t.ref, std::move(completion)});
}

// Takes over the coroutine's reference and decides its fate after a step. A paused coroutine keeps
// its completion, which therefore runs only when a later step finishes or fails.
void settle(Shared& s, Thread t, Step step, std::string name, Completion completion) {
  switch (step.kind) {
    case Step::finished: {
      if (completion) {
        json::Value v;
        if (step.results > 0) {
          // The results are the top values of the stack: with a top of 5 and 2 results the first
          // is at 4. Only that one reaches the completion, and it must be converted before the
          // stack is cleared.
          const int first = lua_gettop(t.co) - step.results + 1;
          if (auto r = from_lua(t.co, first)) v = std::move(*r);
        }
        lua_settop(t.co, 0);
        luaL_unref(s.lua, LUA_REGISTRYINDEX, t.ref);
        completion(std::move(v));
      } else {
        lua_settop(t.co, 0);
        luaL_unref(s.lua, LUA_REGISTRYINDEX, t.ref);
      }
      return;
    }
    case Step::paused: suspend(s, t, std::move(name), std::move(completion), std::move(step.until)); return;
    case Step::failed: {
      luaL_unref(s.lua, LUA_REGISTRYINDEX, t.ref);
      report(s, name, step.error);
      if (completion) {
        // The report above got the full text; the completion gets its first line without the
        // traceback.
        std::string_view line = without_traceback(step.error);
        line = line.substr(0, line.find('\n'));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        completion(std::unexpected(std::string(line)));
      }
      return;
    }
  }
}

// The waiter must already be off the list, since settle may add it again as a new one. Its
// arguments must be the top nargs values of the main stack. Each resumption starts with a full
// callback limit, unless it runs inside another one.
void resume_waiter(Shared& s, Waiter w, int nargs) {
  if (auto* ev = std::get_if<UntilEvent>(&w.until)) {
    luaL_unref(s.lua, LUA_REGISTRYINDEX, ev->filter_ref);
    ev->filter_ref = LUA_NOREF;
  }
  lua_rawgeti(s.lua, LUA_REGISTRYINDEX, w.thread_ref);
  lua_State* co = lua_tothread(s.lua, -1);
  lua_pop(s.lua, 1);
  // The arguments were pushed on the main stack by the caller.
  lua_xmove(s.lua, co, nargs);
  Step step = resume(s, co, nargs, s.callback_limit);
  settle(s, Thread{co, w.thread_ref}, std::move(step), std::move(w.name), std::move(w.completion));
}

// Calls callbacks[id] with the value under `arg_ref` (or no value).
void call_stored(Shared& s, std::uint64_t id, int arg_ref, std::string name, Completion completion) {
  lua_State* L = s.lua;
  lua_getfield(L, LUA_REGISTRYINDEX, "pemu.callbacks");
  lua_rawgeti(L, -1, static_cast<lua_Integer>(id));
  lua_remove(L, -2);
  // An id without a function is no error, for instance when an earlier callback in the same round
  // removed it; the completion then gets a default value.
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    if (completion) completion(json::Value());
    return;
  }
  auto t = thread(s);
  if (!t) {
    settle_error(s, name, t.error(), completion);
    return;
  }
  int nargs = 0;
  if (arg_ref != LUA_NOREF) {
    // The registry is shared by all threads of a state, so the argument can be pushed straight
    // onto the coroutine. The reference itself stays with the caller.
    lua_rawgeti(t->co, LUA_REGISTRYINDEX, arg_ref);
    nargs = 1;
  }
  Step step = resume(s, t->co, nargs, s.callback_limit);
  settle(s, *t, std::move(step), std::move(name), std::move(completion));
}

// ---- Runtime -----------------------------------------------------------------

Runtime::Runtime(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
// Defaulted here, where Shared is a complete type, as the unique_ptr needs for deleting it. A move
// hands over the pointer only, so the addresses held by the Lua state stay valid.
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime() = default;

std::expected<Runtime, std::string> Runtime::create(std::unique_ptr<Host> host, Options options) {
  auto s = std::make_unique<Shared>();
  s->callback_limit = options.callback_limit;
  s->check = options.check;
  // The limit must be set before lua_newstate, which already allocates through limited_alloc. The
  // options are moved only after these fields have been read.
  s->memory.limit = options.memory_limit;
  s->host = std::move(host);
  s->context = s->host->context();
  s->options = std::move(options);
  s->watchdog = std::make_unique<Watchdog>(budget_hook_entry());
  s->execs = std::make_unique<exec::Execs>(s->options.exec_waker);
  lua_State* L = lua_newstate(limited_alloc, &s->memory);
  if (!L) return std::unexpected(std::string("out of memory: cannot create the Lua state"));
  s->lua = L;
  *static_cast<Shared**>(lua_getextraspace(L)) = s.get();
  lua_pushcfunction(L, l_construct);
  const int status = lua_pcall(L, 0, 0, 0);
  if (status != LUA_OK) return std::unexpected(std::string(without_traceback(describe(L, status))));
  return Runtime(std::move(s));
}

namespace {

// Runs the compiled chunk on top of the main stack in a new runtime
// coroutine under the load limit.
std::expected<std::pair<Thread, Step>, std::string> run_top(Shared& s) {
  auto t = thread(s);
  if (!t) return std::unexpected(std::string(without_traceback(t.error())));
  Step step = resume(s, t->co, 0, s.options.load_limit);
  return std::pair<Thread, Step>{*t, std::move(step)};
}

}  // namespace

// Success can also mean that the script is still waiting: its coroutine then stays on as a waiter
// under the script's name, and later errors go through report instead of this result.
std::expected<void, std::string> Runtime::load_source(std::string_view source, std::string_view name) {
  Shared& s = *shared_;
  lua_State* L = s.lua;
  s.state.script_name = std::string(name);
  s.state.digest = platform::sha256_hex(source);
  const std::string chunk = "@" + std::string(name);
  int status = luaL_loadbufferx(L, source.data(), source.size(), chunk.c_str(), "t");
  if (status != LUA_OK) {
    std::string text(without_traceback(describe(L, status)));
    lua_pop(L, 1);
    return std::unexpected(std::move(text));
  }
  auto run = run_top(s);
  if (!run) return std::unexpected(std::move(run.error()));
  auto& [t, step] = *run;
  switch (step.kind) {
    case Step::finished:
      lua_settop(t.co, 0);
      luaL_unref(L, LUA_REGISTRYINDEX, t.ref);
      return {};
    case Step::failed:
      luaL_unref(L, LUA_REGISTRYINDEX, t.ref);
      // In check mode an error that carries this marker is a deliberate stop, not a failure of the
      // script.
      if (s.check && step.error.find("pemu-check-stop") != std::string::npos) return {};
      return std::unexpected(std::string(without_traceback(step.error)));
    case Step::paused:
      if (s.check) {
        // A check does not wait, so both references are released here and the place is noted
        // unless an earlier stop was recorded.
        if (auto* ev = std::get_if<UntilEvent>(&step.until)) luaL_unref(L, LUA_REGISTRYINDEX, ev->filter_ref);
        luaL_unref(L, LUA_REGISTRYINDEX, t.ref);
        if (!s.state.check_stop) s.state.check_stop = std::string(name) + ", where it first waits";
        return {};
      }
      suspend(s, t, std::string(name), nullptr, std::move(step.until));
      return {};
  }
  return {};
}

std::expected<void, std::string> Runtime::load_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(path.string() + ": " + text.error());
  std::string name = platform::utf8::lossy(path.filename().string());
  if (name.empty()) name = "script";
  return load_source(*text, name);
}

std::expected<std::string, std::string> Runtime::eval(std::string_view line) {
  Shared& s = *shared_;
  lua_State* L = s.lua;
  // Trying the line as an expression first makes "1 + 2" print 3. "x = 5" does not compile after
  // "return", so it is compiled as written, and a syntax error is reported for that second form.
  const std::string with_return = "return " + std::string(line);
  int status = luaL_loadbufferx(L, with_return.data(), with_return.size(), "=repl", "t");
  if (status != LUA_OK) {
    lua_pop(L, 1);
    status = luaL_loadbufferx(L, line.data(), line.size(), "=repl", "t");
    if (status != LUA_OK) {
      std::string text = describe(L, status);
      lua_pop(L, 1);
      return std::unexpected(std::move(text));
    }
  }
  auto run = run_top(s);
  if (!run) return std::unexpected(std::move(run.error()));
  auto& [t, step] = *run;
  switch (step.kind) {
    case Step::finished: {
      std::string out;
      const int first = lua_gettop(t.co) - step.results + 1;
      for (int i = 0; i < step.results; ++i) {
        if (i) out += '\t';
        out += inspect(t.co, first + i);
      }
      lua_settop(t.co, 0);
      luaL_unref(L, LUA_REGISTRYINDEX, t.ref);
      return out;
    }
    case Step::failed:
      luaL_unref(L, LUA_REGISTRYINDEX, t.ref);
      return std::unexpected(std::string(without_traceback(step.error)));
    // The prompt gets an empty answer at once. There is no completion, so values returned after
    // the wait are dropped, while errors are reported as "repl".
    case Step::paused: suspend(s, t, "repl", nullptr, std::move(step.until)); return std::string();
  }
  return std::string();
}

Layer Runtime::layer() const { return shared_->state.layer; }

// Reading the flag also clears it, so a change is announced to one caller only.
bool Runtime::take_layer_changed() { return std::exchange(shared_->state.layer_changed, false); }

Summary Runtime::summary() const {
  const State& st = shared_->state;
  Summary out;
  out.asked_programs = st.asked;
  out.check_stop = st.check_stop;
  out.handlers = st.handlers.size();
  out.timers = st.timers.size();
  out.keys = st.layer.bindings.size() + st.layer.unbound_keys.size();
  out.modes = st.layer.modes.size();
  out.commands = st.layer.commands.size();
  return out;
}

std::int32_t Runtime::exit_code() const { return shared_->state.exit_code; }
bool Runtime::stopped() const { return shared_->state.stopped; }
std::size_t Runtime::waiter_count() const { return shared_->state.waiters.size(); }
std::size_t Runtime::timer_count() const { return shared_->state.timers.size(); }
std::size_t Runtime::handler_count() const { return shared_->state.handlers.size(); }

// The earliest moment at which run_timers has work: a timer, a program's deadline or a waiter's
// time. Waits for a program have no time of their own, as pump ends them.
std::optional<Instant> Runtime::next_timer() const {
  std::optional<Instant> next;
  auto consider = [&](Instant at) {
    if (!next || at < *next) next = at;
  };
  for (const auto& t : shared_->state.timers) consider(t.due);
  if (auto at = shared_->execs->next_deadline()) consider(*at);
  for (const auto& w : shared_->state.waiters) {
    if (const auto* u = std::get_if<UntilTime>(&w.until)) consider(u->at);
    else if (const auto* e = std::get_if<UntilEvent>(&w.until); e && e->deadline) consider(*e->deadline);
  }
  return next;
}

void Runtime::run_timers(Instant now) {
  Shared& s = *shared_;
  s.execs->kill_overdue(now);
  std::vector<std::uint64_t> due;
  for (auto& t : s.state.timers) {
    if (t.due > now) continue;
    due.push_back(t.id);
    // Counts from now, not from the missed time: a 100 ms timer due at 0 but run at 350 fires once
    // and is next due at 450.
    if (t.interval) t.due = now + *t.interval;
  }
  std::erase_if(s.state.timers, [&](const Timer& t) { return !t.interval && t.due <= now; });
  // Callbacks run only after the list has been updated, because they may add or remove timers
  // themselves. Only the ids are kept for this loop.
  for (std::uint64_t id : due) call_stored(s, id, LUA_NOREF, "timer", nullptr);

  std::vector<Waiter> ready;
  auto& ws = s.state.waiters;
  for (auto it = ws.begin(); it != ws.end();) {
    std::optional<Instant> at;
    if (const auto* u = std::get_if<UntilTime>(&it->until)) at = u->at;
    else if (const auto* e = std::get_if<UntilEvent>(&it->until)) at = e->deadline;
    if (at && *at <= now) {
      // Ready waiters are moved out first, since resuming one can append to the list being walked.
      // An event wait without a deadline stays.
      ready.push_back(std::move(*it));
      it = ws.erase(it);
    } else {
      ++it;
    }
  }
  // No arguments are passed, so a wait that ran out of time resumes without a value.
  for (auto& w : ready) resume_waiter(s, std::move(w), 0);
}

void Runtime::call_callback(std::uint64_t id, const json::Value* argument, std::string_view name,
                            Completion completion) {
  Shared& s = *shared_;
  int ref = LUA_NOREF;
  if (argument) {
    if (!to_lua(s.lua, *argument)) {
      settle_error(s, name, "recursion limit exceeded", completion);
      return;
    }
    ref = luaL_ref(s.lua, LUA_REGISTRYINDEX);
  }
  call_stored(s, id, ref, std::string(name), std::move(completion));
  // By now the value has been pushed onto the coroutine if it ran, so the reference can go even if
  // the callback is waiting. Lua ignores LUA_NOREF here.
  luaL_unref(s.lua, LUA_REGISTRYINDEX, ref);
}

void Runtime::pump() {
  Shared& s = *shared_;
  // Cleared before the events are drained; clearing afterwards could wipe out the wake for an
  // event that arrived in between.
  s.execs->clear_wake_pending();
  while (auto e = s.execs->next(Duration::zero())) record_exec_event(s, s.lua, std::move(*e));
  std::vector<std::pair<Waiter, exec::Finished>> done;
  auto& ws = s.state.waiters;
  for (auto it = ws.begin(); it != ws.end();) {
    const auto* p = std::get_if<UntilProgram>(&it->until);
    std::optional<exec::Finished> f = p ? s.execs->take(p->exec_id) : std::nullopt;
    if (f) {
      done.emplace_back(std::move(*it), std::move(*f));
      it = ws.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [w, f] : done) {
    // Leaves the result on the main stack, from which resume_waiter moves it to the coroutine as
    // its single argument.
    push_exec_result(s.lua, f);
    resume_waiter(s, std::move(w), 1);
  }
}

std::size_t Runtime::exec_count() const { return shared_->execs->count(); }

void Runtime::report_error(std::string_view where, std::string_view message) {
  // Errors from outside go through the same logging and ten-second limit as the script's own.
  script::report(*shared_, where, message);
}

}  // namespace pemu::script
