#pragma once
// The pieces the session, send and event commands share: number and time
// readers, the status wait and its line, the reader of `session run`, and
// the release check with the caller it depends on.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::pemutal {

// An unsigned decimal number with an optional leading "+"; nothing for
// anything else (a sign "-", other characters, overflow).
std::optional<std::uint64_t> parse_count(const std::optional<std::string>& text);

// The value after every occurrence of `name`, in order; an occurrence in
// last position has none.
std::vector<std::string> repeated_option(Args args, std::string_view name);

// Seconds to wait: a decimal number, negative or not-a-number as 0, an
// unreadable or missing value as `fallback`. Bounded to a year so that a
// deadline can always be formed.
double wait_seconds(const std::optional<std::string>& text, double fallback);

// `events.wait` for the session, with the request given 5 s more than the
// wait itself so that the daemon's time-out answer arrives first.
std::expected<json::Value, CliError> wait_for_status(const std::string& id,
                                                     const std::vector<std::string>& until,
                                                     double seconds);
// "{id}  {status}  {title}" of a session record as JSON; `fallback_id`
// when it has no string id.
std::string status_line(const json::Value& session, std::string_view fallback_id);

// The words after `session run` → the `session.spawn` parameters.
struct RunParams {
    json::Value params;
    bool as_json = false;
};
std::expected<RunParams, CliError> session_run_params(Args args);

// Who runs the tool, as far as stopping sessions is concerned.
enum class CliCaller : std::uint8_t { outside, person, agent };

// Outside without a calling session; a person at a shell or plain command
// with no agent in front; an agent in every other case.
std::expected<CliCaller, std::string> cli_caller(const mcp::Bridge& bridge);
// The ground on which the caller may release `target`, or the refusal:
// agents get exactly the reach of the release_agent tool.
std::expected<CliCaller, std::string> authorize_cli_release(const mcp::Bridge& bridge,
                                                            std::string_view target);
// The check before anything is stopped: a refusal exits 6, a daemon that
// could not be asked maps like any failed request.
Outcome authorize_release(const proto::SessionRecord& record);

// Starts an agent for the person at the command line: the arguments of the
// spawn_agent tool, checked against its schema, then spawned.
std::expected<json::Value, std::string> spawn_user_session(const mcp::Bridge& bridge,
                                                           const json::Value& arguments);

}  // namespace pemu::pemutal
