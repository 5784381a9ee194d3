#include "pemu/json/writer.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "pemu/json/number.hpp"

namespace pemu::json {
namespace {

// 0: written as is; 'u': six-byte \u00xx escape; otherwise the letter of
// the two-byte escape.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> escape_table = make_escape_table();
constexpr char hex_digits[] = "0123456789abcdef";

inline char escape_of(char c) { return escape_table[static_cast<unsigned char>(c)]; }

// Writes a quoted, escaped string through `emit(std::string_view)`.
template <class Emit>
void emit_string(std::string_view s, Emit&& emit) {
  emit(std::string_view("\"", 1));
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char e = escape_of(s[i]);
    if (!e) continue;
    if (i > run) emit(s.substr(run, i - run));
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(s[i]);
      const char buf[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]};
      emit(std::string_view(buf, 6));
    } else {
      const char buf[2] = {'\\', e};
      emit(std::string_view(buf, 2));
    }
    run = i + 1;
  }
  if (s.size() > run) emit(s.substr(run));
  emit(std::string_view("\"", 1));
}

std::size_t format_number(Number n, char* buf) {
  switch (n.kind()) {
    case Number::Kind::u64: return format_u64(n.u64(), buf);
    case Number::Kind::i64: return format_i64(n.i64(), buf);
    case Number::Kind::f64: {
      const double d = n.f64();
      if (d - d != 0) {
        std::memcpy(buf, "null", 4);
        return 4;
      }
      return format_f64(d, buf);
    }
  }
  return 0;
}

}  // namespace

namespace {
// Eight bytes at a time: does any byte need an escape?
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t bslash = w ^ (ones * '\\');
  return ((((quote - ones) & ~quote) | ((bslash - ones) & ~bslash) | ((w - ones * 0x20) & ~w)) & highs) != 0;
}

}  // namespace

std::size_t plain_prefix_length(std::string_view s) {
  std::size_t i = 0;
  while (s.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (word_needs_escape(w)) break;
    i += 8;
  }
  while (i < s.size() && !escape_of(s[i])) ++i;
  return i;
}

char* escape_into(char* out, std::string_view s) {
  const std::size_t plain = plain_prefix_length(s);
  std::memcpy(out, s.data(), plain);
  out += plain;
  for (std::size_t i = plain; i < s.size(); ++i) {
    const char c = s[i];
    const char e = escape_of(c);
    if (!e) {
      *out++ = c;
    } else if (e == 'u') {
      const auto u = static_cast<unsigned char>(c);
      *out++ = '\\';
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = hex_digits[u >> 4];
      *out++ = hex_digits[u & 15];
    } else {
      *out++ = '\\';
      *out++ = e;
    }
  }
  return out;
}

void append_escaped(std::string& out, std::string_view s) {
  const std::size_t plain = plain_prefix_length(s);
  if (plain == s.size()) {
    out.append(s);
    return;
  }
  std::size_t run = 0;
  for (std::size_t i = plain; i < s.size(); ++i) {
    const char e = escape_of(s[i]);
    if (!e) continue;
    out.append(s.data() + run, i - run);
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(s[i]);
      const char buf[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]};
      out.append(buf, 6);
    } else {
      const char buf[2] = {'\\', e};
      out.append(buf, 2);
    }
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

std::size_t escaped_size(std::string_view s) {
  std::size_t n = s.size() + 2;
  const std::size_t plain = plain_prefix_length(s);
  for (char c : s.substr(plain)) {
    const char e = escape_of(c);
    if (e) n += e == 'u' ? 5 : 1;
  }
  return n;
}

// ---------------------------------------------------------------------------

FileSink::~FileSink() { flush(); }

void FileSink::write(std::string_view bytes) {
  if (errno_) return;
  if (used_ + bytes.size() > sizeof buf_) {
    if (flush()) return;
    if (bytes.size() > sizeof buf_) {
      const char* p = bytes.data();
      std::size_t left = bytes.size();
      while (left) {
        const ssize_t w = ::write(fd_, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          errno_ = errno;
          return;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
      return;
    }
  }
  std::memcpy(buf_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

int FileSink::flush() {
  std::size_t done = 0;
  while (!errno_ && done < used_) {
    const ssize_t w = ::write(fd_, buf_ + done, used_ - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  used_ = 0;
  return errno_;
}

// ---------------------------------------------------------------------------

void Writer::f64(double v) {
  if (v - v != 0) {
    null();
  } else {
    number(Number::from_f64(v));
  }
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: null(); return;
    case Value::Kind::boolean: boolean(v.as_bool()); return;
    case Value::Kind::number: number(v.as_number()); return;
    case Value::Kind::string: string(v.as_string()); return;
    case Value::Kind::array:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      end_array();
      return;
    case Value::Kind::object:
      begin_object();
      for (const auto& [k, item] : v.as_object()) {
        key(k);
        value(item);
      }
      end_object();
      return;
  }
}

// --- StringWriter ----------------------------------------------------------

void StringWriter::null() {
  if (st_.need_comma) out_ += ',';
  out_.append("null", 4);
  st_.need_comma = true;
}
void StringWriter::boolean(bool b) {
  if (st_.need_comma) out_ += ',';
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  st_.need_comma = true;
}
void StringWriter::number(Number n) {
  if (st_.need_comma) out_ += ',';
  char buf[number_buffer_size];
  out_.append(buf, format_number(n, buf));
  st_.need_comma = true;
}
void StringWriter::string(std::string_view s) {
  if (st_.need_comma) out_ += ',';
  out_ += '"';
  append_escaped(out_, s);
  out_ += '"';
  st_.need_comma = true;
}
void StringWriter::begin_array() {
  if (st_.need_comma) out_ += ',';
  out_ += '[';
  st_.need_comma = false;
}
void StringWriter::end_array() {
  out_ += ']';
  st_.need_comma = true;
}
void StringWriter::begin_object() {
  if (st_.need_comma) out_ += ',';
  out_ += '{';
  st_.need_comma = false;
}
void StringWriter::key(std::string_view k) {
  if (st_.need_comma) out_ += ',';
  out_ += '"';
  append_escaped(out_, k);
  out_.append("\":", 2);
  st_.need_comma = false;
}
void StringWriter::end_object() {
  out_ += '}';
  st_.need_comma = true;
}

// --- CountWriter -----------------------------------------------------------

void CountWriter::null() {
  n_ += st_.need_comma + 4;
  st_.need_comma = true;
}
void CountWriter::boolean(bool b) {
  n_ += st_.need_comma + (b ? 4 : 5);
  st_.need_comma = true;
}
void CountWriter::number(Number n) {
  char buf[number_buffer_size];
  n_ += st_.need_comma + format_number(n, buf);
  st_.need_comma = true;
}
void CountWriter::string(std::string_view s) {
  n_ += st_.need_comma + escaped_size(s);
  st_.need_comma = true;
}
void CountWriter::begin_array() {
  n_ += st_.need_comma + 1;
  st_.need_comma = false;
}
void CountWriter::end_array() {
  n_ += 1;
  st_.need_comma = true;
}
void CountWriter::begin_object() {
  n_ += st_.need_comma + 1;
  st_.need_comma = false;
}
void CountWriter::key(std::string_view k) {
  n_ += st_.need_comma + escaped_size(k) + 1;
  st_.need_comma = false;
}
void CountWriter::end_object() {
  n_ += 1;
  st_.need_comma = true;
}

// --- SinkWriter ------------------------------------------------------------

namespace {
constexpr std::string_view comma = ",";
}

void SinkWriter::null() {
  if (st_.need_comma) sink_.write(comma);
  sink_.write("null");
  st_.need_comma = true;
}
void SinkWriter::boolean(bool b) {
  if (st_.need_comma) sink_.write(comma);
  sink_.write(b ? "true" : "false");
  st_.need_comma = true;
}
void SinkWriter::number(Number n) {
  if (st_.need_comma) sink_.write(comma);
  char buf[number_buffer_size];
  sink_.write(std::string_view(buf, format_number(n, buf)));
  st_.need_comma = true;
}
void SinkWriter::string(std::string_view s) {
  if (st_.need_comma) sink_.write(comma);
  emit_string(s, [this](std::string_view part) { sink_.write(part); });
  st_.need_comma = true;
}
void SinkWriter::begin_array() {
  if (st_.need_comma) sink_.write(comma);
  sink_.write("[");
  st_.need_comma = false;
}
void SinkWriter::end_array() {
  sink_.write("]");
  st_.need_comma = true;
}
void SinkWriter::begin_object() {
  if (st_.need_comma) sink_.write(comma);
  sink_.write("{");
  st_.need_comma = false;
}
void SinkWriter::key(std::string_view k) {
  if (st_.need_comma) sink_.write(comma);
  emit_string(k, [this](std::string_view part) { sink_.write(part); });
  sink_.write(":");
  st_.need_comma = false;
}
void SinkWriter::end_object() {
  sink_.write("}");
  st_.need_comma = true;
}

// --- PrettyWriter ----------------------------------------------------------

namespace {
void write_indent(Sink& sink, std::size_t depth) {
  static constexpr std::string_view spaces = "                                ";
  std::size_t n = depth * 2;
  while (n) {
    const std::size_t take = n < spaces.size() ? n : spaces.size();
    sink.write(spaces.substr(0, take));
    n -= take;
  }
}
}  // namespace

void PrettyWriter::prefix() {
  if (st_.after_key) {
    st_.after_key = false;
    return;
  }
  if (st_.depth == 0) return;
  sink_.write(st_.need_comma ? ",\n" : "\n");
  write_indent(sink_, st_.depth);
}
void PrettyWriter::null() {
  prefix();
  sink_.write("null");
  st_.need_comma = true;
}
void PrettyWriter::boolean(bool b) {
  prefix();
  sink_.write(b ? "true" : "false");
  st_.need_comma = true;
}
void PrettyWriter::number(Number n) {
  prefix();
  char buf[number_buffer_size];
  sink_.write(std::string_view(buf, format_number(n, buf)));
  st_.need_comma = true;
}
void PrettyWriter::string(std::string_view s) {
  prefix();
  emit_string(s, [this](std::string_view part) { sink_.write(part); });
  st_.need_comma = true;
}
void PrettyWriter::begin_array() {
  prefix();
  sink_.write("[");
  ++st_.depth;
  st_.need_comma = false;
}
void PrettyWriter::end_array() {
  --st_.depth;
  if (st_.need_comma) {
    sink_.write("\n");
    write_indent(sink_, st_.depth);
  }
  sink_.write("]");
  st_.need_comma = true;
}
void PrettyWriter::begin_object() {
  prefix();
  sink_.write("{");
  ++st_.depth;
  st_.need_comma = false;
}
void PrettyWriter::key(std::string_view k) {
  sink_.write(st_.need_comma ? ",\n" : "\n");
  write_indent(sink_, st_.depth);
  emit_string(k, [this](std::string_view part) { sink_.write(part); });
  sink_.write(": ");
  st_.need_comma = false;
  st_.after_key = true;
}
void PrettyWriter::end_object() {
  --st_.depth;
  if (st_.need_comma) {
    sink_.write("\n");
    write_indent(sink_, st_.depth);
  }
  sink_.write("}");
  st_.need_comma = true;
}

// --- ValueWriter -----------------------------------------------------------

void ValueWriter::put(Value v) {
  if (stack_.empty()) {
    result_ = std::move(v);
    return;
  }
  Frame& f = stack_.back();
  if (f.is_object) {
    f.members.emplace_back(std::move(f.pending_key), std::move(v));
  } else {
    f.items.push_back(std::move(v));
  }
}
void ValueWriter::null() { put(Value()); }
void ValueWriter::boolean(bool b) { put(Value(b)); }
void ValueWriter::number(Number n) {
  if (n.is_f64() && n.f64() - n.f64() != 0) {
    put(Value());
  } else {
    put(Value(n));
  }
}
void ValueWriter::string(std::string_view s) { put(Value(std::string(s))); }
void ValueWriter::begin_array() { stack_.push_back(Frame{}); }
void ValueWriter::end_array() {
  Value v(std::move(stack_.back().items));
  stack_.pop_back();
  put(std::move(v));
}
void ValueWriter::begin_object() {
  stack_.push_back(Frame{});
  stack_.back().is_object = true;
}
void ValueWriter::key(std::string_view k) { stack_.back().pending_key.assign(k); }
void ValueWriter::end_object() {
  Value v(Object::from_unsorted(std::move(stack_.back().members)));
  stack_.pop_back();
  put(std::move(v));
}
Value ValueWriter::take() { return std::move(result_); }

}  // namespace pemu::json
