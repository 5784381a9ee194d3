#pragma once
// The engine-wide settings the desktop app hands the daemon:
// `terminal.configure` (kept in terminal.json; the palette shown by every
// session) and `governor.configure` (the limits the resource governor
// reads, kept in memory only).

#include <optional>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/terminal/terminal_settings.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::engine::control {

MethodResult terminal_configure(const HandlerContext& server,
                                const proto::TerminalConfigureParams& params);
MethodResult governor_configure(const HandlerContext& server,
                                const proto::GovernorSettingsParams& params);

// The palette in the form the sessions' screens take it.
std::optional<term::TerminalPalette> screen_palette(const std::optional<proto::TerminalPalette>& palette);

}  // namespace pemu::engine::control
