// The descriptions of the agent readiness records.

#include "pemu/proto/agents/readiness.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

PEMU_RECORD(AgentReadinessParams) {
    using P = AgentReadinessParams;
    static const rec::RecordDesc d =
        rec::Record<P>("AgentReadinessParams")
            .field("host", &P::host)
            .field("forceRefresh", &P::force_refresh, rec::defaulted | rec::when_true);
    return d;
}

PEMU_RECORD(AgentDescriptor) {
    using D = AgentDescriptor;
    static const rec::RecordDesc d =
        rec::Record<D>("AgentDescriptor")
            .field("id", &D::id)
            .field("displayName", &D::display_name)
            .field("shortLabel", &D::short_label)
            .field("aliases", &D::aliases, rec::defaulted | rec::when_non_empty)
            .keep_unknown(&D::extra);
    return d;
}

PEMU_RECORD(AgentReadinessItem) {
    using I = AgentReadinessItem;
    static const rec::RecordDesc d =
        rec::Record<I>("AgentReadinessItem")
            .field("kind", &I::kind)
            .field("binary", &I::binary, rec::defaulted)
            .field("path", &I::path)
            .field("detected_path", &I::detected_path)
            .field("configured_path", &I::configured_path)
            .field("path_source", &I::path_source)
            .field("show_in_quick_create", &I::show_in_quick_create, rec::defaulted)
            .field("launch_args", &I::launch_args, rec::defaulted | rec::when_non_empty)
            .field("error", &I::error)
            .field("descriptor", &I::descriptor)
            .field("signed_in", &I::signed_in);
    return d;
}

PEMU_RECORD(AgentReadinessResult) {
    using R = AgentReadinessResult;
    static const rec::RecordDesc d = rec::Record<R>("AgentReadinessResult")
                                         .field("host", &R::host)
                                         .field("scannedAt", &R::scanned_at)
                                         .field("agents", &R::agents);
    return d;
}

}  // namespace pemu::proto
