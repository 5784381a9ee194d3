// The voice records known to proto-probe.
#include "pemu/proto/methods/voice.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(SpeakParams);
PEMU_PROBE_RECORD(SpokenParams);
PEMU_PROBE_RECORD(LatestSpokenParams);
PEMU_PROBE_RECORD(PhoneReaderParams);
PEMU_PROBE_RECORD(LatestSpokenResult);
PEMU_PROBE_RECORD(VoiceStateResult);
