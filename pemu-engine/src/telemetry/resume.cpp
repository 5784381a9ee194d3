/*
 * Turns a stored session record and the decision taken about it into one `session.resume` event,
 * and does nothing while telemetry is off. Session, agent, conversation and host identifiers pass
 * through the value layer's `id` helper, with null for absent optional ones, while the transcript
 * path and archive time are reduced to whether they exist.
 */
#include "pemu/engine/telemetry/resume.hpp"

#include "pemu/engine/telemetry/session_words.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine::telemetry {

void record_resume(const proto::SessionRecord& record, std::string_view decision,
                   const std::optional<std::string>& conversation) {
    namespace t = ::pemu::telemetry;
    if (!t::is_enabled()) return;
    const auto id_or_null = [](const std::optional<std::string>& text) {
        return text ? t::Value::text(t::value::id(*text)) : t::Value::null();
    };
    const bool exited = record.status.which == proto::SessionStatus::Case::exited;
    // Stays null unless the session has exited, so a reader can tell "has not exited" from an exit
    // whose reason is the word "unknown".
    t::Value exit_reason = t::Value::null();
    if (exited) {
        // The restart flag wins over the stored reason, which is then not reported.
        exit_reason = record.status.exit.system_restart
                          ? t::Value::static_text("system_restart")
                          : t::Value::static_text(
                                t::StaticText(telemetry_words::exit_reason(record.status.exit.reason)));
    }
    t::record("session.resume", t::Level::info,
              {{"session", t::Value::text(t::value::id(record.id.value))},
               {"agent", t::Value::text(t::value::id(record.kind.id))},
               {"decision", t::Value::text(std::string(decision))},
               {"conv", id_or_null(conversation)},
               {"recorded_conv", id_or_null(record.agent_session_id)},
               {"transcript", t::Value::boolean(record.transcript_path.has_value())},
               {"host", id_or_null(record.host)},
               {"status", t::Value::static_text(t::StaticText(telemetry_words::status(record.status.which)))},
               {"exit_reason", std::move(exit_reason)},
               {"archived", t::Value::boolean(record.archived_at.has_value())}});
}

}  // namespace pemu::engine::telemetry
