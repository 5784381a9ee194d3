#pragma once
// API requests an agent opens in its own session's API tab: the draft built
// from the tool's arguments. The bridge only hands the draft to the daemon;
// the desktop app shows it, and sends it at once only for a GET that asked.

#include <expected>
#include <string>

#include "pemu/json/value.hpp"
#include "pemu/proto/methods/api_request.hpp"

namespace pemu::mcp::api {

// The draft the arguments describe, checked as the daemon will check it;
// the first argument or draft fault as its sentence.
std::expected<proto::ApiRequestDraft, std::string> api_request_draft(const json::Value& arguments);

}  // namespace pemu::mcp::api
