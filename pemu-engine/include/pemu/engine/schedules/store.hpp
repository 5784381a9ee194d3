#pragma once
// The durable home of schedules: schedules-v1.sqlite beside the control
// socket, one row per schedule holding its whole record as JSON, the marker
// that some schedule ever asked to wake the machine, and each file
// trigger's handled files. Callers open the file per operation and wrap
// every read-modify-write in their own BEGIN IMMEDIATE; nothing here keeps
// state between calls or starts a transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pemu/engine/store/sqlite.hpp"
#include "pemu/platform/expected.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/schedules/schedules.hpp"

namespace pemu::engine::control::schedules {

inline constexpr const char* file_name = "schedules-v1.sqlite";
inline constexpr std::size_t max_runs = 20;
inline constexpr std::size_t max_title_bytes = 200;
inline constexpr std::size_t max_prompt_bytes = 1'048'576;
inline constexpr std::uint64_t max_catch_up_window_ms = 604'800'000;
inline constexpr std::int64_t once_past_slack_ms = 90'000;

template <class T>
using Result = platform::Expected<T, proto::ControlError>;

Result<sqlite::Connection> database(const std::string& path);
Result<proto::ScheduleRecord> load(const sqlite::Connection& db, const std::string& id);
// Every readable schedule, oldest first; an unreadable row is skipped.
Result<std::vector<proto::ScheduleRecord>> load_all(const sqlite::Connection& db);
// Inserts or replaces; marks the wake marker for a record that wakes the machine.
Result<void> save(const sqlite::Connection& db, const proto::ScheduleRecord& record);
// Appends a run, keeping the newest max_runs.
void push_run(proto::ScheduleRecord& record, proto::ScheduleRun run);
// Checks a definition (trimming its title, normalising a file trigger, whose
// "~" is `home`, the daemon's home folder) and gives its first due instant:
// none for a disabled schedule or a file trigger.
Result<std::optional<std::int64_t>> validate(proto::ScheduleSpec& spec, std::int64_t now,
                                             const std::optional<std::string>& home);
// "sched_" and 16 lower-case hexadecimal digits from the system's random source.
std::string random_id();

namespace files {

using Handled = std::set<std::string>;

Result<Handled> load_handled(const sqlite::Connection& db, const std::string& id);
Result<void> save_handled(const sqlite::Connection& db, const std::string& id,
                          const Handled& handled);
Result<void> forget_handled(const sqlite::Connection& db, const std::string& id);
// A file trigger's current files, which a new trigger does not run for.
Result<std::optional<Handled>> baseline(const proto::ScheduleWhen& when);
Result<void> validate_trigger(proto::ScheduleSpec& spec, const std::optional<std::string>& home);

}  // namespace files

}  // namespace pemu::engine::control::schedules
