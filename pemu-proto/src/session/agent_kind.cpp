// The agent kind's keyed writer and its lenient reader, and its schema.

#include "pemu/proto/session/agent_kind.hpp"

#include <array>

#include "pemu/proto/core/wire.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

namespace {

// Ids written under a case name of their own with an empty payload.
struct WellKnown {
    std::string_view id;
    std::string_view case_name;
};
constexpr std::array<WellKnown, 5> kWellKnown = {{
    {"claude-code", "claudeCode"},
    {"codex", "codex"},
    {"cursor", "cursor"},
    {"gemini", "gemini"},
    {"shell", "shell"},
}};

// What a keyed form's payload may carry. Read leniently: any failure to
// read it counts as an empty payload.
struct Payload {
    std::optional<std::string> id;
    std::optional<std::string> command;
};
PEMU_RECORD(Payload) {
    static const rec::RecordDesc d = rec::Record<Payload>("Payload")
                                         .field("id", &Payload::id)
                                         .field("command", &Payload::command);
    return d;
}

std::expected<AgentKind, json::Error> kind_from_value(const json::Value& v) {
    if (const std::string* id = v.if_string()) {
        // The keyed form always carries a generic command, empty or not; the
        // short form reads the same way, so both forms give one value.
        if (*id == "generic") return AgentKind(*id, std::string());
        return AgentKind(*id);
    }
    auto keyed = decode_keyed_enum_value(v);
    if (!keyed) return std::unexpected(std::move(keyed.error()));

    for (const WellKnown& w : kWellKnown) {
        if (w.case_name == keyed->name) return AgentKind(std::string(w.id));
    }
    const bool generic = keyed->name == "generic";
    if (!generic && keyed->name != "agent") return AgentKind(std::string(keyed->name));

    Payload payload = rec::read_value<Payload>(*keyed->payload).value_or(Payload{});
    if (generic) return AgentKind("generic", std::move(payload.command).value_or(std::string()));
    if (!payload.id) return AgentKind::unknown();
    return AgentKind(std::move(*payload.id));
}

json::Value kind_to_value(const AgentKind& kind) {
    for (const WellKnown& w : kWellKnown) {
        if (w.id == kind.id) return keyed_enum(w.case_name, json::Object{});
    }
    if (kind.id == "generic") {
        return keyed_enum(
            "generic",
            json::Object{{"command", json::Value(kind.command.value_or(std::string()))}});
    }
    return keyed_enum("agent", json::Object{{"id", json::Value(kind.id)}});
}

}  // namespace

PEMU_CODEC(AgentKind) {
    // Read through one whole JSON value and written as one, so payload members
    // come out sorted by key whichever writer runs.
    static const record::ValueCodec<AgentKind> c(&kind_from_value, &kind_to_value, "AgentKind", &agent_kind_schema);
    return c;
}

json::Value agent_kind_schema() {
    return json::Object{
        {"description",
         "An Agent's manifest id (\"claude-code\", \"codex\", \"shell\", ...), or the keyed form a "
         "session "
         "record carries."},
        {"anyOf", json::Array{json::Object{{"type", "string"}, {"minLength", 1}},
                              json::Object{{"type", "object"}}}},
    };
}

}  // namespace pemu::proto
