/*
 * Gives the record layer the wire form of the computer-control messages: running a driver tool,
 * asking for the driver's status, installing or restarting it, and the event that says setup is
 * needed. Each description is built on its first use and then reused. Wire keys are literals
 * beside member pointers, so renaming a member such as `app_path` leaves the messages alone, while
 * editing `appPath` changes them for every peer.
 */
#include "pemu/proto/methods/computer.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// No tool names are listed here, so a new driver tool needs no change to this record.
PEMU_RECORD(ComputerActParams) {
    using P = ComputerActParams;
    static const rec::RecordDesc d = rec::Record<P>("ComputerActParams")
                                         .field("sessionID", &P::session_id)
                                         .field("tool", &P::tool)
                                         .describe("A driver tool name, or `tools` for the catalog.")
                                         .field("args", &P::args, rec::defaulted)
                                         .describe("That tool's arguments; the Engine adds the session's cursor badge.");
    return d;
}

PEMU_RECORD(ComputerStatusParams) {
    static const rec::RecordDesc d =
        rec::Record<ComputerStatusParams>("ComputerStatusParams")
            .description("`computer.status`: whether Cua Driver is installed and allowed.")
            .field("probe", &ComputerStatusParams::probe, rec::defaulted)
            .describe("Start the driver's daemon if it is not running, so the grants can be\n"
                      "read. Without it a stopped daemon reports them as unknown.");
    return d;
}

// These texts are the values `ComputerSetupParams` carries in `action`; a further action needs its
// text here as well as its enumerator.
PEMU_ENUM(ComputerSetupAction) {
    static const rec::EnumDesc d = rec::named_type(rec::case_enum("ComputerSetupAction", {"install", "restart"}));
    return d;
}

PEMU_RECORD(ComputerSetupParams) {
    static const rec::RecordDesc d =
        rec::Record<ComputerSetupParams>("ComputerSetupParams").field("action", &ComputerSetupParams::action);
    return d;
}

// None of these fields has a flag such as `defaulted` or `may_end`, unlike `args` and `probe`
// above, so a new field should be given its flags deliberately and not by copying a neighbour.
PEMU_RECORD(ComputerStatus) {
    using S = ComputerStatus;
    static const rec::RecordDesc d = rec::Record<S>("ComputerStatus")
                                         .field("supported", &S::supported)
                                         .field("version", &S::version)
                                         .field("appPath", &S::app_path)
                                         .field("outdated", &S::outdated)
                                         .field("testedVersion", &S::tested_version)
                                         .field("accessibility", &S::accessibility)
                                         .field("screenRecording", &S::screen_recording)
                                         .field("installing", &S::installing)
                                         .field("installError", &S::install_error)
                                         .field("installLog", &S::install_log);
    return d;
}

PEMU_RECORD(ComputerSetupNeededEvent) {
    using E = ComputerSetupNeededEvent;
    static const rec::RecordDesc d = rec::Record<E>("ComputerSetupNeededEvent")
                                         .field("sessionID", &E::session_id)
                                         .field("badge", &E::badge);
    return d;
}

}  // namespace pemu::proto
