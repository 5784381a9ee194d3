#pragma once

// Crash reports of the system's own programs: macOS writes them as ".ips"
// files into the user's Library/Logs/DiagnosticReports; the daemon reads
// each one once (a watermark remembers the newest it considered) and records
// a short, scrubbed summary as one "crash.report" event. Linux writes no such
// files; the watcher collects what is put there.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/record/record.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::telemetry::crash_reports {

inline constexpr std::string_view thread_name = "pemu-crash-reports";
inline constexpr std::chrono::seconds scan_interval{600};
inline constexpr std::uint64_t max_report_bytes = 16777216;
inline constexpr std::uint64_t first_look_back_ms = 604800000;  // 7 days
inline constexpr std::size_t max_frames = 24;
inline constexpr std::size_t max_app_frames = 12;
inline constexpr std::size_t max_exception_frames = 24;
inline constexpr std::size_t max_exception_name = 96;

// The programs whose crashes are collected, by exact process name.
inline constexpr std::array<std::string_view, 6> programs = {
    "pemu", "pemutal", "pemutald-svc", "pemu-holder", "pemutal-mcp", "pemu-ssh-askpass"};
bool is_own_program(std::string_view name) noexcept;

struct CrashReport {
    std::string process;
    std::optional<std::string> app_version;
    std::optional<std::string> incident_id;
    std::optional<std::string> timestamp;
    std::optional<std::string> exception_type;
    std::optional<std::string> signal;
    std::optional<std::string> subtype;
    std::optional<std::string> termination_indicator;
    std::optional<std::string> termination_namespace;
    std::optional<std::int64_t> termination_code;
    std::optional<std::uint64_t> crashed_thread;  // as written, even when no thread matches
    std::optional<std::string> thread_name;
    std::optional<std::string> objc_exception;
    std::vector<std::string> frames;            // the crashed thread's first 24
    std::vector<std::string> app_frames;        // its first 12 in our own programs
    std::vector<std::string> exception_frames;  // the exception backtrace's first 24

    // The frame that stands for the crash; empty when there is none.
    std::string signature() const;
};

// "image!symbol+offset" or "image!0xoffset"; "?" for an unknown image.
std::string describe_frame(const json::Value& frame, const json::Array* images);
// The summary of an ".ips" text (a header line, then the body); none when it
// does not parse or is another program's.
std::optional<CrashReport> parse(std::string_view text);
// The "crash.report" event's fields; free texts scrubbed.
Fields report_fields(const CrashReport& report, std::uint64_t crashed_at_ms);

// crash_watermark.json: the newest report time considered.
struct Watermark {
    std::uint64_t mtime_ms = 0;
};
PEMU_RECORD(Watermark);

using Recordfn = std::function<void(Fields)>;
// Records every new report of the folder; the number recorded.
std::size_t scan_with(const std::string& reports_dir, const std::string& state_dir, const Recordfn& record,
                      std::uint64_t now_ms);
// The same into the process's recorder.
std::size_t scan(const std::string& reports_dir, const std::string& state_dir);

// "Library/Logs/DiagnosticReports" in the home folder.
std::string reports_folder(const std::string& home);
// Scans at once and every 10 minutes on "pemu-crash-reports", while
// telemetry is on; a thread that cannot start is passed over.
void spawn_watcher(const std::string& home, const std::string& state_dir);

}  // namespace pemu::telemetry::crash_reports
