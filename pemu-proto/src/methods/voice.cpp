/*
 * Maps the speech and phone reader requests and replies to their JSON field names, for the shared
 * record code to read and write. Each description is built on first use and then kept, so there is
 * no order in which they must be called.
 */
#include "pemu/proto/methods/voice.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

PEMU_RECORD(SpeakParams) {
    static const rec::RecordDesc d = rec::Record<SpeakParams>("SpeakParams")
                                         .field("sessionID", &SpeakParams::session_id)
                                         .field("text", &SpeakParams::text);
    return d;
}

PEMU_RECORD(SpokenParams) {
    static const rec::RecordDesc d = rec::Record<SpokenParams>("SpokenParams")
                                         .field("sessionID", &SpokenParams::session_id)
                                         .field("turn", &SpokenParams::turn);
    return d;
}

PEMU_RECORD(LatestSpokenParams) {
    static const rec::RecordDesc d =
        rec::Record<LatestSpokenParams>("LatestSpokenParams").field("sessionID", &LatestSpokenParams::session_id);
    return d;
}

PEMU_RECORD(PhoneReaderParams) {
    // Missing and false mean different things here: false changes the flag, while a missing value
    // only asks for it. A plain default of false would turn a query into a change.
    static const rec::RecordDesc d = rec::Record<PhoneReaderParams>("PhoneReaderParams")
                                         .description("`readAloud` set changes the phone reader flag; absent only reads it.")
                                         .field("readAloud", &PhoneReaderParams::read_aloud, rec::may_end);
    return d;
}

PEMU_RECORD(LatestSpokenResult) {
    // With nothing to report, both keys are still written, each as null.
    static const rec::RecordDesc d = rec::Record<LatestSpokenResult>("LatestSpokenResult")
                                         .field("turn", &LatestSpokenResult::turn, rec::null_when_absent)
                                         .field("text", &LatestSpokenResult::text, rec::null_when_absent);
    return d;
}

PEMU_RECORD(VoiceStateResult) {
    static const rec::RecordDesc d =
        rec::Record<VoiceStateResult>("VoiceStateResult").field("talkWithAgent", &VoiceStateResult::talk_with_agent);
    return d;
}

}  // namespace pemu::proto
