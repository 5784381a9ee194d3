#pragma once

// The one entry point through which every part of the system records
// telemetry: `init` once at start-up, then `record` from any thread. Until
// `init` has succeeded every call is a cheap no-op; recording never blocks
// and never fails towards the caller.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pemu/telemetry/spool.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::telemetry {

inline constexpr std::string_view recorder_version = "0.1.0";
inline constexpr std::string_view writer_thread_name = "pemu-telemetry";

// Starts the process's recorder with its spool under `state_dir`/telemetry/
// spool. True when telemetry is (now or already) on; false when PEMU_TELEMETRY
// is "0" or "off", or the folder or the writer thread cannot be made.
bool init(ProcessKind kind, const std::string& state_dir);
bool is_enabled() noexcept;
// The state folder of the running recorder; none while telemetry is off.
std::optional<std::string> recording_state_dir();
// Records one event; `name` must live for the whole program.
void record(StaticText name, Level level, Fields fields) noexcept;
// Waits, up to about twice `timeout`, until every event recorded before the
// call has been handed to the system.
void flush(std::chrono::milliseconds timeout);
// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms() noexcept;

// True when PEMU_TELEMETRY switches telemetry off (exactly "0" or "off").
bool switched_off_by_environment();

// One recorder: the queue, its counters and the writer thread. The process
// keeps one behind the functions above; tests make their own.
class Recorder {
  public:
    Recorder(ProcessKind kind, std::string spool_dir, std::size_t capacity = spool::queue_capacity);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // Closes the queue; the writer writes what is queued and ends.
    ~Recorder();

    // Starts the writer thread; false when it cannot be started.
    bool start();
    void record(StaticText name, Level level, Fields fields) noexcept;
    void flush(std::chrono::milliseconds timeout);
    // Writes out what is queued and ends the writer, waiting up to `timeout`
    // for it; events recorded afterwards are lost. The writer is left running
    // when it does not answer in time.
    void finish(std::chrono::milliseconds timeout);

    spool::Counters& counters() noexcept { return counters_; }
    const std::string& spool_dir() const noexcept { return spool_dir_; }
    std::uint64_t started_ms() const noexcept { return started_ms_; }

  private:
    std::string spool_dir_;
    ProcessKind kind_;
    std::uint64_t started_ms_;
    spool::Counters counters_;
    std::shared_ptr<spool::Channel> channel_;
    std::optional<spool::Sender> sender_;
    std::optional<spool::Receiver> receiver_;
    std::thread writer_;
};

}  // namespace pemu::telemetry
