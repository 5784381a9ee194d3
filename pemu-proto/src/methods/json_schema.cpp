/*
 * Checks a JSON value against a schema written as JSON, and looks up JSON Pointers inside a
 * document. `validate` uses the schema as its own root, while `validate_in` takes a separate root
 * for schemas that are fragments of a larger document. Both end in a Checker, which walks value
 * and schema together and resolves `$ref` texts against the root through `resolve_pointer`. The
 * first failure ends the walk and returns as text, except inside `anyOf` and `oneOf`, where later
 * members still get their turn. Depth and work limits end the walk even when a schema refers to
 * itself.
 */
#include "pemu/proto/methods/json_schema.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace pemu::proto::json_schema {
namespace {

using json::Array;
using json::Number;
using json::Object;
using json::Value;
using Result = std::expected<void, std::string>;

Result fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// Consumes one `/token` per round. An empty pointer yields the root itself; a malformed pointer or
// a missing member yields null. The result points into `root`, so it is valid only while that
// document lives unchanged.
const Value* resolve_pointer(const Value& root, std::string_view pointer) {
    const Value* at = &root;
    std::size_t pos = 0;
    while (pos < pointer.size()) {
        if (pointer[pos] != '/') return nullptr;
        ++pos;
        // The last token has no slash after it, so `find` returns npos and `min` turns that into
        // the end of the text.
        const std::size_t end = std::min(pointer.find('/', pos), pointer.size());
        std::string token;
        for (std::size_t i = pos; i < end; ++i) {
            // Escapes are decoded in one pass from left to right, so a decoded `~` is not read
            // again: `~01` becomes `~1`, not `/`.
            if (pointer[i] == '~' && i + 1 < end && pointer[i + 1] == '0') {
                token += '~';
                ++i;
            } else if (pointer[i] == '~' && i + 1 < end && pointer[i + 1] == '1') {
                token += '/';
                ++i;
            } else if (pointer[i] == '~') {
                return nullptr;
            } else {
                token += pointer[i];
            }
        }
        // Leaves `pos` on the next slash or at the end. A trailing slash therefore gives one more,
        // empty token: `/a/` looks up `a` and then the member with the empty name.
        pos = end;
        if (const Object* o = at->if_object()) {
            at = o->find(token);
            if (!at) return nullptr;
        } else if (const Array* a = at->if_array()) {
            // An array index is plain decimal: `0` and `10` pass, `01` does not. The limit of 18
            // digits keeps the value below 10^18, so the sum below cannot overflow a 64-bit
            // size_t.
            if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) {
                return nullptr;
            }
            std::size_t index = 0;
            for (char c : token) {
                if (c < '0' || c > '9') return nullptr;
                index = index * 10 + static_cast<std::size_t>(c - '0');
            }
            if (index >= a->size()) return nullptr;
            at = &(*a)[index];
        } else {
            return nullptr;
        }
    }
    return at;
}

namespace {

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so `é`, stored as C3 A9,
// counts as one.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// A type name not listed here accepts every value, so an unfamiliar name loosens a schema instead
// of failing the check.
bool type_accepts(std::string_view name, const Value& v) {
    if (name == "null") return v.is_null();
    if (name == "boolean") return v.is_bool();
    if (name == "string") return v.is_string();
    if (name == "number") return v.is_number();
    if (name == "integer") return v.is_number() && v.as_number().is_integer();
    if (name == "array") return v.is_array();
    if (name == "object") return v.is_object();
    return true;
}

// A non-negative bound written as an integer; others do not count.
const std::uint64_t* length_bound(const Value* bound, std::uint64_t& storage) {
    if (!bound) return nullptr;
    const Number* n = bound->if_number();
    if (!n || !n->is_u64()) return nullptr;
    // The caller owns the storage; the pointer only tells "no bound" (null) from a bound of zero.
    storage = n->u64();
    return &storage;
}

// Lives for one `validate_in` call. The work count is shared by all branches of the recursion,
// whereas depth is passed down and so belongs to a single branch.
class Checker {
  public:
    explicit Checker(const Value& root) : root_(root) {}

    // Tests run from general to specific: limits, `$ref`, boolean schemas, alternatives, `type`,
    // `enum` and `const`, then the keywords for the value's own kind. `path` serves only the
    // failure texts.
    Result check(const Value& value, const Value& schema, const std::string& path,
                 std::size_t depth) {
        // Following a reference or entering an alternative adds a level just as an array element
        // does, so depth can grow while the value stays the same.
        if (depth > max_depth) return fail(path + " is nested too deeply");
        if (++work_ > work_budget) return fail(path + " needs too much work to check");

        const Object* keywords = schema.if_object();
        if (keywords) {
            // A string `$ref` takes over completely: keywords beside it are not looked at. A
            // reference cycle ends at the depth limit, because each hop adds one.
            if (const Value* ref = keywords->find("$ref"); ref && ref->is_string()) {
                const std::string& text = ref->as_string();
                const Value* target = nullptr;
                // Only references into the root document resolve: `#` is the root itself and
                // `#/$defs/a` becomes the pointer `/$defs/a`.
                if (!text.empty() && text[0] == '#') {
                    target = resolve_pointer(root_, std::string_view(text).substr(1));
                }
                if (!target) return fail(path + ": unknown schema reference " + text);
                return check(value, *target, path, depth + 1);
            }
        }
        if (const bool* b = schema.if_bool(); b && !*b) return fail(path + " is not allowed");
        // What is left here is `true` or some other non-object schema, and these accept any value.
        if (!keywords) return {};

        // Both keys follow the same rule: the first accepting member settles the list. If a schema
        // has both keys, each list must accept.
        for (std::string_view key : {"anyOf", "oneOf"}) {
            const Value* list = keywords->find(key);
            if (!list || !list->is_array()) continue;
            const Array& members = list->as_array();
            if (members.empty()) return fail(path + " matches no schema");
            std::string first_failure;
            bool accepted = false;
            for (std::size_t i = 0; i < members.size(); ++i) {
                Result r = check(value, members[i], path, depth + 1);
                if (r) {
                    accepted = true;
                    break;
                }
                // Running out of budget ends the whole check, not just this member.
                if (work_ > work_budget) return r;
                // When no member accepts, the text of the first one is reported. A member that
                // hits the depth limit counts as an ordinary mismatch, and the next is tried.
                if (i == 0) first_failure = std::move(r.error());
            }
            if (!accepted) return fail(std::move(first_failure));
        }

        if (const Value* type = keywords->find("type")) {
            std::string names;
            bool any_name = false;
            bool accepted = false;
            // Collects every name even after a match, so a failure can list them all: `string` and
            // `null` give "must be string or null".
            auto consider = [&](std::string_view name) {
                if (any_name) names += " or ";
                names += name;
                any_name = true;
                if (type_accepts(name, value)) accepted = true;
            };
            if (const std::string* one = type->if_string()) {
                consider(*one);
            } else if (const Array* several = type->if_array()) {
                for (const Value& entry : *several) {
                    if (const std::string* name = entry.if_string()) consider(*name);
                }
            }
            // A `type` without any string name in it restricts nothing.
            if (any_name && !accepted) return fail(path + " must be " + names);
        }

        if (const Value* choices = keywords->find("enum"); choices && choices->is_array()) {
            bool found = false;
            for (const Value& choice : choices->as_array()) {
                if (choice == value) {
                    found = true;
                    break;
                }
            }
            if (!found) return fail(path + " is not a supported value");
        }
        // A `const` of JSON null is still found as a value, so it differs from an absent keyword.
        if (const Value* constant = keywords->find("const"); constant && !(*constant == value)) {
            return fail(path + " is not a supported value");
        }

        // Keywords for another kind are ignored: `minLength` does not refuse a number unless
        // `type` does.
        switch (value.kind()) {
            case Value::Kind::array: {
                const Value* items = keywords->find("items");
                if (items && items->is_object()) {
                    const Array& elements = value.as_array();
                    for (std::size_t i = 0; i < elements.size(); ++i) {
                        Result r = check(elements[i], *items, path + "[" + std::to_string(i) + "]",
                                         depth + 1);
                        if (!r) return r;
                    }
                }
                break;
            }
            case Value::Kind::object: {
                const Object& members = value.as_object();
                // Runs before the members are checked, so a missing name is reported ahead of a
                // bad value.
                if (const Value* required = keywords->find("required");
                    required && required->is_array()) {
                    for (const Value& entry : required->as_array()) {
                        const std::string* name = entry.if_string();
                        if (name && !members.contains(*name)) {
                            return fail("missing required argument: " + *name);
                        }
                    }
                }
                const Value* properties_value = keywords->find("properties");
                const Object* properties =
                    properties_value ? properties_value->if_object() : nullptr;
                const Value* additional = keywords->find("additionalProperties");
                // Walks the members the value has, not those the schema lists; an absent property
                // is a matter for `required` alone.
                for (const auto& [name, member] : members) {
                    const Value* sub = properties ? properties->find(name) : nullptr;
                    if (sub) {
                        Result r = check(member, *sub, path + "." + name, depth + 1);
                        if (!r) return r;
                    } else if (additional && additional->is_bool() && !additional->as_bool()) {
                        return fail("unsupported argument: " + name);
                    } else if (additional && additional->is_object()) {
                        Result r = check(member, *additional, path + "." + name, depth + 1);
                        if (!r) return r;
                    }
                }
                break;
            }
            case Value::Kind::string: {
                const std::size_t length = code_points(value.as_string());
                // Shared by both bounds, which works because the minimum is compared before the
                // maximum overwrites it.
                std::uint64_t storage = 0;
                if (const std::uint64_t* min = length_bound(keywords->find("minLength"), storage);
                    min && length < *min) {
                    return fail(path + " has an invalid length");
                }
                if (const std::uint64_t* max = length_bound(keywords->find("maxLength"), storage);
                    max && length > *max) {
                    return fail(path + " has an invalid length");
                }
                break;
            }
            case Value::Kind::number: {
                const double x = value.as_number().to_f64();
                const Value* min = keywords->find("minimum");
                // Both bounds are inclusive: a `maximum` of 10 accepts 10.
                if (min && min->is_number() && x < min->as_number().to_f64()) {
                    return fail(path + " is outside the supported range");
                }
                const Value* max = keywords->find("maximum");
                if (max && max->is_number() && x > max->as_number().to_f64()) {
                    return fail(path + " is outside the supported range");
                }
                break;
            }
            case Value::Kind::null:
            case Value::Kind::boolean:
                break;
        }
        return {};
    }

  private:
    const Value& root_;
    // Counts calls to `check` and never goes down, so once over budget it stays over; the
    // alternatives loop relies on that to tell exhaustion from a mismatch.
    std::uint64_t work_ = 0;
};

}  // namespace

Result validate(const Value& value, const Value& schema, std::string_view path) {
    return validate_in(value, schema, schema, path, 0);
}

// `depth` lets a caller that is already nested count its own levels toward the limit. The work
// budget starts afresh with each call.
Result validate_in(const Value& value, const Value& schema, const Value& root,
                   std::string_view path, std::size_t depth) {
    Checker checker(root);
    return checker.check(value, schema, std::string(path), depth);
}

}  // namespace pemu::proto::json_schema
