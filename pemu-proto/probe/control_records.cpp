/*
 * Lists the control error type with the probe's record macro.
 */
#include "pemu/proto/control/control_error.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(ControlError);
