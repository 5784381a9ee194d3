// Pausing runtime coroutines (pemu.sleep, pemu.wait), timers, pemu.stop,
// program grants, event handlers and the delivery of script events.
#include <cmath>
#include <cstring>

#include "internal.hpp"
#include "pemu/script/events.hpp"
#include "runtime_steps.hpp"

namespace pemu::script {

namespace {

// Raises the text as it is, without the source position luaL_error would put in front.
int raise(lua_State* L, const char* message) {
  lua_pushstring(L, message);
  return lua_error(L);
}

// ---- Waits ---------------------------------------------------------------

constexpr const char* pemu_prelude = R"lua(
local token, owned, check_sleep, check_wait, start_exec, run_exec, can_yield = ...
local running, yield, isyieldable, error = coroutine.running, coroutine.yield, coroutine.isyieldable, error
local function ours()
  local co, main = running()
  return not main and owned[co] == true
end
local function guard(name)
  if not ours() then
    error(name .. " works directly in a callback or a script's top level, not in a coroutine of your own", 3)
  end
end
local api = {}
function api.sleep(ms)
  ms = check_sleep(ms)
  guard("pemu.sleep")
  yield(token, "sleep", ms)
end
function api.wait(event, filter, timeout)
  timeout = check_wait(event, filter, timeout)
  guard("pemu.wait")
  return yield(token, "wait", event, filter, timeout)
end
-- A module's top level or a function run from native code cannot pause:
-- there the program runs to its end instead.
function api.exec(argv, opts)
  if ours() and can_yield() and isyieldable() then return yield(token, "exec", start_exec(argv, opts)) end
  return run_exec(argv, opts)
end
return api
)lua";

int l_check_sleep(lua_State* L) {
  // The type test comes first, so a numeric string such as "5" is refused rather than converted,
  // and isfinite rules out NaN and infinity. The prelude runs this before its coroutine guard, so
  // a bad argument is reported first.
  const bool ok = lua_type(L, 1) == LUA_TNUMBER && std::isfinite(lua_tonumber(L, 1)) && lua_tonumber(L, 1) >= 0 &&
                  lua_tonumber(L, 1) <= 86400000.0;
  if (!ok) return raise(L, "pemu.sleep takes milliseconds, from 0 to 86400000");
  lua_pushnumber(L, lua_tonumber(L, 1));
  return 1;
}

int l_check_wait(lua_State* L) {
  // Testing the type first keeps lua_tostring from converting a number argument in place.
  if (lua_type(L, 1) != LUA_TSTRING || !events::is_known(lua_tostring(L, 1))) {
    lua_pushfstring(L, "pemu.wait: unknown event \"%s\"; pemu.events lists them", luaL_tolstring(L, 1, nullptr));
    return lua_error(L);
  }
  const int ft = lua_type(L, 2);
  if (ft != LUA_TNONE && ft != LUA_TNIL && ft != LUA_TTABLE && ft != LUA_TFUNCTION)
    return raise(L, "pemu.wait: the filter is a table of fields to match, or a function");
  // Returns nil for no timeout, and the prelude passes that on in its yield. A timeout of 0 is
  // refused below, unlike a sleep of 0.
  if (lua_isnoneornil(L, 3)) {
    lua_pushnil(L);
    return 1;
  }
  const bool ok = lua_type(L, 3) == LUA_TNUMBER && std::isfinite(lua_tonumber(L, 3)) && lua_tonumber(L, 3) > 0 &&
                  lua_tonumber(L, 3) <= 86400000.0;
  if (!ok) return raise(L, "pemu.wait: the timeout is milliseconds, more than 0");
  lua_pushnumber(L, lua_tonumber(L, 3));
  return 1;
}

// A false answer makes the prelude's exec take the blocking l_run_exec path instead of yielding.
int l_can_yield(lua_State* L) {
  lua_pushboolean(L, shared_of(L).execs->can_wake());
  return 1;
}

// The range from tab to carriage return also covers newline, vertical tab and form feed. Unlike
// isspace it does not depend on the locale.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Works in two passes. The first validates the whole list and may raise, so it holds no C++
// objects; the second, inside guarded, builds the vectors and asks the host. A bad entry therefore
// stops the call before any state changes.
int l_require_grant(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    // Drops the value and leaves the key on top, where both the check and the next lua_next need
    // it.
    lua_pop(L, 1);
    if (lua_type(L, -1) != LUA_TSTRING || std::strcmp(lua_tostring(L, -1), "exec") != 0) {
      lua_pushfstring(L, "pemu.require_grant: there are no \"%s\" grants; exec is the one there is",
                      luaL_tolstring(L, -1, nullptr));
      return lua_error(L);
    }
  }
  lua_getfield(L, 1, "exec");  // 2
  if (!lua_isnil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
  // A missing `exec` counts as an empty list, which ends with true and no question to the host.
  const lua_Integer n = lua_isnil(L, 2) ? 0 : static_cast<lua_Integer>(lua_rawlen(L, 2));
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_rawgeti(L, 2, i);
    if (lua_type(L, -1) != LUA_TSTRING) return luaL_error(L, "pemu.require_grant: exec is a list of program names");
    std::size_t len = 0;
    const char* p = lua_tolstring(L, -1, &len);
    bool ok = false;
    // Needs at least one character that is not blank, so "" and "  " stay refused.
    for (std::size_t k = 0; k < len; ++k) {
      if (is_space(static_cast<unsigned char>(p[k]))) continue;
      ok = true;
    }
    // Surrounding blanks are trimmed; a blank left inside is refused.
    std::size_t b = 0, e = len;
    while (b < e && is_space(static_cast<unsigned char>(p[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(p[e - 1]))) --e;
    // Checks only the trimmed range: " git " leaves `git` and passes, while "git log" has a blank
    // inside and fails.
    for (std::size_t k = b; k < e; ++k)
      if (is_space(static_cast<unsigned char>(p[k]))) ok = false;
    if (!ok) {
      lua_pushfstring(L, "pemu.require_grant: \"%s\" is not a program name", p);
      return lua_error(L);
    }
    lua_pop(L, 1);
  }
  return guarded(L, [&]() -> std::expected<int, std::string> {
    Shared& s = shared_of(L);
    std::vector<std::string> missing;
    for (lua_Integer i = 1; i <= n; ++i) {
      lua_rawgeti(L, 2, i);
      std::string_view name = lua_tostring(L, -1);
      while (!name.empty() && is_space(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
      while (!name.empty() && is_space(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
      // Copied before the pop, because the view points into the Lua string on the stack.
      std::string prog(name);
      lua_pop(L, 1);
      auto& asked = s.state.asked;
      // Records each distinct program the script named, including those already granted and those
      // seen in check mode.
      if (std::find(asked.begin(), asked.end(), prog) == asked.end()) asked.push_back(prog);
      auto& granted = s.state.granted;
      if (std::find(granted.begin(), granted.end(), prog) == granted.end() &&
          std::find(missing.begin(), missing.end(), prog) == missing.end())
        missing.push_back(std::move(prog));
    }
    bool answer = true;
    // `missing` has no duplicates and no granted names, so the host is asked only when something
    // new is needed.
    if (!missing.empty()) {
      // In check mode the host is not asked and nothing is granted.
      if (s.check) {
        answer = false;
      } else {
        // One question covers all missing programs. The request takes a copy because the names are
        // moved into `granted` afterwards; on a refusal nothing is stored, so a later call asks
        // again.
        GrantRequest req{s.state.script_name, s.state.digest, missing};
        answer = s.host_call([&](Host& h) { return h.grant(req); });
        if (answer)
          for (auto& m : missing) s.state.granted.push_back(std::move(m));
      }
    }
    lua_pushboolean(L, answer);
    return 1;
  });
}

// ---- Timers and stop ---------------------------------------------------------

int add_timer(lua_State* L, bool repeat) {
  const bool ok = lua_type(L, 1) == LUA_TNUMBER && std::isfinite(lua_tonumber(L, 1)) && lua_tonumber(L, 1) >= 0 &&
                  lua_tonumber(L, 1) <= 86400.0;
  if (!ok) return raise(L, "a timer's delay is seconds, from 0 to 86400");
  luaL_checktype(L, 2, LUA_TFUNCTION);
  Shared& s = shared_of(L);
  if (s.state.timers.size() >= 256) return raise(L, "a script can keep at most 256 timers");
  Duration d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(lua_tonumber(L, 1)));
  // Only repeating timers have a floor: a period of 0.1 s becomes 0.5 s, while a single timer with
  // delay 0 is due at once.
  if (repeat) d = std::max<Duration>(d, std::chrono::milliseconds(500));
  // Timers and event handlers draw from the same counter, which lets l_off find either kind by its
  // id alone.
  const std::uint64_t id = ++s.state.next_id;
  lua_pushvalue(L, 2);
  // The function is stored before the timer is listed, so an error raised while storing leaves no
  // timer without a callback.
  store_callback(L, id);
  // With at most 256 timers, reserving that many means the push_back below does not reallocate.
  s.state.timers.reserve(256);
  s.state.timers.push_back(Timer{repeat ? std::optional<Duration>(d) : std::nullopt, id, Clock::now() + d});
  lua_pushinteger(L, static_cast<lua_Integer>(id));
  return 1;
}

int l_after(lua_State* L) { return add_timer(L, false); }
int l_every(lua_State* L) { return add_timer(L, true); }

int l_stop(lua_State* L) {
  lua_Integer code = 0;
  if (!lua_isnoneornil(L, 1)) {
    code = luaL_checkinteger(L, 1);
    if (code < INT32_MIN || code > INT32_MAX) return luaL_argerror(L, 1, "exit code out of range");
  }
  Shared& s = shared_of(L);
  // Only records the code and the flag. The function then returns normally, so it does not itself
  // interrupt the Lua code that called it.
  s.state.exit_code = static_cast<std::int32_t>(code);
  s.state.stopped = true;
  return 0;
}

// ---- Events --------------------------------------------------------------------

int l_on(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  if (!events::is_known(name)) {
    // The message is built in a Lua buffer rather than a std::string, since lua_error may jump out
    // without running destructors.
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    luaL_addstring(&b, "pemu.on: unknown event \"");
    luaL_addstring(&b, name);
    luaL_addstring(&b, "\"; one of: ");
    bool first = true;
    for (const auto& e : events::known) {
      if (!first) luaL_addstring(&b, ", ");
      first = false;
      luaL_addlstring(&b, e.name.data(), e.name.size());
    }
    luaL_pushresult(&b);
    return lua_error(L);
  }
  return guarded(L, [&]() -> std::expected<int, std::string> {
    Shared& s = shared_of(L);
    const std::uint64_t id = ++s.state.next_id;
    // store_callback takes the function off the top of the stack, so a copy is pushed for it.
    lua_pushvalue(L, 2);
    store_callback(L, id);
    // Handlers are appended, and emit walks this list from the front, so they are called in the
    // order they were registered.
    s.state.handlers.emplace_back(id, name);
    lua_pushinteger(L, static_cast<lua_Integer>(id));
    return 1;
  });
}

int l_off(lua_State* L) {
  lua_Integer id = 0;
  if (lua_isinteger(L, 1)) {
    id = lua_tointeger(L, 1);
  } else {
    const double d = luaL_checknumber(L, 1);
    // Accepts a float that is a whole number in integer range, so 3.0 works as 3 while 2.5 is
    // refused.
    if (std::trunc(d) != d || !lua_numbertointeger(d, &id)) return luaL_argerror(L, 1, "an id is a whole number");
  }
  if (id < 0) return luaL_argerror(L, 1, "an id is not negative");
  Shared& s = shared_of(L);
  const auto uid = static_cast<std::uint64_t>(id);
  // The id may name a handler or a timer, so both lists are searched. An unknown id removes
  // nothing and is not an error.
  std::erase_if(s.state.handlers, [&](const auto& h) { return h.first == uid; });
  std::erase_if(s.state.timers, [&](const Timer& t) { return t.id == uid; });
  // Clears the registry entry too; otherwise the function would stay reachable and never be
  // collected.
  drop_callback(L, uid);
  return 0;
}

}  // namespace

void store_callback(lua_State* L, std::uint64_t id) {
  lua_getfield(L, LUA_REGISTRYINDEX, "pemu.callbacks");
  // Moves the table below the function, so that rawseti finds the function on top and pops it. The
  // caller's stack ends one value shorter.
  lua_insert(L, -2);
  lua_rawseti(L, -2, static_cast<lua_Integer>(id));
  lua_pop(L, 1);
}

void drop_callback(lua_State* L, std::uint64_t id) {
  lua_getfield(L, LUA_REGISTRYINDEX, "pemu.callbacks");
  lua_pushnil(L);
  lua_rawseti(L, -2, static_cast<lua_Integer>(id));
  lua_pop(L, 1);
}

int stop_here(lua_State* L, Shared& s, std::string_view message) {
  // Keeps only the first location where a message with this marker was raised; later ones leave it
  // untouched.
  if (message.find("pemu-check-stop") != std::string_view::npos && !s.state.check_stop) s.state.check_stop = caller(L);
  lua_pushlstring(L, message.data(), message.size());
  return lua_error(L);
}

void install_events(lua_State* L, Shared&) {
  lua_pushcfunction(L, l_on);
  lua_setfield(L, -2, "on");
  lua_pushcfunction(L, l_off);
  lua_setfield(L, -2, "off");
  lua_createtable(L, 0, static_cast<int>(events::known.size()));
  for (const auto& e : events::known) {
    lua_pushlstring(L, e.description.data(), e.description.size());
    // A string_view need not end in a zero byte, which lua_setfield expects, so the name goes
    // through a std::string.
    lua_setfield(L, -2, std::string(e.name).c_str());
  }
  lua_setfield(L, -2, "events");
}

void install_timers(lua_State* L, Shared&) {
  lua_pushcfunction(L, l_after);
  lua_setfield(L, -2, "after");
  lua_pushcfunction(L, l_every);
  lua_setfield(L, -2, "every");
  lua_pushcfunction(L, l_stop);
  lua_setfield(L, -2, "stop");
}

void install_waits(lua_State* L, Shared&) {
  // Weak keys let a coroutine be collected even though it is listed here. The prelude looks up the
  // running coroutine in this table to tell the runtime's own from those a script created.
  lua_newtable(L);  // owned
  lua_newtable(L);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_setfield(L, LUA_REGISTRYINDEX, "pemu.owned");
  // A table is equal only to itself, so putting this one first in a yield sets the prelude's
  // pauses apart from other yields.
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "pemu.token");

  if (luaL_loadbufferx(L, pemu_prelude, std::strlen(pemu_prelude), "=pemu", "t") != LUA_OK) lua_error(L);
  // The seven values must be pushed in the order the prelude unpacks from `...`, and the count in
  // lua_call must match. The prelude also reads the global `coroutine`, so that library has to be
  // open by now.
  lua_getfield(L, LUA_REGISTRYINDEX, "pemu.token");
  lua_getfield(L, LUA_REGISTRYINDEX, "pemu.owned");
  lua_pushcfunction(L, l_check_sleep);
  lua_pushcfunction(L, l_check_wait);
  lua_pushcfunction(L, l_start_exec);
  lua_pushcfunction(L, l_run_exec);
  lua_pushcfunction(L, l_can_yield);
  lua_call(L, 7, 1);
  for (const char* f : {"sleep", "wait", "exec"}) {
    lua_getfield(L, -1, f);
    // With the function on top, the api table is at -2 and the pemu table at -3, so each function
    // lands in pemu.
    lua_setfield(L, -3, f);
  }
  lua_pop(L, 1);
  lua_pushcfunction(L, l_require_grant);
  lua_setfield(L, -2, "require_grant");
}

// ---- Delivery ----------------------------------------------------------------------

namespace {

// Whether the payload P (on the main stack at `payload`) matches the filter
// of a waiter; an error text when the filter failed.
std::expected<bool, std::string> matches(Shared& s, const Waiter& w, int payload) {
  lua_State* L = s.lua;
  const auto& ev = std::get<UntilEvent>(w.until);
  // A waiter without a filter accepts each event of its name.
  if (ev.filter_ref == LUA_NOREF || ev.filter_ref == LUA_REFNIL) return true;
  lua_rawgeti(L, LUA_REGISTRYINDEX, ev.filter_ref);
  if (lua_isfunction(L, -1)) {
    lua_pushvalue(L, payload);
    // Sets a time limit only when none is running. A filter reached from code already under a
    // deadline stays within that one and must not clear it on return.
    const bool outermost = !s.deadline;
    if (outermost) {
      s.deadline_limit = s.callback_limit;
      s.deadline = Clock::now() + s.callback_limit;
    }
    const int status = lua_pcall(L, 1, 1, 0);
    if (outermost) s.deadline.reset();
    if (status != LUA_OK) {
      // describe reads the error on top of the stack, so the pop has to follow it.
      std::string text = describe(L, status);
      lua_pop(L, 1);
      return std::unexpected(std::move(text));
    }
    const bool yes = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return yes;
  }
  // Filter and payload both go through from_lua, which normalises numbers, so a filter value of
  // 1.0 matches a payload value of 1.
  auto filter = from_lua(L, -1);
  lua_pop(L, 1);
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto p = from_lua(L, payload);
  if (!p) return std::unexpected(std::move(p.error()));
  const json::Object* fo = filter->if_object();
  // An empty unmarked table converts to an object without fields and matches everything in the
  // loop below. This line gives an empty marked array the same meaning; a list with elements
  // matches nothing.
  if (!fo) return filter->is_array() && filter->as_array().empty();
  // Every filter field must match, and extra payload fields are ignored. A field also matches by
  // the `id` inside the payload's value: `{tab=3}` accepts a payload whose tab is `{id=3}`.
  for (const auto& [k, v] : *fo) {
    const json::Value* got = p->find(k);
    if (!got) return false;
    if (*got == v) continue;
    const json::Value* id = got->find("id");
    if (id && *id == v) continue;
    return false;
  }
  return true;
}

}  // namespace

std::size_t Runtime::emit(std::string_view name, const json::Value& payload) {
  Shared& s = *shared_;
  lua_State* L = s.lua;
  std::size_t count = 0;

  // Waiters for this event leave the shared list before any of them runs, because a resumed
  // coroutine may change that list. One that waits for the same event again is not resumed twice
  // by this call.
  std::vector<Waiter> taken;
  auto& ws = s.state.waiters;
  for (auto it = ws.begin(); it != ws.end();) {
    const auto* ev = std::get_if<UntilEvent>(&it->until);
    if (ev && ev->name == name) {
      taken.push_back(std::move(*it));
      it = ws.erase(it);
    } else {
      ++it;
    }
  }
  if (!taken.empty()) {
    const int top = lua_gettop(L);
    // A payload nested too deeply to convert is delivered as nil, so the waiters still get an
    // answer.
    if (!to_lua(L, payload)) lua_pushnil(L);
    const int p = lua_gettop(L);
    std::vector<Waiter> unmatched;
    for (auto& w : taken) {
      auto m = matches(s, w, p);
      // A failing filter ends its waiter: it is dropped, the full text is reported, and the
      // completion receives the text without the traceback. It does not count as delivered.
      if (!m) {
        const std::string text = m.error();
        drop_waiter(s, w);
        report(s, w.name, text);
        if (w.completion) w.completion(std::unexpected(std::string(without_traceback(text))));
        continue;
      }
      if (!*m) {
        unmatched.push_back(std::move(w));
        continue;
      }
      // Pushes a copy because resume_waiter takes its argument from the top, while `p` must stay
      // for the remaining waiters.
      lua_pushvalue(L, p);
      resume_waiter(s, std::move(w), 1);
      ++count;
    }
    // Returned only after the loop, so they now stand behind waiters added while it ran.
    for (auto& w : unmatched) ws.push_back(std::move(w));
    lua_settop(L, top);
  }

  // The ids are copied because a handler may call pemu.on or pemu.off during delivery. Handlers
  // added by the waiters resumed above are included, but those added by a handler wait for the
  // next event.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, ev] : s.state.handlers)
    if (ev == name) ids.push_back(id);
  if (!ids.empty()) {
    if (!to_lua(L, payload)) lua_pushnil(L);
    // The payload is converted once and kept under one registry reference, which must live until
    // the last call below has been made.
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    const std::string label = "pemu.on(\"" + std::string(name) + "\")";
    for (std::uint64_t id : ids) call_stored(s, id, ref, label, nullptr);
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    // Counts the handlers collected above, whatever came of each call.
    count += ids.size();
  }
  return count;
}

// Handlers and waiters for `focus` alone do not count, and neither do waiters paused for something
// other than an event.
bool Runtime::wants_engine_events() const {
  for (const auto& [id, ev] : shared_->state.handlers)
    if (ev != "focus") return true;
  for (const auto& w : shared_->state.waiters)
    if (const auto* e = std::get_if<UntilEvent>(&w.until); e && e->name != "focus") return true;
  return false;
}

}  // namespace pemu::script
