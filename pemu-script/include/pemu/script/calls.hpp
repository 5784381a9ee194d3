#pragma once
// The checks and host requests behind pemu.call and pemu.action.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/value.hpp"
#include "pemu/script/runtime.hpp"

namespace pemu::script {

struct Shared;

// A call's time limit from opts.timeout in seconds: none gives `fallback`;
// accepted are 0 < t <= 600, fractions kept.
std::expected<Duration, std::string> seconds_option(std::optional<double> timeout, Duration fallback);

// A control method on behalf of a script: reserved, offered, params schema,
// check run, then the host; every refusal is the script's error text.
std::expected<json::Value, std::string> call_method(Shared& s, std::string_view method, const json::Value& params,
                                                    Duration limit);
// An app action through the daemon (app.perform, 12 s): the reply's result.
std::expected<json::Value, std::string> perform(Shared& s, std::string_view action, const json::Value& params);

}  // namespace pemu::script
