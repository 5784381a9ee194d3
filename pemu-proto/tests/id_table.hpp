#pragma once
// Table checks for the process, attention, account and host records: one
// row holds an input and what each input source gives for it, written as
// the record's compact text when it reads or as the exact error text.
//
// Inputs may hold "$B", which stands for a fixed boot id so the rows stay
// readable; positions in expected texts count the expanded input.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto::idtable {

inline constexpr std::string_view kBoot = "076f9e77-82a6-4ce1-adf5-3852acdbc113";

inline std::string expand(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.substr(i, 2) == "$B") {
            out.append(kBoot);
            ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The message without its " at line L column C" suffix.
inline std::string unpositioned(std::string_view text) {
    auto at = text.rfind(" at line ");
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, at));
}

// Every record that reads must write back the same way through all three
// writers: compact text, a sorted in-memory value and the byte counter.
template <class T>
void expect_writers_agree(const T& record) {
    const std::string text = pemu::record::write_text(record);
    EXPECT_EQ(pemu::record::write_count(record), text.size()) << text;
    auto reparsed = pemu::json::parse(text);
    ASSERT_TRUE(reparsed.has_value()) << text;
    EXPECT_EQ(*reparsed, pemu::record::write_value(record)) << text;
}

template <class T>
std::string outcome(const std::expected<T, pemu::json::Error>& read) {
    if (!read) return read.error().display();
    expect_writers_agree(*read);
    return pemu::record::write_text(*read);
}

template <class T>
std::string from_bytes(std::string_view input) {
    return outcome(pemu::record::read_bytes<T>(expand(input)));
}

template <class T>
std::string from_value(std::string_view input) {
    auto parsed = pemu::json::parse(expand(input));
    if (!parsed) return "parse error: " + parsed.error().display();
    return outcome(pemu::record::read_value<T>(*parsed));
}

template <class T>
std::string from_buffered(std::string_view input) {
    auto content = pemu::json::parse_content(expand(input));
    if (!content) return "parse error: " + content.error().display();
    return outcome(pemu::record::read_buffered<T>(*content));
}

// `bytes` is what JSON bytes give. `value` is what a parsed value gives:
// "=" for the same as bytes without the position, "-" where the value
// form cannot show the case (a repeated key keeps its last value there).
struct Row {
    std::string_view what;
    std::string_view input;
    std::string_view bytes;
    std::string_view value = "=";
};

template <class T>
void check_rows(std::span<const Row> rows) {
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.what) + ": " + std::string(r.input));
        EXPECT_EQ(from_bytes<T>(r.input), expand(r.bytes));
        if (r.value == "-") continue;
        const std::string want = r.value == "=" ? unpositioned(expand(r.bytes)) : expand(r.value);
        EXPECT_EQ(from_value<T>(r.input), want);
    }
}

// Records read only from buffered content: `bytes` holds the expected text.
template <class T>
void check_buffered_rows(std::span<const Row> rows) {
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.what) + ": " + std::string(r.input));
        EXPECT_EQ(from_buffered<T>(r.input), expand(r.bytes));
    }
}

}  // namespace pemu::proto::idtable
