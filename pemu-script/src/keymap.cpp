// pemu.keymap (bindings, removals, modes, mode switches) and pemu.command:
// the script's key layer, and running a binding's or command's target when
// the host reports one.
#include <algorithm>

#include "internal.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/script/calls.hpp"
#include "pemu/script/keys.hpp"
#include "runtime_steps.hpp"

namespace pemu::script {

namespace {

using Fail = std::unexpected<std::string>;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool mode_name(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), name_char); }

std::string text_at(lua_State* L, int idx) {
  std::size_t len = 0;
  const char* p = lua_tolstring(L, idx, &len);
  return std::string(p, len);
}

// An optional text field of the table at `idx` (a number reads as its text).
std::expected<std::optional<std::string>, std::string> text_field(lua_State* L, int idx, const char* name) {
  const int t = raw_field(L, idx, name);
  std::optional<std::string> out;
  if (t == LUA_TSTRING || t == LUA_TNUMBER) {
    lua_pushvalue(L, -1);
    out = text_at(L, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  if (t != LUA_TNIL && t != LUA_TSTRING && t != LUA_TNUMBER)
    return Fail(std::string(name) + ": string expected, got " + lua_typename(L, t));
  return out;
}

std::expected<bool, std::string> bool_field(lua_State* L, int idx, const char* name) {
  const int t = raw_field(L, idx, name);
  const bool v = lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (t != LUA_TNIL && t != LUA_TBOOLEAN) return Fail(std::string(name) + ": boolean expected, got " + lua_typename(L, t));
  return v;
}

std::expected<void, std::string> known_mode(const Shared& s, const std::string& name, const std::string& label) {
  for (const auto& m : s.state.layer.modes)
    if (m.name == name) return {};
  return Fail(label + ": no mode is named \"" + name + "\"; declare it first with pemu.keymap.mode(\"" + name + "\")");
}

struct Chord {
  std::optional<std::string> mode;
  std::string keys;
};

std::expected<Chord, std::string> split_mode(const Shared& s, const std::string& text, const std::string& label) {
  const auto slash = text.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(slash), name_char))
    return Chord{std::nullopt, text};
  Chord c;
  c.mode = text.substr(0, slash);
  if (auto known = known_mode(s, *c.mode, label); !known) return Fail(known.error());
  const std::string_view rest = platform::utf8::trim_white_space(std::string_view(text).substr(slash + 1));
  bool one = !rest.empty();
  for (std::size_t i = 0; one && i < rest.size();) {
    const auto d = platform::utf8::decode(rest, i);
    if (d.kind == platform::utf8::Decoded::Valid && platform::utf8::is_white_space(d.scalar)) one = false;
    i += d.length ? d.length : 1;
  }
  if (!one) return Fail(label + ": a key in a mode is one keystroke, not a sequence");
  c.keys = std::string(rest);
  return c;
}

// The target forms: an action name, {action=, args=}, {mode=} or a function.
std::expected<BindingTarget, std::string> target(const Shared& s, lua_State* L, int idx, const std::string& label) {
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: return BindingTarget{BindingTarget::Action{text_at(L, idx), json::Object{}}};
    case LUA_TFUNCTION: return BindingTarget{BindingTarget::Callback{}};
    case LUA_TTABLE: break;
    default: return Fail(label + ": the target is an action name, {action=, args=}, {mode=} or a function");
  }
  const int mt = raw_field(L, idx, "mode");
  if (mt != LUA_TNIL) {
    const bool leave = mt == LUA_TBOOLEAN && !lua_toboolean(L, -1);
    std::optional<std::string> name;
    if (mt == LUA_TSTRING) name = text_at(L, -1);
    lua_pop(L, 1);
    if (leave) return BindingTarget{BindingTarget::ModeSwitch{}};
    if (!name) return Fail(label + ": mode is a mode's name, or false to leave the mode");
    if (auto known = known_mode(s, *name, label); !known) return Fail(known.error());
    return BindingTarget{BindingTarget::ModeSwitch{std::move(name)}};
  }
  lua_pop(L, 1);
  auto action = text_field(L, idx, "action");
  if (!action) return Fail(label + ": " + action.error());
  if (!*action) return Fail(label + ": a table target needs action = \"name\" or mode = \"name\"");
  BindingTarget::Action a{std::move(**action), json::Object{}};
  const int at = raw_field(L, idx, "args");
  if (at != LUA_TNIL) {
    auto args = from_lua(L, -1);
    lua_pop(L, 1);
    if (!args) return Fail(label + ": " + args.error());
    a.args = std::move(*args);
  } else {
    lua_pop(L, 1);
  }
  return BindingTarget{std::move(a)};
}

// Only warns: a name the window does not list may still be one the app
// learns later. A list that could not be had is an empty one, so every name
// then draws the warning. A check run asks Pemu nothing, so it cannot tell.
void check_action(Shared& s, const BindingTarget& t, const std::string& label) {
  const auto* a = std::get_if<BindingTarget::Action>(&t.what);
  if (!a || a->name.starts_with("script.") || s.check) return;
  if (!s.state.action_names) {
    std::vector<std::string> names;
    auto list = s.host_call([&](Host& h) { return h.actions(); });
    if (list)
      for (const auto& row : *list)
        if (const json::Value* n = row.find("name"); n && n->is_string()) names.push_back(n->as_string());
    s.state.action_names = std::move(names);
  }
  const auto& names = *s.state.action_names;
  if (std::find(names.begin(), names.end(), a->name) != names.end()) return;
  s.log(Level::warning, label + ": no window action is named \"" + a->name + "\" (pemutal actions lists them)");
}

std::string trimmed_keys(lua_State* L, int idx) {
  std::size_t len = 0;
  const char* p = lua_tolstring(L, idx, &len);
  return std::string(platform::utf8::trim_white_space(std::string_view(p, len)));
}

bool same_place(const Binding& b, const Chord& c) { return b.keys == c.keys && b.mode == c.mode; }

int l_set(lua_State* L) {
  luaL_checkstring(L, 1);
  if (!lua_isnoneornil(L, 3)) luaL_checktype(L, 3, LUA_TTABLE);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    Shared& s = shared_of(L);
    const std::string text = trimmed_keys(L, 1);
    if (text.empty()) return Fail(std::string("pemu.keymap.set: keys are empty"));
    const std::string label = "pemu.keymap.set(\"" + text + "\")";
    auto chord = split_mode(s, text, label);
    if (!chord) return Fail(chord.error());
    if (auto warning = keys::check(chord->keys)) s.log(Level::warning, label + ": " + *warning);
    auto t = target(s, L, 2, label);
    if (!t) return Fail(t.error());
    check_action(s, *t, label);
    Binding b;
    if (lua_istable(L, 3)) {
      auto desc = text_field(L, 3, "desc");
      if (!desc) return Fail(label + ": " + desc.error());
      b.desc = std::move(*desc);
    }
    b.source = caller(L);
    b.id = ++s.state.next_id;
    if (std::holds_alternative<BindingTarget::Callback>(t->what)) {
      lua_pushvalue(L, 2);
      store_callback(L, b.id);
    }
    b.keys = chord->keys;
    b.mode = chord->mode;
    b.target = std::move(*t);
    auto& list = s.state.layer.bindings;
    std::erase_if(list, [&](const Binding& o) { return same_place(o, *chord); });
    list.push_back(std::move(b));
    s.state.layer_changed = true;
    lua_pushinteger(L, static_cast<lua_Integer>(list.back().id));
    return 1;
  });
}

int l_del(lua_State* L) {
  luaL_checkstring(L, 1);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    Shared& s = shared_of(L);
    const std::string text = trimmed_keys(L, 1);
    const std::string label = "pemu.keymap.del(\"" + text + "\")";
    auto chord = split_mode(s, text, label);
    if (!chord) return Fail(chord.error());
    auto& layer = s.state.layer;
    std::erase_if(layer.bindings, [&](const Binding& o) { return same_place(o, *chord); });
    if (!chord->mode &&
        std::find(layer.unbound_keys.begin(), layer.unbound_keys.end(), chord->keys) == layer.unbound_keys.end())
      layer.unbound_keys.push_back(chord->keys);
    s.state.layer_changed = true;
    return 0;
  });
}

int l_mode(lua_State* L) {
  luaL_checkstring(L, 1);
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    Shared& s = shared_of(L);
    Mode m;
    m.name = text_at(L, 1);
    if (!mode_name(m.name))
      return Fail("pemu.keymap.mode: name \"" + m.name + "\" must be letters, digits, - or _");
    if (lua_istable(L, 2)) {
      auto exclusive = bool_field(L, 2, "exclusive");
      if (!exclusive) return Fail("pemu.keymap.mode: " + exclusive.error());
      auto once = bool_field(L, 2, "once");
      if (!once) return Fail("pemu.keymap.mode: " + once.error());
      auto desc = text_field(L, 2, "desc");
      if (!desc) return Fail("pemu.keymap.mode: " + desc.error());
      m.exclusive = *exclusive;
      m.once = *once;
      m.desc = std::move(*desc);
    }
    m.source = caller(L);
    auto& modes = s.state.layer.modes;
    std::erase_if(modes, [&](const Mode& o) { return o.name == m.name; });
    modes.push_back(std::move(m));
    s.state.layer_changed = true;
    lua_pushvalue(L, 1);
    return 1;
  });
}

// enter (upvalue true) and exit (false).
int l_switch(lua_State* L) {
  const bool enter = lua_toboolean(L, lua_upvalueindex(1));
  const char* given = luaL_optstring(L, 1, nullptr);
  Shared& s = shared_of(L);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    std::optional<std::string> mode;
    if (enter) {
      if (!given) return Fail(std::string("pemu.keymap.enter: which mode?"));
      mode = std::string(given);
      if (auto known = known_mode(s, *mode, "pemu.keymap.enter"); !known) return Fail(known.error());
    }
    if (s.check) {
      if (!s.state.check_stop) s.state.check_stop = caller(L);
      return Fail(std::string("pemu-check-stop: pemu.keymap.enter is not run by --check"));
    }
    auto done = s.host_call([&](Host& h) { return h.set_mode(mode); });
    if (!done) return Fail(done.error().display());
    return 0;
  });
}

int l_command(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    Shared& s = shared_of(L);
    auto name = text_field(L, 1, "name");
    if (!name) return Fail("pemu.command: " + name.error());
    if (!*name) return Fail(std::string("pemu.command: name is required"));
    Command c;
    c.name = std::move(**name);
    const bool good = !c.name.empty() && std::all_of(c.name.begin(), c.name.end(), [](char ch) {
      return name_char(ch) || ch == '.';
    });
    if (!good) return Fail("pemu.command: name \"" + c.name + "\" must be letters, digits, - _ or .");
    auto title = text_field(L, 1, "title");
    if (!title) return Fail("pemu.command: " + title.error());
    const bool blank = !*title || platform::utf8::trim_white_space(**title).empty();
    c.title = blank ? c.name : **title;
    const std::string label = "pemu.command(\"" + c.name + "\")";
    const int rt = raw_field(L, 1, "run");
    const int run = lua_gettop(L);
    std::expected<BindingTarget, std::string> t = Fail(std::string());
    if (rt == LUA_TSTRING) {
      BindingTarget::Action a{text_at(L, run), json::Object{}};
      if (raw_field(L, 1, "args") != LUA_TNIL) {
        auto args = from_lua(L, -1);
        if (!args) return Fail(label + ": " + args.error());
        a.args = std::move(*args);
      }
      lua_pop(L, 1);
      t = BindingTarget{std::move(a)};
    } else {
      t = target(s, L, run, label);
    }
    if (!t) return Fail(t.error());
    if (std::holds_alternative<BindingTarget::ModeSwitch>(t->what))
      return Fail(label + ": a palette command cannot enter a mode; bind a key to {mode = ...}");
    check_action(s, *t, label);
    auto desc = text_field(L, 1, "desc");
    if (!desc) return Fail(label + ": " + desc.error());
    auto description = text_field(L, 1, "description");
    if (!description) return Fail(label + ": " + description.error());
    c.description = *desc ? std::move(*desc) : std::move(*description);
    auto destructive = bool_field(L, 1, "destructive");
    if (!destructive) return Fail(label + ": " + destructive.error());
    c.destructive = *destructive;
    c.source = caller(L);
    c.id = ++s.state.next_id;
    if (std::holds_alternative<BindingTarget::Callback>(t->what)) {
      lua_pushvalue(L, run);
      store_callback(L, c.id);
    }
    c.target = std::move(*t);
    auto& list = s.state.layer.commands;
    std::erase_if(list, [&](const Command& o) { return o.name == c.name; });
    list.push_back(std::move(c));
    s.state.layer_changed = true;
    lua_pushinteger(L, static_cast<lua_Integer>(list.back().id));
    return 1;
  });
}

}  // namespace

void install_keymap(lua_State* L, Shared&) {
  lua_createtable(L, 0, 5);
  lua_pushcfunction(L, l_set);
  lua_setfield(L, -2, "set");
  lua_pushcfunction(L, l_del);
  lua_setfield(L, -2, "del");
  lua_pushcfunction(L, l_mode);
  lua_setfield(L, -2, "mode");
  lua_pushboolean(L, 1);
  lua_pushcclosure(L, l_switch, 1);
  lua_setfield(L, -2, "enter");
  lua_pushboolean(L, 0);
  lua_pushcclosure(L, l_switch, 1);
  lua_setfield(L, -2, "exit");
  lua_setfield(L, -2, "keymap");
  lua_pushcfunction(L, l_command);
  lua_setfield(L, -2, "command");
}

namespace {

void run_target(Runtime& rt, Shared& s, const BindingTarget& t, std::uint64_t id, const json::Value& value,
                const std::string& label, Completion reply) {
  if (const auto* a = std::get_if<BindingTarget::Action>(&t.what)) {
    auto result = perform(s, a->name, a->args);
    if (!result) {
      report(s, label, result.error());
      if (reply) reply(std::unexpected(result.error()));
    } else if (reply) {
      reply(std::move(*result));
    }
    return;
  }
  if (std::holds_alternative<BindingTarget::Callback>(t.what)) {
    rt.call_callback(id, &value, label, std::move(reply));
    return;
  }
  // Entering or leaving a mode is the host's own doing.
  if (reply) reply(json::Value());
}

}  // namespace

void Runtime::run_binding(std::uint64_t id, const json::Value& value) {
  Shared& s = *shared_;
  const auto& list = s.state.layer.bindings;
  auto it = std::find_if(list.begin(), list.end(), [&](const Binding& b) { return b.id == id; });
  if (it == list.end()) return;
  // Copied: the target may change the layer while it runs.
  const BindingTarget t = it->target;
  run_target(*this, s, t, id, value, "key " + it->keys, nullptr);
}

void Runtime::run_command(std::uint64_t id, const json::Value& arguments, Completion reply) {
  Shared& s = *shared_;
  const auto& list = s.state.layer.commands;
  auto it = std::find_if(list.begin(), list.end(), [&](const Command& c) { return c.id == id; });
  if (it == list.end()) {
    if (reply) reply(std::unexpected(std::string("the script no longer has this command")));
    return;
  }
  const BindingTarget t = it->target;
  run_target(*this, s, t, id, arguments, "command " + it->name, std::move(reply));
}

}  // namespace pemu::script
