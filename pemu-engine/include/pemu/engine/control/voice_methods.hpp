#pragma once
// Reading an agent's turns aloud: the decision which sessions are read, the
// summaries agents hand over with `speak`, and the app's questions about
// them.

#include <optional>
#include <string_view>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/methods/voice.hpp"

namespace pemu::engine::control {

inline constexpr std::string_view not_read_aloud_note =
    "Pemu is not reading this session aloud; there is no need to call speak.";
inline constexpr std::string_view speak_needs_text = "speak needs some text";
inline constexpr std::size_t max_spoken_characters = 3000;

// True while a phone reader wants summaries; otherwise what the app's
// prefs.json says, read afresh. No home folder or no readable file: false.
bool reads_session_aloud(const HandlerContext& server, std::string_view session);

MethodResult voice_state(const HandlerContext& server);
MethodResult voice_speak(const HandlerContext& server, const proto::SpeakParams& params);
MethodResult voice_spoken(const HandlerContext& server, const proto::SpokenParams& params);
MethodResult voice_latest_spoken(const HandlerContext& server, const proto::LatestSpokenParams& params);
MethodResult voice_phone_reader(const HandlerContext& server, const std::optional<json::Value>& params);

}  // namespace pemu::engine::control
