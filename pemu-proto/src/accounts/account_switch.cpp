/*
 * Maps the outcome of an account switch, and each failure within it, to named fields for the
 * record library.
 */
#include "pemu/proto/accounts/account_switch.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// The description is a function-local static, built on the first call and reused afterwards.
PEMU_RECORD(AccountSwitchFailure) {
    static const rec::RecordDesc d = rec::Record<AccountSwitchFailure>("AccountSwitchFailure")
                                         .field("sessionID", &AccountSwitchFailure::session_id)
                                         .field("message", &AccountSwitchFailure::message);
    return d;
}

// Empty lists are written as empty arrays; only "defaultError" is left out.
PEMU_RECORD(SwitchAccountResult) {
    using R = SwitchAccountResult;
    // The quoted names are the serialized keys and stay fixed when a C++ member is renamed;
    // default_changed, for example, travels as "defaultChanged".
    static const rec::RecordDesc d = rec::Record<R>("SwitchAccountResult")
                                         .field("switched", &R::switched)
                                         .field("failures", &R::failures)
                                         .field("unchanged", &R::unchanged)
                                         .field("deferred", &R::deferred)
                                         .field("defaultChanged", &R::default_changed)
                                         .field("defaultError", &R::default_error);
    return d;
}

}  // namespace pemu::proto
