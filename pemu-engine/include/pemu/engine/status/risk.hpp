#pragma once

// How dangerous a pending request looks, by keyword, and the detail a
// Claude Code permission request is shown with.

#include <optional>
#include <string_view>

#include "pemu/proto/session/evidence.hpp"

namespace pemu::engine::status {

// "destructive", "network", "fileWrite" or "neutral": the first keyword
// group with a hit in the lower-cased text.
proto::RiskHint classify_risk(std::string_view text);

proto::NeedsInputDetail permission_detail(std::optional<std::string_view> tool_name,
                                          std::optional<std::string_view> input_summary,
                                          proto::DateMillis at);

}  // namespace pemu::engine::status
