#pragma once
// What the api methods answer: the listing of every method and app action,
// one method's or action's full description, and the whole protocol as
// compact text for an agent to read.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/proto/methods/api_catalog.hpp"
#include "pemu/proto/methods/app_actions.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

// One line of the listing.
struct ApiEntry {
    std::string name;
    std::string summary;

    friend bool operator==(const ApiEntry&, const ApiEntry&) = default;
};
PEMU_RECORD(ApiEntry);

// `api.list`: every method in published order, every published action in
// publication order, and whether an app is connected (no actions when not).
struct ApiListResult {
    std::vector<ApiEntry> methods;
    std::vector<ApiEntry> actions;
    bool app_connected = false;

    friend bool operator==(const ApiListResult&, const ApiListResult&) = default;
};
PEMU_RECORD(ApiListResult);

// `api.describe`: a method name, or an app action's name.
struct ApiDescribeParams {
    std::string name;

    friend bool operator==(const ApiDescribeParams&, const ApiDescribeParams&) = default;
};
PEMU_RECORD(ApiDescribeParams);

// The method of that name, else the action of that name; neither is left
// out when absent.
struct ApiDescribeResult {
    std::optional<api_catalog::ApiMethod> method;
    std::optional<AppActionSpec> action;

    friend bool operator==(const ApiDescribeResult&, const ApiDescribeResult&) = default;
};
PEMU_RECORD(ApiDescribeResult);

// `api.llms`: the agent text.
struct ApiTextResult {
    std::string text;

    friend bool operator==(const ApiTextResult&, const ApiTextResult&) = default;
};
PEMU_RECORD(ApiTextResult);

namespace api {

// The top-level property names of an object schema on one line: required
// names first, then the others with "?", each group in byte order, joined
// by ", ". Anything that is not such a schema gives the empty text.
std::string signature(const json::Value& schema);

// The agent API text: the preamble, a line per method, the app-actions
// header, the no-app line when no app is connected, and a line per action.
std::string llms_text(std::span<const api_catalog::ApiMethod> methods, std::span<const AppActionSpec> actions,
                      bool app_connected);

// The listing line of an action: its description, or its title when the
// description is empty.
const std::string& action_summary(const AppActionSpec& action);

}  // namespace api

}  // namespace pemu::proto
