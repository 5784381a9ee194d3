// session.send_key: one key, encoded for the keyboard mode the program in
// the session has switched on, written into its terminal.

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_change.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/wire/key_encoding.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlError;

// The modes the encoder works from; none when the screen does not know them.
std::optional<proto::KeyboardState> encoder_modes(const Session& session) {
    const term::ScreenKeyboardState state = session.keyboard_state();
    if (state.enhancements == term::ScreenKeyboardState::Enhancements::unknown) return std::nullopt;
    return state.wire();
}

// A missing cursor mode is a mode problem; everything else is a key the
// terminal cannot express.
proto::ControlCode encoding_error_code(proto::KeyEncodingError error) {
    return error == proto::KeyEncodingError::modes_unavailable
               ? proto::ControlCode::input_modes_unavailable
               : proto::ControlCode::unsupported_key_action;
}

}  // namespace

std::expected<proto::SendKeyResult, ControlError> session_send_key(const HandlerContext& server,
                                                                   const proto::SendKeyParams& request) {
    auto event = request.event();
    if (!event) return fail(proto::ControlCode::bad_request, std::string(event.error()));
    const std::string& id = request.session_id.value;

    // The registry is held only to find and wake the session. The keyboard
    // modes are read under the session's screen lock, which its pump holds
    // while it takes in a chunk of output, and the write waits for the
    // holder to take the bytes: behind the registry, one busy session would
    // hold every other client.
    std::shared_ptr<Session> session;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        session = engine_session((*guard)->get(id));
    }
    if (!session) return fail(proto::ControlCode::not_found, id);

    // A program that took enhanced key reporting reads keys in a form only
    // its modes decide; guessing them would type the wrong thing.
    if (session->keyboard_state().enhancements ==
            term::ScreenKeyboardState::Enhancements::unknown &&
        session->enhanced_keyboard_owner()) {
        return fail(proto::ControlCode::input_modes_unavailable,
                    std::string(engine::InputModesUnavailable::text));
    }
    auto bytes =
        proto::encode_action(*event, request.modifiers, encoder_modes(*session), request.action);
    if (!bytes) {
        return fail(encoding_error_code(bytes.error()),
                    std::string(proto::key_encoding_error_text(bytes.error())));
    }

    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        if (auto woken = (*guard)->wake_session(id); !woken) {
            return std::unexpected(io_control_error(std::move(woken.error())));
        }
        // Waking may have replaced the live session.
        session = engine_session((*guard)->get(id));
        if (!session) return fail(proto::ControlCode::not_found, id);
    }
    if (auto written = session->write_input(*bytes); !written) {
        return std::unexpected(io_control_error(std::move(written.error())));
    }
    if (auto again = server.registry()->lock_unless_poisoned()) {
        publish_session_updated(server, **again, id);
    }
    return proto::SendKeyResult{bytes->size()};
}

}  // namespace pemu::engine::control
