// The api records' descriptions, the parameter signature and the agent text.

#include "pemu/proto/methods/api.hpp"

#include <algorithm>
#include <string_view>

#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

namespace api_catalog {
// Describes the records of the API catalogue and writes the plain-text guide to it. llms_text
// joins a fixed preamble, one line per engine method and one line per app action. Both kinds of
// line get their parameter list from signature, which condenses a JSON schema into a few names.
// The text depends only on the arguments passed in, so the caller decides which methods and
// actions appear.
PEMU_RECORD(ApiMethod) {
    static const rec::RecordDesc d = rec::Record<ApiMethod>("ApiMethod")
                                         .field("name", &ApiMethod::name)
                                         .field("summary", &ApiMethod::summary)
                                         .field("params", &ApiMethod::params)
                                         .field("result", &ApiMethod::result)
                                         .field("example", &ApiMethod::example);
    return d;
}
}  // namespace api_catalog

PEMU_RECORD(ApiEntry) {
    static const rec::RecordDesc d =
        rec::Record<ApiEntry>("ApiEntry").field("name", &ApiEntry::name).field("summary", &ApiEntry::summary);
    return d;
}

PEMU_RECORD(ApiListResult) {
    using R = ApiListResult;
    static const rec::RecordDesc d = rec::Record<R>("ApiListResult")
                                         .field("methods", &R::methods)
                                         .field("actions", &R::actions)
                                         .field("appConnected", &R::app_connected);
    return d;
}

// A single name covers both methods and app actions, so the caller need not say which of the two
// it means.
PEMU_RECORD(ApiDescribeParams) {
    static const rec::RecordDesc d =
        rec::Record<ApiDescribeParams>("ApiDescribeParams")
            .description("`api.describe`: a method name, or an app action's name.")
            .field("name", &ApiDescribeParams::name);
    return d;
}

PEMU_RECORD(ApiDescribeResult) {
    using R = ApiDescribeResult;
    static const rec::RecordDesc d =
        rec::Record<R>("ApiDescribeResult").field("method", &R::method).field("action", &R::action);
    return d;
}

PEMU_RECORD(ApiTextResult) {
    static const rec::RecordDesc d = rec::Record<ApiTextResult>("ApiTextResult").field("text", &ApiTextResult::text);
    return d;
}

namespace api {

namespace {

constexpr std::string_view preamble =
    "# Pemu Engine API\n"
    "\n"
    "Newline-delimited JSON over the Engine's Unix socket: send {\"id\":N,\"method\":M,\"params\":{...}}, "
    "read {\"id\":N,\"ok\":...} or {\"id\":N,\"err\":{\"code\",\"message\"}}. Start with \"hello\". "
    "From a shell: `pemutal api describe METHOD` for the full JSON Schema and an example.\n"
    "\n"
    "## Methods (name(required; optional?) -> result: summary)\n";

constexpr std::string_view actions_header =
    "\n## App actions (run with app.perform {\"action\":NAME,\"args\":{...}}, or `pemutal do NAME key=value`)\n";

// Printed under the actions heading, so the heading is there whether or not an app is connected.
constexpr std::string_view no_app_line = "No Pemu app is connected, so no actions can run now.\n";

}  // namespace

// Lists the parameter names of a schema, required ones first and optional ones marked with "?".
// With properties cols, cwd and id, of which only id is required, it gives "id, cols?, cwd?". A
// schema without a properties object gives an empty string, which llms_text shows as "()".
std::string signature(const json::Value& schema) {
    const json::Value* props = schema.find("properties");
    if (props == nullptr || !props->is_object()) return {};
    std::vector<std::string_view> required;
    if (const json::Value* r = schema.find("required"); r && r->is_array())
        for (const json::Value& name : r->as_array())
            if (name.is_string()) required.push_back(name.as_string());
    // Looks names up in views that point into the schema, so nothing is copied. A name that is
    // required but not among the properties is never printed, because only properties are walked.
    auto is_required = [&](std::string_view key) {
        return std::find(required.begin(), required.end(), key) != required.end();
    };
    // The object keeps its members in byte order, so each group comes out
    // sorted by one pass per group.
    std::string out;
    // The order of the two values matters: true comes first so that required names lead. The comma
    // test looks at the text so far, so it also works when the first pass adds nothing.
    for (const bool want_required : {true, false}) {
        for (const auto& [key, value] : props->as_object()) {
            if (is_required(key) != want_required) continue;
            if (!out.empty()) out += ", ";
            out += key;
            if (!want_required) out += '?';
        }
    }
    return out;
}

// Returns a reference into the action, which must therefore outlive its use. The title steps in
// only when the description is empty.
const std::string& action_summary(const AppActionSpec& action) {
    return action.description.empty() ? action.title : action.description;
}

// A method line reads "- NAME(id, cols?) -> RESULT: SUMMARY", matching the legend in the
// preamble's last heading; change the two together. Entries keep the order of the spans and are
// not sorted here.
std::string llms_text(std::span<const api_catalog::ApiMethod> methods, std::span<const AppActionSpec> actions,
                      bool app_connected) {
    std::string out(preamble);
    for (const api_catalog::ApiMethod& m : methods) {
        out += "- ";
        out += m.name;
        out += '(';
        out += signature(m.params);
        out += ") -> ";
        out += m.result;
        out += ": ";
        out += m.summary;
        out += '\n';
    }
    out += actions_header;
    // This line does not replace the list: whatever actions are passed in are still printed after
    // it.
    if (!app_connected) out += no_app_line;
    for (const AppActionSpec& a : actions) {
        out += "- ";
        out += a.name;
        out += '(';
        out += signature(a.args);
        out += "): ";
        out += action_summary(a);
        // Only the destructive risk is marked; actions of any other risk look alike in the text.
        if (a.risk == ActionRisk::destructive) out += " [destructive]";
        out += '\n';
    }
    return out;
}

}  // namespace api

}  // namespace pemu::proto
