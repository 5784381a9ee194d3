// The terminal settings, their palette and appearance: descriptions and
// the two text forms that leave the daemon (the settings file and the
// remote palette message).

#include "pemu/proto/terminal/terminal_settings.hpp"

#include "pemu/record/record.hpp"
#include "pemu/record/schema.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

PEMU_ENUM(TerminalAppearance) {
    static const rec::EnumDesc d = rec::named_type(rec::case_enum("TerminalAppearance", {"light", "dark"}));
    // Here the type gets the text and the empty list leaves `light` and `dark` without any. The
    // static flag makes the call happen once, after `d` has been built.
    static const bool texts =
        rec::enum_texts(d, {"The light or dark family of the terminal theme a Session is shown in.", {}});
    (void)texts;
    return d;
}

// Unknown keys are refused here, while TerminalConfigureParams sets no such rule for its own keys.
// A colour added to the palette is therefore rejected by a peer that still has the earlier
// description, so a new key needs both ends to know it.
PEMU_RECORD(TerminalPalette) {
    static const rec::RecordDesc d = rec::Record<TerminalPalette>("TerminalPalette")
                                         .field("appearance", &TerminalPalette::appearance)
                                         .field("foreground", &TerminalPalette::foreground)
                                         .field("background", &TerminalPalette::background)
                                         .field("cursor", &TerminalPalette::cursor)
                                         .field("ansi", &TerminalPalette::ansi)
                                         .describe("ANSI colors 0–15. Colors 16–255 are the fixed xterm cube and ramp.")
                                         .description(
                                             "The colors local terminals are painted with. Programs that ask the\n"
                                             "terminal (OSC 10/11/12/4, `CSI ? 996 n`, DECSET 2031) are answered from\n"
                                             "this. The App sends it whenever its theme settles on a new palette.")
                                         .refuse_unknown();
    return d;
}

PEMU_RECORD(TerminalConfigureParams) {
    // `description` speaks for the whole record, while each `describe` belongs to the field above
    // it, so moving a field means moving its text too. The camelCase keys are written out by hand:
    // renaming a C++ member leaves the wire untouched, and changing a key string does not.
    static const rec::RecordDesc d =
        rec::Record<TerminalConfigureParams>("TerminalConfigureParams")
            .description("Engine-side terminal settings the app owns. The Engine keeps the last\n"
                         "value it was sent, so terminals it restarts before the app connects follow\n"
                         "it too.")
            .field("shellIntegration", &TerminalConfigureParams::shell_integration)
            .describe("Whether new zsh and bash terminals get Pemu's OSC 133 prompt and\n"
                      "command marks without any setup.")
            .field("palette", &TerminalConfigureParams::palette, rec::may_end)
            .describe("The colors local terminals are painted with, so programs that ask\n"
                      "(OSC 4/10/11/12, `CSI ? 996 n`, DECSET 2031) are answered. Absent from\n"
                      "older Apps: queries stay unanswered, as before.")
            .field("shellCommand", &TerminalConfigureParams::shell_command, rec::may_end)
            .describe("What a new local terminal runs instead of the login shell, as argv\n"
                      "executed without a shell (`[\"zsh\", \"-l\"]`, `[\"nix\", \"develop\"]`).\n"
                      "Absent, or from older Apps: the user's login shell. Remote terminals\n"
                      "always use the host's own shell.");
    return d;
}

// Goes through the TerminalConfigureParams description, so the file has the same keys as the
// message. Renaming a key there also affects settings files that are already on disk.
std::string terminal_settings_text(const TerminalConfigureParams& settings) {
    return rec::write_pretty(settings);
}

// Takes the palette alone, so the shell integration switch and the shell command do not travel
// with it. It uses the compact writer where the settings file uses the indented one.
std::string compact_palette_text(const TerminalPalette& palette) {
    return rec::write_text(palette);
}

}  // namespace pemu::proto
