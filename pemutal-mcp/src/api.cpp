// The open_api_request tool: arguments become a draft, the draft goes to the
// calling session's own API tab. Nothing here sends the HTTP request.

#include "pemu/mcp/api.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/record/record.hpp"

namespace pemu::mcp {

namespace {

using Built = std::expected<proto::ApiRequestDraft, std::string>;

// The returned std::unexpected converts to whichever std::expected type the calling function
// returns, so long as its error is a string.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Header and variable values: text as written, a boolean or number as its
// JSON text ("true", "8080"); nothing else has a text form.
std::optional<std::string> value_text(const json::Value& value) {
    // Null, arrays and objects fall through to nullopt, which the callers turn into a refusal that
    // names the key.
    if (const std::string* text = value.if_string()) return *text;
    if (value.is_bool() || value.is_number()) return json::to_text(value);
    return std::nullopt;
}

// Only A to Z are folded, so bytes outside ASCII must match exactly. The sizes are compared first
// because this form of std::equal takes no end for b and would read past it if b were shorter.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

namespace api {

// Stops at the first fault and returns its text. A wrong type in url, headers, body or variables
// is refused, while a wrong type in method, secrets, environment, name or auto_send is ignored and
// the default stands.
Built api_request_draft(const json::Value& arguments) {
    proto::ApiRequestDraft draft;

    const json::Value* url = arguments.find("url");
    const std::string* url_text = url != nullptr ? url->if_string() : nullptr;
    // The view points into the string held by arguments, so nothing is copied until the url is
    // known to be non-empty. An absent, non-string or blank url ends in the same refusal.
    const std::string_view trimmed_url =
        url_text != nullptr ? platform::utf8::trim_white_space(*url_text) : std::string_view();
    if (trimmed_url.empty()) return refuse("missing required argument: url");
    draft.url = std::string(trimmed_url);

    const json::Value* method = arguments.find("method");
    const std::string* method_text = method != nullptr ? method->if_string() : nullptr;
    draft.method = method_text != nullptr ? std::string(platform::utf8::trim_white_space(*method_text)) : "GET";
    // Upper case matters later: open_api_request compares the method with "GET" exactly, so "get"
    // has to become "GET" here.
    for (char& c : draft.method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

    // Objects hold their members in ascending byte order of the keys, which
    // is the order headers and variables are listed in.
    if (const json::Value* headers = arguments.find("headers"); headers != nullptr && !headers->is_null()) {
        // An explicit null was already let through as if headers were absent; any other non-object
        // is refused.
        const json::Object* members = headers->if_object();
        if (members == nullptr) return refuse("headers must be an object of name: value");
        for (const auto& [name, value] : *members) {
            std::optional<std::string> text = value_text(value);
            if (!text) return refuse("header " + name + " must be a string");
            draft.headers.push_back({name, std::move(*text)});
        }
    }

    const json::Value* body = arguments.find("body");
    const json::Value* json_body = arguments.find("json");
    // Presence is what counts, not the value: {"body": null, "json": {}} is refused too. Likewise
    // "json": null is a real body, the JSON text of null.
    if (body != nullptr && json_body != nullptr) return refuse("pass either body or json, not both");
    if (body != nullptr) {
        const std::string* text = body->if_string();
        if (text == nullptr) return refuse("body must be a string; use json for a JSON value");
        draft.body = *text;
    } else if (json_body != nullptr) {
        // Must run after the headers are copied, since it searches the draft. A caller's own
        // "content-type", in whatever letter case, suppresses the default and avoids a second
        // header of that name.
        const bool typed = std::any_of(draft.headers.begin(), draft.headers.end(), [](const proto::ApiHeaderDraft& h) {
            return ascii_equal_ignoring_case(h.name, "Content-Type");
        });
        // Appended at the end, so this header stands outside the byte order of the others.
        if (!typed) draft.headers.push_back({"Content-Type", "application/json"});
        draft.body = json::to_pretty(*json_body);
    }

    if (const json::Value* variables = arguments.find("variables"); variables != nullptr && !variables->is_null()) {
        const json::Object* members = variables->if_object();
        if (members == nullptr) return refuse("variables must be an object of name: value");
        // Entries that are not strings are skipped. The list is read only when variables is given,
        // and a name that matches no variable has no effect.
        const std::vector<std::string> secrets = [&] {
            std::vector<std::string> names;
            const json::Value* listed = arguments.find("secrets");
            if (listed == nullptr || !listed->is_array()) return names;
            for (const json::Value& item : listed->as_array())
                if (const std::string* name = item.if_string()) names.push_back(*name);
            return names;
        }();
        proto::ApiEnvironmentDraft environment;
        if (const json::Value* name = arguments.find("environment"); name != nullptr && name->is_string())
            environment.name = name->as_string();
        for (const auto& [name, value] : *members) {
            std::optional<std::string> text = value_text(value);
            if (!text) return refuse("variable " + name + " must be a string");
            // The match is case-sensitive: listing "token" does not mark a variable called
            // "TOKEN".
            const bool secret = std::find(secrets.begin(), secrets.end(), name) != secrets.end();
            environment.variables.push_back({name, std::move(*text), secret});
        }
        // An empty variables object still sets an environment, one with no variables in it.
        draft.environment = std::move(environment);
    }

    if (const json::Value* name = arguments.find("name"); name != nullptr && name->is_string())
        draft.name = name->as_string();
    if (const json::Value* auto_send = arguments.find("auto_send"); auto_send != nullptr && auto_send->is_bool())
        draft.auto_send = auto_send->as_bool();

    // Runs last so that it sees the finished draft, with the defaulted method and the added
    // Content-Type header.
    if (auto valid = draft.validate(); !valid) return refuse(std::move(valid.error()));
    return draft;
}

}  // namespace api

std::expected<json::Value, std::string> Bridge::open_api_request(const json::Value& arguments) const {
    // Argument faults are reported before the daemon is asked anything.
    Built draft = api::api_request_draft(arguments);
    if (!draft) return std::unexpected(std::move(draft.error()));
    if (auto allowed = authorize_on_snapshot(*this, action::ApiRequest{}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    // The reply promises a send only for GET. With auto_send true and method POST, it says false
    // and asks the person to press Send. The draft's own flag is passed on as it was given.
    const bool auto_send = draft->auto_send && draft->method == "GET";
    // Copied out because the next statement moves the draft away; auto_send is worked out above it
    // for the same reason.
    std::string method = draft->method;
    const proto::SessionOpenApiRequestParams params{proto::SessionId{*caller}, std::move(*draft)};
    // The daemon's answer says nothing the reply below does not.
    auto sent = request("session.open_api_request", record::write_value(params), std::chrono::seconds(3));
    if (!sent) return std::unexpected(std::move(sent.error()));
    return json::Value(json::Object{
        {"auto_send", json::Value(auto_send)},
        {"method", json::Value(std::move(method))},
        {"note", json::Value(auto_send ? "Opened in your session's API tab and sent; the person sees the response there."
                                       : "Opened in your session's API tab. The person presses Send to run it.")},
        {"opened", json::Value(true)},
        {"session_id", json::Value(*caller)},
    });
}

}  // namespace pemu::mcp
