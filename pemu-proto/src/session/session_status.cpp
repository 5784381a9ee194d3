// Descriptions of the session status, exit information and the small
// enumerations.

#include "pemu/proto/session/session_status.hpp"

#include <string>
#include <string_view>

#include "pemu/json/value.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// In this and the following enumerations the names pair with the enumerators by position, so a new
// name goes in at the same place as its enumerator. The last argument is the case that stands for
// text outside the list.
PEMU_ENUM(RiskHint) {
    static const rec::EnumDesc d =
        rec::string_enum("RiskHint", {"destructive", "network", "fileWrite", "neutral", "unknown"},
                         RiskHint::unknown);
    return d;
}

PEMU_ENUM(ExitReason) {
    static const rec::EnumDesc d = rec::string_enum(
        "ExitReason", {"exited", "signaled", "daemonRestart", "external", "archived", "unknown"},
        ExitReason::unknown);
    return d;
}

// "unknown" is itself in the list, so the fallback case has a text of its own and can be written
// and read back.
PEMU_ENUM(NeedsInputSource) {
    static const rec::EnumDesc d = rec::string_enum(
        "NeedsInputSource",
        {"claudePermissionHook", "claudeNotificationHook", "codexNotify", "screenScrape",
         "terminalLine", "programStatus", "claudeStopHook", "unknown"},
        NeedsInputSource::unknown);
    return d;
}

// This is the payload of the needsInput status. Thanks to the fallback, an unfamiliar kind still
// reads as a needsInput status, with the kind unknown, and does not fail the whole status.
PEMU_ENUM(NeedsInputKind) {
    static const rec::EnumDesc d = rec::string_enum(
        "NeedsInputKind", {"permission", "question", "auth", "unknown"}, NeedsInputKind::unknown);
    return d;
}

PEMU_ENUM(StatusEvidenceSource) {
    static const rec::EnumDesc d =
        rec::string_enum("StatusEvidenceSource",
                         {"hook", "notify", "screenRule", "processLiveness", "staleness",
                          "transport", "programStatus", "unknown"},
                         StatusEvidenceSource::unknown);
    return d;
}

PEMU_ENUM(StatusFallbackReason) {
    static const rec::EnumDesc d =
        rec::string_enum("StatusFallbackReason",
                         {"startupGrace", "processOnly", "staleSignals", "processExited",
                          "transportUnavailable", "unknown"},
                         StatusFallbackReason::unknown);
    return d;
}

PEMU_ENUM(Resumability) {
    static const rec::EnumDesc d = rec::string_enum(
        "Resumability", {"live", "resumable", "transcriptMissing", "notResumable", "unknown"},
        Resumability::unknown);
    return d;
}

PEMU_ENUM(ArtifactKind) {
    static const rec::EnumDesc d = rec::string_enum(
        "ArtifactKind", {"pullRequest", "linearIssue", "preview", "link", "unknown"},
        ArtifactKind::unknown);
    return d;
}

PEMU_ENUM(HibernationReason) {
    static const rec::EnumDesc d =
        rec::string_enum("HibernationReason", {"idle", "memoryPressure", "manual", "unknown"},
                         HibernationReason::unknown);
    return d;
}

PEMU_ENUM(ActivityKind) {
    static const rec::EnumDesc d =
        rec::string_enum("ActivityKind", {"started", "needsInput", "finished", "exited", "unknown"},
                         ActivityKind::unknown);
    return d;
}

// The payload of the exited status. In a positional array "reason", "code" and "signal" need their
// slots, while the three defaulted fields after them may be left off.
PEMU_RECORD(ExitInfo) {
    static const rec::RecordDesc d =
        rec::Record<ExitInfo>("ExitInfo")
            .field("reason", &ExitInfo::reason)
            .field("code", &ExitInfo::code)
            .field("signal", &ExitInfo::signal)
            .field("systemRestart", &ExitInfo::system_restart, rec::defaulted | rec::when_true)
            .field("interrupted", &ExitInfo::interrupted, rec::defaulted | rec::when_true)
            .field("launchError", &ExitInfo::launch_error, rec::defaulted);
    return d;
}

namespace {

using Case = SessionStatus::Case;

struct CaseName {
    Case which;
    std::string_view name;
};
// The rows must stand in the order of the enumerators, because status_to_value picks a row by the
// enumerator's number. The reader and the schema search by name or case and would not notice a
// swapped row, while the writer would then put out the wrong name.
constexpr CaseName kStatusCases[] = {
    {Case::starting, "starting"},      {Case::idle, "idle"},     {Case::working, "working"},
    {Case::needs_input, "needsInput"}, {Case::exited, "exited"}, {Case::unknown, "unknown"},
};

// Splits the keyed form into a case name and a payload, then chooses by name. {"working": {}}
// gives the working case, and {"needsInput": {"_0": "question"}} gives needs_input with the kind
// question. A value that is not in keyed form is an error.
std::expected<SessionStatus, json::Error> status_from_value(const json::Value& v) {
    auto keyed = decode_keyed_enum_value(v);
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    // The two cases with a payload are handled before the table search. The table lists them as
    // well, so if they got that far they would come back without their payload.
    if (keyed->name == "needsInput") {
        auto kind = decode_unnamed<NeedsInputKind>(*keyed->payload);
        if (!kind) return std::unexpected(std::move(kind.error()));
        return SessionStatus::needs_input(*kind);
    }
    if (keyed->name == "exited") {
        auto exit = decode_unnamed<ExitInfo>(*keyed->payload);
        // A bad payload fails the status as a whole; it does not turn into unknown, which is kept
        // for unfamiliar names.
        if (!exit) return std::unexpected(std::move(exit.error()));
        return SessionStatus::exited(std::move(*exit));
    }
    // Unit cases do not look at their payload; any other name is `unknown`.
    for (const CaseName& c : kStatusCases) {
        if (c.name == keyed->name) return SessionStatus::of(c.which);
    }
    return SessionStatus::unknown();
}

// Built as a value first, so payload members come out sorted by key
// whichever writer runs.
json::Value status_to_value(const SessionStatus& s) {
    switch (s.which) {
        case Case::needs_input:
            // The payload is written by its own codec and then wrapped under "_0", giving
            // {"needsInput": {"_0": "permission"}}.
            return keyed_enum("needsInput", unnamed(rec::write_value(s.input_kind)));
        case Case::exited:
            return keyed_enum("exited", unnamed(rec::write_value(s.exit)));
        default:
            break;
    }
    // Only unit cases get here. The index is the enumerator's number, which holds as long as the
    // enumerators count up from zero in table order; a case added to the enum without a row would
    // read past the end of the table.
    return keyed_enum(kStatusCases[static_cast<std::size_t>(s.which)].name, json::Object{});
}

// The keyed form as written: one member named after the case, an empty
// object for the unit cases and the `_0` payload for the other two.
json::Value status_schema(rec::SchemaBuilder& b) {
    // The case name is required and no other member is allowed, so an object can match the
    // alternative of one case at most. That is what lets the alternatives be joined with oneOf.
    auto one_case = [](std::string_view name, json::Value payload) {
        return json::Value(
            json::Object{{"type", "object"},
                         {"properties", json::Object{{std::string(name), std::move(payload)}}},
                         {"required", json::Array{json::Value(name)}},
                         {"additionalProperties", false}});
    };
    // "_0" is required, but other members beside it are not ruled out at this level.
    auto unnamed_payload = [](json::Value inner) {
        return json::Value(json::Object{{"type", "object"},
                                        {"properties", json::Object{{"_0", std::move(inner)}}},
                                        {"required", json::Array{json::Value("_0")}}});
    };
    json::Array cases;
    for (const CaseName& c : kStatusCases) {
        if (c.which == Case::needs_input) {
            // The payload's schema comes from the same codec that reads and writes it, so a change
            // to its description shows up here without an edit.
            cases.push_back(
                one_case(c.name, unnamed_payload(rec::codec_of<NeedsInputKind>().schema(b))));
        } else if (c.which == Case::exited) {
            cases.push_back(one_case(c.name, unnamed_payload(rec::codec_of<ExitInfo>().schema(b))));
        } else {
            // Any object will do as the payload of a unit case, in line with the reader, which
            // ignores it.
            cases.push_back(one_case(c.name, json::Object{{"type", "object"}}));
        }
    }
    // One alternative per table row, six in all. This is narrower than the reader: a case name
    // outside the table matches none of them, yet status_from_value takes it as unknown.
    return json::Object{{"oneOf", std::move(cases)}};
}

}  // namespace

PEMU_CODEC(SessionStatus) {
    // Read through one whole JSON value and written as one, so payload members
    // come out sorted by key whichever writer runs.
    static const record::ValueCodec<SessionStatus> c(&status_from_value, &status_to_value,
                                                     "SessionStatus", &status_schema);
    return c;
}

}  // namespace pemu::proto
