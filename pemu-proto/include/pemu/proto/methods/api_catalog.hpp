#pragma once
// The daemon's description of its own control protocol: one row per control
// method with a one-sentence summary, the JSON Schema of its params (made by
// the record frame from the same descriptions its reader uses), the name of
// its result and an example of its params. Every row is fixed at build time;
// `methods()` publishes them in the documented order, built once.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto::api_catalog {

// One catalog row. `example` is null for rows whose example is made from
// the schema.
struct Entry {
    std::string_view name;
    std::string_view summary;
    std::string_view result;  // a record name, "Value", or a brace form such as "{}"
    json::Value (*schema)() = nullptr;
    // Reads the value as the method's params type: success or the reader's message.
    std::expected<void, std::string> (*check)(const json::Value&) = nullptr;
    json::Value (*example)() = nullptr;
};

// The published description of one method.
struct ApiMethod {
    std::string name;
    std::string summary;
    json::Value params;  // the params' JSON Schema; null when none could be made
    std::string result;
    json::Value example;  // null when no example could be made

    friend bool operator==(const ApiMethod&, const ApiMethod&) = default;
};
PEMU_RECORD(ApiMethod);

// The published order: position i of a method's name is its place in listings.
extern const std::array<std::string_view, method_count> method_order;

// The rows, in declaration order.
std::span<const Entry> entries();

// Publishes `rows`: stable-sorted by their name's position in method_order
// (names not in it after all others), each schema generated and its example
// taken or made with `instance`.
std::vector<ApiMethod> publish(std::span<const Entry> rows);

// publish(entries()), built on first use and shared afterwards.
const std::vector<ApiMethod>& methods();

// The row or published method of exactly this name, or null.
const ApiMethod* find(std::string_view name);

// An example value of the JSON Schema `node`: "$ref" resolved in `root`,
// "const"/"enum"/"oneOf"/"anyOf" followed, only required properties filled,
// strings as "<name>", numbers at their non-negative integer minimum.
// Anything it cannot make (too deep, unknown type) is null.
json::Value instance(const json::Value& node, const json::Value& root, std::optional<std::string_view> name,
                     std::size_t depth);

// The ApiMethod as a JSON object with the keys "example", "name", "params",
// "result" and "summary".
json::Value to_value(const ApiMethod& m);

// The schema of a params object handed on unchanged (test.run, browser.act),
// and its check: any JSON object.
json::Value pass_through_schema();
std::expected<void, std::string> check_pass_through(const json::Value& v);

}  // namespace pemu::proto::api_catalog
