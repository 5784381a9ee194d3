#pragma once

// Per-user detached jobs: the job runner that stands in for launchd. The
// program "pemu-launchctl" answers the four launchctl verbs the system uses
// (bootstrap, bootout, print, list) for one domain per user, "gui/<uid>".
// A job is started by a double fork and setsid under a small supervisor, so
// it is never the submitter's child and outlives it and its process group;
// the supervisor keeps the job's record (pid, start ticks, runs, last exit)
// in a label -> status file of the user's job folder.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"

namespace pemu::platform::jobs {

inline constexpr std::string_view runner_name = "pemu-launchctl";
// Test and relay set-ups name the runner and the job folder through these;
// both pass on into every job, so that a job submits into the same domain.
inline constexpr std::string_view runner_variable = "PEMU_LAUNCHCTL";
inline constexpr std::string_view folder_variable = "PEMU_JOB_DIR";
// Unknown label, as launchctl answers "Could not find service".
inline constexpr int exit_unknown_job = 113;
// A label already loaded.
inline constexpr int exit_already_loaded = 37;

// What a job description (an XML property list) says.
struct JobDescription {
    std::string label;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
};

// "&", "<", ">" and the double quote as XML entities; nothing else changes.
std::string xml_escape(std::string_view text);

// The description a submitter writes, line by line with two blanks per
// level: Label, ProgramArguments, RunAtLoad true, KeepAlive false,
// AbandonProcessGroup true, ProcessType "Interactive", and
// EnvironmentVariables only when there are any. Text that is not UTF-8 gets
// replacement characters.
std::string format_description(std::string_view label, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env);

// Reads the description: the "Label" string, "ProgramArguments" array of
// strings and optional "EnvironmentVariables" dictionary of strings; other
// keys are skipped. Invalid data for anything that is not such a list.
Result<JobDescription> parse_description(std::string_view xml);

// Labels name files: 1 to 255 bytes, none of "/", ":", "\" or NUL, and
// not "." or "..".
bool valid_label(std::string_view label);

// The supervisor's record of one job.
struct JobRecord {
    enum class State { spawning, running, exited };
    State state = State::spawning;
    pid_t pid = 0;  // the job's leader while it runs, else 0
    std::uint64_t start_ticks = 0;
    // The supervisor that keeps the record, once the job runs; 0 before
    // (and in records of older runners).
    pid_t supervisor = 0;
    std::uint64_t supervisor_ticks = 0;
    std::uint64_t runs = 0;
    std::optional<int> exit_code;
    std::optional<int> exit_signal;
    std::string program;

    bool operator==(const JobRecord&) const = default;
};

// The record's file form: "key value" lines.
std::string format_record(const JobRecord& record);
Result<JobRecord> parse_record(std::string_view text);

// The user's job folder: PEMU_JOB_DIR when set and absolute, else
// "pemu-jobs" in XDG_RUNTIME_DIR when that is absolute, else
// "/tmp/pemu-jobs-<uid>". Created 0700; a folder that is a link, is not the
// effective user's or has group or other bits is refused.
std::string folder_path();
Result<std::string> open_folder();

// The record of a label in a folder; kind not found when none.
Result<JobRecord> read_record(const std::string& folder, std::string_view label);

// True when the record's leader is the live process it names (same pid,
// same start ticks).
bool leader_alive(const JobRecord& record);

// A record that says its job runs while neither its leader nor the
// supervisor that would record the leader's end is alive: nothing will ever
// write it again (the supervisor was killed, say with the machine's
// processes). A job that exited stays, with its status, until bootout.
bool record_orphaned(const JobRecord& record);

// Removes the orphaned records of the folder; bootstrap and list do this
// first, so a dead job never shows as loaded nor blocks its label.
void remove_orphaned_records(const std::string& folder);

// The "print" answer: "gui/U/LABEL = {", one-tab "key = value" lines, "}".
std::string format_print(std::string_view domain_and_label, const JobRecord& record);
// One "list" row: PID (or "-"), last status, label, tab-separated.
std::string format_list_row(std::string_view label, const JobRecord& record);

// The runner's command line (argv without the program name); writes its
// answers to standard output, errors to standard error, returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace pemu::platform::jobs
