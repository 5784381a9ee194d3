/*
 * Takes the texts agents want spoken, holds the latest one per session in memory, and hands it to
 * whoever reads it aloud. A text is accepted only if the phone reader is on or the app's
 * preferences have that session read aloud. It is stored with the session's turn, and one method
 * gives it out once for that turn while another shows it without using it up.
 */
#include "pemu/engine/control/voice_methods.hpp"

#include <string>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/proto/core/unicode.hpp"
#include "pemu/proto/files/paths.hpp"
#include "pemu/proto/files/voice.hpp"

namespace pemu::engine::control {
namespace {

// The app's preferences as they are now: the app may change them at any
// moment, so nothing is cached.
std::optional<std::string> prefs_bytes(const HandlerContext& server) {
    const auto& home = server.environment().home;
    // No home directory and an unreadable file both end as no preferences, which the callers treat
    // as everything switched off.
    if (!home) return std::nullopt;
    auto bytes = platform::read_file(proto::paths::prefs_file(*home).string());
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// At most `limit` characters of UTF-8 text, never cutting one in half.
std::string_view first_characters(std::string_view text, std::size_t limit) {
    // Counts only the bytes that begin a character. With limit 2, "aéb" is cut at byte 3, where
    // the third character begins, and gives "aé".
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;
        if (seen == limit) return text.substr(0, i);
        ++seen;
    }
    return text;
}

}  // namespace

bool reads_session_aloud(const HandlerContext& server, std::string_view session) {
    // The phone reader turns reading on for every session, and the preferences file is then not
    // read at all.
    if (server.phone_reader()) return true;
    auto bytes = prefs_bytes(server);
    return bytes && proto::voice::reads_session_aloud(*bytes, session);
}

MethodResult voice_state(const HandlerContext& server) {
    auto bytes = prefs_bytes(server);
    return encode(proto::VoiceStateResult{bytes && proto::voice::talk_with_agent_enabled(*bytes)});
}

MethodResult voice_speak(const HandlerContext& server, const proto::SpeakParams& params) {
    const std::string& session = params.session_id.value;
    if (!reads_session_aloud(server, session)) {
        // Not reading aloud is a normal answer with a note, not an error, so the agent's call
        // still succeeds.
        return json::Value(
            json::Object{{"note", json::Value(not_read_aloud_note)}, {"spoken", json::Value(false)}});
    }
    const std::string text(first_characters(proto::unicode::trim(params.text), max_spoken_characters));
    if (text.empty()) return fail(proto::ControlCode::bad_request, std::string(speak_needs_text));

    // The registry and the summaries are locked one after the other, never
    // together.
    std::uint64_t turn = 0;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        const auto record = (**guard).record(session);
        if (!record) return fail(proto::ControlCode::not_found, session);
        if (record->attention_state) turn = record->attention_state->turn;
    }
    {
        auto spoken = server.spoken().lock_unless_poisoned();
        // Replaces the session's earlier text, collected or not, so only the newest waits.
        if (!spoken) return std::unexpected(poisoned());
        (**spoken).insert_or_assign(session, Spoken{text, turn, false});
    }
    return json::Value(json::Object{{"spoken", json::Value(true)}});
}

MethodResult voice_spoken(const HandlerContext& server, const proto::SpokenParams& params) {
    auto spoken = server.spoken().lock_unless_poisoned();
    if (!spoken) return std::unexpected(poisoned());
    auto found = (**spoken).find(params.session_id.value);
    // An unknown session, another turn and a text already handed out all give null, so a caller
    // that asks twice does not speak twice.
    if (found == (**spoken).end() || found->second.turn != params.turn || found->second.collected) {
        return json::Value(json::Object{{"text", json::Value(nullptr)}});
    }
    found->second.collected = true;
    return json::Value(json::Object{{"text", json::Value(found->second.text)}});
}

MethodResult voice_latest_spoken(const HandlerContext& server, const proto::LatestSpokenParams& params) {
    proto::LatestSpokenResult result;
    {
        // Leaves the collected mark as it is, so looking here does not take the text from the
        // reader.
        auto spoken = server.spoken().lock_unless_poisoned();
        if (!spoken) return std::unexpected(poisoned());
        auto found = (**spoken).find(params.session_id.value);
        if (found != (**spoken).end()) {
            result.turn = found->second.turn;
            result.text = found->second.text;
        }
    }
    return encode(result);
}

MethodResult voice_phone_reader(const HandlerContext& server, const std::optional<json::Value>& params) {
    // Missing or null params, or params without the switch, change nothing and just return the
    // current setting.
    if (params && !params->is_null()) {
        auto read = decode<proto::PhoneReaderParams>(params);
        if (!read) return std::unexpected(std::move(read.error()));
        if (read->read_aloud) server.set_phone_reader(*read->read_aloud);
    }
    return json::Value(json::Object{{"readAloud", json::Value(server.phone_reader())}});
}

}  // namespace pemu::engine::control
