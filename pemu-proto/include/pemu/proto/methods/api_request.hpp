#pragma once
// An HTTP request an agent or a client prepares for the person to open in a
// session's API tab, the check it must pass before it is handed on, and the
// params of `session.open_api_request` (also the `session.api_request`
// event's payload).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>
#include "pemu/proto/core/wire.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

struct ApiHeaderDraft {
    std::string name;
    std::string value;

    friend bool operator==(const ApiHeaderDraft&, const ApiHeaderDraft&) = default;
};
PEMU_RECORD(ApiHeaderDraft);

struct ApiVariableDraft {
    std::string name;
    std::string value;
    bool secret = false;  // shown masked until revealed

    friend bool operator==(const ApiVariableDraft&, const ApiVariableDraft&) = default;
};
PEMU_RECORD(ApiVariableDraft);

// Variables merged into the project's environment of this name, created
// when missing, which becomes the active one.
struct ApiEnvironmentDraft {
    std::optional<std::string> name;
    std::vector<ApiVariableDraft> variables;

    friend bool operator==(const ApiEnvironmentDraft&, const ApiEnvironmentDraft&) = default;
};
PEMU_RECORD(ApiEnvironmentDraft);

struct ApiRequestDraft {
    std::string method;
    std::string url;  // may carry {{variable}} placeholders
    std::vector<ApiHeaderDraft> headers;
    std::optional<std::string> body;
    std::optional<std::string> name;
    std::optional<ApiEnvironmentDraft> environment;
    bool auto_send = false;  // honoured for GET only

    // The first failure as its message; changes nothing (what it trims, it
    // trims only for looking).
    std::expected<void, std::string> validate() const;

    friend bool operator==(const ApiRequestDraft&, const ApiRequestDraft&) = default;
};
PEMU_RECORD(ApiRequestDraft);

struct SessionOpenApiRequestParams {
    SessionId session_id;
    ApiRequestDraft request;

    friend bool operator==(const SessionOpenApiRequestParams&, const SessionOpenApiRequestParams&) = default;
};
PEMU_RECORD(SessionOpenApiRequestParams);

// An HTTP field name: 1 to 256 token characters; else `header name "…" is
// invalid`.
std::expected<void, std::string> valid_header_name(std::string_view name);
// 1 to 128 ASCII letters, digits, ".", "-" or "_".
bool valid_variable_name(std::string_view name);

}  // namespace pemu::proto
