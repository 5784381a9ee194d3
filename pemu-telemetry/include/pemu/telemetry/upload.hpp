#pragma once

// The uploader: ships the spool to the telemetry service, only with the
// user's consent. Each cycle reads the new complete lines of every spool
// file, strips free text, packs them into batches of at most 1 MiB behind a
// header that names the installation and the build, gzips each batch and
// posts it with curl. `offsets.json` keeps how far each file was accepted, so
// a failed batch is read again later and nothing is lost; fully sent files
// whose writer is gone are deleted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/record/record.hpp"
#include "pemu/telemetry/spool.hpp"

namespace pemu::telemetry::upload {

inline constexpr std::string_view thread_name = "pemu-telemetry-upload";
inline constexpr std::size_t batch_limit_bytes = 1048576;
inline constexpr std::size_t file_read_limit_bytes = 1048576;
inline constexpr std::size_t request_capacity = 4;
inline constexpr std::chrono::seconds open_file_max_age{86400};
inline constexpr std::chrono::seconds now_timeout{45};

// The build description each batch carries.
struct Meta {
    std::string app_version;
    std::string build;
    std::string channel;
    std::string os;
    std::string os_version;
    std::string arch;
};

// The first line of every batch, keys in this order.
struct BatchHeader {
    std::uint64_t v = 1;
    std::string type = "batch";
    std::string install;
    std::string support_id;
    std::optional<std::string> name;
    std::string app_version;
    std::string build;
    std::string channel;
    std::string os;
    std::string os_version;
    std::string arch;
    std::uint64_t sent_at = 0;
    std::uint64_t lines = 0;
};
PEMU_RECORD(BatchHeader);

// Spool file name -> bytes of it accepted.
using Offsets = std::map<std::string, std::uint64_t>;

struct CycleReport {
    std::uint64_t batches = 0;  // accepted, or rejected for good
    std::uint64_t records = 0;  // record lines in those batches
    std::uint64_t bytes = 0;    // spool bytes they covered
    bool failed = false;        // no identity, or a batch not delivered
    bool declined = false;      // the user has not agreed to uploads: nothing was sent
};

// Posts a gzipped batch; the HTTP status, or why there is none.
using Transport = std::function<platform::Result<std::uint16_t>(
    const std::string& endpoint, const std::string& body, const std::string& install_id)>;

// PEMU_TELEMETRY_ENDPOINT when it is set (none when it is empty or "off"),
// else the build's default, which is none when the build gives none.
std::optional<std::string> endpoint();
// The same decision over a given variable value and default.
std::optional<std::string> endpoint_from(const char* variable, std::string_view built_in);

struct SpoolEntry {
    std::string name;
    std::string path;
    spool::SpoolName parsed;
};
// Every entry whose name is a spool file name; others are passed over.
std::vector<SpoolEntry> list_spool(const std::string& spool_dir);
// offsets.json of the folder; empty when missing or not such an object.
Offsets load_offsets(const std::string& spool_dir);
platform::Result<void> save_offsets(const std::string& spool_dir, const Offsets& offsets);

// One spool line as it may leave the machine: only t, seq, p, pid, k, s and
// f, without free text; none for a line that is not an object or whose "f"
// is not one.
std::optional<std::string> clean_line(std::string_view line);

// Runs the command with `input` on its standard input; its standard output.
platform::Result<std::string> pipe(const std::string& program, const std::vector<std::string>& args,
                                   std::string_view input);
platform::Result<std::string> gzip(std::string_view bytes);
// The endpoint without trailing "/" followed by "/v1/ingest".
std::string ingest_address(std::string_view endpoint);
// The curl arguments for one post, the body read from standard input.
std::vector<std::string> curl_arguments(std::string_view endpoint, std::string_view install_id);
// The status curl printed ("200", "+200", " 503\n").
platform::Result<std::uint16_t> parse_curl_status(std::string_view printed);
platform::Result<std::uint16_t> curl_transport(const std::string& endpoint, const std::string& body,
                                               const std::string& install_id);

// When the thread runs cycles of its own; tests shorten them.
struct Schedule {
    std::chrono::milliseconds interval{std::chrono::seconds(3600)};
    std::chrono::milliseconds first_due{std::chrono::seconds(30)};
    std::chrono::milliseconds tick{std::chrono::seconds(60)};
};

struct Request;
class RequestQueue;

// The sending end of the uploader thread's request queue.
class UploadHandle {
  public:
    explicit UploadHandle(std::shared_ptr<RequestQueue> queue);
    UploadHandle(const UploadHandle& other);
    UploadHandle& operator=(const UploadHandle&) = delete;
    ~UploadHandle();

    enum class Outcome { report, not_running, no_answer };
    struct Answer {
        Outcome outcome = Outcome::not_running;
        CycleReport report;
    };

    // Asks for a cycle now and waits up to `timeout` for its report; no
    // answer at once when four requests already wait.
    Answer upload_now(std::chrono::milliseconds timeout) const;
    // Makes this the process's handle; a later one is dropped.
    static void install(UploadHandle handle);

  private:
    std::shared_ptr<RequestQueue> queue_;
};

// The process's handle, or not running.
UploadHandle::Answer upload_now(std::chrono::milliseconds timeout);

class Uploader {
  public:
    Uploader(std::string state_dir, std::string endpoint, Meta meta);

    // One cycle; `forced` when a caller asked for it. Without consent in
    // config.json it only prunes, forced or not.
    CycleReport run_cycle_with(bool forced);
    // Starts the thread ("pemu-telemetry-upload"), which owns the uploader.
    static platform::Result<UploadHandle> spawn(Uploader uploader);

    Transport transport;
    Schedule schedule;

  private:
    struct Cycle;
    bool send(Cycle& cycle);
    void clean_up(const std::vector<SpoolEntry>& files, Offsets& offsets) const;
    void run(RequestQueue& queue);

    std::string state_dir_;
    std::string spool_dir_;
    std::string endpoint_;
    Meta meta_;
};

}  // namespace pemu::telemetry::upload
