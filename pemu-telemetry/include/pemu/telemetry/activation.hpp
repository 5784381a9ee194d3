#pragma once

// First-use milestones of an installation (the first agent session, the
// second, the first one another agent started), each recorded at most once
// however many daemons run or restart: a marker file per milestone, created
// exclusively, decides which process records it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "pemu/platform/error.hpp"
#include "pemu/record/record.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::telemetry::activation {

// The position is also the milestone's bit in a `Known` set.
enum class Milestone : std::uint8_t {
    first_launch,
    agent_ready,
    first_session,
    second_session,
    first_helper,
    returned,
};

// The marker file's stem ("first_session") and the event's name
// ("activation.first_session").
std::string_view stem(Milestone m) noexcept;
StaticText event_name(Milestone m) noexcept;

struct Origin {
    std::uint64_t created_ms = 0;
    bool preexisting = false;
    friend bool operator==(const Origin&, const Origin&) = default;
};
PEMU_RECORD(Origin);

struct Marker {
    std::uint64_t t = 0;
};
PEMU_RECORD(Marker);

struct Claim {
    std::uint64_t since_first_launch_s = 0;
    bool preexisting = false;
};

// Milestones a process has seen claimed, by itself or by an earlier one.
using Known = std::atomic<std::uint8_t>;

// True when the installation shows earlier use: the telemetry settings, the
// daemon's state.json, or (when given) the desktop app's preferences file.
bool prior_use_evidence(const std::string& state_dir, const std::optional<std::string>& prefs_file);

class Activation {
  public:
    // The folder "activation" in the telemetry folder of `state_dir`.
    explicit Activation(const std::string& state_dir);

    platform::Result<Origin> origin() const;
    std::optional<std::uint64_t> reached(Milestone m) const;
    // None when the milestone was claimed already (by anyone); a failure
    // when there is no origin ("activation baseline missing") or a write
    // fails.
    platform::Result<std::optional<Claim>> claim(Milestone m, std::uint64_t now) const;
    // Writes origin.json once; another writer's origin when it was first.
    std::optional<Origin> ensure_origin(std::uint64_t now, bool preexisting) const;

    const std::string& folder() const noexcept { return folder_; }

  private:
    std::string state_dir_;
    std::string folder_;
};

using Recordfn = std::function<void(StaticText, Fields)>;
using FieldsFor = std::function<Fields(Milestone)>;

// Claims the first milestone of `list` not claimed yet and records its event
// with the caller's fields plus "preexisting" and "since_first_launch_s";
// at most one per call. The milestone recorded, if any.
std::optional<Milestone> reach_next_in(const std::string& state_dir, std::span<const Milestone> list,
                                       const FieldsFor& fields, const Recordfn& record, Known& known);

// The same on the process's recorder: nothing while telemetry is off.
std::optional<Milestone> reach_next(std::span<const Milestone> list, const FieldsFor& fields);
std::optional<Milestone> reach(Milestone m, const Fields& fields);
// Makes sure origin.json exists; start-up calls it once after `init`.
std::optional<Origin> init_origin(const std::optional<std::string>& prefs_file);

}  // namespace pemu::telemetry::activation
