#pragma once

// The machine's power management as the wake helper sees it: scheduled power
// events (each named by the party that scheduled it, its type and its date),
// the reason of the last wake, the user at the console, the time since the
// last keyboard or mouse input, and putting the machine to sleep.
//
// On these machines nothing is really woken or put to sleep. `FileLayer`
// keeps the scheduled events in an owner-only file of its state folder,
// replaced atomically, and reads the wake reason, the console user and the
// idle time from files of that folder, each unknown while its file is absent
// (so nothing sleeps unless a timer wake is reported there). Sleeping runs a
// command.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/error.hpp"

namespace pemu::platform::power {

// Dates of the power manager count seconds from 2001-01-01 00:00:00 UTC.
inline constexpr std::int64_t reference_date_offset_s = 978'307'200;

// One scheduled event as the power manager lists it; a member it does not
// carry (or not with the right type) is absent.
struct ScheduledEvent {
    std::optional<std::string> scheduled_by;
    std::optional<std::string> event_type;
    std::optional<double> time;  // seconds since the reference date
    friend bool operator==(const ScheduledEvent&, const ScheduledEvent&) = default;
};

// 0 for success, otherwise the 32-bit code of the refusal.
using ReturnCode = std::int32_t;

class Layer {
  public:
    virtual ~Layer() = default;

    // Every scheduled event of the machine, whoever scheduled it; empty when
    // none can be read.
    virtual std::vector<ScheduledEvent> scheduled_events() = 0;
    // Adds or removes one event; removing needs an event with exactly this
    // date, party and type.
    virtual ReturnCode schedule_event(double time, std::string_view scheduled_by,
                                      std::string_view type) = 0;
    virtual ReturnCode cancel_event(double time, std::string_view scheduled_by,
                                    std::string_view type) = 0;
    // Raw text, as the system keeps it.
    virtual std::optional<std::string> wake_reason() = 0;
    virtual std::optional<uid_t> console_owner() = 0;
    // Nanoseconds since the last input; may be negative.
    virtual std::optional<std::int64_t> idle_time_ns() = 0;
    // Runs the sleep command with the null device as its standard streams and
    // waits for it: its raw wait status, or why it could not start.
    virtual Result<int> sleep_now() = 0;
};

inline constexpr std::string_view default_state_dir = "/var/lib/pemu-wake-helper";
inline constexpr std::string_view state_dir_variable = "PEMU_WAKE_STATE_DIR";
inline constexpr std::string_view sleep_command_variable = "PEMU_WAKE_SLEEP_COMMAND";

// The files of the state folder. Scheduled events: one line each, the date as
// seconds since the Unix epoch (whole when scheduled here), the type and the
// party, separated by tabs. The others hold one value: the wake reason's
// text, the console user's uid, and the idle time in nanoseconds.
inline constexpr std::string_view events_file = "scheduled-events";
inline constexpr std::string_view wake_reason_file = "wake-reason";
inline constexpr std::string_view console_uid_file = "console-uid";
inline constexpr std::string_view idle_time_file = "idle-time-ns";

// A sleep command still running after this long is killed: the helper serves
// every user in turn and must not hang on it.
inline constexpr std::chrono::seconds sleep_command_limit{60};

class FileLayer final : public Layer {
  public:
    // `sleep_command`: the program and its arguments.
    FileLayer(std::string state_dir, std::vector<std::string> sleep_command,
              std::chrono::milliseconds sleep_limit = sleep_command_limit);
    // The state folder of PEMU_WAKE_STATE_DIR (default /var/lib/pemu-wake-helper)
    // and the program PEMU_WAKE_SLEEP_COMMAND names (default `systemctl suspend`).
    static FileLayer from_environment();

    std::vector<ScheduledEvent> scheduled_events() override;
    ReturnCode schedule_event(double time, std::string_view scheduled_by,
                              std::string_view type) override;
    ReturnCode cancel_event(double time, std::string_view scheduled_by,
                            std::string_view type) override;
    std::optional<std::string> wake_reason() override;
    std::optional<uid_t> console_owner() override;
    std::optional<std::int64_t> idle_time_ns() override;
    Result<int> sleep_now() override;

    const std::string& state_dir() const { return state_dir_; }
    const std::vector<std::string>& sleep_command() const { return sleep_command_; }

  private:
    std::string path_of(std::string_view file) const;
    std::string state_dir_;
    std::vector<std::string> sleep_command_;
    std::chrono::milliseconds sleep_limit_;
};

}  // namespace pemu::platform::power
