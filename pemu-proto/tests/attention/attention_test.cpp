/*
 * Checks how attention state, its events and their kinds are read from JSON and written back, and
 * when a stored state is refused. The tables cover the keyed and positional forms, defaults, nulls
 * and exact error texts. The record reader does not judge the version beyond its number range;
 * that belongs to read_stored_attention_state, which also refuses by size before it parses. A
 * fresh state carries an epoch that differs between calls, so its expected text is built around
 * the epoch it was given.
 */
#include "pemu/proto/attention/attention.hpp"

#include <gtest/gtest.h>

#include <string>

#include "id_table.hpp"

namespace pemu::proto {
namespace attention_test {
namespace {

using idtable::Row;

// The maps and the set come back sorted and without repeats; the two
// optional values are left out when absent; a short positional form names
// the first required element it lacks (events, index 8, for 5 to 8 values).
TEST(AttentionStateRead, Table) {
    // Six keys are required. The two maps and the completion set read as empty when absent and are
    // written even then, and a null activeTools is refused, unlike a null observedAt or
    // lastNativeCompletion. A repeated key inside a map keeps its last value, but a repeated
    // record key such as epoch is an error. Version 4294967296 is one past the largest u32, so it
    // fails at the number, before the missing keys are noticed. Times are floating point, so -5 is
    // written back as -5.0.
    const Row rows[] = {
        {"six required keys",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[]})",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"activeTools":{},"events":[],"nativeRequests":{},"nativeCompletions":[]})"},
        {"no events", R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false})",
         "missing field `events` at line 1 column 64"},
        {"first missing in declaration order",
         R"({"version":1,"sequence":0,"turn":0,"working":false})",
         "missing field `epoch` at line 1 column 51"},
        {"null optionals",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[],"observedAt":null,"lastNativeCompletion":null})",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"activeTools":{},"events":[],"nativeRequests":{},"nativeCompletions":[]})"},
        {"negative time kept",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[],"observedAt":-5,"lastNativeCompletion":"c9"})",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"observedAt":-5.0,"lastNativeCompletion":"c9","activeTools":{},"events":[],"nativeRequests":{},"nativeCompletions":[]})"},
        {"null map",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[],"activeTools":null})",
         "invalid type: null, expected a map at line 1 column 94"},
        {"version beyond u32", R"({"version":4294967296,"epoch":"e1"})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {"any version reads",
         R"({"version":2,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[]})",
         R"({"version":2,"epoch":"e1","sequence":0,"turn":0,"working":false,"activeTools":{},"events":[],"nativeRequests":{},"nativeCompletions":[]})"},
        {"positional 6", R"([1,"e1",0,0,false,null])",
         "invalid length 8, expected struct AttentionState with 11 elements at line 1 column 23"},
        {"positional 3", R"([1,"e1",0])",
         "invalid length 3, expected struct AttentionState with 11 elements at line 1 column 10"},
        {"positional 9", R"([1,"e1",0,0,false,null,null,{},[]])",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"activeTools":{},"events":[],"nativeRequests":{},"nativeCompletions":[]})"},
        {"positional 11", R"([1,"e1",2,1,true,1.5,"c1",{"t":"Bash"},[],{"r":2},["c1"]])",
         R"({"version":1,"epoch":"e1","sequence":2,"turn":1,"working":true,"observedAt":1.5,"lastNativeCompletion":"c1","activeTools":{"t":"Bash"},"events":[],"nativeRequests":{"r":2},"nativeCompletions":["c1"]})"},
        {"maps and set sorted",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[],"activeTools":{"b":"x","a":"y"},"nativeCompletions":["b","a","b"]})",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"activeTools":{"a":"y","b":"x"},"events":[],"nativeRequests":{},"nativeCompletions":["a","b"]})"},
        {"repeated map key keeps the last",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[],"activeTools":{"a":"1","a":"2"}})",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"activeTools":{"a":"2"},"events":[],"nativeRequests":{},"nativeCompletions":[]})"},
        {"tool name not text",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[],"activeTools":{"a":5}})",
         "invalid type: integer `5`, expected a string at line 1 column 96"},
        {"request sequence negative",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[],"nativeRequests":{"r":-1}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 100"},
        {"key twice",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[],"epoch":"e2"})",
         "duplicate field `epoch` at line 1 column 83", "-"},
        {"unknown key skipped",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[],"future":{"deep":[1,2,{"x":null}]}})",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"activeTools":{},"events":[],"nativeRequests":{},"nativeCompletions":[]})"},
        {"with an event",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[{"sequence":1,"turn":1,"kind":"request","occurredAt":1500,"resolved":false,"blocking":true}]})",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"activeTools":{},"events":[{"sequence":1,"turn":1,"kind":"request","occurredAt":1500.0,"resolved":false,"blocking":true,"detail":null}],"nativeRequests":{},"nativeCompletions":[]})"},
        {"event without kind",
         R"({"version":1,"epoch":"e1","sequence":0,"turn":0,"working":false,"events":[{"sequence":1,"turn":1}]})",
         "missing field `kind` at line 1 column 97"},
    };
    // Three positional values stop at index 3, where turn is required, hence length 3. Nine values
    // reach events at index 8, and the last two slots then default to empty.
    idtable::check_rows<AttentionState>(rows);
}

// An event always carries "detail", null when there is none. Its kind is
// read by name without a catch-all, from a string or a one-key map.
TEST(AttentionEventRead, Table) {
    // The positional form is stricter than the keyed one: six values fail with length 6, although
    // the seventh, detail, may be null and a keyed event may leave it out. The time may be whole
    // or fractional but not null, and a whole 1500 comes back as 1500.0.
    const Row rows[] = {
        {"no detail",
         R"({"sequence":1,"turn":1,"kind":"request","occurredAt":1500,"resolved":false,"blocking":true})",
         R"({"sequence":1,"turn":1,"kind":"request","occurredAt":1500.0,"resolved":false,"blocking":true,"detail":null})"},
        {"null detail",
         R"({"sequence":1,"turn":1,"kind":"request","occurredAt":1500,"resolved":false,"blocking":true,"detail":null})",
         R"({"sequence":1,"turn":1,"kind":"request","occurredAt":1500.0,"resolved":false,"blocking":true,"detail":null})"},
        {"a detail",
         R"({"sequence":1,"turn":1,"kind":"request","occurredAt":1500,"resolved":false,"blocking":true,"detail":{"kind":"permission","source":"claudePermissionHook","summary":"Run ls?","riskHint":"neutral","occurredAt":1.5}})",
         R"({"sequence":1,"turn":1,"kind":"request","occurredAt":1500.0,"resolved":false,"blocking":true,"detail":{"kind":"permission","source":"claudePermissionHook","summary":"Run ls?","riskHint":"neutral","occurredAt":1.5}})"},
        {"unknown key skipped",
         R"({"sequence":1,"turn":1,"kind":"request","occurredAt":1500,"resolved":false,"blocking":true,"note":"x"})",
         R"({"sequence":1,"turn":1,"kind":"request","occurredAt":1500.0,"resolved":false,"blocking":true,"detail":null})"},
        {"fractional time",
         R"({"sequence":1,"turn":1,"kind":"request","occurredAt":1.25,"resolved":false,"blocking":true})",
         R"({"sequence":1,"turn":1,"kind":"request","occurredAt":1.25,"resolved":false,"blocking":true,"detail":null})"},
        {"kind as a one-key map",
         R"({"sequence":1,"turn":1,"kind":{"completion":null},"occurredAt":1500,"resolved":false,"blocking":true})",
         R"({"sequence":1,"turn":1,"kind":"completion","occurredAt":1500.0,"resolved":false,"blocking":true,"detail":null})"},
        {"null time",
         R"({"sequence":1,"turn":1,"kind":"request","occurredAt":null,"resolved":false,"blocking":true})",
         "invalid type: null, expected f64 at line 1 column 57"},
        {"positional 6", R"([1,1,"failure",2,true,false])",
         "invalid length 6, expected struct AttentionEvent with 7 elements at line 1 column 28"},
        {"positional 7", R"([1,1,"failure",2,true,false,null])",
         R"({"sequence":1,"turn":1,"kind":"failure","occurredAt":2.0,"resolved":true,"blocking":false,"detail":null})"},
        {"kind is case-sensitive",
         R"({"sequence":1,"turn":1,"kind":"Completion","occurredAt":1500,"resolved":false,"blocking":true})",
         "unknown variant `Completion`, expected one of `request`, `completion`, `failure` at line "
         "1 column 42"},
        {"kind with a value",
         R"({"sequence":1,"turn":1,"kind":{"request":1},"occurredAt":1500,"resolved":false,"blocking":true})",
         "invalid type: integer `1`, expected unit at line 1 column 42"},
        {"kind null",
         R"({"sequence":1,"turn":1,"kind":null,"occurredAt":1500,"resolved":false,"blocking":true})",
         "expected value at line 1 column 31", "invalid type: null, expected string or map"},
        {"kind empty map",
         R"({"sequence":1,"turn":1,"kind":{},"occurredAt":1500,"resolved":false,"blocking":true})",
         "expected value at line 1 column 32",
         "invalid value: map, expected map with a single key"},
        {"kind map with two keys",
         R"({"sequence":1,"turn":1,"kind":{"failure":null,"request":null},"occurredAt":1500,"resolved":false,"blocking":true})",
         "expected value at line 1 column 45",
         "invalid value: map, expected map with a single key"},
        {"kind a number",
         R"({"sequence":1,"turn":1,"kind":5,"occurredAt":1500,"resolved":false,"blocking":true})",
         "expected value at line 1 column 31", "invalid type: integer `5`, expected string or map"},
    };
    // Errors for kind come in two wordings. Reading from text reports where no usable value was
    // found, so null gives column 31, where it starts; the other message has no position and says
    // what was found instead. A map must hold exactly one key with a null value. With two keys the
    // text error is placed at column 45, the end of the first null, so the second key is not
    // reached.
    idtable::check_rows<AttentionEvent>(rows);
}

TEST(AttentionKindRead, Table) {
    // The kind is read here on its own, so the whole input is one value. Spaces around the map and
    // its parts are allowed, and a one-key map is written back as the bare name. Empty or unclosed
    // input cannot become a value at all, which is why the second message there is the parse error
    // itself, with its position, and not a type error.
    const Row rows[] = {
        {"name", R"("failure")", R"("failure")"},
        {"one-key map", R"({"completion":null})", R"("completion")"},
        {"map with spaces", R"( { "request" : null } )", R"("request")"},
        {"unknown", R"("Request")",
         "unknown variant `Request`, expected one of `request`, `completion`, `failure` at line 1 "
         "column 9"},
        {"map value not null", R"({"request":{}})",
         "invalid type: map, expected unit at line 1 column 11"},
        {"map not closed", R"({"request":null)", "EOF while parsing an object at line 1 column 15",
         "parse error: EOF while parsing an object at line 1 column 15"},
        {"null", "null", "expected value at line 1 column 1",
         "invalid type: null, expected string or map"},
        {"empty", "", "EOF while parsing a value at line 1 column 0",
         "parse error: EOF while parsing a value at line 1 column 0"},
    };
    idtable::check_rows<AttentionKind>(rows);
}

TEST(AttentionStateWrite, FreshStateHasNineKeys) {
    // Each call makes its own epoch, so this state is kept and the expected texts below are built
    // around it.
    const AttentionState fresh = AttentionState::fresh();
    ASSERT_EQ(fresh.epoch.size(), 32u);
    // Finding no character outside this set means the epoch is made of lowercase hex digits alone.
    EXPECT_EQ(fresh.epoch.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Fresh states all start at sequence 0 and turn 0, so the epoch is what tells one from
    // another.
    EXPECT_NE(AttentionState::fresh().epoch, fresh.epoch);
    // Nine of the eleven members appear: a fresh state has no observed time and no last
    // completion, and those two keys are left out.
    EXPECT_EQ(
        record::write_text(fresh),
        R"({"version":1,"epoch":")" + fresh.epoch +
            R"(","sequence":0,"turn":0,"working":false,"activeTools":{},"events":[],"nativeRequests":{},"nativeCompletions":[]})");
    // As a value the keys come sorted.
    EXPECT_EQ(
        json::to_text(record::write_value(fresh)),
        R"({"activeTools":{},"epoch":")" + fresh.epoch +
            R"(","events":[],"nativeCompletions":[],"nativeRequests":{},"sequence":0,"turn":0,"version":1,"working":false})");
}

TEST(AttentionStore, SizeAndVersionChecks) {
    const std::string state =
        R"({"version":1,"epoch":"e","sequence":0,"turn":0,"working":false,"events":[]})";
    // Spaces after the closing brace are plain JSON whitespace, so padding changes the length and
    // nothing else. The target must not be shorter than the state, or resize would cut it off.
    auto padded = [&](std::size_t to) {
        std::string s = state;
        s.resize(to, ' ');
        return s;
    };
    EXPECT_TRUE(read_stored_attention_state(state).has_value());
    // The limit is inclusive: a state of exactly this many bytes is read, and one byte more is
    // refused.
    EXPECT_TRUE(read_stored_attention_state(padded(kMaxStoredAttentionBytes)).has_value());
    EXPECT_EQ(read_stored_attention_state(padded(kMaxStoredAttentionBytes + 1)).error(),
              attention_text::too_large);
    // The size is refused before anything is read.
    EXPECT_EQ(read_stored_attention_state(std::string(kMaxStoredAttentionBytes + 1, '[')).error(),
              attention_text::too_large);
    std::string v2 = state;
    // The text being replaced is 11 characters long: nine for the quoted name, one for the colon
    // and one for the digit.
    v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
    // The plain record reader takes version 2, as its table shows, so this refusal comes from the
    // store's own check.
    EXPECT_EQ(read_stored_attention_state(v2).error(), attention_text::unsupported);
    // The version is supported here, so the reader's own error comes through, naming epoch as the
    // first missing key, at column 13, the closing brace.
    EXPECT_EQ(read_stored_attention_state(R"({"version":1})").error(),
              "missing field `epoch` at line 1 column 13");
}

}  // namespace
}  // namespace attention_test
}  // namespace pemu::proto
