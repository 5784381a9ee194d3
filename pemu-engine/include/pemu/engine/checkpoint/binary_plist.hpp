#pragma once

// The part of the binary property-list format ("bplist00") that screen
// checkpoints use: dictionaries with ASCII keys, data, integers and
// booleans. Other object kinds are read as `PlistOther`, so a file with
// extra keys still loads. The reader is bounded by the input: it never
// follows a reference outside the file, never recurses past a fixed depth
// and never builds more than a few times the file's size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pemu::engine::plist {

struct Integer {
    // The value's 64 bits; with `negative` they are a negative two's
    // complement number.
    std::uint64_t bits = 0;
    bool negative = false;
    bool operator==(const Integer&) const = default;
};

struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
};

// Any object kind checkpoints do not use (strings as values, arrays, reals,
// dates, null).
struct Other {
    bool operator==(const Other&) const = default;
};

struct Value {
    std::variant<bool, Integer, Data, Other, std::vector<std::pair<std::string, Value>>> kind;

    static Value boolean(bool v) { return Value{v}; }
    static Value integer(std::uint64_t v) { return Value{Integer{v, false}}; }
    static Value data(std::string bytes) { return Value{Data{std::move(bytes)}}; }
    static Value dictionary(std::vector<std::pair<std::string, Value>> entries) {
        return Value{std::move(entries)};
    }

    // The member of a dictionary, the first of that key; none for other kinds.
    const Value* find(std::string_view key) const;
    const bool* as_boolean() const { return std::get_if<bool>(&kind); }
    const Integer* as_integer() const { return std::get_if<Integer>(&kind); }
    const Data* as_data() const { return std::get_if<Data>(&kind); }
    const std::vector<std::pair<std::string, Value>>* as_dictionary() const {
        return std::get_if<std::vector<std::pair<std::string, Value>>>(&kind);
    }
    // A non-negative integer's value.
    std::optional<std::uint64_t> as_unsigned() const;

    bool operator==(const Value&) const = default;
};

// The whole file, keys in insertion order. `Other` values cannot be written.
std::string write(const Value& top);
// The top object, or none for anything that is not a well-formed file.
std::optional<Value> read(std::string_view bytes);

}  // namespace pemu::engine::plist
