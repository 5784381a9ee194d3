#include "pemu/proto/methods/computer.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

PEMU_RECORD(ComputerActParams) {
    using P = ComputerActParams;
    static const rec::RecordDesc d = rec::Record<P>("ComputerActParams")
                                         .field("sessionID", &P::session_id)
                                         .field("tool", &P::tool)
                                         .field("args", &P::args, rec::defaulted);
    return d;
}

PEMU_RECORD(ComputerStatusParams) {
    static const rec::RecordDesc d =
        rec::Record<ComputerStatusParams>("ComputerStatusParams").field("probe", &ComputerStatusParams::probe, rec::defaulted);
    return d;
}

PEMU_ENUM(ComputerSetupAction) {
    static const rec::EnumDesc d = rec::case_enum("ComputerSetupAction", {"install", "restart"});
    return d;
}

PEMU_RECORD(ComputerSetupParams) {
    static const rec::RecordDesc d =
        rec::Record<ComputerSetupParams>("ComputerSetupParams").field("action", &ComputerSetupParams::action);
    return d;
}

}  // namespace pemu::proto
