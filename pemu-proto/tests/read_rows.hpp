#pragma once
// One table row per input: what a record reads to from JSON text, from a
// parsed value and from buffered content. A success prints the record
// written back ("ok …"); a failure "error: " and its display text. Value and
// buffered expectations default to the text's without its position.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto::rows {

template <class T>
std::string shown(const std::expected<T, json::Error>& r) {
    return r ? "ok " + record::write_text(*r) : "error: " + r.error().display();
}

template <class T>
std::string from_bytes(std::string_view in) {
    return shown(record::read_bytes<T>(in));
}
template <class T>
std::string from_value(std::string_view in) {
    auto v = json::parse(in);
    if (!v) return "parse error: " + v.error().display();
    return shown(record::read_value<T>(*v));
}
template <class T>
std::string from_buffered(std::string_view in) {
    auto c = json::parse_content(in);
    if (!c) return "parse error: " + c.error().display();
    return shown(record::read_buffered<T>(*c));
}

struct Row {
    std::string_view input;
    std::string_view bytes;
    std::string_view value = {};     // empty: the text's without its position
    std::string_view buffered = {};  // empty: as from a value
};

inline std::string without_position(std::string_view s) {
    const auto at = s.find(" at line ");
    return std::string(at == std::string_view::npos ? s : s.substr(0, at));
}

template <class T>
void check(std::initializer_list<Row> table) {
    for (const Row& row : table) {
        const std::string value =
            row.value.empty() ? without_position(row.bytes) : std::string(row.value);
        const std::string buffered = row.buffered.empty() ? value : std::string(row.buffered);
        EXPECT_EQ(from_bytes<T>(row.input), row.bytes) << row.input;
        EXPECT_EQ(from_value<T>(row.input), value) << row.input;
        EXPECT_EQ(from_buffered<T>(row.input), buffered) << row.input;
    }
}

}  // namespace pemu::proto::rows
