/*
 * Applies settings that a client sends to the running engine. The terminal request is compared
 * with the stored settings and written to terminal.json if it differs; only then does its palette
 * replace the process-wide one and go to each live session found in the registry. The governor
 * request changes only the shared configuration in memory, under its own lock, and writes no file
 * here.
 */
#include "pemu/engine/control/engine_settings.hpp"

#include <cmath>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/inject/inject.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control {

namespace {

term::Rgb rgb(const proto::TerminalColor& color) { return term::Rgb{color[0], color[1], color[2]}; }

}  // namespace

// No palette in the request stays no palette, which is different from a palette of default
// colours. Light appearance becomes 0 and every other value 1. The loop is sized by the output
// array, so the request's ansi list must hold at least as many colours.
std::optional<term::TerminalPalette> screen_palette(const std::optional<proto::TerminalPalette>& palette) {
    if (!palette) return std::nullopt;
    term::TerminalPalette out;
    out.appearance = palette->appearance == proto::TerminalAppearance::light ? 0 : 1;
    out.foreground = rgb(palette->foreground);
    out.background = rgb(palette->background);
    out.cursor = rgb(palette->cursor);
    for (std::size_t i = 0; i < out.ansi.size(); ++i) out.ansi[i] = rgb(palette->ansi[i]);
    return out;
}

MethodResult terminal_configure(const HandlerContext& server,
                                const proto::TerminalConfigureParams& request) {
    // An unchanged file is left alone; what is on disk is never half written.
    const proto::TerminalConfigureParams stored = terminal_settings(server.config_dir());
    // The write comes before any change in memory: if it fails, the method returns the error with
    // the active palette and the sessions untouched.
    if (!(stored == request)) {
        const std::string text = record::write_pretty(request);
        const std::string path = (server.config_dir() / "terminal.json").string();
        if (auto written = inject::write_atomic(path, text); !written) {
            return std::unexpected(io_control_error(std::move(written.error())));
        }
    }

    const std::optional<term::TerminalPalette> palette = screen_palette(request.palette);
    const std::optional<term::TerminalPalette> current = terminal_palette();
    // Presence is compared first, so the field comparison runs only when both palettes exist and
    // neither optional is dereferenced while empty. Two absent palettes count as unchanged.
    const bool changed = current.has_value() != palette.has_value() ||
                         (current && !(current->appearance == palette->appearance &&
                                       current->foreground == palette->foreground &&
                                       current->background == palette->background &&
                                       current->cursor == palette->cursor &&
                                       current->ansi == palette->ansi));
    if (changed) {
        set_terminal_palette(palette);
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        // The registry lock is held for the whole loop, and an id that yields no engine session is
        // skipped.
        for (const auto& id : (*guard)->live_ids()) {
            if (auto session = engine_session((*guard)->get(id))) session->apply_terminal_palette(palette);
        }
    }
    return json::Value(json::Object{});
}

MethodResult governor_configure(const HandlerContext& server,
                                const proto::GovernorSettingsParams& request) {
    // Both fields are set under one lock, so a reader that takes it never sees the threshold of
    // one request with the memory limit of another.
    auto settings = server.governor().lock_unless_poisoned();
    if (!settings) return std::unexpected(poisoned());
    // A negative or not-a-number threshold is no threshold.
    const double idle = request.idle_threshold_seconds;
    (*settings)->idle_threshold_seconds = idle > 0 ? idle : 0.0;
    (*settings)->hard_memory_bytes = request.hard_memory_bytes;
    return json::Value(json::Object{});
}

}  // namespace pemu::engine::control
