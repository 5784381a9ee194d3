/*
 * Passes the terminal appearance, palette and configure types to PEMU_PROBE_RECORD.
 */
#include "pemu/proto/terminal/terminal_settings.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(TerminalAppearance);
PEMU_PROBE_RECORD(TerminalPalette);
PEMU_PROBE_RECORD(TerminalConfigureParams);
