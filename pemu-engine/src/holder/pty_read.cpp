// The "pty" lane: reads the child's output, numbers every chunk with its log
// offset and feeds the "log" lane; parks the reader on the reactor when the
// child has been quiet for 2 s, and reads in blocking mode while output
// streams heavily.

#include <poll.h>
#include <signal.h>

#include <array>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "holder/session_shared.hpp"
#include "pemu/engine/holder/log_feed.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/reactor.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine::holder {

namespace {

constexpr std::size_t large_pass = 512;
constexpr std::uint32_t passes_to_block = 4;

// One log lane per pump run; the run's output is all in the log before the
// pump parks or stops.
class LogLane {
  public:
    explicit LogLane(std::shared_ptr<Shared> session) : session_(std::move(session)) {}
    LogLane(const LogLane&) = delete;
    ~LogLane() { close(); }

    void feed(std::string_view chunk) {
        if (!thread_) start();
        if (!feed_ || !feed_->push(chunk)) append_log(*session_, chunk);
    }

    void close() {
        if (feed_) feed_->close();
        if (thread_ && thread_->joinable()) thread_->join();
        thread_.reset();
        feed_.reset();
    }

  private:
    void start() {
        auto feed = std::make_shared<LogFeed>();
        auto thread = spawn_joinable_lane(session_->spec.session_id, "log",
                                          [feed, session = session_] {
                                              std::string batch;
                                              while (feed->take(batch)) {
                                                  append_log(*session, batch);
                                                  batch.clear();
                                                  if (batch.capacity() > LogFeed::batch_threshold) {
                                                      batch.shrink_to_fit();
                                                      batch.reserve(LogFeed::batch_threshold);
                                                  }
                                              }
                                              feed->close();
                                          });
        // Without a log lane this chunk is written here; the next one tries again.
        if (!thread) return;
        feed_ = std::move(feed);
        thread_.emplace(std::move(*thread));
    }

    std::shared_ptr<Shared> session_;
    std::shared_ptr<LogFeed> feed_;
    std::optional<std::thread> thread_;
};

void install_interrupt_handler_once() {
    // A function-local static, not call_once: the latter needs the thread
    // library linked in, which a build without the tests does not bring.
    static const bool installed = [] {
        platform::processes::install_interrupting_handler(SIGURG);
        return true;
    }();
    (void)installed;
}

// Under "pty", tried: a writer holding it keeps the mode for this pass.
void switch_mode(Shared& session, const pty::PtyStream& reader, bool blocking) {
    auto pty = session.pty.try_lock();
    if (!pty) return;
    if (platform::poll::set_nonblocking(reader.fd(), !blocking)) {
        session.reader_blocking.store(blocking);
    }
}

void restore_nonblocking(Shared& session, const pty::PtyStream& reader) {
    if (!session.reader_blocking.load()) return;
    auto pty = session.pty.lock();
    (void)platform::poll::set_nonblocking(reader.fd(), true);
    session.reader_blocking.store(false);
}

bool park_pump(const std::shared_ptr<Shared>& session, PumpLane& lane);

void wake_pump(const std::weak_ptr<Shared>& weak) {
    auto session = weak.lock();
    if (!session) return;
    auto lane = session->pump.lock();
    lane->parked.reset();
    if (lane->closed) return;
    if (spawn_pump(session, *lane)) return;
    std::this_thread::sleep_for(lane_retry);
    if (!park_pump(session, *lane)) {
        pemu::telemetry::record("holder.pump_unparkable", pemu::telemetry::Level::warn,
                          {{"session", pemu::telemetry::Value::text(session_field(*session))}});
    }
}

// Under "pump": hands the reader to the reactor; false leaves the lane as it was.
bool park_pump(const std::shared_ptr<Shared>& session, PumpLane& lane) {
    auto* reactor = platform::Reactor::shared();
    if (!reactor || !lane.reader) return false;
    std::weak_ptr<Shared> weak = session;
    auto id = reactor->when_readable(lane.reader->fd(), [weak] { wake_pump(weak); });
    if (!id) return false;
    lane.parked = *id;
    return true;
}

}  // namespace

void unpark_pump(const std::shared_ptr<Shared>& session) {
    auto* reactor = platform::Reactor::shared();
    if (!reactor) return;
    auto lane = session->pump.lock();
    if (!lane->parked || lane->closed) return;
    // A waiter that has run already (or is running) starts the lane itself.
    if (!reactor->cancel(*lane->parked)) return;
    lane->parked.reset();
    if (spawn_pump(session, *lane)) return;
    // No thread now: the reader waits in the reactor again.
    if (!park_pump(session, *lane)) {
        pemu::telemetry::record("holder.pump_unparkable", pemu::telemetry::Level::warn,
                          {{"session", pemu::telemetry::Value::text(session_field(*session))}});
    }
}

platform::Result<void> spawn_pump(const std::shared_ptr<Shared>& session, PumpLane& lane) {
    auto thread = spawn_joinable_lane(session->spec.session_id, "pty",
                                      [session] { pump_pty(session); });
    if (!thread) return std::unexpected(thread.error());
    // Left detached: a replaced handle belongs to a pump that has ended or is ending.
    if (lane.thread && lane.thread->joinable()) lane.thread->detach();
    lane.thread.emplace(std::move(*thread));
    return {};
}

void pump_pty(const std::shared_ptr<Shared>& session) {
    std::optional<pty::PtyStream> reader;
    {
        auto lane = session->pump.lock();
        reader = std::move(lane->reader);
        lane->reader.reset();
    }
    if (!reader) return;
    install_interrupt_handler_once();
    const int timeout_ms =
        platform::Reactor::shared() ? static_cast<int>(pump_idle.count()) : -1;

    std::vector<char> buffer(pump_buffer_bytes);
    LogLane log(session);
    bool blocking = session->reader_blocking.load();
    std::uint32_t large_passes = 0;

    for (;;) {
        if (session->finished.load()) break;
        if (!blocking) {
            std::array<pollfd, 2> fds{{{reader->fd(), POLLIN, 0},
                                       {session->wake.read.get(), POLLIN, 0}}};
            const auto polled = platform::poll::poll_retrying(fds.data(), fds.size(), timeout_ms);
            if (!polled) break;
            const int ready = *polled;
            if (ready == 0) {
                // Idle: the run's output goes to the log, then the reader is
                // parked (or, when the session is closing, left for its end).
                restore_nonblocking(*session, *reader);
                blocking = false;
                log.close();
                auto lane = session->pump.lock();
                lane->reader = std::move(reader);
                reader.reset();
                if (lane->closed) return;
                if (park_pump(session, *lane)) return;
                reader = std::move(lane->reader);
                lane->reader.reset();
                continue;
            }
            if (fds[0].revents == 0) continue;
        }

        std::size_t filled = 0;
        bool stop = false;
        for (;;) {
            auto n = reader->read(buffer.data() + filled, buffer.size() - filled);
            if (n) {
                if (*n == 0) {
                    stop = true;
                    break;
                }
                filled += *n;
                if (filled == buffer.size() || blocking) break;
                continue;
            }
            const auto kind = n.error().kind;
            if (kind == platform::ErrorKind::would_block) break;
            if (kind == platform::ErrorKind::interrupted) {
                if (blocking) break;
                continue;
            }
            stop = true;
            break;
        }
        if (filled > 0) {
            broadcast(session, std::string_view(buffer.data(), filled));
            log.feed(std::string_view(buffer.data(), filled));
        }
        if (stop || session->finished.load()) break;

        if (filled >= large_pass) {
            if (large_passes < UINT32_MAX) ++large_passes;
        } else {
            large_passes = 0;
        }
        const bool want_blocking = filled >= large_pass && (large_passes >= passes_to_block || blocking);
        if (want_blocking != blocking) {
            switch_mode(*session, *reader, want_blocking);
            blocking = session->reader_blocking.load();
        }
    }

    restore_nonblocking(*session, *reader);
    log.close();
    // The reader closes here: no pump runs again for this session.
}

}  // namespace pemu::engine::holder
