/*
 * Describes an HTTP request draft to the record layer and checks its contents against fixed
 * limits. The record descriptions map wire keys to members and state no limits;
 * `ApiRequestDraft::validate()` applies those. It goes through method, URL, headers, body, name
 * and environment in that order and returns the first failure as a message, so a draft with
 * several faults reports one. The draft itself is not changed. Sizes are compared in bytes, so
 * non-ASCII text reaches a limit with fewer characters.
 */
#include "pemu/proto/methods/api_request.hpp"

#include <algorithm>
#include <array>

#include "pemu/json/error.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

PEMU_RECORD(ApiHeaderDraft) {
    static const rec::RecordDesc d = rec::Record<ApiHeaderDraft>("ApiHeaderDraft")
                                         .field("name", &ApiHeaderDraft::name)
                                         .field("value", &ApiHeaderDraft::value);
    return d;
}

PEMU_RECORD(ApiVariableDraft) {
    static const rec::RecordDesc d = rec::Record<ApiVariableDraft>("ApiVariableDraft")
                                         .field("name", &ApiVariableDraft::name)
                                         .field("value", &ApiVariableDraft::value)
                                         .field("secret", &ApiVariableDraft::secret, rec::defaulted)
                                         .describe("Shown masked in the app until revealed.");
    return d;
}

PEMU_RECORD(ApiEnvironmentDraft) {
    static const rec::RecordDesc d = rec::Record<ApiEnvironmentDraft>("ApiEnvironmentDraft")
                                         .description("Variables merged into the project's environment of this name (created\n"
                                                      "when missing), which becomes the active one.")
                                         .field("name", &ApiEnvironmentDraft::name, rec::may_end)
                                         .field("variables", &ApiEnvironmentDraft::variables, rec::defaulted);
    return d;
}

PEMU_RECORD(ApiRequestDraft) {
    using D = ApiRequestDraft;
    static const rec::RecordDesc d = rec::Record<D>("ApiRequestDraft")
                                         .field("method", &D::method)
                                         .field("url", &D::url)
                                         .describe("May carry `{{variable}}` placeholders filled from the environment.")
                                         .field("headers", &D::headers, rec::defaulted | rec::when_non_empty)
                                         .field("body", &D::body, rec::may_end)
                                         .field("name", &D::name, rec::may_end)
                                         .describe("Title of the tab and of the request if the person saves it.")
                                         .field("environment", &D::environment, rec::may_end)
                                         .field("autoSend", &D::auto_send, rec::defaulted)
                                         .describe("Send once it opens. Honoured for `GET` only.");
    return d;
}

PEMU_RECORD(SessionOpenApiRequestParams) {
    using P = SessionOpenApiRequestParams;
    static const rec::RecordDesc d = rec::Record<P>("SessionOpenApiRequestParams")
                                         .description("`session.open_api_request` params, and the `session.api_request` event.")
                                         .field("sessionID", &P::session_id)
                                         .field("request", &P::request);
    return d;
}

namespace {

using Check = std::expected<void, std::string>;

constexpr std::size_t max_url = 8192;
// The messages in `validate()` spell this limit out, as they do for `max_variables` and for
// `max_body` (1048576 = 1024 * 1024 bytes, reported as 1 MiB). Change number and text together.
constexpr std::size_t max_headers = 64;
constexpr std::size_t max_header_name = 256;
constexpr std::size_t max_value = 16384;
constexpr std::size_t max_body = 1048576;
constexpr std::size_t max_name = 200;
constexpr std::size_t max_variables = 64;
constexpr std::size_t max_variable_name = 128;

// Matching is exact, so "get" is refused. Keep the array size equal to the number of entries: size
// 8 with seven texts would leave an empty last entry, and an empty method would then pass.
constexpr std::array<std::string_view, 7> methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};

// The name in double quotes with quotes, backslashes and control
// characters escaped.
std::string quoted_name(std::string_view name) { return json::describe_string(name).substr(sizeof("string ") - 1); }

// Plain ranges, because `std::isalnum` depends on the locale and is undefined for negative `char`
// values.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Any character below U+0020 (other than a tab when `tab_allowed`), or from
// U+007F to U+009F. Invalid bytes are not control characters.
bool has_control(std::string_view s, bool tab_allowed) {
    // Works on decoded characters, not bytes: U+0085 (C2 85) is a control character, while the
    // same byte 85 inside U+00C5 (C3 85) is not.
    for (std::size_t pos = 0; pos < s.size();) {
        const platform::utf8::Decoded d = platform::utf8::decode(s, pos);
        if (d.kind == platform::utf8::Decoded::Valid) {
            const char32_t c = d.scalar;
            if ((c < 0x20 && !(tab_allowed && c == U'\t')) || (c >= 0x7f && c <= 0x9f)) return true;
        }
        // At least one byte is consumed, so a decode result of length 0 cannot stall the loop.
        pos += std::max<std::size_t>(d.length, 1);
    }
    return false;
}

Check fail(std::string message) { return std::unexpected(std::move(message)); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

Check valid_header_name(std::string_view name) {
    // The marks HTTP allows in a token; space and colon are not among them.
    constexpr std::string_view token_marks = "!#$%&'*+-.^_|~`";
    // The empty test is needed because `all_of` is true for an empty range.
    const bool ok = !name.empty() && name.size() <= max_header_name &&
                    std::all_of(name.begin(), name.end(), [&](char c) {
                        return is_ascii_alnum(c) || token_marks.find(c) != std::string_view::npos;
                    });
    if (ok) return {};
    return fail("header name " + quoted_name(name) + " is invalid");
}

// Braces are not accepted, so a name cannot contain the `{{` or `}}` that mark a placeholder in
// the URL.
bool valid_variable_name(std::string_view name) {
    return !name.empty() && name.size() <= max_variable_name && std::all_of(name.begin(), name.end(), [](char c) {
               return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
           });
}

Check ApiRequestDraft::validate() const {
    if (std::find(methods.begin(), methods.end(), method) == methods.end())
        return fail("method must be one of GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS");

    // A view into `url` for the tests below. Surrounding white space neither counts towards the
    // limit nor fails the control character test, and it stays in the stored URL.
    const std::string_view trimmed = platform::utf8::trim_white_space(url);
    if (trimmed.empty()) return fail("url is empty");
    if (trimmed.size() > max_url) return fail("url is too long");
    if (has_control(trimmed, false)) return fail("url contains control characters");
    if (const std::size_t scheme_end = trimmed.find("://");
        scheme_end != std::string_view::npos && !trimmed.starts_with("{{")) {
        const std::string scheme = ascii_lower(trimmed.substr(0, scheme_end));
        if (scheme != "http" && scheme != "https") return fail("url must be http or https");
    }

    if (headers.size() > max_headers) return fail("at most 64 headers");
    for (const ApiHeaderDraft& h : headers) {
        if (auto named = valid_header_name(h.name); !named) return named;
        // Tabs are allowed, line breaks are not, so a value stays on one header line. The message
        // can show the name unquoted because it has just passed the token check.
        if (h.value.size() > max_value || has_control(h.value, true))
            return fail("header " + h.name + " has an invalid value");
    }

    if (body && body->size() > max_body) return fail("body is larger than 1 MiB");
    if (name && (name->size() > max_name || name->find('\n') != std::string::npos)) return fail("name is too long");

    if (!environment) return {};
    // An absent name passes, a blank one does not. Unlike for the URL, surrounding white space
    // counts towards the length.
    if (const auto& env_name = environment->name;
        env_name && (platform::utf8::trim_white_space(*env_name).empty() || env_name->size() > max_name))
        return fail("environment name is invalid");
    if (environment->variables.size() > max_variables) return fail("at most 64 variables");
    for (const ApiVariableDraft& v : environment->variables) {
        if (!valid_variable_name(v.name)) return fail("variable name " + quoted_name(v.name) + " is invalid");
        if (v.value.size() > max_value) return fail("variable " + v.name + " is too long");
    }
    return {};
}

}  // namespace pemu::proto
