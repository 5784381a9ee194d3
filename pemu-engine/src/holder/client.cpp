/*
 * Talks to a holder process over its local socket in two ways. Control requests each open a
 * connection, send one JSON line and read one back. Terminal input and resizes prefer a lasting
 * stream of binary frames, each acknowledged before the next, which is negotiated on first use and
 * shared under a mutex. When the holder offers no stream, they fall back to single requests. A
 * failed send drops the stream, so the next write or resize negotiates again.
 */
#include "pemu/engine/holder/client.hpp"

#include <sys/socket.h>

#include <array>
#include <exception>

#include "pemu/engine/holder/socket.hpp"
#include "pemu/platform/signals.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/term/replies.hpp"

namespace pemu::engine {

namespace ss = platform::stream_socket;
using platform::ErrorKind;

namespace {

constexpr std::size_t stat_reply_bound = 16'384;
constexpr std::size_t first_frame_capacity = 256;
// Tried in this order, so the newer version is used wherever the holder accepts it.
constexpr std::uint16_t input_versions[] = {2, 1};

HolderError connect_error(const platform::Error& error) {
    return HolderError::transport("connect: " + error.message);
}

// High byte first, whatever the byte order of the machine: 300 is 0x012C and goes out as 01 2C.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

// High byte first as well; a length of 5 goes out as 00 00 00 05.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

HolderRequest stat_request(bool line_probe) {
    HolderRequest r;
    r.op = HolderOperation::stat;
    // Left unset rather than set to false, so a plain stat does not ask about the probe at all.
    if (line_probe) r.line_probe = true;
    return r;
}

// Folds the two ways a stat can fail into one result: the request's own error is passed on, and a
// reply that is ok but lacks the stat becomes a transport error.
HolderResult<HolderStat> stat_of(HolderResult<HolderResponse> response) {
    if (!response) return std::unexpected(std::move(response.error()));
    if (!response->stat) return std::unexpected(HolderError::transport("stat response omitted stat"));
    return std::move(*response->stat);
}

}  // namespace

// ---------------------------------------------------------------------------
// The input stream.

HolderInputStream::HolderInputStream(platform::UniqueFd fd, std::uint16_t version)
    : fd_(std::move(fd)), version_(version) {
    // Room for small frames up front. send clears the buffer but reuses it for each frame, so
    // short input needs no new allocation.
    frame_.reserve(first_frame_capacity);
}

// Has three outcomes: an error when the exchange itself failed, an empty optional when the holder
// answered but does not take this version, and a stream otherwise. negotiate relies on the
// difference, since only a refusal makes it try the next version.
HolderResult<std::optional<HolderInputStream>> HolderInputStream::connect_version(
    const std::string& socket_path, std::uint16_t version) {
    auto fd = ss::connect(socket_path);
    if (!fd) return std::unexpected(connect_error(fd.error()));
    HolderRequest request;
    request.op = HolderOperation::stream;
    request.stream_version = version;
    if (auto sent = socket::write_json_line(fd->get(), request); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    auto reply = socket::read_json_line<HolderResponse>(fd->get());
    if (!reply) return std::unexpected(std::move(reply.error()));
    // An ok without the same version echoed is also a refusal; a reply that omits the version
    // compares unequal here.
    if (!reply->ok || reply->stream_version != version) {
        return std::optional<HolderInputStream>();
    }
    // The descriptor moves into the stream only now; on every earlier return it is closed with fd.
    return std::optional<HolderInputStream>(HolderInputStream(std::move(*fd), version));
}

namespace {

// How long a writer that gave up on a frame waits for the holder to say
// where it stopped: the holder looks at the stream between every piece it
// writes, so its answer comes at once unless it is stuck itself.
constexpr auto withdraw_grace = std::chrono::seconds(2);

// Exactly `buffer.size()` bytes before the deadline, or false.
bool receive_exact_before(int fd, std::span<char> buffer, platform::Deadline deadline) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = ss::receive_before(fd, buffer.subspan(filled), deadline);
        // Three endings count as failure: a socket error, the deadline passing (an empty optional)
        // and the peer closing (zero bytes). A short read is none of them and the loop goes on
        // from filled.
        if (!got || !*got || **got == 0) return false;
        filled += **got;
    }
    return true;
}

// The count that follows a refusal of a bytes frame; none from a holder
// that does not send one.
std::optional<std::uint64_t> refused_count(int fd, platform::Deadline deadline) {
    std::array<char, 8> bytes{};
    if (!receive_exact_before(fd, bytes, deadline)) return std::nullopt;
    std::uint64_t count = 0;
    // Eight bytes, highest first, so a tail of 01 2C after six zero bytes gives 300. The cast to
    // unsigned char matters where char is signed: 0xFF would otherwise widen to all ones and
    // overwrite the higher bytes.
    for (const char byte : bytes) count = (count << 8) | static_cast<unsigned char>(byte);
    return count;
}

HolderError not_read() { return HolderError::input_not_read(std::string(input_not_read_text)); }

}  // namespace

// Called when the deadline passes, either during sending (frame_sent false) or while waiting for
// the acknowledgement (true). went_in is set only when the amount is known, so a caller should
// pass it in empty.
HolderResult<void> HolderInputStream::withdraw(bool frame_sent, std::optional<std::uint64_t>* went_in) {
    // Closing our side tells the holder to stop; its answer says whether the
    // frame went in whole after all, or how much of it did.
    (void)::shutdown(fd_.get(), SHUT_WR);
    const platform::Deadline until = platform::Clock::now() + withdraw_grace;
    char ack = 0;
    auto got = ss::receive_before(fd_.get(), std::span<char>(&ack, 1), until);
    // End of file without an answer proves that nothing went in only if the frame was not sent
    // whole. After a complete frame the same silence leaves the amount unknown, which the next
    // check reports without a count.
    if (got && *got && **got == 0 && !frame_sent) {
        // The holder writes a frame only once it has all of it.
        if (went_in) *went_in = 0;
        return std::unexpected(not_read());
    }
    if (!got || !*got || **got == 0) return std::unexpected(not_read());
    if (ack == 0) return {};
    if (went_in) *went_in = refused_count(fd_.get(), until);
    return std::unexpected(not_read());
}

// Sends one frame and waits for its one-byte acknowledgement. A frame is the kind in one byte, the
// payload length in four and then the payload, so "hi" takes 7 bytes. With a deadline, failing to
// get the input taken is reported as input not read and may carry a count; without one the call
// waits as long as the holder does.
HolderResult<void> HolderInputStream::send(InputFrameKind kind, std::string_view payload,
                                           std::optional<platform::Deadline> deadline,
                                           std::optional<std::uint64_t>* went_in) {
    // Checked before anything is written, so an oversized payload puts no bytes on the stream.
    if (payload.size() > max_input_payload) {
        return std::unexpected(HolderError::invalid_request(
            "input stream payload is " + std::to_string(payload.size()) + " bytes; maximum is " +
            std::to_string(max_input_payload)));
    }
    frame_.clear();
    frame_.push_back(static_cast<char>(kind));
    put_u32(frame_, static_cast<std::uint32_t>(payload.size()));
    frame_.append(payload);
    if (deadline) {
        if (auto sent = ss::send_all_until(fd_.get(), frame_, *deadline); !sent) {
            // Only a timeout can be withdrawn, because the connection still works and the holder
            // can answer. Other errors mean the connection itself failed.
            if (sent.error().kind == platform::ErrorKind::timed_out) return withdraw(false, went_in);
            return std::unexpected(
                HolderError::transport("write input stream: " + sent.error().message));
        }
    } else if (auto sent = ss::send_all(fd_.get(), frame_); !sent) {
        return std::unexpected(HolderError::transport("write input stream: " + sent.error().message));
    }
    char ack = 0;
    platform::Result<std::size_t> got = std::size_t{0};
    if (deadline) {
        auto before = ss::receive_before(fd_.get(), std::span<char>(&ack, 1), *deadline);
        if (!before) {
            got = std::unexpected(before.error());
        } else if (!*before) {
            // The whole frame is out but the deadline passed without an acknowledgement, so the
            // holder may have written some or all of it.
            return withdraw(true, went_in);
        } else {
            got = **before;
        }
    } else {
        got = ss::receive(fd_.get(), std::span<char>(&ack, 1));
    }
    if (!got) {
        return std::unexpected(
            HolderError::transport("read input acknowledgement: " + got.error().message));
    }
    if (*got == 0) {
        return std::unexpected(
            HolderError::transport("read input acknowledgement: unexpected end of file"));
    }
    if (ack != 0 && deadline) {
        // The holder refuses a frame its terminal would not take, and says
        // how much of it went in.
        if (went_in && kind == InputFrameKind::bytes) {
            *went_in = refused_count(fd_.get(), platform::Clock::now() + withdraw_grace);
        }
        return std::unexpected(not_read());
    }
    if (ack != 0) {
        return std::unexpected(HolderError::rejected(
            "input stream returned acknowledgement " +
            std::to_string(static_cast<unsigned>(static_cast<unsigned char>(ack)))));
    }
    return {};
}

InputTransport::State InputTransport::state() const {
    // Tested before the stream, so a holder known to lack streams is not asked again by negotiate.
    if (unsupported) return State::unsupported;
    return stream ? State::stream : State::not_negotiated;
}

// ---------------------------------------------------------------------------
// The shared transport and its lock. A thread that leaves by an exception
// while holding the lock may have left a frame half written, so the
// transport is marked poisoned and refuses every later write.

struct HolderClient::SharedInput {
    std::mutex mutex;
    InputTransport transport;
    bool poisoned = false;
};

namespace {

// Holds the mutex for a scope and marks the shared state poisoned when that scope is left by an
// exception. Callers must check poisoned themselves after locking.
template <class Shared>
class InputLock {
  public:
    explicit InputLock(Shared& shared)
        : shared_(shared), lock_(shared.mutex), exceptions_(std::uncaught_exceptions()) {}
    ~InputLock() {
        // Runs before the member lock_ is destroyed, so the flag is set with the mutex still held
        // and the next thread sees it. After unlock() the transport is no longer in use, and an
        // exception then poisons nothing.
        if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) shared_.poisoned = true;
    }
    InputLock(const InputLock&) = delete;
    InputLock& operator=(const InputLock&) = delete;
    void unlock() { lock_.unlock(); }

  private:
    Shared& shared_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

// Negotiates when not negotiated: version 2, then 1, then unsupported. An
// error leaves the transport not negotiated.
HolderResult<void> negotiate(InputTransport& transport, const std::string& socket_path) {
    if (transport.state() != InputTransport::State::not_negotiated) return {};
    for (const std::uint16_t version : input_versions) {
        auto stream = HolderInputStream::connect_version(socket_path, version);
        if (!stream) return std::unexpected(std::move(stream.error()));
        if (*stream) {
            transport.stream = std::move(*stream);
            return {};
        }
    }
    // Set only after the holder has refused both versions. A connection error returns earlier, so
    // a holder that is briefly out of reach is not written off.
    transport.unsupported = true;
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// The client.

HolderClient::HolderClient(std::string socket_path)
    : socket_path_(std::move(socket_path)), input_(std::make_shared<SharedInput>()) {}

// Turns a reply that is not ok into a rejected error, so callers that get a response know the
// holder accepted it. The connection closes on return.
HolderResult<HolderResponse> HolderClient::request(const HolderRequest& request) const {
    auto fd = ss::connect(socket_path_);
    if (!fd) return std::unexpected(connect_error(fd.error()));
    if (auto sent = socket::write_json_line(fd->get(), request); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    auto reply = socket::read_json_line<HolderResponse>(fd->get());
    if (!reply) return reply;
    if (!reply->ok) {
        return std::unexpected(HolderError::rejected(reply->error.value_or("unknown error")));
    }
    return reply;
}

HolderResult<HolderStat> HolderClient::stat() const { return stat_of(request(stat_request(false))); }

HolderResult<HolderStat> HolderClient::stat_with_line_probe() const {
    return stat_of(request(stat_request(true)));
}

// Connecting, sending and reading share one deadline, so the whole call is bounded and not each
// step. The error kinds differ on purpose for callers: not_connected for a refusal, invalid_data
// for a reply that can't be used.
platform::Result<HolderStat> HolderClient::stat_until(platform::Deadline deadline) const {
    namespace us = platform::unix_socket;
    auto fd = us::connect_until(socket_path_, deadline);
    if (!fd) return std::unexpected(fd.error());
    const std::string line = socket::json_line(stat_request(false));
    if (auto left = us::remaining(deadline); !left) return std::unexpected(left.error());
    if (auto sent = ss::send_all_until(fd->get(), line, deadline); !sent) {
        return std::unexpected(sent.error());
    }
    auto reply_line = us::read_line_until(fd->get(), deadline, stat_reply_bound);
    if (!reply_line) return std::unexpected(reply_line.error());
    auto reply = record::read_bytes<HolderResponse>(*reply_line);
    if (!reply) return platform::fail(ErrorKind::invalid_data, "invalid Holder stat reply");
    // Looked at again after parsing, so a reply that came too late is reported as late even when
    // its content is good.
    if (auto left = us::remaining(deadline); !left) return std::unexpected(left.error());
    if (!reply->ok) return platform::fail(ErrorKind::not_connected, "Holder rejected stat");
    if (!reply->stat) return platform::fail(ErrorKind::invalid_data, "Holder omitted stat");
    return std::move(*reply->stat);
}

HolderResult<std::vector<HolderProcessSample>> HolderClient::signal(int local_signal) const {
    // Peers number signals as macOS does; the one table translates.
    const auto wire = platform::signals::to_wire(local_signal);
    if (!wire) {
        return std::unexpected(HolderError::invalid_request("signal requires a valid sig"));
    }
    HolderRequest r;
    r.op = HolderOperation::signal;
    r.sig = static_cast<std::int32_t>(*wire);
    auto reply = request(r);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A reply without a process tree is still a success and gives an empty list.
    return std::move(reply->tree).value_or(std::vector<HolderProcessSample>{});
}

// Cuts the input into frames of at most max_input_payload bytes and sends them in order under the
// lock, so input from two threads can't mix within one call.
HolderResult<void> HolderClient::write(std::string_view bytes) const {
    InputLock lock(*input_);
    if (input_->poisoned) return std::unexpected(HolderError::transport("input stream lock poisoned"));
    InputTransport& transport = input_->transport;
    if (auto ready = negotiate(transport, socket_path_); !ready) return ready;
    if (transport.stream) {
        // No bytes at all still make one (empty) frame: the caller learns that
        // the stream is alive.
        std::size_t at = 0;
        // One deadline for all the pieces together, so a long paste gets no more time than a
        // single key.
        const platform::Deadline deadline = platform::Clock::now() + input_write_bound;
        do {
            const std::string_view piece = bytes.substr(at, max_input_payload);
            std::optional<std::uint64_t> went_in;
            if (auto sent = transport.stream->send(InputFrameKind::bytes, piece, deadline, &went_in);
                !sent) {
                // After a failure the two sides may disagree about where a frame ends, so the
                // stream can't be used again.
                transport.stream.reset();
                if (sent.error().is_input_not_read() && went_in) {
                    return std::unexpected(HolderError::input_not_read(
                        std::string(input_not_read_text) + "; " + std::to_string(at + *went_in) +
                        " of " + std::to_string(bytes.size()) + " bytes went in"));
                }
                return sent;
            }
            at += piece.size();
        } while (at < bytes.size());
        return {};
    }
    // The request uses a connection of its own, so other threads need not wait for it.
    lock.unlock();
    HolderRequest r;
    r.op = HolderOperation::write;
    // Raw terminal bytes need not be valid text for a JSON string, hence the base64.
    r.data = term::base64_encode(bytes);
    auto reply = request(r);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

HolderResult<void> HolderClient::resize_with_pixels(std::uint16_t cols, std::uint16_t rows,
                                                    std::uint16_t pixel_width,
                                                    std::uint16_t pixel_height) const {
    InputLock lock(*input_);
    if (input_->poisoned) return std::unexpected(HolderError::transport("input stream lock poisoned"));
    InputTransport& transport = input_->transport;
    if (auto ready = negotiate(transport, socket_path_); !ready) return ready;
    if (transport.stream) {
        std::string payload;
        put_u16(payload, cols);
        put_u16(payload, rows);
        InputFrameKind kind = InputFrameKind::resize;
        // Pixel sizes need version 2 and at least one value that is not zero; otherwise the plain
        // four-byte resize is sent. With them, 80 by 24 cells and 800 by 480 pixels give 00 50 00
        // 18 03 20 01 E0.
        if ((pixel_width != 0 || pixel_height != 0) && transport.stream->version() > 1) {
            put_u16(payload, pixel_width);
            put_u16(payload, pixel_height);
            kind = InputFrameKind::resize_with_pixels;
        }
        // Sent without a deadline, so this waits for the acknowledgement with the lock held, and
        // any answer but zero comes back as rejected.
        if (auto sent = transport.stream->send(kind, payload); !sent) {
            transport.stream.reset();
            return sent;
        }
        return {};
    }
    lock.unlock();
    HolderRequest r;
    r.op = HolderOperation::resize;
    // The fallback request carries only the cells; the pixel sizes are dropped.
    r.cols = cols;
    r.rows = rows;
    auto reply = request(r);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

// Only reports and never negotiates, so the state is not_negotiated before the first write or
// resize and again after a failed send.
InputTransport::State HolderClient::input_state() const {
    std::lock_guard lock(input_->mutex);
    return input_->transport.state();
}

}  // namespace pemu::engine
