// Engine calls from scripts: pemu.call and one function per offered control
// method, pemu.methods, and the window's app actions through pemu.action and
// pemu.actions. Every call blocks the runtime until the daemon answers; the
// time it waits is not charged to the running callback.
#include <cmath>

#include "internal.hpp"
#include "pemu/proto/methods/json_schema.hpp"
#include "pemu/script/calls.hpp"
#include "pemu/script/engine.hpp"

namespace pemu::script {

namespace {

constexpr Duration default_call_limit = std::chrono::seconds(10);
constexpr Duration action_limit = std::chrono::seconds(12);

// The params argument at `idx` as JSON: nil or absent is {}.
std::expected<json::Value, std::string> params_at(lua_State* L, int idx) {
  if (lua_isnoneornil(L, idx)) return json::Value(json::Object{});
  return from_lua(L, idx);
}

// Raises `message` the way stop_here does, once the caller's C++ objects
// are gone (see guarded): a check stop records the calling line first.
template <class F>
int call_guarded(lua_State* L, F&& body) {
  Shared& s = shared_of(L);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    auto r = body();
    if (!r && r.error().find(check_mark) != std::string::npos && !s.state.check_stop) s.state.check_stop = caller(L);
    return r;
  });
}

// Pushes the JSON result; a value nested too deep is an error.
std::expected<int, std::string> push_result(lua_State* L, const json::Value& v) {
  if (auto pushed = to_lua(L, v); !pushed) return std::unexpected(pushed.error());
  return 1;
}

int l_call(lua_State* L) {
  luaL_checkstring(L, 1);
  if (!lua_isnoneornil(L, 3)) luaL_checktype(L, 3, LUA_TTABLE);
  std::optional<double> timeout;
  if (lua_istable(L, 3)) {
    lua_getfield(L, 3, "timeout");
    if (!lua_isnil(L, -1)) {
      int isnum = 0;
      const lua_Number t = lua_tonumberx(L, -1, &isnum);
      if (!isnum) return luaL_error(L, "timeout: number expected, got %s", luaL_typename(L, -1));
      timeout = t;
    }
    lua_pop(L, 1);
  }
  return call_guarded(L, [&]() -> std::expected<int, std::string> {
    Shared& s = shared_of(L);
    const std::string method = lua_tostring(L, 1);
    auto params = params_at(L, 2);
    if (!params) return std::unexpected(std::move(params.error()));
    auto limit = seconds_option(timeout, default_call_limit);
    if (!limit) return std::unexpected(std::move(limit.error()));
    auto result = call_method(s, method, *params, *limit);
    if (!result) return std::unexpected(std::move(result.error()));
    return push_result(L, *result);
  });
}

// pemu.<a>.<b>(params, opts): pemu.call as it was when the table was built.
int l_method(lua_State* L) {
  lua_settop(L, 2);
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_call(L, 3, LUA_MULTRET);
  return lua_gettop(L) - 2;
}

// What pemu.action hands back when the name is one of the script's own
// palette commands with a Lua function: that function and its argument are
// pushed, to be called once the C++ objects are gone.
constexpr int own_function = -1;

// A "script." name that names one of the script's palette commands.
const Command* own_command(const Shared& s, std::string_view name) {
  constexpr std::string_view prefix = "script.";
  if (!name.starts_with(prefix)) return nullptr;
  const std::string_view rest = name.substr(prefix.size());
  for (const auto& c : s.state.layer.commands)
    if (c.name == rest) return &c;
  return nullptr;
}

int action_done(lua_State*, int, lua_KContext) { return 1; }

int l_action(lua_State* L) {
  luaL_checkstring(L, 1);
  lua_settop(L, 2);
  const int results = call_guarded(L, [&]() -> std::expected<int, std::string> {
    Shared& s = shared_of(L);
    std::string name = lua_tostring(L, 1);
    auto params = params_at(L, 2);
    if (!params) return std::unexpected(std::move(params.error()));
    if (const Command* c = own_command(s, name)) {
      if (const auto* a = std::get_if<BindingTarget::Action>(&c->target.what)) {
        // The command's own action and arguments, whatever the caller gave.
        name = a->name;
        *params = a->args;
      } else if (std::holds_alternative<BindingTarget::Callback>(c->target.what)) {
        lua_getfield(L, LUA_REGISTRYINDEX, "pemu.callbacks");
        lua_rawgeti(L, -1, static_cast<lua_Integer>(c->id));
        lua_remove(L, -2);
        lua_createtable(L, 0, 2);
        lua_pushliteral(L, "script");
        lua_setfield(L, -2, "origin");
        if (auto pushed = to_lua(L, *params); !pushed) {
          lua_pop(L, 2);
          return std::unexpected(pushed.error());
        }
        lua_setfield(L, -2, "args");
        return own_function;
      } else {
        lua_pushnil(L);
        return 1;
      }
    }
    if (s.check) return std::unexpected("pemu-check-stop: pemu.action(\"" + name + "\") is not run by --check");
    auto result = perform(s, name, *params);
    if (!result) return std::unexpected(std::move(result.error()));
    return push_result(L, *result);
  });
  if (results != own_function) return results;
  // On the caller's coroutine, which the function may pause; its errors
  // reach the caller of pemu.action.
  lua_callk(L, 1, 1, 0, action_done);
  return action_done(L, LUA_OK, 0);
}

// pemu.actions.<key>(params): the action named by the key with "_" read as
// "-"; a new function on every read.
int action_of_done(lua_State* L, int, lua_KContext) { return lua_gettop(L) - 1; }

int l_action_of(lua_State* L) {
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_callk(L, 2, LUA_MULTRET, 0, action_of_done);
  return action_of_done(L, LUA_OK, 0);
}

int l_action_lookup(lua_State* L) {
  size_t len = 0;
  const char* key = luaL_checklstring(L, 2, &len);
  luaL_Buffer b;
  char* out = luaL_buffinitsize(L, &b, len);
  for (size_t i = 0; i < len; ++i) out[i] = key[i] == '_' ? '-' : key[i];
  luaL_pushresultsize(&b, len);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushcclosure(L, l_action_of, 2);
  return 1;
}

}  // namespace

std::expected<Duration, std::string> seconds_option(std::optional<double> timeout, Duration fallback) {
  if (!timeout) return fallback;
  const double t = *timeout;
  if (!(t > 0 && t <= 600)) return std::unexpected(std::string("timeout is seconds, more than 0 and at most 600"));
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(t));
}

std::expected<json::Value, std::string> call_method(Shared& s, std::string_view method, const json::Value& params,
                                                    Duration limit) {
  const std::string name(method);
  if (auto reason = api::reserved(method))
    return std::unexpected(name + " is not available to scripts: " + std::string(*reason));
  const api::ApiMethod* m = api::find(method);
  if (!m) return std::unexpected("unknown Engine method \"" + name + "\"; pemu.methods lists them");
  if (m->params) {
    if (auto valid = proto::json_schema::validate(params, *m->params, "params"); !valid)
      return std::unexpected(name + ": " + valid.error());
  }
  if (s.check) return std::unexpected("pemu-check-stop: " + name + " is not run by --check");
  auto reply = s.host_call([&](Host& h) { return h.request(method, params, limit); });
  if (!reply) return std::unexpected(name + ": " + reply.error().display());
  return std::move(*reply);
}

std::expected<json::Value, std::string> perform(Shared& s, std::string_view action, const json::Value& params) {
  json::Object args;
  args.insert_or_assign("action", json::Value(std::string(action)));
  args.insert_or_assign("args", params);
  const json::Value request(std::move(args));
  auto reply = s.host_call([&](Host& h) { return h.request("app.perform", request, action_limit); });
  if (!reply) return std::unexpected(std::string(action) + ": " + reply.error().display());
  if (const json::Value* result = reply->find("result")) return *result;
  return json::Value();
}

void install_calls(lua_State* L, Shared&) {
  // The pemu table is on top.
  const int pemu = lua_gettop(L);
  lua_pushcfunction(L, l_call);
  lua_pushvalue(L, -1);
  lua_setfield(L, pemu, "call");
  const int call = lua_gettop(L);
  lua_newtable(L);
  const int listing = lua_gettop(L);
  for (const auto& m : api::methods()) {
    lua_pushlstring(L, m.summary.data(), m.summary.size());
    lua_setfield(L, listing, std::string(m.name).c_str());
    lua_pushvalue(L, pemu);
    std::string_view rest = m.name;
    for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
      const std::string segment(rest.substr(0, dot));
      rest.remove_prefix(dot + 1);
      lua_getfield(L, -1, segment.c_str());
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, segment.c_str());
      } else if (!lua_istable(L, -1)) {
        luaL_error(L, "pemu.%s: table expected, got %s", segment.c_str(), luaL_typename(L, -1));
      }
      lua_remove(L, -2);
    }
    lua_pushlstring(L, m.name.data(), m.name.size());
    lua_pushvalue(L, call);
    lua_pushcclosure(L, l_method, 2);
    lua_setfield(L, -2, std::string(rest).c_str());
    lua_pop(L, 1);
  }
  lua_setfield(L, pemu, "methods");
  lua_pop(L, 1);  // call

  lua_pushcfunction(L, l_action);
  lua_pushvalue(L, -1);
  lua_setfield(L, pemu, "action");
  lua_newtable(L);
  lua_newtable(L);
  lua_pushvalue(L, -3);
  lua_pushcclosure(L, l_action_lookup, 1);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  lua_setfield(L, pemu, "actions");
  lua_pop(L, 1);  // action
}

}  // namespace pemu::script
