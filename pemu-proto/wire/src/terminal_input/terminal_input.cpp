/*
 * Maps the keyboard input types to and from JSON and describes them for the schema. A Key is
 * written as an object with one member, whose name tells the case and whose value is the payload;
 * key_from_value and key_to_value must keep that shape in step with key_schema. The named and
 * keypad payloads go through the record layer, which uses the enum name lists defined further
 * down. Each descriptor is a function-local static, built on the first call and shared from then
 * on.
 */
#include "pemu/wire/terminal_input.hpp"

#include <array>
#include <string_view>

#include "pemu/json/value.hpp"
#include "pemu/record/schema.hpp"

namespace pemu::proto {

namespace {

// These names feed the error messages and the bare-string check. The reader, writer and schema
// repeat them as literals, so a new case has to be added in each place.
constexpr std::array<std::string_view, 3> key_cases = {"character", "named", "keypad"};

std::expected<Key, json::Error> key_from_value(const json::Value& v) {
    if (const json::Object* o = v.if_object()) {
        // The size check comes before begin() is read, so an empty object is an error and not a
        // bad dereference. Two members are refused even if both names are known.
        if (o->size() != 1) return std::unexpected(json::invalid_value("map", "map with a single key"));
        const auto& [name, payload] = *o->begin();
        if (name == "character") {
            const std::string* s = payload.if_string();
            if (!s) return std::unexpected(json::invalid_type(payload.describe(), "a string"));
            return Key::character(*s);
        }
        if (name == "named") {
            auto k = record::read_value<NamedKey>(payload);
            if (!k) return std::unexpected(std::move(k.error()));
            return Key::named(*k);
        }
        if (name == "keypad") {
            auto k = record::read_value<KeypadKey>(payload);
            if (!k) return std::unexpected(std::move(k.error()));
            return Key::keypad(*k);
        }
        return std::unexpected(json::unknown_variant(name, key_cases));
    }
    // A bare string is an error either way, but the message differs: "named" is a known case
    // without its payload, while "foo" is an unknown variant.
    if (const std::string* s = v.if_string()) {
        for (std::string_view c : key_cases) {
            if (*s == c) {
                return std::unexpected(json::invalid_type("unit variant", "newtype variant"));
            }
        }
        return std::unexpected(json::unknown_variant(*s, key_cases));
    }
    return std::unexpected(json::invalid_type(v.describe(), "string or map"));
}

json::Value key_to_value(const Key& k) {
    json::Object o;
    if (const auto* s = std::get_if<std::string>(&k.value)) {
        o.insert_or_assign("character", json::Value(*s));
    } else if (const auto* n = std::get_if<NamedKey>(&k.value)) {
        // Enum payloads are written by the record layer, the counterpart of read_value in
        // key_from_value, so both directions use one name list.
        o.insert_or_assign("named", record::write_value(*n));
    } else {
        // The last branch assumes the third alternative. If Key gained a fourth, std::get would
        // throw here until it had a branch of its own.
        o.insert_or_assign("keypad", record::write_value(std::get<KeypadKey>(k.value)));
    }
    return json::Value(std::move(o));
}

// One key case: an object whose only member is `name`.
json::Value key_case(std::string_view name, json::Value payload) {
    // Requiring the one member and forbidding others states the same rule as the size check in
    // key_from_value.
    return json::Object{{"additionalProperties", false},
                        {"properties", json::Object{{std::string(name), std::move(payload)}}},
                        {"required", json::Array{json::Value(name)}},
                        {"type", "object"}};
}

template <class E>
json::Value enum_schema() {
    // The builder is local, so anything registered in it is dropped and only the returned schema
    // is kept.
    record::SchemaBuilder own;
    return record::codec_of<E>().schema(own);
}

json::Value key_schema(record::SchemaBuilder& b) {
    json::Value character = json::Object{{"description",
                                          "Characters with layout modifiers removed (AppKit's\n"
                                          "`charactersIgnoringModifiers`)."},
                                         {"type", "string"}};
    return json::Object{{"description", "A keyboard event's logical key."},
                        {"oneOf", json::Array{key_case("character", std::move(character)),
                                              key_case("named", b.named("NamedKey", &enum_schema<NamedKey>)),
                                              key_case("keypad", b.named("KeypadKey", &enum_schema<KeypadKey>))}}};
}

}  // namespace

// The names are listed without their enumerators, so their order has to follow NamedKey. The
// classic encoder also counts on f5 to f24 being consecutive.
PEMU_ENUM(NamedKey) {
    static const record::EnumDesc d = record::case_enum(
        "NamedKey",
        {"arrow-up", "arrow-down", "arrow-right", "arrow-left", "home", "end", "page-up",
         "page-down", "insert", "delete", "tab", "enter", "escape", "backspace",
         "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12",
         "f13", "f14", "f15", "f16", "f17", "f18", "f19", "f20", "f21", "f22", "f23", "f24"});
    // Statics initialise in the order control reaches them, so d exists before its texts are
    // attached, and that happens once. The bool exists only to run the call.
    static const bool texts = record::enum_texts(
        d, {"Non-text keys understood by the terminal encoder.",
            {{"f13", "F13 through F24, as extended Mac keyboards and remapped keys send them."}}});
    (void)texts;
    return d;
}

PEMU_ENUM(KeypadKey) {
    static const record::EnumDesc d = record::case_enum(
        "KeypadKey", {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight",
                      "nine", "decimal", "divide", "multiply", "subtract", "add", "equal",
                      "separator", "enter"});
    static const bool texts =
        record::enum_texts(d, {"Numeric keypad identity remains distinct from ordinary text and Enter.", {}});
    (void)texts;
    return d;
}

PEMU_ENUM(KeyAction) {
    static const record::EnumDesc d =
        record::named_type(record::case_enum("KeyAction", {"press", "repeat", "release"}));
    static const bool texts =
        record::enum_texts(d, {"Key release has no byte representation in the legacy terminal protocol.", {}});
    (void)texts;
    return d;
}

PEMU_CODEC(Key) {
    static const record::ValueCodec<Key> c(&key_from_value, &key_to_value, "Key", &key_schema);
    return c;
}

// Unknown members are refused, so a misspelled modifier is an error and not a key press that
// quietly lacks it.
PEMU_RECORD(Modifiers) {
    static const record::RecordDesc d =
        record::Record<Modifiers>("Modifiers")
            .description("Keyboard modifiers relevant to terminal input.")
            .field("shift", &Modifiers::shift, record::defaulted)
            .field("ctrl", &Modifiers::ctrl, record::defaulted)
            .field("alt", &Modifiers::alt, record::defaulted)
            .field("cmd", &Modifiers::cmd, record::defaulted)
            .refuse_unknown();
    return d;
}

// The JSON names are camelCase and independent of the C++ members: a member can be renamed freely,
// but changing a string here changes the format.
PEMU_RECORD(KeyboardState) {
    static const record::RecordDesc d =
        record::Record<KeyboardState>("KeyboardState")
            .field("enhancements", &KeyboardState::enhancements)
            .field("applicationCursorKeys", &KeyboardState::application_cursor_keys)
            .field("applicationKeypad", &KeyboardState::application_keypad)
            .refuse_unknown();
    return d;
}

}  // namespace pemu::proto
