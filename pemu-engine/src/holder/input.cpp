// Input of a held session: acknowledged input streams served on "input"
// lanes, and the one terminal write that they and the `write` request share.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "holder/session_shared.hpp"
#include "pemu/engine/holder/client.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/reactor.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace pemu::engine::holder {

namespace {

namespace ss = platform::stream_socket;

constexpr auto unwritable_limit = std::chrono::milliseconds(1000);
// How often a write waiting for room in an open line looks at the mode again.
constexpr auto line_room_first_pause = std::chrono::milliseconds(1);
constexpr auto line_room_longest_pause = std::chrono::milliseconds(16);
constexpr std::size_t header_bytes = 5;
constexpr char ack_done = 0;
constexpr char ack_refused = 1;

// Gives one write non-blocking semantics while the pump holds the master's
// description in blocking mode, and gives the pump its mode back after.
class WriteFlags {
  public:
    WriteFlags(int fd, bool restore) : fd_(fd), restore_(restore) {}
    WriteFlags(const WriteFlags&) = delete;
    ~WriteFlags() {
        if (restore_) (void)platform::poll::set_nonblocking(fd_, false);
    }

  private:
    int fd_;
    bool restore_;
};

// Exactly `length` bytes, unless the session ends or the peer goes.
bool read_stream_exact(Shared& session, int fd, std::string& buffer, std::size_t length) {
    buffer.resize(length);
    std::size_t filled = 0;
    while (filled < length) {
        if (session.finished.load()) return false;
        auto n = ss::receive(fd, std::span<char>(buffer.data() + filled, length - filled));
        if (!n) {
            const auto kind = n.error().kind;
            if (kind == platform::ErrorKind::would_block || kind == platform::ErrorKind::interrupted ||
                kind == platform::ErrorKind::timed_out) {
                continue;
            }
            return false;
        }
        if (*n == 0) return false;
        filled += *n;
    }
    return !session.finished.load() || length == 0;
}

std::uint16_t be16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

bool acknowledge(int fd, char code) { return ss::send_all(fd, std::string_view(&code, 1)).has_value(); }

// A refused bytes frame is answered with how many of its bytes went in, so
// that the writer can say what reached the program.
void refuse_bytes(int fd, std::size_t delivered) {
    std::string answer(1, ack_refused);
    for (int shift = 56; shift >= 0; shift -= 8) {
        answer.push_back(static_cast<char>((static_cast<std::uint64_t>(delivered) >> shift) & 0xff));
    }
    (void)ss::send_all(fd, answer);
}

// The writer sends nothing while it waits for a frame's answer: its end of
// the stream (or anything else) arriving then means that it gave up.
bool withdrawn(int fd) {
    if (fd < 0) return false;
    const int fds[] = {fd};
    auto seen = ss::poll_ready(fds, POLLIN, std::chrono::nanoseconds(0));
    return !seen || seen->front() != ss::Readiness::not_ready;
}

void serve_input_stream(const std::shared_ptr<Shared>& session, std::shared_ptr<InputStream> stream);

bool park_input(const std::shared_ptr<Shared>& session, const std::shared_ptr<InputStream>& stream) {
    auto* reactor = platform::Reactor::shared();
    if (!reactor) return false;
    std::weak_ptr<Shared> weak = session;
    auto id = reactor->when_readable(stream->fd.get(), [weak, stream]() mutable {
        auto woken = weak.lock();
        if (!woken || woken->finished.load()) return;
        if (spawn_lane(woken->spec.session_id, "input",
                       [woken, stream] { serve_input_stream(woken, stream); })) {
            return;
        }
        std::this_thread::sleep_for(lane_retry);
        (void)park_input(woken, stream);
    });
    return id.has_value();
}

void serve_input_stream(const std::shared_ptr<Shared>& session, std::shared_ptr<InputStream> stream) {
    const int fd = stream->fd.get();
    std::string header;
    std::string payload;
    payload.reserve(256);
    const bool can_park = platform::Reactor::shared() != nullptr;
    for (;;) {
        if (can_park) {
            pollfd waiter{fd, POLLIN, 0};
            const auto ready = platform::poll::poll_retrying(&waiter, 1, static_cast<int>(pump_idle.count()));
            if (ready && *ready == 0 && park_input(session, stream)) return;
        }
        if (!read_stream_exact(*session, fd, header, header_bytes)) return;
        const auto kind = static_cast<unsigned char>(header[0]);
        const std::uint32_t length = (static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 24) |
                                     (static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 16) |
                                     (static_cast<std::uint32_t>(static_cast<unsigned char>(header[3])) << 8) |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(header[4]));
        if (length > max_input_payload) {
            (void)acknowledge(fd, ack_refused);
            return;
        }
        if (!read_stream_exact(*session, fd, payload, length)) return;
        char answer = ack_refused;
        if (kind == static_cast<unsigned char>(InputFrameKind::bytes)) {
            auto written = write_pty(*session, payload, fd);
            if (!written) {
                refuse_bytes(fd, written.error().delivered);
                return;
            }
            answer = ack_done;
        } else if ((kind == static_cast<unsigned char>(InputFrameKind::resize) && length == 4) ||
                   (kind == static_cast<unsigned char>(InputFrameKind::resize_with_pixels) && length == 8)) {
            const std::uint16_t cols = be16(payload, 0);
            const std::uint16_t rows = be16(payload, 2);
            if (cols >= 2 && rows >= 2) {
                const std::uint16_t width = length == 8 ? be16(payload, 4) : 0;
                const std::uint16_t height = length == 8 ? be16(payload, 6) : 0;
                auto pty = session->pty.lock();
                (void)pty->resize_with_pixels(cols, rows, width, height);
                answer = ack_done;
            }
        }
        if (!acknowledge(fd, answer) || answer != ack_done) return;
        unpark_pump(session);
    }
}

}  // namespace

std::expected<void, PtyWriteFailure> write_pty(Shared& session, std::string_view bytes,
                                               int withdrawn_fd) {
    auto pty = session.pty.lock();
    auto writer = pty->writer();
    if (!writer) return std::unexpected(PtyWriteFailure{"PTY writer: " + writer.error().message, 0});
    const bool restore = session.reader_blocking.load();
    if (restore) (void)platform::poll::set_nonblocking(writer->fd(), true);
    const WriteFlags flags(writer->fd(), restore);
    const std::size_t total = bytes.size();
    bool canonical = false;
    auto stopped = [&](std::string message) {
        return std::unexpected(PtyWriteFailure{std::move(message), total - bytes.size()});
    };
    // A canonical-mode terminal drops what an unfinished line cannot keep
    // instead of holding the writer back, so such a write is told how much
    // went through, never that it all did.
    auto unwritable = [&] {
        std::string message = "PTY remained unwritable for 1 second";
        if (canonical) {
            message += " (" + std::to_string(total - bytes.size()) + " of " + std::to_string(total) +
                       " bytes delivered)";
        }
        return stopped(std::move(message));
    };
    auto stalled_since = std::chrono::steady_clock::now();
    auto pause = line_room_first_pause;
    while (!bytes.empty()) {
        // A program that reads slowly keeps taking bytes long after the
        // writer gave up; the rest is not typed once it has.
        if (withdrawn(withdrawn_fd)) return stopped("the writer withdrew the input");
        auto settings = pty->line_settings();
        canonical = settings && settings->canonical;
        std::size_t room = bytes.size();
        if (canonical) {
            room = session.typed_line.admissible(bytes, *settings);
        } else {
            session.typed_line.forget();
        }
        if (room == 0) {
            // Only the child leaving canonical mode makes the open line
            // readable; reading finished lines gives it no room.
            if (std::chrono::steady_clock::now() - stalled_since >= unwritable_limit) return unwritable();
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, line_room_longest_pause);
            continue;
        }
        auto n = writer->write(bytes.substr(0, room));
        if (n) {
            if (canonical) session.typed_line.delivered(bytes.substr(0, *n), *settings);
            bytes.remove_prefix(*n);
            stalled_since = std::chrono::steady_clock::now();
            pause = line_room_first_pause;
            continue;
        }
        const auto kind = n.error().kind;
        if (kind == platform::ErrorKind::interrupted) continue;
        if (kind != platform::ErrorKind::would_block) return stopped("PTY write: " + n.error().message);
        // The writer's stream is watched beside the terminal: giving up
        // ends the wait at once.
        std::array<pollfd, 2> waiters{pollfd{writer->fd(), POLLOUT, 0}, pollfd{withdrawn_fd, POLLIN, 0}};
        const nfds_t watched = withdrawn_fd >= 0 ? 2 : 1;
        const auto ready = platform::poll::poll_retrying(waiters.data(), watched,
                                                         static_cast<int>(unwritable_limit.count()));
        if (!ready || *ready == 0) return unwritable();
        if ((waiters[0].revents & POLLOUT) == 0) {
            if (watched == 2 && waiters[1].revents != 0) continue;
            return unwritable();
        }
        stalled_since = std::chrono::steady_clock::now();
    }
    return {};
}

void start_input_stream(const std::shared_ptr<Shared>& session, platform::UniqueFd connection) {
    auto stream = std::make_shared<InputStream>(std::move(connection));
    {
        auto list = session->input_streams.lock();
        std::erase_if(*list, [](const std::weak_ptr<InputStream>& s) { return s.expired(); });
        list->push_back(stream);
    }
    (void)spawn_lane(session->spec.session_id, "input",
                     [session, stream] { serve_input_stream(session, stream); });
}

}  // namespace pemu::engine::holder
