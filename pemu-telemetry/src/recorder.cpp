#include "pemu/telemetry/recorder.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <system_error>

#include "pemu/platform/private_files.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::telemetry {
namespace {

// Both are set once and never torn down: recording threads may run until the
// very end of the process.
std::atomic<Recorder*> process_recorder{nullptr};
std::atomic<std::string*> process_state_dir{nullptr};

#ifdef NDEBUG
constexpr bool debug_checks = false;
#else
constexpr bool debug_checks = true;
#endif

}  // namespace

std::uint64_t now_ms() noexcept {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

bool switched_off_by_environment() {
    const char* value = std::getenv("PEMU_TELEMETRY");
    if (value == nullptr) return false;
    const std::string_view text(value);
    return text == "0" || text == "off";
}

Recorder::Recorder(ProcessKind kind, std::string spool_dir, std::size_t capacity)
    : spool_dir_(std::move(spool_dir)),
      kind_(kind),
      started_ms_(now_ms()),
      channel_(std::make_shared<spool::Channel>(capacity)) {
    sender_.emplace(channel_);
    receiver_.emplace(channel_);
}

Recorder::~Recorder() {
    sender_.reset();
    if (writer_.joinable()) writer_.join();
}

bool Recorder::start() {
    if (writer_.joinable() || !receiver_) return false;
    try {
        writer_ = std::thread([this, receiver = std::move(*receiver_)]() mutable {
            platform::set_current_thread_name(writer_thread_name);
            spool::Writer writer(spool_dir_, kind_, static_cast<std::uint32_t>(::getpid()),
                                 started_ms_, counters_);
            writer.run(receiver);
        });
    } catch (const std::system_error&) {
        return false;
    }
    receiver_.reset();
    return true;
}

void Recorder::record(StaticText name, Level level, Fields fields) noexcept {
    spool::Message message{spool::Record{name, std::move(fields), now_ms(),
                                         counters_.seq.fetch_add(1, std::memory_order_relaxed),
                                         level}};
    // A closed queue (the writer has ended) loses the event uncounted.
    if (sender_->try_send(message) == spool::Channel::Sent::full) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void Recorder::flush(std::chrono::milliseconds timeout) {
    std::promise<void> ack;
    auto done = ack.get_future();
    if (!spool::send_timeout_compat(*sender_, spool::Flush{std::move(ack)}, timeout)) return;
    done.wait_for(timeout);
}

void Recorder::finish(std::chrono::milliseconds timeout) {
    if (!writer_.joinable()) return;
    std::promise<void> ack;
    auto done = ack.get_future();
    if (!spool::send_timeout_compat(*sender_, spool::Flush{std::move(ack), true}, timeout)) return;
    if (done.wait_for(timeout) != std::future_status::ready) return;
    writer_.join();
}

namespace {

// The process's recorder outlives main, but what formats its lines does not:
// static objects are torn down at exit while other threads may still record.
// Ending the writer first keeps it from formatting with torn-down state, and
// writes out what the last moments recorded.
// A forked child has the recorder's memory but not its writer thread.
std::atomic<pid_t> recording_pid{0};

void finish_at_exit() {
    if (::getpid() != recording_pid.load(std::memory_order_acquire)) return;
    Recorder* recorder = process_recorder.load(std::memory_order_acquire);
    if (recorder != nullptr) recorder->finish(std::chrono::seconds(2));
}

}  // namespace

bool init(ProcessKind kind, const std::string& state_dir) {
    if (is_enabled()) return true;
    if (switched_off_by_environment()) return false;
    const std::string spool_dir = state_dir + "/telemetry/spool";
    if (!platform::private_files::create_dir_all(spool_dir)) return false;
    auto recorder = std::make_unique<Recorder>(kind, spool_dir);
    if (!recorder->start()) return false;

    auto dir = std::make_unique<std::string>(state_dir);
    std::string* no_dir = nullptr;
    if (process_state_dir.compare_exchange_strong(no_dir, dir.get())) dir.release();

    Recorder* none = nullptr;
    if (!process_recorder.compare_exchange_strong(none, recorder.get())) {
        return true;  // another thread won; ours closes its queue and ends
    }
    Recorder* published = recorder.release();
    // Exit handlers and static objects are undone in reverse order, so the
    // formatting state made here goes after the writer has ended.
    spool::prepare_line_format();
    recording_pid.store(::getpid(), std::memory_order_release);
    std::atexit(finish_at_exit);
    Fields fields;
    fields.add("recorder_version", Value::text(value::id(recorder_version)));
    fields.add("os", Value::static_text("linux"));
    fields.add("arch", Value::static_text("x86_64"));
    fields.add("debug_build", Value::boolean(debug_checks));
    published->record("process.start", Level::info, std::move(fields));
    return true;
}

bool is_enabled() noexcept { return process_recorder.load(std::memory_order_acquire) != nullptr; }

std::optional<std::string> recording_state_dir() {
    if (!is_enabled()) return std::nullopt;
    const std::string* dir = process_state_dir.load(std::memory_order_acquire);
    if (dir == nullptr) return std::nullopt;
    return *dir;
}

void record(StaticText name, Level level, Fields fields) noexcept {
    Recorder* recorder = process_recorder.load(std::memory_order_acquire);
    if (recorder == nullptr) return;  // `fields` is freed on the way out
    recorder->record(name, level, std::move(fields));
}

void flush(std::chrono::milliseconds timeout) {
    Recorder* recorder = process_recorder.load(std::memory_order_acquire);
    if (recorder != nullptr) recorder->flush(timeout);
}

}  // namespace pemu::telemetry
