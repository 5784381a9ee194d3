#pragma once
// `pemutal api`: the daemon's self-description from a shell. The tool keeps
// no catalog of its own; every answer comes from api.list, api.describe or
// api.llms.

#include <string>
#include <string_view>

#include "pemu/pemutal/cli.hpp"
#include "pemu/proto/methods/api.hpp"
#include "pemu/proto/methods/app_actions.hpp"

namespace pemu::pemutal::api {

// The text list: names padded to the widest method or action name, two
// spaces, the summary; then the app actions or the no-app line.
std::string list_text(const proto::ApiListResult& list);
// The text form of a description: the method when there is one, else the
// action, else nothing.
std::string describe_text(const proto::ApiDescribeResult& described);

Outcome run(std::string_view word, Args rest);

// `app.actions.list` with `params`, decoded.
std::expected<proto::AppActionsListResult, CliError> typed(json::Value params);
// The action's argument names in byte order, the optional ones marked "?".
std::string signature(const proto::AppActionSpec& action);
// The `app.perform` params the words after "do" give, before the caller is
// looked at: {action, args}.
std::expected<json::Object, CliError> perform_params(Args rest);

// `pemutal actions [QUERY] [--json]` and `pemutal do ACTION [KEY=VALUE ...]`.
Outcome actions(std::string_view word, Args rest);
Outcome perform(std::string_view word, Args rest);

}  // namespace pemu::pemutal::api
