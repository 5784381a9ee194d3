#pragma once

// The typed fields of a telemetry event and their JSON form, and the helpers
// that turn identifiers, paths and I/O errors into values safe to record.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/record/record.hpp"

namespace pemu::telemetry {

// Which program writes a spool file; its name starts the file's name.
enum class ProcessKind : std::uint8_t { app, engine, holder };
PEMU_ENUM(ProcessKind);
std::string_view kind_name(ProcessKind kind) noexcept;

enum class Level : std::uint8_t { debug, info, warn, error, incident };
PEMU_ENUM(Level);
std::string_view level_name(Level level) noexcept;

// Text that lives for the whole program (a literal): recorded without a copy.
struct StaticText {
    std::string_view text;
    constexpr StaticText() = default;
    constexpr StaticText(const char* literal) : text(literal) {}  // NOLINT: literals convert
    constexpr explicit StaticText(std::string_view view) : text(view) {}
    friend bool operator==(const StaticText&, const StaticText&) = default;
};
PEMU_CODEC(StaticText);

class Value;
struct Field;

// An ordered list of (key, value) pairs, written in list order, duplicates
// and all.
class Fields {
  public:
    // Defined once Field is complete: some compilers build the vector's
    // members where Value's storage names Fields, before Field is defined.
    Fields();
    Fields(const Fields&);
    Fields(Fields&&) noexcept;
    Fields& operator=(const Fields&);
    Fields& operator=(Fields&&) noexcept;
    ~Fields();
    Fields(std::initializer_list<Field> entries);

    void add(StaticText key, Value value);
    std::size_t size() const noexcept;
    bool empty() const noexcept;
    const Field& operator[](std::size_t i) const;
    std::vector<Field>::const_iterator begin() const noexcept;
    std::vector<Field>::const_iterator end() const noexcept;
    // The first entry under `key`, or null.
    const Value* find(std::string_view key) const noexcept;
    bool operator==(const Fields&) const;

  private:
    std::vector<Field> entries_;
};
PEMU_CODEC(Fields);

using List = std::vector<Value>;

// One field value. Built through the named makers, so that no integer,
// pointer or literal turns into a value of the wrong kind by conversion.
class Value {
  public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                                 StaticText, std::string, List, Fields>;

    Value() = default;
    static Value null() { return Value(); }
    static Value boolean(bool b) { return Value(Storage(std::in_place_type<bool>, b)); }
    static Value i64(std::int64_t v) { return Value(Storage(std::in_place_type<std::int64_t>, v)); }
    static Value u64(std::uint64_t v) {
        return Value(Storage(std::in_place_type<std::uint64_t>, v));
    }
    static Value f64(double v) { return Value(Storage(std::in_place_type<double>, v)); }
    static Value static_text(StaticText t) { return Value(Storage(t)); }
    static Value text(std::string t) { return Value(Storage(std::move(t))); }
    static Value list(List items) { return Value(Storage(std::move(items))); }
    static Value fields(Fields entries) { return Value(Storage(std::move(entries))); }

    const Storage& storage() const noexcept { return v_; }
    template <typename T>
    const T* get() const noexcept {
        return std::get_if<T>(&v_);
    }
    bool operator==(const Value&) const;

  private:
    explicit Value(Storage v) : v_(std::move(v)) {}
    Storage v_;
};
PEMU_CODEC(Value);

struct Field {
    StaticText key;
    Value value;
    bool operator==(const Field&) const = default;
};

inline Fields::Fields() = default;
inline Fields::Fields(const Fields&) = default;
inline Fields::Fields(Fields&&) noexcept = default;
inline Fields& Fields::operator=(const Fields&) = default;
inline Fields& Fields::operator=(Fields&&) noexcept = default;
inline Fields::~Fields() = default;

inline std::size_t Fields::size() const noexcept { return entries_.size(); }
inline bool Fields::empty() const noexcept { return entries_.empty(); }
inline const Field& Fields::operator[](std::size_t i) const { return entries_[i]; }
inline std::vector<Field>::const_iterator Fields::begin() const noexcept {
    return entries_.begin();
}
inline std::vector<Field>::const_iterator Fields::end() const noexcept { return entries_.end(); }

// An identifier field: `value::id` of the text.
Value id_value(std::string_view text);

// The compact JSON form of fields and values, as spool lines carry them.
std::string to_json(const Fields& fields);
std::string to_json(const Value& value);

namespace value {

inline constexpr std::size_t max_id_bytes = 96;
inline constexpr std::string_view invalid_id = "!invalid";

// The text itself when it is 1 to 96 bytes of ASCII letters, digits and
// "+-.:_"; otherwise "!invalid". Identifiers from outside pass through here
// so that no free text reaches the spool as an identifier.
std::string id(std::string_view text);

// "p" and the first six bytes of the path's SHA-256 in hexadecimal: stable,
// and the path itself is never recorded.
std::string path_hash(std::string_view path);

// The name of the error kind an operating-system error number belongs to
// ("NotFound" for ENOENT); "Uncategorized" for numbers without a kind.
std::string_view errno_kind_name(int number) noexcept;

// {"kind": name, "errno": number}; "errno" only for an error of the system.
Value io_error(const platform::Error& error);

}  // namespace value

}  // namespace pemu::telemetry
