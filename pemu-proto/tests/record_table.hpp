#pragma once
// Table-driven checks shared by the record tests: read an input from bytes
// and from a parsed value, and describe the outcome as text so one row holds
// the input and the exact expected result for each input source.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto::table {

// Every record that reads writes back the same way through all three
// writers: compact text, a sorted in-memory value, and the byte counter.
template <class T>
void expect_writers_agree(const T& record) {
    const std::string text = pemu::record::write_text(record);
    EXPECT_EQ(pemu::record::write_count(record), text.size()) << text;
    auto reparsed = pemu::json::parse(text);
    ASSERT_TRUE(reparsed.has_value()) << text;
    EXPECT_EQ(pemu::json::to_text(*reparsed),
              pemu::json::to_text(pemu::record::write_value(record)))
        << text;
}

// Written, read back and written again, a record gives the same bytes as
// text and the same record from its sorted value.
template <class T>
void expect_round_trip(const T& record) {
    const std::string text = pemu::record::write_text(record);
    auto again = pemu::record::read_bytes<T>(text);
    ASSERT_TRUE(again.has_value()) << text << "\n" << again.error().display();
    EXPECT_EQ(pemu::record::write_text(*again), text);
    EXPECT_TRUE(*again == record) << text;
    auto from_value = pemu::record::read_value<T>(pemu::record::write_value(record));
    ASSERT_TRUE(from_value.has_value()) << text << "\n" << from_value.error().display();
    EXPECT_EQ(pemu::record::write_text(*from_value), text);
    expect_writers_agree(record);
}

// "ok <compact text>" or "error: <message with position>".
template <class T>
std::string from_bytes(std::string_view input) {
    auto read = pemu::record::read_bytes<T>(input);
    if (!read) return "error: " + read.error().display();
    expect_writers_agree(*read);
    return pemu::record::write_text(*read);
}

// The same input parsed into a value first, then read from the value.
template <class T>
std::string from_value(std::string_view input) {
    auto parsed = pemu::json::parse(input);
    if (!parsed) return "parse error: " + parsed.error().display();
    auto read = pemu::record::read_value<T>(*parsed);
    if (!read) return "error: " + read.error().display();
    expect_writers_agree(*read);
    return pemu::record::write_text(*read);
}

using Reader = std::string (*)(std::string_view);

// One row: an input and what each source gives. `value` "=" means the same
// as `bytes` (successes); errors from a value carry no position.
struct Case {
    std::string_view what;
    Reader bytes;
    Reader value;
    std::string_view input;
    std::string_view want_bytes;
    std::string_view want_value = "=";
};

template <class T>
constexpr Case row(std::string_view what, std::string_view input, std::string_view want_bytes,
                   std::string_view want_value = "=") {
    return Case{what, &from_bytes<T>, &from_value<T>, input, want_bytes, want_value};
}

template <std::size_t N>
void run(const Case (&cases)[N]) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + std::string(c.input));
        EXPECT_EQ(c.bytes(c.input), c.want_bytes);
        const std::string_view want = c.want_value == "=" ? c.want_bytes : c.want_value;
        EXPECT_EQ(c.value(c.input), want);
    }
}

}  // namespace pemu::proto::table
