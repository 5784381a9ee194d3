/*
 * Checks how two tagged-union encodings are read and written: one keeps the tag among the case's
 * own fields, the other puts tag and content under separate keys. Small structs are tied to JSON
 * names by descriptors, and codecs for the variants choose the case from its tag. Three helpers
 * send the same kind of input through raw bytes, a parsed value or buffered content, then return
 * either the rewritten JSON or the error text. Each expectation is therefore one string comparison
 * that covers reading, field order on output and error wording. The entry path matters, because
 * positions and index tags are not handled alike in all three.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"
#include "pemu/record/tagged.hpp"

namespace tagged_test {

using namespace pemu;

struct Windows {
  std::uint64_t creation = 0;
  friend bool operator==(const Windows&, const Windows&) = default;
};
// Followed by a semicolon, the macro only declares; the body comes further down under the same
// macro name.
PEMU_RECORD(Windows);
struct Linux {
  std::string boot;
  std::uint64_t ticks = 0;
  friend bool operator==(const Linux&, const Linux&) = default;
};
PEMU_RECORD(Linux);

struct Birth {
  std::variant<Windows, Linux> value;
  friend bool operator==(const Birth&, const Birth&) = default;
};
PEMU_CODEC(Birth);

struct Identity {
  std::int32_t pid = 0;
  Birth birth;
  friend bool operator==(const Identity&, const Identity&) = default;
};
PEMU_RECORD(Identity);

struct Pane {
  std::string id;
  friend bool operator==(const Pane&, const Pane&) = default;
};
PEMU_RECORD(Pane);
using NodeId = std::variant<Pane, std::monostate>;
PEMU_CODEC(NodeId);

// The descriptor is a function-local static, so it is built once, on the first call, and reused
// after that.
PEMU_RECORD(Windows) {
  static const record::RecordDesc d = record::Record<Windows>("Birth::Windows")
                                          .variant()
                                          .field("creationFiletime", &Windows::creation)
                                          .refuse_unknown();
  return d;
}
// Registration order sets the output order and the positions in the array form: bootId comes
// before startTicks whatever order the input used.
PEMU_RECORD(Linux) {
  static const record::RecordDesc d = record::Record<Linux>("Birth::Linux")
                                          .variant()
                                          .field("bootId", &Linux::boot)
                                          .field("startTicks", &Linux::ticks)
                                          .refuse_unknown();
  return d;
}
PEMU_CODEC(Birth) {
  // Tag names pair with the variant's alternatives by position, so index 0 is "windows" and
  // selects Windows. Reordering either list alone would attach tags to the wrong struct.
  static const record::Codec& c =
      record::internally_tagged<Birth>("Birth", "platform", {"windows", "linux"}, &Birth::value);
  return c;
}
PEMU_RECORD(Identity) {
  static const record::RecordDesc d =
      record::Record<Identity>("Identity").field("pid", &Identity::pid).field("birth", &Identity::birth);
  return d;
}
PEMU_RECORD(Pane) {
  static const record::RecordDesc d = record::Record<Pane>("Pane").field("id", &Pane::id);
  return d;
}
PEMU_CODEC(NodeId) {
  // The content key "id" is also the name of Pane's own field, hence the nested
  // {"type":"pane","id":{"id":"p1"}}. The "root" case is std::monostate and is written with no
  // content key.
  static const record::Codec& c = record::adjacently_tagged<NodeId>("NodeId", "type", "id", {"pane", "root"});
  return c;
}

template <class T>
std::string bytes(std::string_view in) {
  // Successful reads are written back out, so expectations show the normalised form rather than
  // the input text.
  auto r = record::read_bytes<T>(in);
  return r ? record::write_text(*r) : "error: " + r.error().display();
}
template <class T>
std::string value(std::string_view in) {
  // The parse result is dereferenced unchecked, so inputs must be well-formed JSON.
  auto r = record::read_value<T>(*json::parse(in));
  return r ? record::write_text(*r) : "error: " + r.error().display();
}
template <class T>
std::string buffered(std::string_view in) {
  auto r = record::read_buffered<T>(*json::parse_content(in));
  return r ? record::write_text(*r) : "error: " + r.error().display();
}

TEST(Tagged, Internally) {
  // The tag arrives last here, so the fields before it have to be held until the case is known.
  EXPECT_EQ(bytes<Birth>(R"({"startTicks":5,"bootId":"b","platform":"linux"})"),
            R"({"platform":"linux","bootId":"b","startTicks":5})");
  // In array form the first element is the tag and the rest fill the case's fields in order.
  EXPECT_EQ(bytes<Birth>(R"(["windows",7])"), R"({"platform":"windows","creationFiletime":7})");
  EXPECT_EQ(bytes<Birth>("[]"), "error: missing field `platform` at line 1 column 2");
  EXPECT_EQ(bytes<Birth>(R"({"bootId":"b"})"), "error: missing field `platform` at line 1 column 14");
  // Column 30 is the closing quote of the second key: the duplicate is reported before its value
  // is read.
  EXPECT_EQ(bytes<Birth>(R"({"platform":"linux","platform":"linux"})"),
            "error: duplicate field `platform` at line 1 column 30");
  EXPECT_EQ(bytes<Birth>(R"({"platform":"mac"})"),
            "error: unknown variant `mac`, expected `windows` or `linux` at line 1 column 17");
  EXPECT_EQ(bytes<Birth>(R"({"platform":1})"),
            "error: invalid type: integer `1`, expected variant identifier at line 1 column 13");
  EXPECT_EQ(bytes<Birth>(R"("linux")"),
            R"(error: invalid type: string "linux", expected internally tagged enum Birth at line 1 column 7)");
  // Variant errors come from the buffer: no position of their own at the top…
  EXPECT_EQ(bytes<Birth>(R"({"platform":"windows","creationFiletime":7,"x":1})"),
            "error: unknown field `x`, expected `creationFiletime`");
  EXPECT_EQ(bytes<Birth>(R"({"platform":"linux","bootId":"b"})"), "error: missing field `startTicks`");
  // The tag is not counted: three elements leave two for a case with one field.
  EXPECT_EQ(bytes<Birth>(R"(["windows",7,8])"),
            "error: invalid length 2, expected 1 element in sequence");
  // …and the enclosing record's position inside one.
  EXPECT_EQ(bytes<Identity>(R"({"birth":{"platform":"linux","bootId":"b"},"pid":1})"),
            "error: missing field `startTicks` at line 1 column 42");
  EXPECT_EQ(value<Identity>(R"({"pid":1,"birth":{"platform":"linux","bootId":"b","startTicks":2}})"),
            R"({"pid":1,"birth":{"platform":"linux","bootId":"b","startTicks":2}})");
  // Buffered tags may be indexes; parsed values may not.
  EXPECT_EQ(buffered<Birth>(R"({"platform":0,"creationFiletime":1})"), R"({"platform":"windows","creationFiletime":1})");
  EXPECT_EQ(buffered<Birth>(R"({"platform":2})"), "error: invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(value<Birth>(R"({"platform":0})"), "error: invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(buffered<Birth>(R"({"platform":"linux","platform":"linux"})"), "error: duplicate field `platform`");
  // The buffered entries count against the depth budget.
  const std::string deep = R"({"platform":"windows","creationFiletime":1,"x":)" + std::string(200, '[') +
                           std::string(200, ']') + "}";
  EXPECT_EQ(record::read_bytes<Birth>(deep).error().message, "recursion limit exceeded");
}

TEST(Tagged, Adjacently) {
  // Unlike the Windows and Linux cases above, the adjacent form skips an unknown key such as
  // "other".
  EXPECT_EQ(bytes<NodeId>(R"({"id":{"id":"p1"},"type":"pane","other":3})"), R"({"type":"pane","id":{"id":"p1"}})");
  EXPECT_EQ(bytes<NodeId>(R"({"type":"root"})"), R"({"type":"root"})");
  EXPECT_EQ(value<NodeId>(R"(["pane",{"id":"p2"}])"), R"({"type":"pane","id":{"id":"p2"}})");
  EXPECT_EQ(value<NodeId>("[]"), "error: invalid length 0, expected adjacently tagged enum NodeId");
  EXPECT_EQ(value<NodeId>(R"(["pane"])"), "error: invalid length 1, expected adjacently tagged enum NodeId");
  EXPECT_EQ(value<NodeId>(R"({"type":"pane"})"), "error: missing field `id`");
  // Without a tag nothing says how to read the content, so the missing tag is reported and not the
  // unsuitable 1.
  EXPECT_EQ(value<NodeId>(R"({"id":1})"), "error: missing field `type`");
  EXPECT_EQ(buffered<NodeId>(R"({"type":"pane","type":"pane"})"), "error: duplicate field `type`");
  EXPECT_EQ(value<NodeId>("5"), "error: invalid type: integer `5`, expected adjacently tagged enum NodeId");
  // The tag of the object form is a case name; the array's first element an identifier.
  EXPECT_EQ(buffered<NodeId>(R"({"id":{"id":"p"},"type":{"pane":{}}})"), R"({"type":"pane","id":{"id":"p"}})");
  EXPECT_EQ(value<NodeId>(R"({"type":{"root":null}})"), R"({"type":"root"})");
  // Index 0 is refused as an object's tag even when buffered, while the array form below accepts
  // it as "pane".
  EXPECT_EQ(buffered<NodeId>(R"({"type":0,"id":{"id":"p"}})"), "error: invalid type: integer `0`, expected string or map");
  EXPECT_EQ(buffered<NodeId>(R"({"type":{"root":1}})"), "error: invalid type: integer `1`, expected unit");
  EXPECT_EQ(buffered<NodeId>(R"({"type":{"x":null}})"), "error: unknown variant `x`, expected `pane` or `root`");
  EXPECT_EQ(buffered<NodeId>(R"([0,{"id":"p"}])"), R"({"type":"pane","id":{"id":"p"}})");
  EXPECT_EQ(buffered<NodeId>(R"([{"pane":null},{"id":"p"}])"), "error: invalid type: map, expected variant identifier");
}

}  // namespace tagged_test
