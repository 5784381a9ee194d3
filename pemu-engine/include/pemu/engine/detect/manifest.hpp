#pragma once

// Agent manifests: one JSON file per agent command-line program, naming its
// kind, its launch block and a table of screen rules. A rule names a region
// of the screen, a condition on its text and the verdict that holds while
// the condition matches.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/agent/descriptor.hpp"
#include "pemu/engine/detect/regex.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::detect {

enum class RegionKind : std::uint8_t {
    osc_title,
    osc_progress,
    whole_recent,
    prompt_box_body,
    bottom_non_empty_lines,
};
PEMU_ENUM(RegionKind);

enum class ManifestState : std::uint8_t { working, idle, blocked_permission, blocked_question, skip };
PEMU_ENUM(ManifestState);

enum class StatusModel : std::uint8_t { full, process_only };
PEMU_ENUM(StatusModel);

std::string_view name(RegionKind kind);
std::string_view name(ManifestState state);

inline bool is_blocked(ManifestState s) {
    return s == ManifestState::blocked_permission || s == ManifestState::blocked_question;
}

struct ProgressSpec {
    std::int64_t state = 0;
    friend bool operator==(const ProgressSpec&, const ProgressSpec&) = default;
};
PEMU_RECORD(ProgressSpec);

// What the engine cut for one rule's region: the screen's latest progress
// state (absent before any report), the lines joined with "\n", the same
// text lower-cased, and the lines.
struct RegionView {
    std::optional<std::int64_t> progress_state;
    std::string_view text;
    std::string_view lower_text;
    std::span<const std::string> lines;
};

// A rule's condition. The last recognised key of its object decides.
struct Predicate {
    enum class Kind : std::uint8_t { contains, regex, line_regex, progress, any, all, not_ };
    Kind kind = Kind::all;
    std::string needle;            // contains: lower-cased once when read
    std::optional<Regex> regex;    // regex, line_regex
    ProgressSpec progress;         // progress
    std::vector<Predicate> members;  // any, all; not: exactly one

    bool evaluate(const RegionView& view) const;
};
PEMU_CODEC(Predicate);

struct Capture {
    RegionKind region = RegionKind::whole_recent;
    std::uint64_t region_lines = 5;
    std::uint64_t max_chars = 400;
};
PEMU_RECORD(Capture);

struct Rule {
    std::string id;
    ManifestState state = ManifestState::working;
    std::int64_t priority = 0;
    RegionKind region = RegionKind::whole_recent;
    std::uint64_t region_lines = 5;
    Predicate when;
    std::vector<std::string> flags;
    std::optional<Capture> capture;
};
PEMU_RECORD(Rule);

struct Manifest {
    std::int64_t schema_version = 0;
    std::string id;
    std::string version;
    StatusModel status_model = StatusModel::full;
    std::optional<agent::AgentDescriptor> agent;
    std::vector<Rule> rules;  // descending priority, file order among equals
};
PEMU_RECORD(Manifest);

// Reads one manifest file's bytes; the reason names what failed.
std::expected<Manifest, std::string> read_manifest(std::string_view bytes);

// Sorts rules by descending priority, keeping file order among equals.
void rules_by_priority(std::vector<Rule>& rules);

}  // namespace pemu::engine::detect
