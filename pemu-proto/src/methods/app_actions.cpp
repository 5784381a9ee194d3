// The app actions' descriptions: field order is the text writer's.

#include "pemu/proto/methods/app_actions.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

PEMU_ENUM(ActionRisk) {
    static const rec::EnumDesc d = rec::case_enum("ActionRisk", {"safe", "destructive"});
    return d;
}

PEMU_RECORD(AppActionSpec) {
    using S = AppActionSpec;
    static const rec::RecordDesc d = rec::Record<S>("AppActionSpec")
                                         .field("name", &S::name)
                                         .field("title", &S::title)
                                         .field("description", &S::description, rec::defaulted | rec::when_non_empty)
                                         .field("category", &S::category, rec::defaulted | rec::when_non_empty)
                                         .field("args", &S::args)
                                         .field("risk", &S::risk, rec::defaulted)
                                         .field("shortcut", &S::shortcut);
    return d;
}

PEMU_RECORD(AppActionsPublishParams) {
    using P = AppActionsPublishParams;
    static const rec::RecordDesc d = rec::Record<P>("AppActionsPublishParams")
                                         .field("build", &P::build, rec::defaulted)
                                         .field("actions", &P::actions);
    return d;
}

PEMU_RECORD(AppPerformParams) {
    using P = AppPerformParams;
    static const rec::RecordDesc d = rec::Record<P>("AppPerformParams")
                                         .field("action", &P::action)
                                         .field("args", &P::args, rec::defaulted)
                                         .field("actor", &P::actor)
                                         .field("timeoutMs", &P::timeout_ms);
    return d;
}

PEMU_RECORD(AppReplyParams) {
    using P = AppReplyParams;
    static const rec::RecordDesc d = rec::Record<P>("AppReplyParams")
                                         .field("requestId", &P::request_id)
                                         .field("result", &P::result)
                                         .field("error", &P::error);
    return d;
}

}  // namespace pemu::proto
