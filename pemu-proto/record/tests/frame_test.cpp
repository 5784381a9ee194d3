/*
 * Reads the same JSON through three sources, raw bytes, a parsed json::Value and buffered
 * json::Content, and compares the rewritten text or the exact error with table rows. Fixture
 * structs are tied to JSON keys and field rules by descriptions, and check_rows sends each row
 * through from_bytes, from_value and from_buffered. An empty expectation is derived from the
 * column before it, so a filled one usually marks a difference between sources. NestedLists builds
 * deep list codecs at run time to probe the depth limit. Other tests cover writing, counting,
 * sorted output and the schemas derived from the same descriptions.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/record/record.hpp"
#include "pemu/record/schema.hpp"

namespace frame_test {

using namespace pemu;

// Mood has a catch-all in its description, so an unrecognised name reads as unknown instead of
// failing.
enum class Mood : std::uint8_t { calm, busy, unknown };
// Followed by a semicolon the macro declares the description; the same macro with a body, further
// down, defines it.
PEMU_ENUM(Mood);
// Kind has no catch-all, so the name "later" is an error that lists the three valid names.
enum class Kind : std::uint8_t { request, completion, failure };
PEMU_ENUM(Kind);
enum class Reason : std::uint8_t { exited, signaled, unknown };
PEMU_ENUM(Reason);

// The defaulted comparison, here and in the other fixtures, is what lets the round-trip tests
// compare whole values.
struct Progress {
  Mood state = Mood::unknown;
  std::uint8_t percent = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};
PEMU_RECORD(Progress);

// Only fork may be left out; the description marks it as defaulted and leaves the other two
// required.
struct Caps {
  bool resume = false;
  bool fork = false;
  bool archive = false;
  friend bool operator==(const Caps&, const Caps&) = default;
};
PEMU_RECORD(Caps);

// The optional members are written only when set and the two flags only when true, so a plain exit
// is written with its reason alone.
struct Exit {
  Reason reason = Reason::unknown;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  bool system_restart = false;
  bool interrupted = false;
  friend bool operator==(const Exit&, const Exit&) = default;
};
PEMU_RECORD(Exit);

struct Strict {
  std::uint32_t uid = 0;
  std::string name;
  std::string home;
  friend bool operator==(const Strict&, const Strict&) = default;
};
PEMU_RECORD(Strict);

// extra collects the keys that the description does not name, and they are written back with the
// record.
struct Keep {
  std::string id;
  json::Object extra;
  friend bool operator==(const Keep&, const Keep&) = default;
};
PEMU_RECORD(Keep);

struct Tree {
  std::string name;
  // A vector may be declared with its own enclosing type while that type is still incomplete,
  // which makes the recursion possible.
  std::vector<Tree> children;
  friend bool operator==(const Tree&, const Tree&) = default;
};
PEMU_RECORD(Tree);

// detail and note are both optional but differ in writing: an empty detail appears as null, an
// empty note disappears.
struct Event {
  Kind kind = Kind::request;
  std::optional<Progress> detail;
  std::optional<std::string> note;
  friend bool operator==(const Event&, const Event&) = default;
};
PEMU_RECORD(Event);

struct Everything {
  std::string s;
  bool b = false;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  // Written after widening to double, so 0.1 comes back out as 0.10000000149011612.
  float f32 = 0;
  std::optional<std::string> opt;
  std::vector<std::int64_t> list;
  std::map<std::string, std::uint64_t> map;
  // The set sorts and removes repeats: ["y","x","y"] is written back as ["x","y"].
  std::set<std::string> set;
  Progress nested;
  std::vector<Progress> records;
  json::Value any;
  // 7 differs on purpose from the 42 given to field_default, so the test can tell the
  // description's default from the member's initial value.
  std::uint32_t fallback = 7;
  friend bool operator==(const Everything&, const Everything&) = default;
};
PEMU_RECORD(Everything);

PEMU_ENUM(Mood) {
  // case_enum reads a plain name or an object whose single key is the name, as in {"calm":null}.
  static const record::EnumDesc d = record::case_enum("Mood", {"calm", "busy", "unknown"}, Mood::unknown);
  return d;
}
PEMU_ENUM(Kind) {
  static const record::EnumDesc d = record::case_enum("Kind", {"request", "completion", "failure"});
  return d;
}
PEMU_ENUM(Reason) {
  // string_enum takes strings only: {"exited":null} is refused as a map, though a name it does not
  // know becomes unknown.
  static const record::EnumDesc d = record::string_enum("Reason", {"exited", "signaled", "unknown"}, Reason::unknown);
  return d;
}
PEMU_RECORD(Progress) {
  static const record::RecordDesc d =
      record::Record<Progress>("Progress").field("state", &Progress::state).field("percent", &Progress::percent);
  return d;
}
PEMU_RECORD(Caps) {
  // defaulted covers an absent key but not a null: "fork":null is still an invalid type.
  static const record::RecordDesc d = record::Record<Caps>("Caps")
                                          .field("resume", &Caps::resume)
                                          .field("fork", &Caps::fork, record::defaulted)
                                          .field("archive", &Caps::archive);
  return d;
}
PEMU_RECORD(Exit) {
  // The JSON key systemRestart differs from the member name; messages and output use the key.
  static const record::RecordDesc d =
      record::Record<Exit>("Exit")
          .field("reason", &Exit::reason)
          .field("code", &Exit::code)
          .field("signal", &Exit::signal)
          .field("systemRestart", &Exit::system_restart, record::defaulted | record::when_true)
          .field("interrupted", &Exit::interrupted, record::defaulted | record::when_true);
  return d;
}
PEMU_RECORD(Strict) {
  // refuse_unknown turns an unlisted key into an error that names the permitted keys in the order
  // declared here.
  static const record::RecordDesc d = record::Record<Strict>("Strict")
                                          .field("uid", &Strict::uid)
                                          .field("name", &Strict::name)
                                          .field("homeDirectory", &Strict::home)
                                          .refuse_unknown();
  return d;
}
PEMU_RECORD(Keep) {
  // A record that keeps unknown keys is read from an object only; its positional form is refused.
  static const record::RecordDesc d =
      record::Record<Keep>("Keep").field("id", &Keep::id).keep_unknown(&Keep::extra);
  return d;
}
PEMU_RECORD(Tree) {
  // The two flags belong together: when_non_empty leaves the list out on writing, and defaulted
  // lets that shorter text be read again.
  static const record::RecordDesc d = record::Record<Tree>("Tree")
                                          .field("name", &Tree::name)
                                          .field("children", &Tree::children, record::defaulted | record::when_non_empty);
  return d;
}
PEMU_RECORD(Event) {
  // may_end applies to the list form: ["request",null] may stop before note, while ["request"] is
  // too short because detail lacks the flag.
  static const record::RecordDesc d = record::Record<Event>("Event")
                                          .field("kind", &Event::kind)
                                          .field("detail", &Event::detail, record::null_when_absent)
                                          .field("note", &Event::note, record::may_end);
  return d;
}
PEMU_RECORD(Everything) {
  // The order of these calls is the order of the written keys, which the round-trip test compares
  // as text.
  static const record::RecordDesc d = record::Record<Everything>("Everything")
                                          .field("s", &Everything::s)
                                          .field("b", &Everything::b)
                                          .field("u8", &Everything::u8)
                                          .field("u16", &Everything::u16)
                                          .field("u32", &Everything::u32)
                                          .field("u64", &Everything::u64)
                                          .field("i32", &Everything::i32)
                                          .field("i64", &Everything::i64)
                                          .field("f64", &Everything::f64)
                                          .field("f32", &Everything::f32)
                                          .field("opt", &Everything::opt)
                                          .field("list", &Everything::list)
                                          .field("map", &Everything::map)
                                          .field("set", &Everything::set)
                                          .field("nested", &Everything::nested)
                                          .field("records", &Everything::records)
                                          .field("any", &Everything::any)
                                          .field_default("fallback", &Everything::fallback, std::uint32_t{42});
  return d;
}

// Lists nested `depth` deep around a Progress record, built at run time so
// that a deep fixture costs no deep template: every level is the frame's own
// list codec over one recursive node type.
class NestedLists {
 public:
  // Each node has room for both a list and a leaf, so one type serves at every level: the outer
  // levels use list and the innermost uses leaf.
  struct Node {
    std::vector<Node> list;
    Progress leaf;
  };

  // Builds the chain from the inside out. It starts with the Progress codec aimed at leaf, then
  // each round wraps the current codec in a list codec and aims that at the list member of the
  // next node. A depth of 2 gives three adapters and two list codecs.
  explicit NestedLists(int depth) {
    // The unary plus yields the plain function pointer that Member stores as its Access.
    const record::Codec* inner = &adapters_.emplace_back(
        record::codec_of<Progress>(), +[](void* node) -> void* { return &static_cast<Node*>(node)->leaf; });
    for (int level = 0; level < depth; ++level) {
      // The element codec receives a whole Node from list_ops, and the adapter inside it picks the
      // member to fill.
      const auto& list = lists_.emplace_back(*inner, list_ops);
      inner = &adapters_.emplace_back(list, +[](void* node) -> void* { return &static_cast<Node*>(node)->list; });
    }
    // The last adapter made is the outermost; for depth 0 it is the one for the leaf itself.
    codec_ = inner;
  }

  // "ok <compact text>" or "error: <display>", like from_bytes.
  std::string from_bytes(std::string_view in) const {
    // out is the root node, and the codecs reach every deeper node through its list.
    Node out;
    record::Error err;
    if (!record::detail::read_bytes(*codec_, in, &out, err)) return "error: " + err.display();
    std::string text;
    record::detail::write_text(*codec_, &out, text);
    return "ok " + text;
  }

 private:
  // Points the codec it wraps at one member of a node.
  class Member final : public record::Codec {
   public:
    using Access = void* (*)(void* node);
    // Keeps a reference to the inner codec, which therefore has to outlive this object.
    Member(const record::Codec& inner, Access access) : inner_(inner), access_(access) {}
    bool read_text_raw(json::TextReader& r, void* out, record::Error& err) const override {
      return inner_.read_text_raw(r, at(out), err);
    }
    bool read_value_raw(const json::Value& v, void* out, record::Error& err) const override {
      return inner_.read_value_raw(v, at(out), err);
    }
    bool read_content_raw(const json::Content& c, void* out, record::Error& err) const override {
      return inner_.read_content_raw(c, at(out), err);
    }
    // Access works on a non-const pointer, hence the cast; the result goes to the inner write_raw
    // as const again.
    void write_raw(json::Writer& w, const void* in) const override {
      inner_.write_raw(w, at(const_cast<void*>(in)));
    }

   private:
    void* at(void* node) const { return access_(node); }
    const record::Codec& inner_;
    Access access_;
  };

  // The list operations with the element type erased. One table serves all levels because each of
  // them is a std::vector<Node>, and every function must cast back to exactly that type.
  static inline const record::detail::ListOps list_ops{
      +[](void* p) { static_cast<std::vector<Node>*>(p)->clear(); },
      +[](void* p, std::size_t n) { static_cast<std::vector<Node>*>(p)->reserve(n); },
      +[](void* p) -> void* { return &static_cast<std::vector<Node>*>(p)->emplace_back(); },
      +[](void* p) { static_cast<std::vector<Node>*>(p)->pop_back(); },
      +[](const void* p) -> std::size_t { return static_cast<const std::vector<Node>*>(p)->size(); },
      +[](const void* p, std::size_t i) -> const void* { return &(*static_cast<const std::vector<Node>*>(p))[i]; },
      sizeof(Node),
  };

  // Adding at the end of a deque does not move its existing elements, so the references between
  // adapters and lists stay valid while the chain grows. A vector could reallocate and break them.
  // The chain points into these members, so a copied object would still refer to the original's
  // codecs.
  std::deque<Member> adapters_;
  std::deque<record::detail::ListCodec> lists_;
  const record::Codec* codec_ = nullptr;
};

// "ok <compact text>" or "error: <display>", through one input source.
template <class T>
std::string from_bytes(std::string_view in) {
  // The value is written again instead of being compared as a struct, so a row also checks how
  // defaults and absent fields are written.
  auto r = record::read_bytes<T>(in);
  return r ? "ok " + record::write_text(*r) : "error: " + r.error().display();
}
template <class T>
std::string from_value(std::string_view in) {
  // Syntax errors get their own prefix, so a row shows whether the parser or the record's reader
  // refused the input.
  auto v = json::parse(in);
  if (!v) return "parse error: " + v.error().display();
  auto r = record::read_value<T>(*v);
  return r ? "ok " + record::write_text(*r) : "error: " + r.error().display();
}
template <class T>
std::string from_buffered(std::string_view in) {
  // Buffered content keeps document order and repeated keys, and so can report duplicates that a
  // parsed value no longer contains.
  auto c = json::parse_content(in);
  if (!c) return "parse error: " + c.error().display();
  auto r = record::read_buffered<T>(*c);
  return r ? "ok " + record::write_text(*r) : "error: " + r.error().display();
}

struct Row {
  std::string_view input;
  std::string_view bytes;
  std::string_view value;     // empty: same as bytes without the position
  std::string_view buffered;  // empty: same as value
};

std::string strip_position(std::string_view s) {
  const auto at = s.find(" at line ");
  return std::string(at == std::string_view::npos ? s : s.substr(0, at));
}

template <class T>
void check_rows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    // The value expectation comes from the bytes column without its position, and the buffered one
    // from the value. Only the bytes column is stripped, so a parse error given for the value
    // passes on to the buffered check with its position intact.
    const std::string value = row.value.empty() ? strip_position(row.bytes) : std::string(row.value);
    const std::string buffered = row.buffered.empty() ? value : std::string(row.buffered);
    // Streaming the input names the failing row, because every row shares these three lines.
    EXPECT_EQ(from_bytes<T>(row.input), row.bytes) << row.input;
    EXPECT_EQ(from_value<T>(row.input), value) << row.input;
    EXPECT_EQ(from_buffered<T>(row.input), buffered) << row.input;
  }
}

TEST(Frame, ObjectAndPositionalForms) {
  // A missing field is placed at the closing brace: {"percent":5} is 13 bytes long, hence column
  // 13. Integers beyond the u64 range arrive as floating point, so 18446744073709551616 fails by
  // type where 300 fails by value. The {} in {"busy":{}} passes for a variant without data only in
  // buffered content.
  check_rows<Progress>({
      {R"({"state":"busy","percent":5})", R"(ok {"state":"busy","percent":5})", "", ""},
      {R"({"percent":5,"state":{"calm":null}})", R"(ok {"state":"calm","percent":5})", "", ""},
      {R"({"percent":5})", "error: missing field `state` at line 1 column 13", "", ""},
      {"{}", "error: missing field `state` at line 1 column 2", "", ""},
      {"{\n  \"percent\": 5\n}", "error: missing field `state` at line 3 column 1", "", ""},
      {R"({"st\u0061te":"Busy","percent":1})", R"(ok {"state":"unknown","percent":1})", "", ""},
      {R"({"State":"busy","percent":1})", "error: missing field `state` at line 1 column 28", "", ""},
      {R"({"state":"busy","percent":1,"state":null})", "error: duplicate field `state` at line 1 column 35",
       R"(error: invalid type: null, expected string or map)", "error: duplicate field `state`"},
      {R"({"state":"busy","percent":1,"percent":2})", "error: duplicate field `percent` at line 1 column 37",
       R"(ok {"state":"busy","percent":2})", "error: duplicate field `percent`"},
      {R"(["busy",5])", R"(ok {"state":"busy","percent":5})", "", ""},
      {R"(["normal"])", "error: invalid length 1, expected struct Progress with 2 elements at line 1 column 10", "",
       ""},
      {"[]", "error: invalid length 0, expected struct Progress with 2 elements at line 1 column 2", "", ""},
      {R"(["busy",5,6])", "error: trailing characters at line 1 column 11",
       "error: invalid length 3, expected fewer elements in array",
       "error: invalid length 3, expected 2 elements in sequence"},
      {R"(["busy",5,])", "error: trailing comma at line 1 column 11", "parse error: trailing comma at line 1 column 11",
       "parse error: trailing comma at line 1 column 11"},
      {"5", "error: invalid type: integer `5`, expected struct Progress at line 1 column 1", "", ""},
      {R"("x")", R"(error: invalid type: string "x", expected struct Progress at line 1 column 3)", "", ""},
      {"null", "error: invalid type: null, expected struct Progress at line 1 column 4", "", ""},
      {R"({"state":"busy","percent":300})", "error: invalid value: integer `300`, expected u8 at line 1 column 29",
       "", ""},
      {R"({"state":"busy","percent":-1})", "error: invalid value: integer `-1`, expected u8 at line 1 column 28", "",
       ""},
      {R"({"state":"busy","percent":1.5})", "error: invalid type: floating point `1.5`, expected u8 at line 1 column 29",
       "", ""},
      {R"({"state":"busy","percent":1e20})",
       "error: invalid type: floating point `100000000000000000000.0`, expected u8 at line 1 column 30", "", ""},
      {R"({"state":"busy","percent":18446744073709551616})",
       "error: invalid type: floating point `18446744073709552000.0`, expected u8 at line 1 column 46", "", ""},
      {R"({"state":5,"percent":1})", "error: expected value at line 1 column 10",
       "error: invalid type: integer `5`, expected string or map", ""},
      {R"({"state":{"busy":null,"calm":null},"percent":1})", "error: expected value at line 1 column 21",
       "error: invalid value: map, expected map with a single key", ""},
      {R"({"state":{},"percent":1})", "error: expected value at line 1 column 11",
       "error: invalid value: map, expected map with a single key", ""},
      {R"({"state":{"busy":{}},"percent":1})", "error: invalid type: map, expected unit at line 1 column 17",
       "error: invalid type: map, expected unit", R"(ok {"state":"busy","percent":1})"},
      {R"({"state":{"busy":null},"percent":1,"extra":[1,{"a":[]}]})", R"(ok {"state":"busy","percent":1})", "", ""},
  });
}

TEST(Frame, UnknownKeyValuesAreCheckedAndNotCounted) {
  // 500 nested lists would go far beyond the limit if the value of an unknown key counted towards
  // it.
  std::string deep = R"({"state":"calm","percent":1,"x":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(from_bytes<Progress>(deep), R"(ok {"state":"calm","percent":1})");
  // Skipping still checks the syntax: the colon at column 18 follows a list element, where only a
  // comma or a closing bracket may stand.
  EXPECT_EQ(from_bytes<Progress>(R"({"x":[1,2,"state":"calm"})"), "error: expected `,` or `]` at line 1 column 18");
  // 126 lists around the record still fit; the skipped value does not count.
  std::string nested = std::string(126, '[') + R"({"state":"calm","percent":1,"x":[[[[]]]]})" + std::string(126, ']');
  // Ordinary nested vectors read lists through the same public call; the deep cases below use
  // NestedLists instead.
  EXPECT_TRUE(record::read_bytes<std::vector<std::vector<std::vector<Progress>>>>("[[[]]]").has_value());
  // The 126 lists and the record's object make 127 open containers. The four lists under "x" would
  // make 131 if they counted, and they are missing from the output because unknown keys are
  // dropped.
  EXPECT_EQ(NestedLists(126).from_bytes(nested),
            "ok " + std::string(126, '[') + R"({"state":"calm","percent":1})" + std::string(126, ']'));
  // 127 lists and the record's own object are one container too many.
  std::string too_deep = std::string(127, '[') + R"({"state":"calm","percent":1})" + std::string(127, ']');
  // The 127 brackets fill columns 1 to 127, so the error falls on the record's opening brace at
  // column 128.
  EXPECT_EQ(NestedLists(127).from_bytes(too_deep), "error: recursion limit exceeded at line 1 column 128");
  // The first loop opens the levels and the second closes them; trees(1) gives
  // {"name":"n","children":[{"name":"leaf"}]}.
  auto trees = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"name":"n","children":[)";
    s += R"({"name":"leaf"})";
    for (int i = 0; i < depth; ++i) s += "]}";
    return s;
  };
  // Each tree level opens an object and a list: 63 levels and the leaf make
  // 127 open containers, one level more makes 129.
  EXPECT_TRUE(record::read_bytes<Tree>(trees(63)).has_value());
  auto deep_tree = record::read_bytes<Tree>(trees(64));
  ASSERT_FALSE(deep_tree.has_value());
  // message holds the bare text, without the position that display() adds.
  EXPECT_EQ(deep_tree.error().message, "recursion limit exceeded");
}

TEST(Frame, DefaultsAndOptionals) {
  // For [true] the reported length is 2, not 1: fork at index 1 takes its default, and archive at
  // index 2 is the first element that is really missing.
  check_rows<Caps>({
      {R"({"resume":true,"archive":false})", R"(ok {"resume":true,"fork":false,"archive":false})", "", ""},
      {R"({"resume":true,"fork":null,"archive":false})", "error: invalid type: null, expected a boolean at line 1 column 26",
       "", ""},
      {"[true]", "error: invalid length 2, expected struct Caps with 3 elements at line 1 column 6", "", ""},
      {"[true,false,true]", R"(ok {"resume":true,"fork":false,"archive":true})", "", ""},
  });
  // An optional field may be absent from an object but not from a list: ["exited",0] stops before
  // signal at index 2 and fails with length 2. With null in that place the list may end, because
  // the last two flags have defaults. 2147483648 is one more than the largest i32.
  check_rows<Exit>({
      {R"({"reason":"exited"})", R"(ok {"reason":"exited"})", "", ""},
      {R"({"reason":"gone","code":null,"signal":9,"interrupted":true})",
       R"(ok {"reason":"unknown","signal":9,"interrupted":true})", "", ""},
      {R"({"code":1})", "error: missing field `reason` at line 1 column 10", "", ""},
      {R"({"reason":{"exited":null}})", "error: invalid type: map, expected a string at line 1 column 10", "", ""},
      {R"(["exited",0,null])", R"(ok {"reason":"exited","code":0})", "", ""},
      {R"(["exited",0])", "error: invalid length 2, expected struct Exit with 5 elements at line 1 column 12", "", ""},
      {R"({"reason":"exited","code":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32 at line 1 column 36", "", ""},
  });
  // The first row shows both ways to write an empty optional: detail becomes null and note is left
  // out. A nested record may use the list form inside an object, as in "detail":["calm",3].
  check_rows<Event>({
      {R"({"kind":"failure"})", R"(ok {"kind":"failure","detail":null})", "", ""},
      {R"({"kind":"later"})", "error: unknown variant `later`, expected one of `request`, `completion`, `failure` at line 1 column 15",
       "", ""},
      {R"({"kind":{"completion":null},"detail":["calm",3]})",
       R"(ok {"kind":"completion","detail":{"state":"calm","percent":3}})", "", ""},
      {R"(["request",null])", R"(ok {"kind":"request","detail":null})", "", ""},
      {R"(["request"])", "error: invalid length 1, expected struct Event with 3 elements at line 1 column 11", "", ""},
  });
}

TEST(Frame, UnknownKeyPolicies) {
  // The unknown key is reported as soon as it has been read, at its closing quote in column 16,
  // and so before the missing name and homeDirectory are noticed.
  check_rows<Strict>({
      {R"({"uid":1,"name":"n","homeDirectory":"/h"})", R"(ok {"uid":1,"name":"n","homeDirectory":"/h"})", "", ""},
      {R"({"uid":1,"shell":"sh"})",
       "error: unknown field `shell`, expected one of `uid`, `name`, `homeDirectory` at line 1 column 16", "", ""},
      {R"({"uid":-1})", "error: invalid value: integer `-1`, expected u32 at line 1 column 9", "", ""},
  });
  // Declared fields are written first and the kept keys after them in key order, so b comes before
  // z although z was read first. Column 0 in the second row means that the list was refused before
  // its bracket was consumed.
  check_rows<Keep>({
      {R"({"z":[1],"id":"a","b":{"c":null}})", R"(ok {"id":"a","b":{"c":null},"z":[1]})", "", ""},
      {R"(["a"])", "error: invalid type: sequence, expected struct Keep at line 1 column 0", "", ""},
  });
}

TEST(Frame, ErrorsInsideAFieldKeepTheirPlace) {
  // Data errors of a nested record are placed by the innermost reader.
  EXPECT_EQ(from_bytes<Event>(R"({"kind":"request","detail":{"percent":1}})"),
            "error: missing field `state` at line 1 column 40");
  // The missing percent is placed at the brace of the second list element, column 57. The other
  // required fields of Everything are absent too, but those are checked only at the end of the
  // outer object, which is never reached.
  EXPECT_EQ(from_bytes<Everything>(R"({"records":[{"state":"calm","percent":1},{"state":"calm"}]})"),
            "error: missing field `percent` at line 1 column 57");
  // Column 16 is the closing quote of "x", the last byte of the value that did not fit.
  EXPECT_EQ(from_bytes<Everything>(R"({"list":[1,2,"x"]})"),
            R"(error: invalid type: string "x", expected i64 at line 1 column 16)");
  EXPECT_EQ(from_bytes<Everything>(R"({"map":{"a":1,"b":-1}})"),
            "error: invalid value: integer `-1`, expected u64 at line 1 column 20");
  EXPECT_EQ(from_bytes<Everything>(R"({"set":"x"})"), R"(error: invalid type: string "x", expected a sequence at line 1 column 10)");
}

TEST(Frame, EverythingRoundTripsThroughEverySource) {
  // Holds the limits of each integer type, a repeated set element, unsorted map keys and a record
  // in list form; fallback is left out so that its default applies.
  const std::string text =
      R"({"s":"a\"b","b":true,"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,)"
      R"("i32":-2147483648,"i64":-9223372036854775808,"f64":1.5e-7,"f32":0.1,"opt":"o","list":[1,-2],)"
      R"("map":{"b":2,"a":1},"set":["y","x","y"],"nested":{"state":"busy","percent":9},)"
      R"("records":[["calm",1]],"any":{"k":[null,1.0]}})";
  auto bytes = record::read_bytes<Everything>(text);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(bytes->fallback, 42u) << "field_default applies when absent";
  const std::string written = record::write_text(*bytes);
  // Differs from the input in four places: the float is widened, the map and the set are sorted,
  // the list form becomes an object, and fallback is written out.
  EXPECT_EQ(written,
            R"({"s":"a\"b","b":true,"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,)"
            R"("i32":-2147483648,"i64":-9223372036854775808,"f64":1.5e-7,"f32":0.10000000149011612,"opt":"o",)"
            R"("list":[1,-2],"map":{"a":1,"b":2},"set":["x","y"],"nested":{"state":"busy","percent":9},)"
            R"("records":[{"state":"calm","percent":1}],"any":{"k":[null,1.0]},"fallback":42})");
  EXPECT_EQ(record::write_count(*bytes), written.size());
  const json::Value value = record::write_value(*bytes);
  // write_value orders the keys of an object by name, so its text is compared with the parsed text
  // and not with written itself.
  EXPECT_EQ(json::to_text(value), json::to_text(*json::parse(written)));
  // Both sides are std::expected objects, so the comparison requires success as well as equal
  // values.
  EXPECT_EQ(record::read_value<Everything>(value), bytes);
  EXPECT_EQ(record::read_object<Everything>(value), bytes);
  EXPECT_EQ(record::read_buffered<Everything>(json::Content::from_value(value)), bytes);
  EXPECT_EQ(record::read_bytes<Everything>(written), bytes);
  // Whitespace and line breaks in the pretty form must not change what is read back.
  EXPECT_EQ(record::read_bytes<Everything>(record::write_pretty(*bytes)), bytes);

  // Written "as a value" without building one: the same bytes, counted alike.
  std::string sorted;
  json::StringWriter sw(sorted);
  record::write_sorted(sw, *bytes);
  EXPECT_EQ(sorted, json::to_text(value));
  json::CountWriter cw;
  record::write_sorted(cw, *bytes);
  EXPECT_EQ(cw.count(), sorted.size());
  // The extra keys lie on both sides of "id", so sorted output has to merge them with the declared
  // field; write_text would put id first.
  Keep keep{"k", json::Object{{"a", json::Value(1)}, {"z", json::Value(2)}}};
  std::string kept;
  json::StringWriter kw(kept);
  record::write_sorted(kw, keep);
  EXPECT_EQ(kept, json::to_text(record::write_value(keep)));
  EXPECT_EQ(kept, R"({"a":1,"id":"k","z":2})");
}

TEST(Frame, WriteRules) {
  // code is never set and both flags start as false, so the first expected text has only reason
  // and signal.
  Exit e;
  e.reason = Reason::signaled;
  e.signal = 15;
  EXPECT_EQ(record::write_text(e), R"({"reason":"signaled","signal":15})");
  // Setting the flag is enough to make its key appear, after signal as declared.
  e.system_restart = true;
  EXPECT_EQ(record::write_text(e), R"({"reason":"signaled","signal":15,"systemRestart":true})");
  EXPECT_EQ(json::to_text(record::write_value(e)), R"({"reason":"signaled","signal":15,"systemRestart":true})");
  // The leaves "a" and "c" have no children and are written without the key, yet the result reads
  // back equal to t.
  Tree t{"root", {{"a", {}}, {"b", {{"c", {}}}}}};
  EXPECT_EQ(record::write_text(t), R"({"name":"root","children":[{"name":"a"},{"name":"b","children":[{"name":"c"}]}]})");
  EXPECT_EQ(record::read_bytes<Tree>(record::write_text(t)), t);
  // Pretty output indents by two spaces and keeps the declared key order.
  EXPECT_EQ(record::write_pretty(Progress{Mood::busy, 3}), "{\n  \"state\": \"busy\",\n  \"percent\": 3\n}");
}

TEST(Frame, ListsAndOptionalsAtTheTop) {
  // The list and object forms may be mixed among the elements of one list; both are written back
  // as objects.
  EXPECT_EQ(record::write_text(*record::read_bytes<std::vector<Progress>>(R"([["calm",1],{"percent":2,"state":"busy"}])")),
            R"([{"state":"calm","percent":1},{"state":"busy","percent":2}])");
  // Reading stops at the first bad element: column 20 is the bracket closing ["busy"], and the 5
  // behind it is never looked at.
  auto bad = record::read_bytes<std::vector<Progress>>(R"([["calm",1],["busy"],5])");
  EXPECT_EQ(bad.error().display(), "invalid length 1, expected struct Progress with 2 elements at line 1 column 20");
  // The arrow reaches through the std::expected to the optional inside it: reading succeeds and
  // yields an empty optional, and the spaces around null are allowed.
  EXPECT_EQ(record::read_bytes<std::optional<Progress>>(" null ")->has_value(), false);
  // "nul" is a correct beginning that stops too early, so it reports the end of input; "nux" goes
  // wrong at its third letter.
  EXPECT_EQ(record::read_bytes<std::optional<Progress>>("nul").error().display(),
            "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(record::read_bytes<std::optional<Progress>>("nux").error().display(), "expected ident at line 1 column 3");
  EXPECT_EQ(record::read_value<std::vector<Progress>>(*json::parse("{}")).error().display(),
            "invalid type: map, expected a sequence");
  // read_object insists on an object, whereas read_value also takes the list form of the same
  // record.
  EXPECT_EQ(record::read_object<Progress>(*json::parse("[]")).error().display(),
            "invalid type: sequence, expected struct Progress");
}

}  // namespace frame_test

namespace frame_test {

struct ListDir {
  std::string path;
  std::uint32_t depth = 0;
  friend bool operator==(const ListDir&, const ListDir&) = default;
};
PEMU_RECORD(ListDir);
// query is flattened by the description, so path and depth appear beside sessionID and not in an
// object of their own.
struct ListDirParams {
  std::string session;
  ListDir query;
  friend bool operator==(const ListDirParams&, const ListDirParams&) = default;
};
PEMU_RECORD(ListDirParams);
// JSON keys are strings, so the numbers that index rows are read from and written to quoted text.
struct Cells {
  std::map<std::uint64_t, std::string> rows;
  friend bool operator==(const Cells&, const Cells&) = default;
};
PEMU_RECORD(Cells);

PEMU_RECORD(ListDir) {
  // The described name is ListDirQuery although the struct is called ListDir; the two are
  // independent.
  static const record::RecordDesc d = record::Record<ListDir>("ListDirQuery")
                                          .field("path", &ListDir::path)
                                          .field("depth", &ListDir::depth, record::defaulted);
  return d;
}
PEMU_RECORD(ListDirParams) {
  static const record::RecordDesc d = record::Record<ListDirParams>("ListDirParams")
                                          .field("sessionID", &ListDirParams::session)
                                          .flatten(&ListDirParams::query);
  return d;
}
PEMU_RECORD(Cells) {
  static const record::RecordDesc d = record::Record<Cells>("Cells").field("rows", &Cells::rows);
  return d;
}

TEST(Frame, FlattenedRecords) {
  // The flattened fields are judged after the outer ones: {"path":5} reports the missing sessionID
  // and not the wrong type of path. With sessionID present, the wrong type is placed at the
  // closing brace, column 26, and not at the 5 in column 25. The list form is refused for a record
  // with a flattened part.
  check_rows<ListDirParams>({
      {R"({"path":"/a","sessionID":"s","x":1})", R"(ok {"sessionID":"s","path":"/a","depth":0})", "", ""},
      {R"({"path":5})", "error: missing field `sessionID` at line 1 column 10", "", ""},
      {R"({"sessionID":"s","path":5})", R"(error: invalid type: integer `5`, expected a string at line 1 column 26)",
       "", ""},
      {R"({"sessionID":"s"})", "error: missing field `path` at line 1 column 17", "", ""},
      {R"(["s","/a"])", "error: invalid type: sequence, expected struct ListDirParams at line 1 column 0", "", ""},
  });
}

TEST(Frame, IntegerKeyedObjects) {
  // Keys are ordered as numbers, so 2 is written before 10, where an order by text would put "10"
  // first. A key must be a complete integer within the quotes: for "1x" the text reader stops at
  // the x in column 12, where it expected the closing quote.
  check_rows<Cells>({
      {R"({"rows":{"10":"a","2":"b"}})", R"(ok {"rows":{"2":"b","10":"a"}})", "", ""},
      {R"({"rows":{"x":"a"}})", "error: invalid value: expected key to be a number in quotes at line 1 column 10", "",
       ""},
      {R"({"rows":{"-1":"a"}})", "error: invalid value: integer `-1`, expected u64 at line 1 column 12", "", ""},
      {R"({"rows":{"1.5":"a"}})", "error: invalid type: floating point `1.5`, expected u64 at line 1 column 13", "",
       ""},
      {R"({"rows":{"1x":"a"}})", "error: expected `\"` at line 1 column 12",
       "error: invalid value: expected key to be a number in quotes", ""},
  });
}

}  // namespace frame_test

// The reading rules' edge cases, one table through every input source.
namespace frame_test {

struct Sid {
  std::string session;
  friend bool operator==(const Sid&, const Sid&) = default;
};
PEMU_RECORD(Sid);
// Three optional integers of different width and sign, so the number rules can be tested without
// any required field in the way.
struct Limits {
  std::optional<std::uint16_t> limit;
  std::optional<std::uint64_t> since;
  std::optional<std::int64_t> timeout;
  friend bool operator==(const Limits&, const Limits&) = default;
};
PEMU_RECORD(Limits);
struct Wait {
  std::string session;
  std::vector<std::string> until;
  friend bool operator==(const Wait&, const Wait&) = default;
};
PEMU_RECORD(Wait);
struct SendKey {
  std::string session, key;
  std::optional<std::string> modifiers, action;
  friend bool operator==(const SendKey&, const SendKey&) = default;
};
PEMU_RECORD(SendKey);
// No fields and no rule about unknown keys: any object is accepted and its content dropped.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
PEMU_RECORD(Empty);
// The same empty record with unknown keys refused, so {} is the only object it takes.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
PEMU_RECORD(Closed);
// fg has a fixed length and no default, cells a free number of fixed-length pairs; a wrong count
// inside either must be an error.
struct Paint {
  std::array<std::uint8_t, 3> fg{};
  std::vector<std::array<std::uint16_t, 2>> cells;
  friend bool operator==(const Paint&, const Paint&) = default;
};
PEMU_RECORD(Paint);
// A type with its own reader that takes null as a value of its own.
struct Blob {
  // Empty text stands for null in JSON, so null is a real value here and does not mean that the
  // field was absent.
  std::optional<std::string> text;
  friend bool operator==(const Blob&, const Blob&) = default;
};
PEMU_CODEC(Blob);
struct Holder {
  Blob payload;
  friend bool operator==(const Holder&, const Holder&) = default;
};
PEMU_RECORD(Holder);

PEMU_RECORD(Sid) {
  // The described name, not the name of the struct, is what appears in messages such as "expected
  // struct SessionIdParams".
  static const record::RecordDesc d = record::Record<Sid>("SessionIdParams").field("sessionID", &Sid::session);
  return d;
}
PEMU_RECORD(Limits) {
  static const record::RecordDesc d = record::Record<Limits>("Limits")
                                          .field("limit", &Limits::limit)
                                          .field("since", &Limits::since)
                                          .field("timeout", &Limits::timeout);
  return d;
}
PEMU_RECORD(Wait) {
  static const record::RecordDesc d =
      record::Record<Wait>("EventsWaitParams").field("sessionID", &Wait::session).field("until", &Wait::until);
  return d;
}
PEMU_RECORD(SendKey) {
  static const record::RecordDesc d = record::Record<SendKey>("SendKeyParams")
                                          .field("sessionID", &SendKey::session)
                                          .field("key", &SendKey::key)
                                          .field("modifiers", &SendKey::modifiers)
                                          .field("action", &SendKey::action)
                                          .refuse_unknown();
  return d;
}
PEMU_RECORD(Empty) {
  static const record::RecordDesc d = record::Record<Empty>("EmptyParams");
  return d;
}
PEMU_RECORD(Closed) {
  static const record::RecordDesc d = record::Record<Closed>("Closed").refuse_unknown();
  return d;
}
PEMU_RECORD(Paint) {
  static const record::RecordDesc d =
      record::Record<Paint>("Paint").field("fg", &Paint::fg).field("cells", &Paint::cells, record::defaulted);
  return d;
}
// Null gives an empty Blob and a string a filled one; everything else becomes the custom error
// that the Holder test expects.
std::expected<Blob, json::Error> blob_from_value(const json::Value& v) {
  if (v.is_null()) return Blob{};
  if (const std::string* s = v.if_string()) return Blob{*s};
  return std::unexpected(json::Error::custom("blob must be a string or null"));
}
// The inverse of blob_from_value: an empty Blob is written as null, so both states survive a round
// trip.
json::Value blob_to_value(const Blob& b) { return b.text ? json::Value(*b.text) : json::Value(); }
PEMU_CODEC(Blob) {
  // Builds a codec from the two conversion functions; it is static because callers receive a
  // reference to it.
  static const record::ValueCodec<Blob> c(&blob_from_value, &blob_to_value);
  return c;
}
PEMU_RECORD(Holder) {
  static const record::RecordDesc d = record::Record<Holder>("Holder").field("payload", &Holder::payload);
  return d;
}

TEST(ReadingRules, RequiredKeysAndThePositionalForm) {
  // sessionId with a small d is a different key, so the required one counts as missing. An empty
  // string is a valid value, but null is not. In the message for [] the word "element" is singular
  // because the record has just one field.
  check_rows<Sid>({
      {R"({"sessionID":"s_1","extra":[1,2,3]})", R"(ok {"sessionID":"s_1"})", "", ""},
      {"{}", "error: missing field `sessionID` at line 1 column 2", "", ""},
      {R"({"sessionID":5})", "error: invalid type: integer `5`, expected a string at line 1 column 14", "", ""},
      {R"({"sessionID":null})", "error: invalid type: null, expected a string at line 1 column 17", "", ""},
      {R"({"sessionID":""})", R"(ok {"sessionID":""})", "", ""},
      {R"({"sessionId":"s"})", "error: missing field `sessionID` at line 1 column 17", "", ""},
      {R"(["s_1"])", R"(ok {"sessionID":"s_1"})", "", ""},
      {"[]", "error: invalid length 0, expected struct SessionIdParams with 1 element at line 1 column 2", "", ""},
      {R"(["s_1","x"])", "error: trailing characters at line 1 column 8",
       "error: invalid length 2, expected fewer elements in array",
       "error: invalid length 2, expected 1 element in sequence"},
      {R"("s_1")", R"(error: invalid type: string "s_1", expected struct SessionIdParams at line 1 column 5)", "", ""},
      {R"({"sessionID":"a","sessionID":"b"})", "error: duplicate field `sessionID` at line 1 column 28",
       R"(ok {"sessionID":"b"})", "error: duplicate field `sessionID`"},
  });
}

TEST(ReadingRules, Numbers) {
  // A number written with a fraction or an exponent is floating point even when it is whole, so
  // 5.0 and 1e3 do not fit an integer field, and -0 is read as -0.0. Null in an optional field
  // counts as absent and is not written, which gives "ok {}". In the list form the nulls must
  // still be there: two out of three are too few.
  check_rows<Limits>({
      {R"({"limit":65535,"since":18446744073709551615,"timeout":-9223372036854775808})",
       R"(ok {"limit":65535,"since":18446744073709551615,"timeout":-9223372036854775808})", "", ""},
      {R"({"limit":70000})", "error: invalid value: integer `70000`, expected u16 at line 1 column 14", "", ""},
      {R"({"limit":5.0})", "error: invalid type: floating point `5.0`, expected u16 at line 1 column 12", "", ""},
      {R"({"since":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 11", "", ""},
      {R"({"since":18446744073709551616})",
       "error: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 29", "", ""},
      {R"({"timeout":1.0})", "error: invalid type: floating point `1.0`, expected i64 at line 1 column 14", "", ""},
      {R"({"timeout":1e3})", "error: invalid type: floating point `1000.0`, expected i64 at line 1 column 14", "", ""},
      {R"({"timeout":-0})", "error: invalid type: floating point `-0.0`, expected i64 at line 1 column 13", "", ""},
      {R"({"limit":null,"since":null,"timeout":null})", "ok {}", "", ""},
      {"[null,null]", "error: invalid length 2, expected struct Limits with 3 elements at line 1 column 11", "", ""},
  });
}

// Compact text is read by shorter steps (integers of digits only, ASCII
// keys a word at a time, a comma or bracket right after a value); these are
// the inputs at their edges, where the full steps must take over unchanged.
TEST(ReadingRules, CompactTextAtTheEdgesOfTheShortSteps) {
  // 9999999999999999999 has 19 digits and 10000000000000000000 has 20, and both still fit in u64.
  // 9223372036854775808 is one above the i64 maximum and so fails by value. In 007 the error falls
  // on the second digit, column 11, because nothing numeric may follow a leading zero.
  check_rows<Limits>({
      {R"({"limit":0,"since":0,"timeout":0})", R"(ok {"limit":0,"since":0,"timeout":0})", "", ""},
      {R"({"limit":007})", "error: invalid number at line 1 column 11",
       "parse error: invalid number at line 1 column 11", ""},
      {R"({"limit":65536})", "error: invalid value: integer `65536`, expected u16 at line 1 column 14", "", ""},
      {R"({"since":9999999999999999999})", R"(ok {"since":9999999999999999999})", "", ""},
      {R"({"since":10000000000000000000})", R"(ok {"since":10000000000000000000})", "", ""},
      {R"({"timeout":9223372036854775807})", R"(ok {"timeout":9223372036854775807})", "", ""},
      {R"({"timeout":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30", "", ""},
      {R"({"timeout":12.5})", "error: invalid type: floating point `12.5`, expected i64 at line 1 column 15", "", ""},
      {R"({"timeout":12e1})", "error: invalid type: floating point `120.0`, expected i64 at line 1 column 15", "", ""},
      {R"({"limit":7)", "error: EOF while parsing an object at line 1 column 10",
       "parse error: EOF while parsing an object at line 1 column 10", ""},
      {R"({"limit":7,})", "error: trailing comma at line 1 column 12",
       "parse error: trailing comma at line 1 column 12", ""},
      {R"({ "limit" : 1 , "since" : 2 })", R"(ok {"limit":1,"since":2})", "", ""},
      {R"({"timeout":1,"limit":2})", R"(ok {"limit":2,"timeout":1})", "", ""},
      {R"({"limit":1,"limit":2})", "error: duplicate field `limit` at line 1 column 18", R"(ok {"limit":2})",
       "error: duplicate field `limit`"},
  });
  // The escape and the \xff byte come straight after eight plain letters, the control byte after
  // nine: those letters fill columns 15 to 23, so the error is at column 24. Each must be noticed
  // although the bytes before it are plain ASCII. The last two rows end the input after a value
  // and inside a key.
  check_rows<SendKey>({
      {R"({"sessionID":"abcdefgh\u0041","key":"a"})", R"(ok {"sessionID":"abcdefghA","key":"a"})", "", ""},
      {"{\"sessionID\":\"h\xc3\xa9llo w\xc3\xb6rld\",\"key\":\"\xc3\xbc\"}",
       "ok {\"sessionID\":\"h\xc3\xa9llo w\xc3\xb6rld\",\"key\":\"\xc3\xbc\"}", "", ""},
      {"{\"sessionID\":\"abcdefgh\xff\",\"key\":\"a\"}", "error: invalid unicode code point at line 1 column 24",
       "parse error: invalid unicode code point at line 1 column 24", ""},
      {"{\"sessionID\":\"abcdefghi\x01\",\"key\":\"a\"}",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "24",
       "parse error: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 24",
       ""},
      {R"({"sessionID":"s","key":"a","extra":1})",
       "error: unknown field `extra`, expected one of `sessionID`, `key`, `modifiers`, `action` "
       "at line 1 column 34",
       "", ""},
      {R"({"sessionID":"s","key":"a")", "error: EOF while parsing an object at line 1 column 26",
       "parse error: EOF while parsing an object at line 1 column 26", ""},
      {R"({"sessionID":"s","key)", "error: EOF while parsing a string at line 1 column 21",
       "parse error: EOF while parsing a string at line 1 column 21", ""},
  });
  // A space before the comma must not change the result, and a comma before a closing bracket or
  // brace is an error in both the list and the object.
  check_rows<Wait>({
      {R"({"sessionID":"s","until":["a","b"]})", R"(ok {"sessionID":"s","until":["a","b"]})", "", ""},
      {R"({"sessionID":"s","until":["a",]})", "error: trailing comma at line 1 column 31",
       "parse error: trailing comma at line 1 column 31", ""},
      {R"({"sessionID":"s","until":["a" ,"b"]})", R"(ok {"sessionID":"s","until":["a","b"]})", "", ""},
      {R"({"sessionID":"s","until":["a"],})", "error: trailing comma at line 1 column 32",
       "parse error: trailing comma at line 1 column 32", ""},
  });
}

TEST(ReadingRules, KeyOrderDecidesWhichFaultIsReported) {
  // Both fields of the first row are wrong. Text and buffered content meet until first and report
  // the 5, while a parsed value visits sessionID first, since "sessionID" sorts before "until",
  // and reports the 7.
  check_rows<Wait>({
      // Text and buffered content in document order; a parsed value in key order.
      {R"({"until":5,"sessionID":7})", "error: invalid type: integer `5`, expected a sequence at line 1 column 10",
       "error: invalid type: integer `7`, expected a string", "error: invalid type: integer `5`, expected a sequence"},
      {R"({"until":"idle","sessionID":"s"})",
       R"(error: invalid type: string "idle", expected a sequence at line 1 column 15)", "", ""},
      {R"({"until":["idle",1],"sessionID":"s"})",
       "error: invalid type: integer `1`, expected a string at line 1 column 18", "", ""},
      {R"({"until":[]})", "error: missing field `sessionID` at line 1 column 12", "", ""},
  });
}

TEST(ReadingRules, UnknownKeys) {
  // The second row also lacks the required key field, but the unknown key is met first and ends
  // the reading, at its closing quote in column 24.
  check_rows<SendKey>({
      {R"({"sessionID":"s","key":"a"})", R"(ok {"sessionID":"s","key":"a"})", "", ""},
      {R"({"sessionID":"s","extra":null})",
       "error: unknown field `extra`, expected one of `sessionID`, `key`, `modifiers`, `action` at line 1 column 24",
       "", ""},
  });
  // With no field to suggest, the message ends in "there are no fields" in place of a list of
  // names.
  check_rows<Closed>({
      {"{}", "ok {}", "", ""},
      {R"({"a":1})", "error: unknown field `a`, there are no fields at line 1 column 4", "", ""},
  });
}

TEST(ReadingRules, ARecordWithoutFields) {
  // The list form follows from the count of fields: zero elements are right and one is too many.
  // Each source words that excess differently, while null and a plain string are wrong types
  // everywhere.
  check_rows<Empty>({
      {"{}", "ok {}", "", ""},
      {R"({"a":[1,{"b":null}],"c":"d"})", "ok {}", "", ""},
      {"[]", "ok {}", "", ""},
      {"[1]", "error: trailing characters at line 1 column 2",
       "error: invalid length 1, expected fewer elements in array",
       "error: invalid length 1, expected 0 elements in sequence"},
      {"null", "error: invalid type: null, expected struct EmptyParams at line 1 column 4", "", ""},
      {R"("x")", R"(error: invalid type: string "x", expected struct EmptyParams at line 1 column 3)", "", ""},
  });
}

TEST(ReadingRules, FixedLengthArrays) {
  // A short array reports its own length, 2 for [255,0], and not that of the record. An array that
  // is too long fails at the first extra element: the 4 in [1,2,3,4] stands at column 14. The last
  // row is the list form of the whole record, where cells may be left out because it is defaulted.
  check_rows<Paint>({
      {R"({"fg":[1,2,255],"cells":[[0,65535]]})", R"(ok {"fg":[1,2,255],"cells":[[0,65535]]})", "", ""},
      {R"({"fg":[255,0]})", "error: invalid length 2, expected an array of length 3 at line 1 column 13", "", ""},
      {R"({"fg":[]})", "error: invalid length 0, expected an array of length 3 at line 1 column 8", "", ""},
      {R"({"fg":[1,2,3,4]})", "error: trailing characters at line 1 column 14",
       "error: invalid length 4, expected fewer elements in array",
       "error: invalid length 4, expected 3 elements in sequence"},
      {R"({"fg":[1,2,3,]})", "error: trailing comma at line 1 column 14",
       "parse error: trailing comma at line 1 column 14", "parse error: trailing comma at line 1 column 14"},
      {R"({"fg":[256,0,0]})", "error: invalid value: integer `256`, expected u8 at line 1 column 10", "", ""},
      {R"({"fg":[-1,0,0]})", "error: invalid value: integer `-1`, expected u8 at line 1 column 9", "", ""},
      {R"({"fg":[1.5,0,0]})", "error: invalid type: floating point `1.5`, expected u8 at line 1 column 10", "", ""},
      {R"({"fg":null})", "error: invalid type: null, expected an array of length 3 at line 1 column 10", "", ""},
      {R"({"fg":{}})", "error: invalid type: map, expected an array of length 3 at line 1 column 6", "", ""},
      {R"({"fg":[0,0,0],"cells":[[1]]})", "error: invalid length 1, expected an array of length 2 at line 1 column 26",
       "", ""},
      {R"({"fg":[0,0,0],"cells":[[1,2,3]]})", "error: trailing characters at line 1 column 29",
       "error: invalid length 3, expected fewer elements in array",
       "error: invalid length 3, expected 2 elements in sequence"},
      {R"([[9,8,7]])", R"(ok {"fg":[9,8,7],"cells":[]})", "", ""},
  });
}

TEST(ReadingRules, ACustomReaderIsRequiredEvenWhenItTakesNull) {
  // An absent payload is not turned into null, so {} fails although null itself would be accepted.
  // The custom error has no place of its own in the value; in text it is reported at column 13,
  // the closing brace behind the 5.
  check_rows<Holder>({
      {"{}", "error: missing field `payload` at line 1 column 2", "", ""},
      {R"({"payload":null})", R"(ok {"payload":null})", "", ""},
      {R"({"payload":"x"})", R"(ok {"payload":"x"})", "", ""},
      {R"({"payload":5})", "error: blob must be a string or null at line 1 column 13", "", ""},
      {"[]", "error: invalid length 0, expected struct Holder with 1 element at line 1 column 2", "", ""},
  });
}

}  // namespace frame_test

namespace frame_test {

// The definition of `name` in a schema's "$defs".
json::Value member(const json::Value& schema, std::string_view name) {
  // Each step tolerates a missing level, so a schema without the definition yields null, and the
  // comparison then fails with readable text instead of a null pointer access.
  const json::Object* top = schema.if_object();
  const json::Value* defs = top != nullptr ? top->find("$defs") : nullptr;
  const json::Object* all = defs != nullptr ? defs->if_object() : nullptr;
  const json::Value* def = all != nullptr ? all->find(name) : nullptr;
  return def != nullptr ? *def : json::Value();
}

// What each rule of a description turns into; the python check of the
// proto tests judges the schemas as a whole against a real validator.
TEST(Schema, FollowsTheDescriptionsRules) {
  // got owns its text because to_text returns a temporary string; what and want point to literals.
  struct Case {
    const char* what;
    std::string got;
    const char* want;
  };
  // Schema keys come out sorted by name, while the required list keeps the declared order, as in
  // "state","percent". An enum with a catch-all becomes a plain string type, since reading accepts
  // every name. For unsigned fields a minimum of 0 is given; u8 also has the maximum 255, but u32
  // shows only its format and minimum. Kind stands at the top without "$defs", and Tree refers to
  // its own definition, which keeps the recursion finite.
  const Case cases[] = {
      {"required keys, integer ranges, catch-all enum", json::to_text(record::json_schema<Progress>()),
       R"({"$defs":{"Progress":{"properties":{"percent":{"format":"uint8","maximum":255,"minimum":0,"type":"integer"},)"
       R"("state":{"type":"string"}},"required":["state","percent"],"type":"object"}},)"
       R"("$ref":"#/$defs/Progress","$schema":"https://json-schema.org/draft/2020-12/schema"})"},
      {"an enum without catch-all lists its names", json::to_text(record::json_schema<Kind>()),
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","enum":["request","completion","failure"],)"
       R"("type":"string"})"},
      {"optional keys take null in their type list; defaulted ones show their default; neither is required",
       json::to_text(member(record::json_schema<Exit>(), "Exit")),
       R"({"properties":{"code":{"format":"int32","type":["integer","null"]},)"
       R"("interrupted":{"default":false,"type":"boolean"},"reason":{"type":"string"},)"
       R"("signal":{"format":"int32","type":["integer","null"]},)"
       R"("systemRestart":{"default":false,"type":"boolean"}},"required":["reason"],)"
       R"("type":"object"})"},
      {"refused unknown keys close the object", json::to_text(member(record::json_schema<Strict>(), "Strict")),
       R"({"additionalProperties":false,"properties":{"homeDirectory":{"type":"string"},)"
       R"("name":{"type":"string"},"uid":{"format":"uint32","minimum":0,"type":"integer"}},)"
       R"("required":["uid","name","homeDirectory"],"type":"object"})"},
      {"a record inside itself refers to its own definition",
       json::to_text(member(record::json_schema<Tree>(), "Tree")),
       R"({"properties":{"children":{"default":[],"items":{"$ref":"#/$defs/Tree"},"type":"array"},)"
       R"("name":{"type":"string"}},"required":["name"],"type":"object"})"},
  };
  // EXPECT_EQ does not stop the loop, so every failing case is reported, each with its
  // description.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace frame_test

