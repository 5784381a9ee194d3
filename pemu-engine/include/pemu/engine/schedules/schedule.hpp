#pragma once
// The time arithmetic of schedules: five-field cron expressions read in the
// daemon's local time zone, the first due time of a trigger, and the verdict
// of one scheduler check (is it due, which instant the run stands for, how
// many occurrences fold into it, how late it is). Everything here is pure:
// no state, no I/O, the current time is an argument. Instants are signed
// milliseconds since the Unix epoch.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pemu/proto/schedules/schedules.hpp"

namespace pemu::engine::schedule {

// Every scan is bounded, so a daemon that slept for months still answers
// quickly with one evaluation.
inline constexpr int max_scan_steps = 200'000;
inline constexpr std::uint32_t max_collapsed = 100'000;
// A run this late or less counts as on time.
inline constexpr std::int64_t on_time_slack_ms = 90'000;

// A DateMillis as an instant: truncated towards zero, saturating, NaN as 0.
std::int64_t instant_of(proto::DateMillis at);

struct Cron {
    std::uint64_t minutes = 0;  // bits 0-59
    std::uint32_t hours = 0;    // bits 0-23
    std::uint32_t days = 0;     // bits 1-31
    std::uint16_t months = 0;   // bits 1-12
    std::uint8_t weekdays = 0;  // bits 0-6, Sunday is 0
    bool day_restricted = false;
    bool weekday_restricted = false;

    static std::expected<Cron, std::string> parse(std::string_view text);

    // The first whole minute strictly after `instant` whose local reading
    // matches; none when the step limit runs out or a conversion fails.
    std::optional<std::int64_t> next_after(std::int64_t instant) const;

    friend bool operator==(const Cron&, const Cron&) = default;
};

// The internal steps of Cron::parse, open for the tests.
std::expected<std::uint64_t, std::string> parse_field(std::string_view text, std::uint32_t min,
                                                      std::uint32_t max,
                                                      std::span<const std::string_view> names);
std::expected<std::uint32_t, std::string> value(std::string_view text, std::uint32_t min,
                                                std::span<const std::string_view> names);

// The first due instant of a new or changed trigger; none for a file trigger.
std::expected<std::optional<std::int64_t>, std::string> first_due(const proto::ScheduleWhen& when,
                                                                  std::int64_t now);

struct Evaluation {
    std::optional<std::int64_t> next;
    std::int64_t due = 0;
    std::uint32_t collapsed = 0;
    proto::ScheduleOutcome outcome = proto::ScheduleOutcome::on_time;

    friend bool operator==(const Evaluation&, const Evaluation&) = default;
};

// None: the trigger is not due at `now`.
std::optional<Evaluation> evaluate(const proto::ScheduleWhen& when, std::int64_t due,
                                   std::int64_t now, std::int64_t catch_up_window_ms);

// onTime, late or missed for a run standing for `due` that fires at `now`.
proto::ScheduleOutcome lateness_outcome(std::int64_t due, std::int64_t now,
                                        std::int64_t catch_up_window_ms);

}  // namespace pemu::engine::schedule
