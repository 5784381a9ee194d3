/*
 * Turns milestones into events that are recorded once per state folder, with files in the
 * activation folder as the memory that processes share. init_origin writes the baseline,
 * origin.json, which later gives each event its preexisting flag and a fallback start time. reach
 * and reach_next go through reach_next_in, which first claims a marker file and records the event
 * only if that claim was won. A Known bit mask spares later calls the file checks for milestones
 * already settled.
 */
#include "pemu/telemetry/activation.hpp"

#include <sys/stat.h>

#include <array>

#include "pemu/platform/files.hpp"
#include "pemu/record/describe.hpp"
#include "pemu/telemetry/identity.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::telemetry::activation {

PEMU_RECORD(Origin) {
    static const record::RecordDesc d = record::Record<Origin>("Origin")
                                            .field("created_ms", &Origin::created_ms)
                                            .field("preexisting", &Origin::preexisting);
    return d;
}

PEMU_RECORD(Marker) {
    static const record::RecordDesc d = record::Record<Marker>("Marker").field("t", &Marker::t);
    return d;
}

namespace {

struct Row {
    std::string_view stem;
    StaticText event;
};

// Indexed by the numeric value of Milestone, so the rows must keep the order of its enumerators.
// The stem also names the marker file: changing one would make a milestone already reached count
// as new.
constexpr std::array<Row, 6> rows = {{
    {"first_launch", "activation.first_launch"},
    {"agent_ready", "activation.agent_ready"},
    {"first_session", "activation.first_session"},
    {"second_session", "activation.second_session"},
    {"first_helper", "activation.first_helper"},
    {"returned", "activation.returned"},
}};

std::uint8_t bit(Milestone m) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(m)); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The bits say nothing of the folder they were learned from, so a caller of reach_next_in with
// another state folder needs a Known of its own.
Known& process_known() {
    static Known known{0};
    return known;
}

}  // namespace

std::string_view stem(Milestone m) noexcept { return rows[static_cast<std::size_t>(m)].stem; }
StaticText event_name(Milestone m) noexcept { return rows[static_cast<std::size_t>(m)].event; }

// Only existence is tested, so a call made after this run has itself created one of these files
// answers true.
bool prior_use_evidence(const std::string& state_dir, const std::optional<std::string>& prefs_file) {
    if (exists(telemetry_dir(state_dir) + "/config.json")) return true;
    if (exists(state_dir + "/state.json")) return true;
    return prefs_file && exists(*prefs_file);
}

Activation::Activation(const std::string& state_dir)
    : state_dir_(state_dir), folder_(telemetry_dir(state_dir) + "/activation") {}

platform::Result<Origin> Activation::origin() const {
    auto text = platform::read_file(folder_ + "/origin.json");
    if (!text) return std::unexpected(text.error());
    auto read = record::read_bytes<Origin>(*text);
    if (!read) return platform::fail(platform::ErrorKind::invalid_data, read.error().display());
    return *read;
}

std::optional<std::uint64_t> Activation::reached(Milestone m) const {
    auto text = platform::read_file(folder_ + "/" + std::string(stem(m)) + ".json");
    if (!text) return std::nullopt;
    auto read = record::read_bytes<Marker>(*text);
    if (!read) return std::nullopt;
    return read->t;
}

platform::Result<std::optional<Claim>> Activation::claim(Milestone m, std::uint64_t now) const {
    const std::string marker = folder_ + "/" + std::string(stem(m)) + ".json";
    // A marker that does not parse still counts: its name was taken.
    if (exists(marker)) return std::optional<Claim>{};
    auto base = origin();
    if (!base) return platform::fail(platform::ErrorKind::other, "activation baseline missing");
    // The exists test above is a shortcut that two processes can both pass; the exclusive publish
    // picks the one winner, and the loser gets the empty optional.
    auto written = publish_exclusive(marker, record::write_text(Marker{now}));
    if (!written) {
        if (written.error().kind == platform::ErrorKind::already_exists) return std::optional<Claim>{};
        return std::unexpected(written.error());
    }
    // Read after the marker is written, so claiming first_launch finds its own time and gives 0
    // seconds. Without that marker the baseline's time counts: from 10000 to 12999 ms gives 2, and
    // a clock set back gives 0.
    const std::uint64_t from = reached(Milestone::first_launch).value_or(base->created_ms);
    return std::optional<Claim>{Claim{now > from ? (now - from) / 1000 : 0, base->preexisting}};
}

std::optional<Origin> Activation::ensure_origin(std::uint64_t now, bool preexisting) const {
    if (auto known = origin()) return *known;
    const Origin fresh{now, preexisting};
    auto written = publish_exclusive(folder_ + "/origin.json", record::write_text(fresh));
    if (written) return fresh;
    if (written.error().kind != platform::ErrorKind::already_exists) return std::nullopt;
    // Another process wrote the baseline first, so its values are taken and the folder keeps one
    // origin. An origin.json that exists but does not parse also gets here and ends in nullopt.
    auto theirs = origin();
    if (!theirs) return std::nullopt;
    return *theirs;
}

std::optional<Milestone> reach_next_in(const std::string& state_dir, std::span<const Milestone> list,
                                       const FieldsFor& fields, const Recordfn& record, Known& known) {
    std::vector<Milestone> open;
    for (Milestone m : list) {
        if ((known.load() & bit(m)) == 0) open.push_back(m);
    }
    if (open.empty()) return std::nullopt;
    const Activation activation(state_dir);
    if (!activation.origin()) {
        // Start-up could not write the baseline: the first milestone does,
        // with only the state folder's evidence.
        const std::uint64_t now = now_ms();
        if (!activation.ensure_origin(now, prior_use_evidence(state_dir, std::nullopt))) return std::nullopt;
    }
    const std::uint64_t now = now_ms();
    for (Milestone m : open) {
        auto claimed = activation.claim(m, now);
        if (!claimed) return std::nullopt;
        // Set for a fresh claim and for one already taken, but not after an error, so a failed
        // claim is tried again on a later call.
        known.fetch_or(bit(m));
        if (!*claimed) continue;
        Fields out = fields(m);
        out.add("preexisting", Value::boolean((*claimed)->preexisting));
        out.add("since_first_launch_s", Value::u64((*claimed)->since_first_launch_s));
        record(event_name(m), std::move(out));
        // One call records at most one milestone. With first_session and second_session listed,
        // the first call claims the former; the next skips it by its bit and claims the latter.
        return m;
    }
    return std::nullopt;
}

std::optional<Milestone> reach_next(std::span<const Milestone> list, const FieldsFor& fields) {
    const auto state_dir = recording_state_dir();
    if (!is_enabled() || !state_dir) return std::nullopt;
    return reach_next_in(
        *state_dir, list, fields,
        [](StaticText name, Fields f) { telemetry::record(name, Level::info, std::move(f)); },
        process_known());
}

std::optional<Milestone> reach(Milestone m, const Fields& fields) {
    const Milestone one[] = {m};
    return reach_next(one, [&](Milestone) { return fields; });
}

std::optional<Origin> init_origin(const std::optional<std::string>& prefs_file) {
    const auto state_dir = recording_state_dir();
    if (!is_enabled() || !state_dir) return std::nullopt;
    return Activation(*state_dir).ensure_origin(now_ms(), prior_use_evidence(*state_dir, prefs_file));
}

}  // namespace pemu::telemetry::activation
