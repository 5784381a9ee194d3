/*
 * Turns a stream of events (scalars, keys, begin and end of containers) into compact text, a byte
 * count, sink output, indented text or a Value tree. Writer::value produces that stream from an
 * existing tree, and callers can also issue the events themselves, with a key before each object
 * member and matching begins and ends. The compact writers share one rule: need_comma is set after
 * a finished value and cleared after an opening bracket or a key, and the comma is written just
 * before the next item. String escaping runs through escape_walk for both output and counting, so
 * sizes and text agree.
 */
#include "pemu/json/writer.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include "pemu/json/number.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::json {
namespace {

// 0: written as is; 'u': six-byte \u00xx escape; otherwise the letter of
// the two-byte escape.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  // This loop has to run before the assignments below, since \b, \f, \n, \r and \t are also under
  // 0x20 and their short forms must replace the 'u'.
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

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
inline char escape_of(char c) { return escape_table[static_cast<unsigned char>(c)]; }

// Returns the number of bytes written and adds no terminator; buf needs number_buffer_size bytes.
std::size_t format_number(Number n, char* buf) {
  switch (n.kind()) {
    case Number::Kind::u64: return format_u64(n.u64(), buf);
    case Number::Kind::i64: return format_i64(n.i64(), buf);
    case Number::Kind::f64: {
      const double d = n.f64();
      // JSON has no spelling for NaN or infinity, and for those the difference is NaN rather than
      // 0.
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

// Eight bytes at a time: does any byte need a look (an escape, or a byte of
// a multi-byte sequence to check)?
inline bool word_needs_look(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // XOR turns a matching byte into 0, so finding a quote or backslash becomes finding a zero byte.
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t bslash = w ^ (ones * '\\');
  // Subtracting 1 from a zero byte borrows and sets its high bit; subtracting 0x20 does the same
  // for control bytes, so 0x1F gives 0xFF while 0x20 gives 0. The plain w term catches bytes from
  // 0x80 up. A borrow can mark a neighbouring byte too, but only when a lower byte already
  // matched, so the answer for the word stays right.
  return ((((quote - ones) & ~quote) | ((bslash - ones) & ~bslash) | ((w - ones * 0x20) & ~w) | w) & highs) != 0;
}

constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The one escaping walk behind every writer and the counter: `run(p, n)`
// gets text to copy as is, `put(p, n)` escapes and replacements. A byte that
// is not part of valid UTF-8 is written as U+FFFD, so the output is always
// text our own reader reads back.
template <class Run, class Put>
void escape_walk(std::string_view s, Run&& run, Put&& put) {
  const std::size_t plain = plain_prefix_length(s);
  // Start of the text not yet handed to run. It stays at 0 although i skips the plain prefix, so
  // that prefix goes out with the first run.
  std::size_t from = 0;
  std::size_t i = plain;
  while (i < s.size()) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const auto decoded = platform::utf8::decode(s, i);
      if (decoded.kind == platform::utf8::Decoded::Valid) {
        // A valid sequence stays in the pending run and is copied later together with its
        // neighbours.
        i += decoded.length;
        continue;
      }
      if (i > from) run(s.data() + from, i - from);
      put(replacement, 3);
      // Steps over a single byte, so decoding can pick up again at the next one. Two stray bytes
      // therefore give two replacements, six bytes of output.
      from = ++i;
      continue;
    }
    const char e = escape_of(c);
    if (!e) {
      ++i;
      continue;
    }
    // Pending text must go out before the escape to keep the output in order; the check spares an
    // empty call when escapes are adjacent.
    if (i > from) run(s.data() + from, i - from);
    if (e == 'u') {
      const char buf[6] = {'\\', 'u', '0', '0', hex_digits[u >> 4], hex_digits[u & 15]};
      put(buf, 6);
    } else {
      const char buf[2] = {'\\', e};
      put(buf, 2);
    }
    from = ++i;
  }
  if (s.size() > from) run(s.data() + from, s.size() - from);
}

// Writes a quoted, escaped string through `emit(std::string_view)`.
template <class Emit>
void emit_string(std::string_view s, Emit&& emit) {
  emit(std::string_view("\"", 1));
  const auto pass = [&emit](const char* p, std::size_t n) { emit(std::string_view(p, n)); };
  escape_walk(s, pass, pass);
  emit(std::string_view("\"", 1));
}

}  // namespace

std::size_t plain_prefix_length(std::string_view s) {
  std::size_t i = 0;
  // i never exceeds the size, so the unsigned subtraction cannot wrap.
  while (s.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Only tells that some byte in the word matters; the byte loop below finds which one, and also
    // handles a tail shorter than eight.
    if (word_needs_look(w)) break;
    i += 8;
  }
  while (i < s.size() && !escape_of(s[i]) && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Writes no quotes and checks no bounds. The caller provides at least escaped_size(s) - 2 bytes,
// at worst six per input byte, and gets back the end of the written text.
char* escape_into(char* out, std::string_view s) {
  const auto copy = [&out](const char* p, std::size_t n) {
    std::memcpy(out, p, n);
    out += n;
  };
  escape_walk(s, copy, copy);
  return out;
}

void append_escaped(std::string& out, std::string_view s) {
  const auto add = [&out](const char* p, std::size_t n) { out.append(p, n); };
  escape_walk(s, add, add);
}

std::size_t escaped_size(std::string_view s) {
  // Starts at 2 for the surrounding quotes. The three bytes a"b count as 2 + 1 + 2 + 1 = 6.
  std::size_t n = 2;
  const auto count = [&n](const char*, std::size_t k) { n += k; };
  escape_walk(s, count, count);
  return n;
}

// ---------------------------------------------------------------------------

FileSink::~FileSink() { flush(); }

void FileSink::write(std::string_view bytes) {
  // The first error sticks: later bytes are dropped and the caller learns of it from flush.
  if (errno_) return;
  if (used_ + bytes.size() > sizeof buf_) {
    // Buffered bytes go out first so that the order is kept. Afterwards the buffer is empty, and
    // only a piece larger than the whole buffer bypasses it.
    if (flush()) return;
    if (bytes.size() > sizeof buf_) {
      write_through(bytes);
      return;
    }
  }
  std::memcpy(buf_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

// Goes straight to the descriptor, so anything buffered earlier has to be flushed before this is
// called.
void FileSink::write_through(std::string_view bytes) {
  if (auto written = platform::write_all(fd_, bytes); !written) {
    // A write that makes no progress has no error number of its own.
    errno_ = written.error().os_error != 0 ? written.error().os_error : EIO;
  }
}

// Returns 0 or the first error recorded. The destructor also flushes but cannot report a result,
// so a caller that needs one has to call this first.
int FileSink::flush() {
  if (!errno_) write_through(std::string_view(buf_, used_));
  // Reset even after a failure, which discards the buffered bytes instead of sending them again.
  used_ = 0;
  return errno_;
}

// ---------------------------------------------------------------------------

void Writer::f64(double v) {
  // True for NaN and both infinities, which become null as in format_number.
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
      // Recurses once per nesting level, so a deep tree uses stack in proportion to its depth.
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
  // Scalars leave the flag set, so whatever follows at this level starts with a comma.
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
  // The first item after the bracket must not get a comma.
  st_.need_comma = false;
}
void StringWriter::end_array() {
  // No comma check is needed before closing: commas are written ahead of an item, so none is left
  // trailing. The closed array then counts as a finished value for its parent.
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
  // The value belongs directly after the colon. For {"a":1,"b":2} the flag is clear at "a" and 1,
  // set at "b", and clear again at 2.
  st_.need_comma = false;
}
void StringWriter::end_object() {
  out_ += '}';
  st_.need_comma = true;
}

// --- CountWriter -----------------------------------------------------------

void CountWriter::null() {
  // The flag adds as 0 or 1, the length of the comma StringWriter would write. Each method here
  // has to mirror its counterpart there, or the count and the text drift apart.
  n_ += st_.need_comma + 4;
  st_.need_comma = true;
}
void CountWriter::boolean(bool b) {
  n_ += st_.need_comma + (b ? 4u : 5u);
  st_.need_comma = true;
}
void CountWriter::number(Number n) {
  char buf[number_buffer_size];
  // The number is really formatted into a scratch buffer, because its length is known only from
  // the result.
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
  // escaped_size already includes both quotes; the extra 1 is the colon.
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
  // Pieces go to the sink as the walk finds them, so no escaped copy of the whole string is built.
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
// Two spaces per level, written in pieces no longer than the constant, so depth has no fixed
// limit.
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
  // A value after a key stays on the key's line; the flag is used up here so that it affects just
  // that one value.
  if (st_.after_key) {
    st_.after_key = false;
    return;
  }
  // The outermost value gets no leading line break.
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
  // Raised only after prefix has placed the bracket at the outer level, so the children are
  // indented one step further.
  ++st_.depth;
  st_.need_comma = false;
}
void PrettyWriter::end_array() {
  // Lowered first so that the closing bracket lines up with the line that opened the array.
  --st_.depth;
  // Unset means nothing was written since the opening bracket, so an empty array stays "[]" on one
  // line.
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
  // Keys do their own line break instead of calling prefix, since they are inside an object and
  // never follow another key's colon.
  sink_.write(st_.need_comma ? ",\n" : "\n");
  write_indent(sink_, st_.depth);
  emit_string(k, [this](std::string_view part) { sink_.write(part); });
  sink_.write(": ");
  st_.need_comma = false;
  // Tells the next prefix call to add neither line break nor comma.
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
  // With no container open the value is the result itself; a further top-level value would replace
  // it.
  if (stack_.empty()) {
    result_ = std::move(v);
    return;
  }
  Frame& f = stack_.back();
  if (f.is_object) {
    // The key set by the preceding key call is moved into the member, so each value in an object
    // needs its own key call first.
    f.members.emplace_back(std::move(f.pending_key), std::move(v));
  } else {
    f.items.push_back(std::move(v));
  }
}
void ValueWriter::null() { put(Value()); }
void ValueWriter::boolean(bool b) { put(Value(b)); }
void ValueWriter::number(Number n) {
  // Non-finite numbers become null, so the tree matches what the text writers produce.
  if (n.is_f64() && n.f64() - n.f64() != 0) {
    put(Value());
  } else {
    put(Value(n));
  }
}
void ValueWriter::string(std::string_view s) { put(Value(std::string(s))); }
// Nothing reaches the parent yet; the array is attached only when end_array closes the frame.
void ValueWriter::begin_array() { stack_.push_back(Frame{}); }
void ValueWriter::end_array() {
  // The items are moved out before the pop destroys their frame, and the pop comes before put so
  // that the array lands in its parent and not in itself. An open frame is required.
  Value v(std::move(stack_.back().items));
  stack_.pop_back();
  put(std::move(v));
}
void ValueWriter::begin_object() {
  stack_.push_back(Frame{});
  stack_.back().is_object = true;
}
// Needs an open object frame, and only holds the key until the next put.
void ValueWriter::key(std::string_view k) { stack_.back().pending_key.assign(k); }
void ValueWriter::end_object() {
  // Members were collected in arrival order; from_unsorted sorts them, and for a repeated key the
  // last value wins.
  Value v(Object::from_unsorted(std::move(stack_.back().members)));
  stack_.pop_back();
  put(std::move(v));
}
// Moves the result out, so call it once, after the outermost container has been closed.
Value ValueWriter::take() { return std::move(result_); }

}  // namespace pemu::json
