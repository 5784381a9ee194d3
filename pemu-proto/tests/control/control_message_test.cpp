// The control line: every case read and written back, the envelope's exact
// refusals, ControlError's forms, and proto-probe control from a shell.

#include "pemu/proto/control/control_message.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "command_run.hpp"
#include "pemu/json/json.hpp"

namespace pemu::proto {
namespace {

// The message written back, or "error: " and the reader's display text.
std::string round_trip(std::string_view line) {
    auto m = read_control_message(line);
    // The prefix lets one `want` column hold either a written message or a refusal, and a row that
    // is wrongly accepted or refused shows its actual outcome in the failure.
    if (!m) return "error: " + m.error().display();
    return write_control_message(*m);
}

// The envelope's kind follows from which fields are present and not null. A `method` makes a
// request and wins over `event`; without it, an `event` makes an event with `seq`; otherwise the
// line is a reply to `id`. In a reply a non-null `err` wins over `ok`, and a reply with neither is
// written with `"ok":null`.
TEST(ControlMessage, LinesReadAndWrittenBack) {
    struct Row {
        std::string_view line, want;
    };
    // Writing normalises the line: envelope fields take a fixed order, keys inside `params` come
    // out sorted, unknown fields are dropped, and the last of two duplicate keys wins, so
    // `"id":1,"id":2` gives 2. Null `params` vanish from a request but are written as null for an
    // event. The id 18446744073709551615 is the largest u64 and must come back digit for digit,
    // which a double could not do.
    const Row rows[] = {
        {R"({"id":1})", R"({"id":1,"ok":null})"},
        {R"({"id":1,"method":"hello","params":null})", R"({"id":1,"method":"hello"})"},
        {R"({"id":7,"method":"session.list"})", R"({"id":7,"method":"session.list"})"},
        {R"({"params":{"b":1,"a":[2]},"method":"m","id":3})",
         R"({"id":3,"method":"m","params":{"a":[2],"b":1}})"},
        {R"({"event":"session.updated","seq":3})",
         R"({"event":"session.updated","seq":3,"params":null})"},
        {R"({"method":null,"event":"x","seq":1})", R"({"event":"x","seq":1,"params":null})"},
        {R"({"method":"m","event":"x","id":4})", R"({"id":4,"method":"m"})"},
        {R"({"id":2,"err":null,"ok":5})", R"({"id":2,"ok":5})"},
        {R"({"id":2,"err":{"code":"busy","message":"m"},"ok":5})",
         R"({"id":2,"err":{"code":"busy","message":"m"}})"},
        {R"({"id":2,"err":["not_found","Session no longer exists"]})",
         R"({"id":2,"err":{"code":"not_found","message":"Session no longer exists"}})"},
        {R"({"id":1,"id":2,"ok":"é\u0001/"})", "{\"id\":2,\"ok\":\"é\\u0001/\"}"},
        {R"({"id":18446744073709551615,"extra":[1]})", R"({"id":18446744073709551615,"ok":null})"},
        {" \t{\"id\":1}\r\n ", R"({"id":1,"ok":null})"},
    };
    for (const Row& r : rows) EXPECT_EQ(round_trip(r.line), r.want) << r.line;
}

// Refusals caused by the envelope's fields carry no position, while errors in the JSON grammar do.
TEST(ControlMessage, RefusedLines) {
    struct Row {
        std::string_view line, want;
    };
    // The order of checks shows in lines with two faults: `[1] x` is refused for not being an
    // object, before its trailing text is looked at. One past the largest u64 is read as a
    // floating point number, hence the wording of that refusal. In `{"id":1} x` the stray `x` is
    // the tenth character, giving column 10, and the cut-off `{"id":1` ends at column 7.
    const Row rows[] = {
        {"{}", "error: missing field `id`"},
        {"[1,2]", "error: control message must be a JSON object"},
        {R"("x")", "error: control message must be a JSON object"},
        {"null", "error: control message must be a JSON object"},
        {"[1] x", "error: control message must be a JSON object"},
        {R"({"id":"7"})", R"(error: invalid type: string "7", expected u64)"},
        {R"({"id":-1})", "error: invalid value: integer `-1`, expected u64"},
        {R"({"id":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
        {R"({"id":18446744073709551616})",
         "error: invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"({"id":1,"method":5})", "error: invalid type: integer `5`, expected a string"},
        {R"({"method":"m","event":"x"})", "error: missing field `id`"},
        {R"({"event":"x"})", "error: missing field `seq`"},
        {R"({"event":"x","seq":null})", "error: invalid type: null, expected u64"},
        {R"({"id":1,"err":{"code":"busy"}})", "error: missing field `message`"},
        {R"({"id":1,"err":{"message":"m"}})", "error: missing field `code`"},
        {R"({"id":1,"err":"boom"})",
         R"(error: invalid type: string "boom", expected struct ControlError)"},
        // Grammar and trailing input keep their position; the rest is
        // checked only once the envelope has read.
        {R"({"id":1} x)", "error: trailing characters at line 1 column 10"},
        {R"({"id":"7"} x)", R"(error: invalid type: string "7", expected u64)"},
        {R"({"id":1)", "error: EOF while parsing an object at line 1 column 7"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
    };
    for (const Row& r : rows) EXPECT_EQ(round_trip(r.line), r.want) << r.line;
}

// Nesting is counted over the whole line, so `params` gets one level less than the limit.
TEST(ControlMessage, NestingLimit) {
    // `depth` counts the outer object plus `depth - 1` arrays. It must be at least 1, since the
    // subtraction is unsigned and would wrap at 0.
    const auto nested = [](std::size_t depth) {
        return R"({"id":1,"method":"m","params":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    // The envelope's object is the first of 127 levels.
    EXPECT_TRUE(read_control_message(nested(127)).has_value());
    // The text before the first bracket is 30 characters long and `nested(128)` opens 127 arrays,
    // so the bracket that reaches level 128 stands at column 30 + 127 = 157.
    EXPECT_EQ(round_trip(nested(128)), "error: recursion limit exceeded at line 1 column 157");
}

// An error is written as an object but reads from an object or from a two-element array, code
// first.
TEST(ControlError, FormsAndTexts) {
    const ControlError busy(ControlCode::busy,
                            "Too many operations are starting. Wait for one to finish and retry.");
    const std::string written = record::write_text(busy);
    EXPECT_EQ(
        written,
        R"({"code":"busy","message":"Too many operations are starting. Wait for one to finish and retry."})");
    // Reading back what was just written must give an equal error, so neither the code nor the
    // message may change on the way.
    EXPECT_EQ(record::read_value<ControlError>(*json::parse(written)), busy);
    // `text()` is the one-line form for people, code and message joined by a colon; it is separate
    // from the JSON form above.
    EXPECT_EQ(ControlError(ControlCode::not_found, "Session no longer exists").text(),
              "not_found: Session no longer exists");

    struct Row {
        std::string_view input, want;
    };
    // The object form ignores unknown fields, but the array form has no room for extras: three
    // elements are refused, as are none or one. When both fields are missing, `code` is the one
    // reported. A null code counts as a wrong type, not as a missing field.
    const Row rows[] = {
        {R"({"code":"busy","message":"m","extra":1})", R"({"code":"busy","message":"m"})"},
        {R"(["busy","m"])", R"({"code":"busy","message":"m"})"},
        {R"({"code":"busy"})", "missing field `message`"},
        {R"({"message":"m"})", "missing field `code`"},
        {"{}", "missing field `code`"},
        {"[]", "invalid length 0, expected struct ControlError with 2 elements"},
        {R"(["busy"])", "invalid length 1, expected struct ControlError with 2 elements"},
        {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
        {R"({"code":null,"message":"m"})", "invalid type: null, expected a string"},
    };
    for (const Row& r : rows) {
        auto read = record::read_value<ControlError>(*json::parse(r.input));
        // Success and failure are reduced to one string here, so a row that should fail but reads
        // well shows the error it produced.
        EXPECT_EQ(read ? record::write_text(*read) : read.error().display(), r.want) << r.input;
    }
}

// Codes travel as text, and both directions of the mapping are checked, along with texts that map
// to no code.
TEST(ControlError, CodesAndTheirWireTexts) {
    // Clients branch on these texts; a sample across the areas, spelled out.
    const std::pair<ControlCode, std::string_view> pinned[] = {
        {ControlCode::internal, "internal"},
        {ControlCode::bad_request, "bad_request"},
        {ControlCode::not_found, "not_found"},
        {ControlCode::session_has_no_terminal, "session_has_no_terminal"},
        {ControlCode::task_storage_full, "task_storage_full"},
        {ControlCode::ssh_failed, "ssh_failed"},
    };
    for (const auto& [code, text] : pinned) {
        EXPECT_EQ(wire_text(code), text);
        // The `code` member holds the wire text even when the error is built from the enum, which
        // is what leaves room for codes outside the enum.
        EXPECT_EQ(ControlError(code, "m").code, text);
    }

    // Every code reads back from its text, and no two share one.
    std::set<std::string_view> seen;
    // The bound is inclusive and names `ssh_failed` as the last code. A code declared after it
    // would not be visited, so the bound has to follow the end of the enum.
    for (std::size_t i = 0; i <= static_cast<std::size_t>(ControlCode::ssh_failed); ++i) {
        const auto code = static_cast<ControlCode>(i);
        const std::string_view text = wire_text(code);
        // `insert` reports false when the text is already there, which catches two codes sharing
        // one. The set keeps views rather than copies, so the texts have to outlive the loop.
        EXPECT_TRUE(seen.insert(text).second) << text;
        EXPECT_EQ(parse_control_code(text), code) << text;
        EXPECT_TRUE(ControlError(code, "m").is(code)) << text;
        // Lower-case letters and underscores are the full alphabet of these texts; a code with a
        // digit or hyphen would fail here.
        for (char c : text) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << text;
    }

    // A peer's code this build does not know survives reading and writing,
    // and matches no known code.
    for (std::string_view unknown : {"quota_exceeded", "Bad_Request", ""}) {
        // Parsing is case-sensitive, so "Bad_Request" is as unknown as a made-up code, and the
        // empty text has no code either.
        EXPECT_EQ(parse_control_code(unknown), std::nullopt) << unknown;
    }
    const std::string line = R"({"code":"quota_exceeded","message":"m"})";
    auto read = record::read_value<ControlError>(*json::parse(line));
    ASSERT_TRUE(read.has_value());
    // `from_wire` takes the code as plain text, unlike the constructor, which takes a
    // `ControlCode`.
    EXPECT_EQ(*read, ControlError::from_wire("quota_exceeded", "m"));
    EXPECT_EQ(read->known_code(), std::nullopt);
    EXPECT_FALSE(read->is(ControlCode::bad_request));
    EXPECT_EQ(record::write_text(*read), line);
    // Going through `from_wire` does not mark an error as unknown: the code is looked up from its
    // text, so a familiar one is recognised.
    EXPECT_EQ(ControlError::from_wire("not_found", "m").known_code(), ControlCode::not_found);
}

// The helpers differ in how they treat null. `present` counts it as absent, `decode_optional`
// turns it into no value, and `decode_required` hands it to the type's reader.
TEST(ControlMessage, PresentAndDecode) {
    // `o` is an object of its own because the parse result is a temporary that ends with this
    // statement.
    const json::Object o = json::parse(R"({"a":null,"b":5,"c":"x"})")->as_object();
    EXPECT_FALSE(present(o, "a"));
    EXPECT_TRUE(present(o, "b"));
    EXPECT_FALSE(present(o, "z"));
    EXPECT_EQ(decode_required<std::uint64_t>(o, "z").error().message, "missing field `z`");
    // The key exists, so this is a type error and not a missing field. The same null is accepted
    // below when the wanted type is `json::Value`, which can hold it.
    EXPECT_EQ(decode_required<std::string>(o, "a").error().message,
              "invalid type: null, expected a string");
    EXPECT_EQ(decode_required<json::Value>(o, "a").value(), json::Value());
    EXPECT_EQ(decode_optional<std::string>(o, "a").value(), std::nullopt);
    EXPECT_EQ(decode_optional<std::string>(o, "z").value(), std::nullopt);
    EXPECT_EQ(decode_optional<std::string>(o, "c").value(), "x");
    // Optional covers absence and null, not a wrong type: a number where a string is wanted is
    // still an error.
    EXPECT_EQ(decode_optional<std::string>(o, "b").error().message,
              "invalid type: integer `5`, expected a string");
}

// The probe prints refusals on standard output, without the "error: " prefix that `round_trip`
// adds, and tells them apart from messages by exit status 1 against 0.
TEST(ControlMessage, ProbeAcceptanceLines) {
    const auto trailing = pemu::proto::testing::probe(R"({"id":1} x)", "control");
    EXPECT_EQ(trailing.out, "trailing characters at line 1 column 10\n");
    EXPECT_EQ(trailing.status, 1);
    const auto event = pemu::proto::testing::probe(R"({"method":null,"event":"x","seq":1})", "control");
    EXPECT_EQ(event.out, "{\"event\":\"x\",\"seq\":1,\"params\":null}\n");
    EXPECT_EQ(event.status, 0);
    // The input may end in a newline, as a shell's `echo` sends it; that changes neither the
    // refusal nor the single newline after it.
    EXPECT_EQ(pemu::proto::testing::probe("{\"id\":\"7\"}\n", "control").out,
              "invalid type: string \"7\", expected u64\n");
    EXPECT_EQ(pemu::proto::testing::probe("{}\n", "control").out, "missing field `id`\n");
}

}  // namespace
}  // namespace pemu::proto
