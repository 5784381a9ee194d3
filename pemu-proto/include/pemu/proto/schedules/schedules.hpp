#pragma once
// Scheduled agent runs: a schedule's definition and trigger, the stored
// schedule with its run history, the mark a run leaves on the session it
// opened, and the parameters and reply of the schedule methods. The store
// keeps a ScheduleRecord as its compact text; replies carry it as a value.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "pemu/proto/session/session_record.hpp"  // ScheduledRunInfo, the mark a run leaves
#include "pemu/record/record.hpp"

namespace pemu::proto {

// What fires a schedule, tagged by "kind" anywhere among its keys. Two
// triggers are equal when they are the same kind with equal keys; a file
// trigger's absent glob differs from an empty one.
struct ScheduleWhen {
    struct Once {
        DateMillis at;
        friend bool operator==(const Once&, const Once&) = default;
    };
    struct Cron {
        std::string expr;  // five fields, the local time zone
        friend bool operator==(const Cron&, const Cron&) = default;
    };
    struct Files {
        std::string folder;
        std::optional<std::string> glob;  // none: every file
        bool recursive = false;
        friend bool operator==(const Files&, const Files&) = default;
    };

    std::variant<Once, Cron, Files> value;

    friend bool operator==(const ScheduleWhen&, const ScheduleWhen&) = default;
};
PEMU_RECORD(ScheduleWhen::Once);
PEMU_RECORD(ScheduleWhen::Cron);
PEMU_RECORD(ScheduleWhen::Files);
PEMU_CODEC(ScheduleWhen);

// The late-run window of a schedule that does not name one: twelve hours.
inline constexpr std::uint64_t default_catch_up_window_ms = 43'200'000;

struct ScheduleSpec {
    std::string title;
    ScheduleWhen when;
    SessionSpawnParams spawn;
    std::uint64_t catch_up_window_ms = default_catch_up_window_ms;  // 0: never catch up
    bool keep_awake = false;
    bool wake_mac = false;
    bool enabled = true;

    friend bool operator==(const ScheduleSpec&, const ScheduleSpec&) = default;
};
PEMU_RECORD(ScheduleSpec);

enum class ScheduleOutcome : std::uint8_t { on_time, late, missed, failed, manual };
PEMU_ENUM(ScheduleOutcome);

enum class LateReason : std::uint8_t { asleep, not_running };
PEMU_ENUM(LateReason);

struct ScheduleRun {
    DateMillis due_at;
    DateMillis fired_at;
    ScheduleOutcome outcome = ScheduleOutcome::on_time;
    std::optional<LateReason> late_reason;
    std::uint32_t collapsed = 0;  // due times folded into this run
    std::optional<SessionId> session_id;
    std::optional<std::string> error;
    std::vector<std::string> files;  // a file trigger's paths

    friend bool operator==(const ScheduleRun&, const ScheduleRun&) = default;
};
PEMU_RECORD(ScheduleRun);

// A stored schedule: the definition's keys stand beside the record's own.
struct ScheduleRecord {
    std::string id;
    ScheduleSpec spec;
    DateMillis created_at;
    std::uint64_t revision = 0;
    std::optional<DateMillis> next_due;
    std::vector<ScheduleRun> runs;

    friend bool operator==(const ScheduleRecord&, const ScheduleRecord&) = default;
};
PEMU_RECORD(ScheduleRecord);

struct ScheduleListResult {
    std::vector<ScheduleRecord> schedules;
    std::optional<std::string> wake_helper_error;

    friend bool operator==(const ScheduleListResult&, const ScheduleListResult&) = default;
};
PEMU_RECORD(ScheduleListResult);

// A complete definition beside the id: an absent defaulted key takes its
// default, never the stored schedule's value.
struct ScheduleUpdateParams {
    std::string id;
    ScheduleSpec spec;

    friend bool operator==(const ScheduleUpdateParams&, const ScheduleUpdateParams&) = default;
};
PEMU_RECORD(ScheduleUpdateParams);

struct ScheduleIdParams {
    std::string id;

    friend bool operator==(const ScheduleIdParams&, const ScheduleIdParams&) = default;
};
PEMU_RECORD(ScheduleIdParams);

}  // namespace pemu::proto
