// Lua values and JSON, the printable form of any value, error texts and the
// UTC dates of os.date.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::script {

namespace {

constexpr const char* array_mark = "pemu.array";

// Compares metatables by identity with the one shared table in the registry, so a metatable set by
// a script does not count as the mark. With no metatable nothing has been pushed, which is why the
// early return pops nothing.
bool has_array_mark(lua_State* L, int idx) {
  if (!lua_getmetatable(L, idx)) return false;
  lua_getfield(L, LUA_REGISTRYINDEX, array_mark);
  const bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

std::string type_name(lua_State* L, int idx) { return lua_typename(L, lua_type(L, idx)); }

// Lua to JSON without normalising numbers. Reads only with raw accesses, so
// no metamethod runs and nothing raises.
std::expected<json::Value, std::string> convert(lua_State* L, int idx, int depth,
                                                std::vector<const void*>& open) {
  // The recursive calls pass -1, and the pushes below would shift a relative index, so it is made
  // absolute first.
  idx = lua_absindex(L, idx);
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return json::Value();
    case LUA_TBOOLEAN: return json::Value(lua_toboolean(L, idx) != 0);
    case LUA_TNUMBER:
      // The integer and float subtypes stay apart here: 2 becomes an integer and 2.0 a float. Only
      // from_lua folds them together afterwards.
      if (lua_isinteger(L, idx)) return json::Value(static_cast<std::int64_t>(lua_tointeger(L, idx)));
      return json::Value(json::Number::from_f64(lua_tonumber(L, idx)));
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* p = lua_tolstring(L, idx, &n);
      const std::string_view s(p, n);
      if (!platform::utf8::valid(s)) return std::unexpected(std::string("string is not valid UTF-8"));
      return json::Value(s);
    }
    case LUA_TTABLE: break;
    default: return std::unexpected("unsupported value type `" + type_name(L, idx) + "`");
  }
  // `depth` is the number of tables already open around this one, so exactly max_depth nested
  // tables pass and one more fails. That is the same limit to_lua applies in the other direction.
  if (depth >= max_depth) return std::unexpected(std::string("recursion limit exceeded"));
  // `open` holds only the tables on the path from the root to here. A table that contains itself
  // is refused, while one table used in two sibling fields is converted twice.
  const void* me = lua_topointer(L, idx);
  for (const void* p : open)
    if (p == me) return std::unexpected(std::string("recursive table detected"));
  if (!lua_checkstack(L, 4)) return std::unexpected(std::string("recursion limit exceeded"));
  open.push_back(me);
  // A default-constructed expected holds a value, so `if (out)` further down means that neither
  // loop stored an error.
  std::expected<json::Value, std::string> out;
  const auto len = static_cast<lua_Integer>(lua_rawlen(L, idx));
  // A positive raw length makes the table an array, read from 1 to len without visiting other
  // keys. An empty table becomes an object unless it carries the mark, which lets a decoded `[]`
  // encode as `[]` again instead of `{}`.
  if (len > 0 || has_array_mark(L, idx)) {
    json::Array a;
    a.reserve(static_cast<std::size_t>(len));
    for (lua_Integer i = 1; i <= len; ++i) {
      // A hole inside the range reads as nil and so becomes a JSON null, the reverse of the gap
      // push_json leaves for one.
      lua_rawgeti(L, idx, i);
      auto v = convert(L, -1, depth + 1, open);
      lua_pop(L, 1);
      if (!v) {
        out = std::unexpected(std::move(v.error()));
        break;
      }
      a.push_back(std::move(*v));
    }
    if (out) out = json::Value(std::move(a));
  } else {
    json::Object::container members;
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      // This test must come before lua_tolstring, which would turn a number key into a string in
      // place and confuse the following lua_next.
      if (lua_type(L, -2) != LUA_TSTRING) {
        out = std::unexpected("table key must be a string, not " + type_name(L, -2));
        // Leaving the loop early must remove both the key and the value. On the normal path only
        // the value is popped, because lua_next needs the key to find its successor.
        lua_pop(L, 2);
        break;
      }
      std::size_t n = 0;
      const char* k = lua_tolstring(L, -2, &n);
      std::string key(k, n);
      auto v = convert(L, -1, depth + 1, open);
      lua_pop(L, 1);
      if (!v) {
        out = std::unexpected(std::move(v.error()));
        // The value is already gone, so only the key is left to remove.
        lua_pop(L, 1);
        break;
      }
      if (!platform::utf8::valid(key)) {
        out = std::unexpected(std::string("string is not valid UTF-8"));
        lua_pop(L, 1);
        break;
      }
      members.emplace_back(std::move(key), std::move(*v));
    }
    if (out) out = json::Value(json::Object::from_unsorted(std::move(members)));
  }
  // Reached on success and on failure alike once the table was pushed, so the path is correct
  // again for the parent's next element.
  open.pop_back();
  return out;
}

// Counts nested containers: a scalar is 0, `[]` is 1 and `[[1]]` is 2.
std::size_t depth_of(const json::Value& v) {
  std::size_t d = 0;
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) d = std::max(d, depth_of(e));
    return d + 1;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& [k, e] : *o) d = std::max(d, depth_of(e));
    return d + 1;
  }
  return 0;
}

// Leaves exactly one value on the stack. It recurses without a depth check of its own, so to_lua
// measures the value first.
void push_json(lua_State* L, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::null: lua_pushnil(L); return;
    case json::Value::Kind::boolean: lua_pushboolean(L, v.as_bool()); return;
    case json::Value::Kind::number: {
      const auto& n = v.as_number();
      // An unsigned value that fits a Lua integer stays exact. One above INT64_MAX, such as
      // 9223372036854775808, becomes a float and may lose its low digits.
      if (n.is_i64()) lua_pushinteger(L, n.i64());
      else if (n.is_u64() && n.u64() <= static_cast<std::uint64_t>(INT64_MAX))
        lua_pushinteger(L, static_cast<lua_Integer>(n.u64()));
      else lua_pushnumber(L, n.to_f64());
      return;
    }
    case json::Value::Kind::string: {
      const auto& s = v.as_string();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case json::Value::Kind::array: {
      const auto& a = v.as_array();
      lua_checkstack(L, 3);
      lua_createtable(L, static_cast<int>(a.size()), 0);
      lua_Integer i = 0;
      for (const auto& e : a) {
        ++i;
        // The index has already advanced, so `[1,null,3]` sets t[1] and t[3] and leaves t[2] nil
        // instead of moving the 3 down.
        if (e.is_null()) continue;
        push_json(L, e);
        lua_rawseti(L, -2, i);
      }
      // The mark is set even on an empty array, the one case where the table's contents cannot
      // tell an array from an object. install_os must have created it; otherwise nil is pushed
      // here and the table stays unmarked.
      lua_getfield(L, LUA_REGISTRYINDEX, array_mark);
      lua_setmetatable(L, -2);
      return;
    }
    case json::Value::Kind::object: {
      const auto& o = v.as_object();
      lua_checkstack(L, 3);
      lua_createtable(L, 0, static_cast<int>(o.size()));
      for (const auto& [k, e] : o) {
        // Lua tables cannot hold nil, so a null member is simply absent: `{"a":null}` becomes an
        // empty table.
        if (e.is_null()) continue;
        push_json(L, e);
        lua_setfield(L, -2, k.c_str());
      }
      return;
    }
  }
}

void append_escape(std::string& out, char32_t c) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Keeps whole floats as floats, which inspect relies on. The path list starts empty for each
// top-level call.
std::expected<json::Value, std::string> from_lua_raw(lua_State* L, int idx) {
  std::vector<const void*> open;
  return convert(L, idx, 0, open);
}

std::expected<json::Value, std::string> from_lua(lua_State* L, int idx) {
  auto v = from_lua_raw(L, idx);
  if (!v) return v;
  return normalize(std::move(*v));
}

json::Value normalize(json::Value value) {
  if (auto* a = value.if_array()) {
    for (auto& e : *a) e = normalize(std::move(e));
    return value;
  }
  if (auto* o = value.if_object()) {
    for (auto& [k, e] : *o) e = normalize(std::move(e));
    return value;
  }
  if (const auto* n = value.if_number(); n && n->is_f64()) {
    const double d = n->f64();
    // NaN and infinity fail the first comparison and are kept as floats, so the cast never sees a
    // value out of range. The bound is strict: 9007199254740991.0 is converted and
    // 9007199254740992.0 is not.
    if (std::abs(d) < 9007199254740992.0 && std::trunc(d) == d)
      return json::Value(static_cast<std::int64_t>(d));
  }
  return value;
}

// Measures the depth before anything is pushed. On failure the stack is therefore unchanged, and
// callers that need a value push their own substitute.
std::expected<void, std::string> to_lua(lua_State* L, const json::Value& v) {
  if (depth_of(v) > static_cast<std::size_t>(max_depth))
    return std::unexpected(std::string("recursion limit exceeded"));
  push_json(L, v);
  return {};
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string inspect_string(std::string_view bytes) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto d = platform::utf8::decode(bytes, pos);
    // Malformed bytes are shown as U+FFFD, and decoding continues after the length the decoder
    // reports, so the result is valid UTF-8 for any input.
    if (d.kind != platform::utf8::Decoded::Valid) {
      out += "\xEF\xBF\xBD";
      pos += d.length;
      continue;
    }
    const char32_t c = d.scalar;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF)
          append_escape(out, c);
        else
          out.append(bytes.substr(pos, d.length));
    }
    pos += d.length;
  }
  out += '"';
  return out;
}

std::string inspect(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) return std::to_string(lua_tointeger(L, idx));
      return float_text(lua_tonumber(L, idx));
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* p = lua_tolstring(L, idx, &n);
      return inspect_string(std::string_view(p, n));
    }
    case LUA_TTABLE: {
      // A table that has no JSON form, for instance one with a cycle, a function inside or a mix
      // of key types, falls back to a plain placeholder instead of an error.
      auto v = from_lua_raw(L, idx);
      if (!v) return "<table>";
      return json::to_pretty(*v);
    }
    case LUA_TFUNCTION: return "<function>";
    default: return "<" + type_name(L, idx) + ">";
  }
}

// Reads the error object on top of the stack and leaves it there for the caller to pop. It does
// not call __tostring, so a table error gives `(error object is a table value)`.
std::string describe(lua_State* L, int status) {
  std::string text;
  const int t = lua_type(L, -1);
  if (t == LUA_TSTRING || t == LUA_TNUMBER) {
    std::size_t n = 0;
    const char* p = lua_tolstring(L, -1, &n);
    text.assign(p, n);
  } else {
    text = "(error object is a " + type_name(L, -1) + " value)";
  }
  if (status == LUA_ERRMEM) return "out of memory: " + text;
  return text;
}

// Top-level strings appear without quotes and with malformed bytes replaced, while other values go
// through inspect. The arguments "a" and nil give `a`, a tab and `nil`; an empty range gives an
// empty line.
std::string join(lua_State* L, int first, int last) {
  std::string line;
  for (int i = first; i <= last; ++i) {
    if (i > first) line += '\t';
    if (lua_type(L, i) == LUA_TSTRING) {
      std::size_t n = 0;
      const char* p = lua_tolstring(L, i, &n);
      line += platform::utf8::lossy(std::string_view(p, n));
    } else {
      line += inspect(L, i);
    }
  }
  return line;
}

// The result is a view into `text`, so the caller must keep that string alive. Text without the
// marker comes back whole.
std::string_view without_traceback(std::string_view text) {
  const auto at = text.find("\nstack traceback:");
  return at == std::string_view::npos ? text : text.substr(0, at);
}

std::string date(std::optional<std::string_view> format, std::optional<std::int64_t> time) {
  std::int64_t t = 0;
  if (time) {
    t = *time;
  } else {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    t = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  std::string_view fmt = format ? *format : std::string_view("%c");
  // A leading `!` asks for UTC in os.date. The output is UTC either way, so the sign is only
  // dropped.
  if (!fmt.empty() && fmt.front() == '!') fmt.remove_prefix(1);

  // Days since 1970-01-01 and the second of that day, counting back for
  // negative times; then the civil date of the proleptic Gregorian calendar.
  std::int64_t days = t / 86400;
  // C++ division rounds toward zero, so a time before 1970 leaves a negative remainder. For t =
  // -1, days is 0 and secs is -1, which the correction turns into day -1 and second 86399, or
  // 1969-12-31 23:59:59.
  std::int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // The calculation counts years from March, which puts a leap day at the end of its year. For t =
  // 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, giving day 1, month 1 and
  // year 1970.
  const std::int64_t z = days + 719468;
  // Subtracting 146096 first makes the division round down for negative z: -1 gives era -1 and doe
  // 146096, so doe stays non-negative.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next civil year:
  // 369 + 1600 + 1 = 1970 in the example above.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const std::int64_t hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;

  // Valid only for 0 to 99, which month, day, hour, minute and second respect. The year goes
  // through to_string instead and is not padded.
  auto two = [](std::string& out, std::int64_t v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  std::string out;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    // A lone `%` at the end has no letter to read, so it is printed as it is.
    if (i + 1 == fmt.size()) {
      out += '%';
      break;
    }
    const char c = fmt[++i];
    switch (c) {
      case 'Y': out += std::to_string(year); break;
      case 'm': two(out, month); break;
      case 'd': two(out, day); break;
      case 'H': two(out, hour); break;
      case 'M': two(out, minute); break;
      case 'S': two(out, second); break;
      case 'c':
        out += std::to_string(year);
        out += '-';
        two(out, month);
        out += '-';
        two(out, day);
        out += ' ';
        two(out, hour);
        out += ':';
        two(out, minute);
        out += ':';
        two(out, second);
        out += " UTC";
        break;
      case '%': out += '%'; break;
      // Unsupported conversions are copied through unchanged, so `%B` prints `%B` and raises no
      // error.
      default:
        out += '%';
        out += c;
    }
  }
  return out;
}

// ---- The pemu values and the os table ---------------------------------

namespace {

int l_notify(lua_State* L) {
  // The checks that can raise come first, while only plain values and pointers are live. A Lua
  // error may leave by longjmp, which would skip the destructor of a std::string.
  luaL_checkstring(L, 1);
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
  Level level = Level::info;
  const char* detail = nullptr;
  std::size_t detail_len = 0;
  if (lua_istable(L, 2)) {
    lua_getfield(L, 2, "level");
    if (!lua_isnil(L, -1)) {
      if (lua_type(L, -1) != LUA_TSTRING) return luaL_error(L, "pemu.notify: level must be a string");
      const std::string_view l = lua_tostring(L, -1);
      if (l == "info") level = Level::info;
      else if (l == "success") level = Level::success;
      else if (l == "warning" || l == "warn") level = Level::warning;
      else if (l == "error") level = Level::error;
      else {
        lua_pushliteral(L, "pemu.notify: level is info, success, warning or error");
        return lua_error(L);
      }
    }
    lua_getfield(L, 2, "detail");
    if (!lua_isnil(L, -1)) {
      if (lua_type(L, -1) != LUA_TSTRING) return luaL_error(L, "pemu.notify: detail must be a string");
      // The string stays on the stack, unpopped, so this pointer remains valid until the
      // notification copies it.
      detail = lua_tolstring(L, -1, &detail_len);
    }
  }
  std::size_t title_len = 0;
  const char* title = lua_tolstring(L, 1, &title_len);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    Notification n;
    n.message.assign(title, title_len);
    if (detail) n.detail = std::string(detail, detail_len);
    n.level = level;
    shared_of(L).host_call([&](Host& h) { h.notify(n); });
    return 0;
  });
}

int l_encode(lua_State* L) {
  // Pads a missing argument with nil, so `encode()` gives `null` rather than reading an invalid
  // index.
  lua_settop(L, 1);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    auto v = from_lua(L, 1);
    if (!v) return std::unexpected(std::move(v.error()));
    const std::string text = json::to_text(*v);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  });
}

int l_decode(lua_State* L) {
  std::size_t n = 0;
  const char* p = luaL_checklstring(L, 1, &n);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    auto v = json::parse(std::string_view(p, n));
    if (!v) return std::unexpected("pemu.json.decode: " + v.error().display());
    auto pushed = to_lua(L, *v);
    // Parsing can succeed and still fail here, when the document nests deeper than to_lua accepts.
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    return 1;
  });
}

int l_inspect(lua_State* L) {
  lua_settop(L, 1);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    const std::string text = inspect(L, 1);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  });
}

int l_time(lua_State* L) {
  // A table gets its own message because standard os.time accepts one. Other arguments except nil
  // fail the type check below.
  if (lua_istable(L, 1)) {
    lua_pushliteral(L, "os.time takes no table here; use os.date");
    return lua_error(L);
  }
  if (!lua_isnoneornil(L, 1)) luaL_checktype(L, 1, LUA_TNIL);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  lua_pushinteger(L, std::max<lua_Integer>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  return 1;
}

// Measures fractional seconds from the shared clock_origin, not processor time as the standard
// os.clock does.
int l_clock(lua_State* L) {
  const auto elapsed = Clock::now() - shared_of(L).clock_origin;
  lua_pushnumber(L, std::chrono::duration<double>(elapsed).count());
  return 1;
}

int l_difftime(lua_State* L) {
  const double a = luaL_checknumber(L, 1);
  const double b = lua_isnoneornil(L, 2) ? 0.0 : luaL_checknumber(L, 2);
  lua_pushnumber(L, a - b);
  return 1;
}

int l_date(lua_State* L) {
  const char* f = nullptr;
  std::size_t fn = 0;
  if (!lua_isnoneornil(L, 1)) f = luaL_checklstring(L, 1, &fn);
  std::optional<std::int64_t> t;
  if (!lua_isnoneornil(L, 2)) t = luaL_checkinteger(L, 2);
  return guarded(L, [&]() -> std::expected<int, std::string> {
    // A missing format selects the default in date(), while an empty string is passed on and gives
    // an empty result.
    const std::string text = date(f ? std::optional<std::string_view>(std::string_view(f, fn)) : std::nullopt, t);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  });
}

}  // namespace

void install_os(lua_State* L, Shared&) {
  lua_createtable(L, 0, 4);
  lua_pushcfunction(L, l_time);
  lua_setfield(L, -2, "time");
  lua_pushcfunction(L, l_clock);
  lua_setfield(L, -2, "clock");
  lua_pushcfunction(L, l_difftime);
  lua_setfield(L, -2, "difftime");
  lua_pushcfunction(L, l_date);
  lua_setfield(L, -2, "date");
  lua_setglobal(L, "os");
  // The shared metatable that marks tables made from JSON arrays.
  lua_newtable(L);
  // Must run before any JSON array is converted for this state, including the arguments in
  // install_values, since push_json and has_array_mark both look the table up here.
  lua_setfield(L, LUA_REGISTRYINDEX, array_mark);
}

// Fills the pemu table on top of the stack.
void install_values(lua_State* L, Shared& s) {
  lua_pushcfunction(L, l_notify);
  lua_setfield(L, -2, "notify");
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, l_encode);
  lua_setfield(L, -2, "encode");
  lua_pushcfunction(L, l_decode);
  lua_setfield(L, -2, "decode");
  lua_setfield(L, -2, "json");
  lua_pushcfunction(L, l_inspect);
  lua_setfield(L, -2, "inspect");
  lua_pushlstring(L, s.context.data(), s.context.size());
  lua_setfield(L, -2, "context");
  // to_lua pushes a value only when it succeeds, so either branch leaves exactly one value for the
  // setfield below. Arguments that are not an object, or nest too deeply, give an empty table.
  if (s.options.arguments.is_object() && to_lua(L, s.options.arguments)) {
    // converted
  } else {
    lua_newtable(L);
  }
  lua_setfield(L, -2, "args");
  if (s.options.session_id) {
    lua_pushlstring(L, s.options.session_id->data(), s.options.session_id->size());
    lua_setfield(L, -2, "session_id");
  }
  lua_pushinteger(L, 2);
  lua_setfield(L, -2, "version");
}

}  // namespace pemu::script
