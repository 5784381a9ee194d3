// The terminal settings, their palette and appearance: descriptions and
// the two text forms that leave the daemon (the settings file and the
// remote palette message).

#include "pemu/proto/terminal/terminal_settings.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

PEMU_ENUM(TerminalAppearance) {
    static const rec::EnumDesc d = rec::case_enum("TerminalAppearance", {"light", "dark"});
    return d;
}

PEMU_RECORD(TerminalPalette) {
    static const rec::RecordDesc d = rec::Record<TerminalPalette>("TerminalPalette")
                                         .field("appearance", &TerminalPalette::appearance)
                                         .field("foreground", &TerminalPalette::foreground)
                                         .field("background", &TerminalPalette::background)
                                         .field("cursor", &TerminalPalette::cursor)
                                         .field("ansi", &TerminalPalette::ansi)
                                         .refuse_unknown();
    return d;
}

PEMU_RECORD(TerminalConfigureParams) {
    static const rec::RecordDesc d =
        rec::Record<TerminalConfigureParams>("TerminalConfigureParams")
            .field("shellIntegration", &TerminalConfigureParams::shell_integration)
            .field("palette", &TerminalConfigureParams::palette, rec::may_end)
            .field("shellCommand", &TerminalConfigureParams::shell_command, rec::may_end);
    return d;
}

std::string terminal_settings_text(const TerminalConfigureParams& settings) {
    return rec::write_pretty(settings);
}

std::string compact_palette_text(const TerminalPalette& palette) {
    return rec::write_text(palette);
}

}  // namespace pemu::proto
