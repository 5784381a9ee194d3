/*
 * Answers from raw JSON preferences whether talking with the agent is on and whether one session
 * is read aloud. Bytes that do not parse to an object, or a main switch that is not true, give no.
 */
#include "pemu/proto/files/voice.hpp"

#include "pemu/json/json.hpp"

namespace pemu::proto::voice {

namespace {

bool lists(const json::Object& prefs, std::string_view key, std::string_view session_id) {
    const json::Value* v = prefs.find(key);
    if (v == nullptr || !v->is_array()) return false;
    for (const json::Value& item : v->as_array()) {
        if (item.is_string() && item.as_string() == session_id) return true;
    }
    return false;
}

}  // namespace

bool reads_session_aloud(std::string_view prefs_bytes, std::string_view session_id) {
    auto parsed = json::parse(prefs_bytes);
    if (!parsed || !parsed->is_object()) return false;
    const json::Object& prefs = parsed->as_object();
    const json::Value* talk = prefs.find("talkWithAgent");
    if (talk == nullptr || !talk->is_bool() || !talk->as_bool()) return false;
    // Muting wins over the default and the exceptions below.
    if (lists(prefs, "mutedNotificationSessions", session_id)) return false;
    const json::Value* by_default_value = prefs.find("talkReadsByDefault");
    // A missing or non-boolean value counts as true.
    const bool by_default =
        by_default_value != nullptr && by_default_value->is_bool() ? by_default_value->as_bool() : true;
    // The list inverts the default: listed sessions are silent when it is on, and are the only
    // ones read when it is off.
    return lists(prefs, "talkExceptions", session_id) ? !by_default : by_default;
}

bool talk_with_agent_enabled(std::string_view prefs_bytes) {
    auto parsed = json::parse(prefs_bytes);
    if (!parsed || !parsed->is_object()) return false;
    const json::Value* talk = parsed->as_object().find("talkWithAgent");
    return talk != nullptr && talk->is_bool() && talk->as_bool();
}

}  // namespace pemu::proto::voice
