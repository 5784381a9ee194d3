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

struct Entry;

// One object: a boolean, an integer, data, a dictionary or another kind.
struct Value {
    enum class Kind : std::uint8_t { boolean, integer, data, dictionary, other };

    Kind kind = Kind::other;
    bool boolean_value = false;
    Integer integer_value;
    Data data_value;
    // Keys in file order; a key may repeat, `find` takes the first.
    std::vector<Entry> entries;

    static Value boolean(bool v);
    static Value integer(std::uint64_t v);
    static Value data(std::string bytes);
    static Value dictionary(std::vector<Entry> members);
    static Value from_integer(Integer v);
    static Value other();

    // The member of a dictionary, the first of that key; none for other kinds.
    const Value* find(std::string_view key) const;
    const bool* as_boolean() const { return kind == Kind::boolean ? &boolean_value : nullptr; }
    const Integer* as_integer() const { return kind == Kind::integer ? &integer_value : nullptr; }
    const Data* as_data() const { return kind == Kind::data ? &data_value : nullptr; }
    const std::vector<Entry>* as_dictionary() const {
        return kind == Kind::dictionary ? &entries : nullptr;
    }
    // A non-negative integer's value.
    std::optional<std::uint64_t> as_unsigned() const;

    bool operator==(const Value& other) const;
};

struct Entry {
    std::string key;
    Value value;
    bool operator==(const Entry&) const = default;
};

// The whole file, keys in insertion order. `Other` values cannot be written.
std::string write(const Value& top);
// The top object, or none for anything that is not a well-formed file.
std::optional<Value> read(std::string_view bytes);

}  // namespace pemu::engine::plist
