// The descriptions of the agent readiness records.

#include "pemu/proto/agents/readiness.hpp"

#include <string>
#include <utility>

#include "pemu/json/value.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

namespace {

// An item names its agent by the plain manifest id, and writes only that;
// any other shape is an agent kind in its keyed form, read (and refused)
// by the agent kind's own reader.
class KindIdCodec final : public rec::TypedCodec<std::string> {
  public:
    // Fills `out` only on success; on failure `err` is set and `out` keeps its earlier value.
    bool read_value(const json::Value& v, std::string& out, json::Error& err) const override {
        // A plain string is taken as it is, with no check against known agents, so an unfamiliar
        // id still reads.
        if (const std::string* id = v.if_string()) {
            out = *id;
            return true;
        }
        // Objects, numbers, null and every other non-string value land here, and the AgentKind
        // reader decides whether they are valid.
        auto kind = rec::read_value<AgentKind>(v);
        if (!kind) {
            err = std::move(kind.error());
            return false;
        }
        // Only the id survives; whatever else the kind holds is dropped.
        out = std::move(kind->id);
        return true;
    }
    // Writes the plain string whichever form was read, so a keyed kind that is read and written
    // again comes out as its bare id.
    void write(json::Writer& w, const std::string& in) const override {
        rec::codec_of<std::string>().write_raw(w, &in);
    }
    // Announces only the string form, which is what write() produces, although read_value()
    // accepts the keyed form as well.
    json::Value schema(rec::SchemaBuilder&) const override {
        return json::Object{{"type", "string"}};
    }
};

// One stateless codec serves every use. Being static, it outlives the call, so the record
// description can go on referring to it.
const rec::Codec& kind_id_codec() {
    static const KindIdCodec c;
    return c;
}

}  // namespace

// "forceRefresh" may be left out when reading and is written only when true, so a request without
// it means false.
PEMU_RECORD(AgentReadinessParams) {
    using P = AgentReadinessParams;
    static const rec::RecordDesc d =
        rec::Record<P>("AgentReadinessParams")
            .field("host", &P::host)
            .describe("`HostEntry.id`; absent means this Mac.")
            .field("forceRefresh", &P::force_refresh, rec::defaulted | rec::when_true);
    return d;
}

// "launchArgs" is the one field here marked as allowed to be missing. Its reader has to keep
// absent and empty apart, because they mean different things: keep the stored arguments, or clear
// them.
PEMU_RECORD(AgentConfigureParams) {
    using P = AgentConfigureParams;
    static const rec::RecordDesc d =
        rec::Record<P>("AgentConfigureParams")
            .description("Replaces one target/agent row atomically. `executablePath = null` means\n"
                         "\"use PATH again\"; quick-create may only be enabled when the resulting\n"
                         "executable resolves.")
            .field("host", &P::host)
            .field("kind", &P::kind)
            .field("executablePath", &P::executable_path)
            .field("showInQuickCreate", &P::show_in_quick_create)
            .field("launchArgs", &P::launch_args, rec::may_end)
            .describe("Extra arguments for every launch of this Agent on this target, e.g.\n"
                      "`--dangerously-skip-permissions`. Absent keeps the stored arguments,\n"
                      "so clients that only edit the path never clear them; an empty list\n"
                      "clears them.");
    return d;
}

// The names are given without their enumerators and so pair up with them by position; reordering
// either side alone would swap the meanings.
PEMU_ENUM(AgentPathSource) {
    static const rec::EnumDesc d = rec::case_enum("AgentPathSource", {"system-path", "manual"});
    return d;
}

// The text and whether to submit it are separate fields, so text can be described without being
// submitted.
PEMU_RECORD(AgentKeystroke) {
    using K = AgentKeystroke;
    static const rec::RecordDesc d = rec::Record<K>("AgentKeystroke")
                                         .field("text", &K::text)
                                         .field("submit", &K::submit);
    return d;
}

// Every field may be missing, so an agent with no setup hints at all still has a valid record.
PEMU_RECORD(AgentSetup) {
    using S = AgentSetup;
    static const rec::RecordDesc d =
        rec::Record<S>("AgentSetup")
            .field("url", &S::url, rec::may_end)
            .field("installHint", &S::install_hint, rec::may_end)
            .field("signInHint", &S::sign_in_hint, rec::may_end)
            .field("installCommand", &S::install_command, rec::may_end)
            .field("installRequirement", &S::install_requirement, rec::may_end);
    return d;
}

// Only "id", "displayName", "approve", "deny" and "setup" are listed without a relaxing flag.
// "aliases" is also left out of the output when empty. Keys that match no field are kept in
// `extra` instead of being lost, so a descriptor with newer keys can pass through.
PEMU_RECORD(AgentDescriptor) {
    using D = AgentDescriptor;
    static const rec::RecordDesc d =
        rec::Record<D>("AgentDescriptor")
            .field("id", &D::id)
            .field("displayName", &D::display_name)
            .field("shortLabel", &D::short_label, rec::defaulted)
            .field("aliases", &D::aliases, rec::defaulted | rec::when_non_empty)
            .field("glyph", &D::glyph, rec::defaulted)
            .field("firstClass", &D::first_class, rec::defaulted)
            .field("approve", &D::approve)
            .field("deny", &D::deny)
            .field("setup", &D::setup)
            .keep_unknown(&D::extra);
    return d;
}

PEMU_RECORD(AgentReadinessItem) {
    using I = AgentReadinessItem;
    // Only the first three slots of the positional form are needed.
    static const rec::RecordDesc d =
        rec::Record<I>("AgentReadinessItem")
            .field("kind", &I::kind, kind_id_codec())
            .field("binary", &I::binary)
            .field("path", &I::path)
            .field("detected_path", &I::detected_path, rec::may_end)
            .field("configured_path", &I::configured_path, rec::may_end)
            .field("path_source", &I::path_source, rec::may_end)
            .field_default("show_in_quick_create", &I::show_in_quick_create, true)
            .field("launch_args", &I::launch_args, rec::defaulted | rec::when_non_empty)
            .field("error", &I::error, rec::may_end)
            .field("descriptor", &I::descriptor, rec::may_end)
            .field("signed_in", &I::signed_in, rec::may_end);
    return d;
}

// Each entry of "agents" uses the AgentReadinessItem description above. The keys differ in style
// between the two: camel case here, mostly snake case in the items, and neither can be changed
// without changing the format.
PEMU_RECORD(AgentReadinessResult) {
    using R = AgentReadinessResult;
    static const rec::RecordDesc d = rec::Record<R>("AgentReadinessResult")
                                         .field("host", &R::host)
                                         .field("scannedAt", &R::scanned_at)
                                         .field("agents", &R::agents);
    return d;
}

}  // namespace pemu::proto
