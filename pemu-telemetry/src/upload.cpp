/*
 * Sends the lines of the spool folder to a collecting service from a background thread.
 * Uploader::run wakes on a tick or a queued request and runs cycles: read complete lines from each
 * file's stored offset, gather them into batches, clean, compress and post them, then tidy the
 * folder. Offsets advance only when a batch is accepted or refused for good, so after other
 * failures the lines are read again in a later cycle. Handles in other threads reach the loop
 * through RequestQueue, and each request carries a promise for its cycle's report.
 */
#include "pemu/telemetry/upload.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "pemu/json/json.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/child_run.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/record/describe.hpp"
#include "pemu/telemetry/identity.hpp"
#include "pemu/telemetry/recorder.hpp"

#ifndef PEMU_TELEMETRY_DEFAULT_ENDPOINT
#define PEMU_TELEMETRY_DEFAULT_ENDPOINT ""
#endif

namespace pemu::telemetry::upload {
namespace fs = std::filesystem;

PEMU_RECORD(BatchHeader) {
    using H = BatchHeader;
    static const record::RecordDesc d = record::Record<H>("BatchHeader")
                                            .field("v", &H::v)
                                            .field("type", &H::type)
                                            .field("install", &H::install)
                                            .field("support_id", &H::support_id)
                                            .field("name", &H::name, record::null_when_absent)
                                            .field("app_version", &H::app_version)
                                            .field("build", &H::build)
                                            .field("channel", &H::channel)
                                            .field("os", &H::os)
                                            .field("os_version", &H::os_version)
                                            .field("arch", &H::arch)
                                            .field("sent_at", &H::sent_at)
                                            .field("lines", &H::lines);
    return d;
}

namespace {

constexpr std::string_view offsets_name = "offsets.json";
constexpr std::string_view urgent_name = "urgent";
constexpr std::chrono::seconds flush_before_cycle{1};
// The keys a spool line may keep when it leaves, in the order it is written.
constexpr std::string_view kept_keys[] = {"t", "seq", "p", "pid", "k", "s", "f"};

}  // namespace

// A variable that is set wins over the built-in address: empty or "off" turns uploading off even
// when the build names a service. Text that is not valid UTF-8 is treated as if the variable were
// unset.
std::optional<std::string> endpoint_from(const char* variable, std::string_view built_in) {
    if (variable != nullptr) {
        const std::string_view text(variable);
        if (platform::utf8::valid(text)) {
            if (text.empty() || text == "off") return std::nullopt;
            return std::string(text);
        }
    }
    // This tree's build names no service by default: nothing leaves the
    // machine unless someone points PEMU_TELEMETRY_ENDPOINT somewhere.
    if (built_in.empty()) return std::nullopt;
    return std::string(built_in);
}

std::optional<std::string> endpoint() {
    return endpoint_from(std::getenv("PEMU_TELEMETRY_ENDPOINT"), PEMU_TELEMETRY_DEFAULT_ENDPOINT);
}

// ---------------------------------------------------------------------------
// The spool folder and its offsets.

std::vector<SpoolEntry> list_spool(const std::string& spool_dir) {
    // Folder order is arbitrary, so run_cycle_with sorts the result. The marker and offsets.json
    // fail SpoolName::parse and drop out here.
    std::vector<SpoolEntry> out;
    std::error_code ec;
    fs::directory_iterator it(spool_dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!platform::utf8::valid(name)) continue;
        auto parsed = spool::SpoolName::parse(name);
        if (!parsed) continue;
        out.push_back({std::move(name), it->path().string(), std::move(*parsed)});
    }
    return out;
}

Offsets load_offsets(const std::string& spool_dir) {
    auto text = platform::read_file(spool_dir + "/" + std::string(offsets_name));
    // Without readable offsets the list is empty, and the spool files are then read from their
    // start again.
    if (!text) return {};
    auto read = record::read_bytes<Offsets>(*text);
    return read ? std::move(*read) : Offsets{};
}

platform::Result<void> save_offsets(const std::string& spool_dir, const Offsets& offsets) {
    return write_private(spool_dir + "/" + std::string(offsets_name), record::write_text(offsets));
}

// ---------------------------------------------------------------------------
// Cleaning a line.

std::optional<std::string> clean_line(std::string_view line) {
    // Nothing is returned for a line that is not a JSON object or whose f is not one. send leaves
    // such a line out, while the file's offset still moves past it.
    auto parsed = json::parse(line);
    if (!parsed) return std::nullopt;
    json::Object* object = parsed->if_object();
    if (object == nullptr) return std::nullopt;
    if (json::Value* f = object->find("f")) {
        json::Object* fields = f->if_object();
        if (fields == nullptr) return std::nullopt;
        // Free text never leaves: messages and errors are the places where
        // it could hide.
        fields->erase("message");
        fields->erase("error");
        const json::Value* k = object->find("k");
        const std::string* kind = k != nullptr ? k->if_string() : nullptr;
        if (kind != nullptr && *kind == "client.hello") fields->erase("build");
        if (kind != nullptr && *kind == "panic") fields->erase("thread");
    }
    std::string out = "{";
    // The output is built from the listed keys, so a key this code does not know is left out.
    // {"x":1,"k":"panic","f":{"thread":"a","n":2}} becomes {"k":"panic","f":{"n":2}}.
    for (std::string_view key : kept_keys) {
        const json::Value* value = object->find(key);
        if (value == nullptr) continue;
        if (out.size() > 1) out += ',';
        out += json::to_text(json::Value(key));
        out += ':';
        // Objects are sorted by key, as the parsed form holds them.
        out += json::to_text(*value);
    }
    out += '}';
    return out;
}

// ---------------------------------------------------------------------------
// Outside tools.

platform::Result<std::string> pipe(const std::string& program, const std::vector<std::string>& args,
                                   std::string_view input) {
    platform::ChildCommand command;
    command.program = program;
    command.args = args;
    platform::ChildRunOptions options;
    // Both ends are served at once, so a tool that writes while it reads
    // never stalls on a full pipe.
    options.input = input;
    options.stderr_cap = 0;
    auto run = platform::run_child(std::move(command), options);
    if (!run) return std::unexpected(run.error());
    // Checked before the exit status, because a tool that did not take its whole input may still
    // exit with zero.
    if (run->input_error) return std::unexpected(*run->input_error);
    if (!run->succeeded()) {
        return platform::fail(platform::ErrorKind::other,
                              "\"" + program + "\" exited " + platform::describe_wait_status(run->wait_status));
    }
    return std::move(run->out);
}

platform::Result<std::string> gzip(std::string_view bytes) {
    return pipe(platform::gzip_executable(), {"-c", "-6"}, bytes);
}

std::string ingest_address(std::string_view endpoint) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    return std::string(endpoint) + "/v1/ingest";
}

// The reply body is thrown away and -w prints the status code, so parse_curl_status finds only
// that on standard output. Without a fail option curl exits with zero on an HTTP error too, which
// lets send see codes such as 413. Redirects are not followed, so a 3xx counts as a failed batch.
// The request body comes from standard input through @-, byte for byte.
std::vector<std::string> curl_arguments(std::string_view endpoint, std::string_view install_id) {
    return {"-sS",
            "-m",
            "30",
            "-o",
            "/dev/null",
            "-w",
            "%{http_code}",
            "-X",
            "POST",
            "-H",
            "Content-Type: application/x-ndjson",
            "-H",
            "Content-Encoding: gzip",
            "-H",
            "X-Pemu-Install: " + std::string(install_id),
            "--data-binary",
            "@-",
            ingest_address(endpoint)};
}

// The whole trimmed text has to be one number: "200" and "+200" give 200, while "200 OK", "-1" and
// "70000" fail, the last because it does not fit 16 bits.
platform::Result<std::uint16_t> parse_curl_status(std::string_view printed) {
    const std::string text = platform::utf8::lossy(printed);
    std::string_view trimmed = platform::utf8::trim_white_space(text);
    if (!trimmed.empty() && trimmed.front() == '+') trimmed.remove_prefix(1);
    std::uint16_t status = 0;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), status);
    if (trimmed.empty() || trimmed.front() == '-' || ec != std::errc() ||
        end != trimmed.data() + trimmed.size()) {
        return platform::fail(platform::ErrorKind::other, "curl printed no status");
    }
    return status;
}

platform::Result<std::uint16_t> curl_transport(const std::string& endpoint, const std::string& body,
                                               const std::string& install_id) {
    auto printed = pipe(platform::curl_executable(), curl_arguments(endpoint, install_id), body);
    if (!printed) return std::unexpected(printed.error());
    return parse_curl_status(*printed);
}

// ---------------------------------------------------------------------------
// The request queue between handles and the thread.

struct Request {
    std::promise<CycleReport> reply;
};

// A bounded queue under one mutex. It counts the handles that can still offer, so the thread can
// tell a quiet queue from one that nobody can use any more.
class RequestQueue {
  public:
    bool offer(std::shared_ptr<Request> request) {
        std::lock_guard lock(mutex_);
        if (senders_ == 0 || waiting_.size() >= request_capacity) return false;
        waiting_.push_back(std::move(request));
        ready_.notify_one();
        return true;
    }

    enum class Got { request, closed, timed_out };
    Got wait(std::chrono::milliseconds timeout, std::shared_ptr<Request>& out) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return !waiting_.empty() || senders_ == 0; });
        // Queued requests are handed out even after the last handle is gone; closed is reported
        // only once the queue is empty.
        if (!waiting_.empty()) {
            out = std::move(waiting_.front());
            waiting_.pop_front();
            return Got::request;
        }
        return senders_ == 0 ? Got::closed : Got::timed_out;
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void drop_sender() {
        std::lock_guard lock(mutex_);
        if (--senders_ == 0) ready_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Request>> waiting_;
    std::size_t senders_ = 0;
};

// Each handle holds one count in the queue, taken on construction or copy and given back on
// destruction; at zero the queue is closed.
UploadHandle::UploadHandle(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) {
    queue_->add_sender();
}
UploadHandle::UploadHandle(const UploadHandle& other) : queue_(other.queue_) { queue_->add_sender(); }
UploadHandle::~UploadHandle() { queue_->drop_sender(); }

UploadHandle::Answer UploadHandle::upload_now(std::chrono::milliseconds timeout) const {
    auto request = std::make_shared<Request>();
    // The future has to be taken before the offer, which gives the request away to a thread that
    // may answer it at once.
    auto answer = request->reply.get_future();
    if (!queue_->offer(std::move(request))) return {Outcome::no_answer, {}};
    // A caller that gives up leaves its request queued: the cycle still runs
    // and its report is dropped.
    if (answer.wait_for(timeout) != std::future_status::ready) return {Outcome::no_answer, {}};
    return {Outcome::report, answer.get()};
}

namespace {

std::atomic<UploadHandle*> process_handle{nullptr};

}  // namespace

void UploadHandle::install(UploadHandle handle) {
    // The first handle wins: a later call finds the pointer set, and unique_ptr destroys its copy.
    // The installed one is released to live on, and its count keeps its queue from closing.
    auto installed = std::make_unique<UploadHandle>(std::move(handle));
    UploadHandle* none = nullptr;
    // Never torn down: connection threads may ask until the process ends.
    if (process_handle.compare_exchange_strong(none, installed.get())) (void)installed.release();
}

UploadHandle::Answer upload_now(std::chrono::milliseconds timeout) {
    const UploadHandle* handle = process_handle.load(std::memory_order_acquire);
    if (handle == nullptr) return {UploadHandle::Outcome::not_running, {}};
    return handle->upload_now(timeout);
}

// ---------------------------------------------------------------------------
// The cycle.

struct Uploader::Cycle {
    Identity identity;
    std::optional<std::string> name;
    Offsets offsets;
    std::string body;
    std::uint64_t lines = 0;
    // File names with the offsets they reach once body is accepted. Only send copies them to
    // offsets, so a failed batch leaves the stored positions untouched.
    std::vector<std::pair<std::string, std::uint64_t>> pending;
    CycleReport report;
};

// spool_dir_ is built from the member state_dir_, since the parameter has been moved from by then.
// Members are initialised in declaration order, so state_dir_ has to stay declared before
// spool_dir_.
Uploader::Uploader(std::string state_dir, std::string endpoint, Meta meta)
    : transport(&curl_transport),
      state_dir_(std::move(state_dir)),
      spool_dir_(state_dir_ + "/telemetry/spool"),
      endpoint_(std::move(endpoint)),
      meta_(std::move(meta)) {}

namespace {

struct Chunk {
    std::string bytes;
    // False means the file could not be read; true with no bytes means there is nothing new to
    // send. run_cycle_with passes over both.
    bool ok = false;
};

// The complete lines of the file from `offset` on, at most the limit.
Chunk read_new_lines(const std::string& path, std::uint64_t offset) {
    auto fd = platform::open_file(path, O_RDONLY | O_CLOEXEC);
    if (!fd) return {};
    auto size = platform::file_size(fd->get());
    if (!size) return {};
    if (offset >= *size) return {{}, true};
    // What lies beyond the read limit waits for a later cycle, because the offset moves only by
    // the bytes returned.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(*size - offset, file_read_limit_bytes));
    std::string bytes(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        auto n = platform::read_at(fd->get(), bytes.data() + got, want - got, offset + got);
        if (!n) return {};
        if (*n == 0) break;
        got += *n;
    }
    bytes.resize(got);
    // A line still being written waits for its line feed.
    const auto last = bytes.rfind('\n');
    // The five bytes "a\nb\nc" have their last line feed at index 3 and are cut to 4, so the next
    // read starts at c.
    bytes.resize(last == std::string::npos ? 0 : last + 1);
    return {std::move(bytes), true};
}

std::optional<std::uint64_t> size_of(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

// Whether the writer of a ".open" file is gone: no such process.
bool writer_gone(std::uint32_t pid) {
    // A larger value would turn negative as pid_t, and a negative pid names a process group, not a
    // process.
    if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return true;
    // Signal 0 delivers nothing and just tests for the process. Only ESRCH proves it gone; a
    // refusal for lack of permission means that it exists.
    auto probed = platform::processes::send_signal(static_cast<pid_t>(pid), 0);
    return !probed && probed.error().os_error == ESRCH;
}

bool older_than(const std::string& path, std::chrono::seconds age) {
    std::error_code ec;
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) return false;
    return fs::file_time_type::clock::now() - mtime >= age;
}

}  // namespace

// Cleans, compresses and posts what the cycle has gathered, then empties the batch whatever the
// outcome. False means the offsets have not moved and the same lines will be read again later.
bool Uploader::send(Cycle& cycle) {
    std::string cleaned;
    std::uint64_t lines = 0;
    std::size_t start = 0;
    while (start < cycle.body.size()) {
        std::size_t end = cycle.body.find('\n', start);
        if (end == std::string::npos) end = cycle.body.size();
        const std::string_view line(cycle.body.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        auto kept = clean_line(line);
        if (!kept) continue;
        cleaned += *kept;
        cleaned += '\n';
        ++lines;
    }
    BatchHeader header;
    header.install = cycle.identity.install_id;
    header.support_id = support_id(cycle.identity.install_id);
    header.name = cycle.name;
    header.app_version = meta_.app_version;
    header.build = meta_.build;
    header.channel = meta_.channel;
    header.os = meta_.os;
    header.os_version = meta_.os_version;
    header.arch = meta_.arch;
    header.sent_at = now_ms();
    header.lines = lines;
    std::string batch = record::write_text(header);
    batch += '\n';
    batch += cleaned;

    bool accepted = false;
    if (auto compressed = gzip(batch)) {
        if (auto status = transport(endpoint_, *compressed, cycle.identity.install_id)) {
            // Other codes, such as 429 or 500, leave accepted false, just like a failed gzip or
            // transport, so the lines stay for a later cycle.
            if (*status >= 200 && *status <= 299) {
                accepted = true;
            } else if (*status == 400 || *status == 413 || *status == 422) {
                // The service will never take this data: skip it for good.
                record("telemetry.upload_rejected", Level::warn,
                       {{"status", Value::u64(*status)}, {"lines", Value::u64(lines)}});
                // Counting this as accepted moves the offsets past the batch; otherwise the same
                // refused lines would come first in the next cycle and hold up what follows.
                accepted = true;
            }
        }
    }
    if (accepted) {
        ++cycle.report.batches;
        cycle.report.records += lines;
        cycle.report.bytes += cycle.body.size();
        // Done after each batch, not at the end of the cycle, so that a later failure does not
        // undo the progress of this one.
        for (auto& [name, offset] : cycle.pending) cycle.offsets[name] = offset;
        (void)save_offsets(spool_dir_, cycle.offsets);
    } else {
        cycle.report.failed = true;
    }
    cycle.body.clear();
    cycle.lines = 0;
    cycle.pending.clear();
    return accepted;
}

void Uploader::clean_up(const std::vector<SpoolEntry>& files, Offsets& offsets) const {
    for (const SpoolEntry& file : files) {
        const auto size = size_of(file.path);
        const auto stored = offsets.find(file.name);
        const std::uint64_t sent = stored == offsets.end() ? 0 : stored->second;
        // With an offset of 480 a file of 500 bytes stays; with 500 it goes on to the tests below.
        // So does an empty file, which has nothing to send.
        if (size && sent < *size) continue;  // unsent data stays
        bool remove = file.parsed.finished;
        if (!remove) {
            // Never the live file of a running writer, unless it is a day old.
            remove = older_than(file.path, open_file_max_age) || writer_gone(file.parsed.pid);
        }
        // The offset goes only with the file: erased while the file remained, it would make the
        // next cycle send everything again.
        if (remove && platform::remove_file(file.path)) offsets.erase(file.name);
    }
}

CycleReport Uploader::run_cycle_with(bool forced) {
    (void)forced;  // a forced cycle respects the user's choice like any other
    const Config config = Config::load(state_dir_);
    if (!config.upload) {
        // The folder still has to be kept small when nothing is sent from it.
        spool::prune(spool_dir_, spool::folder_limit_bytes);
        CycleReport report;
        report.declined = true;
        return report;
    }
    auto identity = Identity::load_or_create(state_dir_);
    if (!identity) {
        CycleReport report;
        report.failed = true;
        return report;
    }
    Cycle cycle;
    cycle.identity = std::move(*identity);
    cycle.name = config.effective_name();
    cycle.offsets = load_offsets(spool_dir_);

    std::vector<SpoolEntry> files = list_spool(spool_dir_);
    // Oldest process start first, and the files of one writer in the order of their counters.
    std::sort(files.begin(), files.end(), [](const SpoolEntry& a, const SpoolEntry& b) {
        return std::tie(a.parsed.started_ms, a.parsed.pid, a.parsed.counter) <
               std::tie(b.parsed.started_ms, b.parsed.pid, b.parsed.counter);
    });

    for (const SpoolEntry& file : files) {
        const auto stored = cycle.offsets.find(file.name);
        const std::uint64_t offset = stored == cycle.offsets.end() ? 0 : stored->second;
        Chunk chunk = read_new_lines(file.path, offset);
        if (!chunk.ok || chunk.bytes.empty()) continue;
        // With a limit of 100 and chunks of 60, 30 and 40 bytes, the first two wait together as
        // 90; the third would make 130, so the 90 go out first. The test for an empty body lets a
        // chunk above the limit go alone.
        if (!cycle.body.empty() && cycle.body.size() + chunk.bytes.size() > batch_limit_bytes) {
            // The chunk just read is not in pending yet, so its offset is unchanged and a later
            // cycle reads it again.
            if (!send(cycle)) break;
        }
        cycle.lines += static_cast<std::uint64_t>(std::count(chunk.bytes.begin(), chunk.bytes.end(), '\n'));
        cycle.body += chunk.bytes;
        cycle.pending.emplace_back(file.name, offset + chunk.bytes.size());
    }
    if (!cycle.body.empty() && !cycle.report.failed) (void)send(cycle);

    clean_up(files, cycle.offsets);
    // Drops entries whose file is gone, for example deleted by prune, so that the stored list does
    // not keep growing.
    for (auto it = cycle.offsets.begin(); it != cycle.offsets.end();) {
        std::error_code ec;
        if (!fs::exists(spool_dir_ + "/" + it->first, ec)) {
            it = cycle.offsets.erase(it);
        } else {
            ++it;
        }
    }
    (void)save_offsets(spool_dir_, cycle.offsets);
    spool::prune(spool_dir_, spool::folder_limit_bytes);
    return cycle.report;
}

// ---------------------------------------------------------------------------
// The thread.

void Uploader::run(RequestQueue& queue) {
    using clock = std::chrono::steady_clock;
    const std::string marker = spool_dir_ + "/" + std::string(urgent_name);
    // Set back so that the first cycle falls due after first_due: with an interval of 60 and a
    // first_due of 5, last lies 55 in the past and 60 is reached 5 later.
    clock::time_point last = clock::now() - schedule.interval + schedule.first_due;
    bool open = true;
    for (;;) {
        if (open) {
            std::shared_ptr<Request> request;
            switch (queue.wait(schedule.tick, request)) {
                case RequestQueue::Got::request: {
                    // The events of this moment go with it.
                    if (is_enabled()) flush(flush_before_cycle);
                    (void)platform::remove_file(marker);
                    const CycleReport report = run_cycle_with(true);
                    if (!report.failed) last = clock::now();
                    request->reply.set_value(report);
                    continue;
                }
                case RequestQueue::Got::closed:
                    // A closed queue makes wait return at once, so from here on the loop sleeps
                    // for the tick itself instead of spinning. Uploads go on by schedule and
                    // marker.
                    open = false;
                    std::this_thread::sleep_for(schedule.tick);
                    break;
                case RequestQueue::Got::timed_out: break;
            }
        } else {
            std::this_thread::sleep_for(schedule.tick);
        }
        std::error_code ec;
        const bool urgent = fs::exists(marker, ec);
        if (!urgent && clock::now() - last < schedule.interval) continue;
        (void)platform::remove_file(marker);
        // The marker was removed before the cycle, so an incident during it can leave a new one
        // for the next tick. When an overdue cycle fails, last stays as it was and the next tick
        // tries again.
        if (!run_cycle_with(false).failed) last = clock::now();
    }
}

platform::Result<UploadHandle> Uploader::spawn(Uploader uploader) {
    auto queue = std::make_shared<RequestQueue>();
    // Made before the thread starts, so the queue already counts a sender; otherwise the first
    // wait could find it closed.
    UploadHandle handle(queue);
    try {
        // The thread owns the uploader and shares the queue, so it does not depend on the caller's
        // objects. It is detached and the loop in run has no exit, so nobody can join it.
        std::thread([uploader = std::move(uploader), queue]() mutable {
            platform::set_current_thread_name(thread_name);
            uploader.run(*queue);
        }).detach();
    } catch (const std::system_error& error) {
        return platform::fail(platform::ErrorKind::other, error.what());
    }
    return handle;
}

}  // namespace pemu::telemetry::upload
