#include "pemu/engine/holder/output_stream.hpp"

#include <cstring>

#include "pemu/engine/holder/socket.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace pemu::engine {

namespace ss = platform::stream_socket;

namespace {

constexpr std::string_view header_eof = "read output stream: unexpected end of file";
constexpr std::string_view payload_eof = "read output frame: unexpected end of file";
constexpr std::string_view stream_read = "read output stream: ";

std::uint64_t get_be(const unsigned char* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace

HolderOutputStream::HolderOutputStream(platform::UniqueFd fd) : fd_(std::move(fd)) {}

HolderResult<std::optional<HolderOutputStream>> HolderOutputStream::open(
    const std::string& socket_path, std::optional<std::uint64_t> resume_from) {
    auto fd = ss::connect(socket_path);
    if (!fd) return std::unexpected(HolderError::transport("connect: " + fd.error().message));
    // A refused size only costs throughput.
    (void)ss::set_receive_buffer(fd->get(), reader_bytes);

    HolderRequest request;
    request.op = HolderOperation::output_stream;
    request.stream_version = 1;
    request.resume_from = resume_from;
    if (auto sent = socket::write_json_line(fd->get(), request); !sent) {
        return std::unexpected(std::move(sent.error()));
    }

    // The reply goes through the stream's own reader: frames the holder sends
    // right behind it stay buffered for the first reads.
    HolderOutputStream stream(std::move(*fd));
    std::string line;
    while (line.size() < max_reply_bytes) {
        if (stream.unread() == 0) {
            auto got = stream.fill(std::nullopt, "read: ");
            if (!got) return std::unexpected(std::move(got.error()));
            if (**got == 0) break;
        }
        const std::size_t take = std::min(stream.unread(), max_reply_bytes - line.size());
        const std::string_view chunk(stream.data_.get() + stream.begin_, take);
        const auto newline = chunk.find('\n');
        const std::size_t used = newline == std::string_view::npos ? take : newline + 1;
        line.append(chunk.substr(0, used));
        stream.begin_ += used;
        if (newline != std::string_view::npos) break;
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();

    auto reply = record::read_bytes<HolderResponse>(line);
    if (!reply) {
        return std::unexpected(HolderError::invalid_request("decode: " + reply.error().display()));
    }
    if (!reply->ok || reply->stream_version != std::optional<std::uint16_t>(1) ||
        !reply->start_offset) {
        return std::optional<HolderOutputStream>();
    }
    stream.start_offset_ = *reply->start_offset;
    stream.resumed_ = resume_from.has_value() && reply->resumed.value_or(false);
    return std::optional<HolderOutputStream>(std::move(stream));
}

HolderResult<std::optional<std::size_t>> HolderOutputStream::fill(
    std::optional<Clock::time_point> deadline, std::string_view failure_prefix) {
    if (!data_) {
        // Not value-initialised: the pages stay untouched until bytes land.
        data_.reset(new char[reader_bytes]);
        begin_ = end_ = 0;
    }
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == reader_bytes) {
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    const std::span<char> room(data_.get() + end_, reader_bytes - end_);
    std::size_t got = 0;
    if (deadline) {
        auto r = ss::receive_before(fd_.get(), room, *deadline);
        if (!r) return std::unexpected(HolderError::transport(std::string(failure_prefix) + r.error().message));
        if (!*r) return std::optional<std::size_t>();
        got = **r;
    } else {
        auto r = ss::receive(fd_.get(), room);
        if (!r) return std::unexpected(HolderError::transport(std::string(failure_prefix) + r.error().message));
        got = *r;
    }
    end_ += got;
    return std::optional<std::size_t>(got);
}

HolderResult<void> HolderOutputStream::read_begun(char* out, std::size_t count,
                                                  std::string_view eof_message,
                                                  HolderError::Mark eof_mark) {
    while (count > 0) {
        if (unread() == 0) {
            if (count >= reader_bytes / 2) {
                // Large remainders skip the buffer: one copy fewer.
                auto r = ss::receive(fd_.get(), std::span<char>(out, count));
                if (!r) return std::unexpected(HolderError::transport(std::string(stream_read) + r.error().message));
                if (*r == 0) return std::unexpected(HolderError::transport(std::string(eof_message), eof_mark));
                out += *r;
                count -= *r;
                continue;
            }
            auto got = fill(std::nullopt, stream_read);
            if (!got) return std::unexpected(std::move(got.error()));
            if (**got == 0) return std::unexpected(HolderError::transport(std::string(eof_message), eof_mark));
        }
        const std::size_t take = std::min(count, unread());
        std::memcpy(out, data_.get() + begin_, take);
        begin_ += take;
        out += take;
        count -= take;
    }
    return {};
}

HolderResult<std::optional<std::uint64_t>> HolderOutputStream::read_frame(
    std::chrono::nanoseconds wait, std::string& buffer) {
    if (unread() == 0) {
        // On Linux a zero socket time-out would mean "for ever"; a deadline
        // that is already reached takes only what is readable now.
        const auto deadline = Clock::now() + std::max(wait, std::chrono::nanoseconds(1));
        auto got = fill(deadline, stream_read);
        if (!got) return std::unexpected(std::move(got.error()));
        if (!*got) return std::optional<std::uint64_t>();
        if (**got == 0) {
            return std::unexpected(
                HolderError::transport(std::string(header_eof), HolderError::Mark::stream_ended));
        }
    }
    unsigned char header[header_bytes];
    if (auto r = read_begun(reinterpret_cast<char*>(header), header_bytes, header_eof,
                            HolderError::Mark::stream_ended);
        !r) {
        broken_ = r.error();
        return std::unexpected(std::move(r.error()));
    }
    const std::uint64_t offset = get_be(header, 8);
    const std::uint64_t length = get_be(header + 8, 4);
    if (length > max_frame_bytes) {
        broken_ = HolderError::rejected("output frame is " + std::to_string(length) +
                                        " bytes; maximum is " + std::to_string(max_frame_bytes));
        return std::unexpected(*broken_);
    }
    const std::size_t old_size = buffer.size();
    // A plain resize: g++ 12's resize_and_overwrite leaves a grown string
    // with bytes that were never written, which reached the screen.
    buffer.resize(old_size + static_cast<std::size_t>(length));
    HolderResult<void> payload =
        read_begun(buffer.data() + old_size, static_cast<std::size_t>(length), payload_eof,
                   HolderError::Mark::none);
    if (!payload) {
        buffer.resize(old_size);
        broken_ = payload.error();
        return std::unexpected(std::move(payload.error()));
    }
    return std::optional<std::uint64_t>(offset);
}

HolderResult<std::optional<std::uint64_t>> HolderOutputStream::read_frame_into(
    std::chrono::nanoseconds wait, std::string& buffer) {
    if (broken_) return std::unexpected(*broken_);
    return read_frame(wait, buffer);
}

HolderResult<std::optional<std::uint64_t>> HolderOutputStream::next_run_into(
    std::chrono::nanoseconds wait, std::size_t max_bytes, std::string& buffer) {
    buffer.clear();
    HolderResult<std::optional<std::uint64_t>> first = std::optional<std::uint64_t>{};
    if (held_frame_) {
        // The frame that ended the previous run begins this one.
        first = held_frame_->first;
        buffer.swap(held_frame_->second);
        held_frame_.reset();
    } else {
        first = read_frame_into(wait, buffer);
        if (!first || !*first) return first;
    }
    const bool burst = last_run_ && Clock::now() - *last_run_ < coalesce_window;
    std::optional<Clock::time_point> coalescing_since;
    while (buffer.size() < max_bytes) {
        std::chrono::nanoseconds next_wait{0};
        if ((buffer.size() >= coalesce_floor || burst) && buffer.size() < coalesce_ceiling) {
            const auto now = Clock::now();
            if (!coalescing_since) coalescing_since = now;
            if (now - *coalescing_since < coalesce_window) next_wait = coalesce_wait;
        }
        // An error here belongs to the next run; this one keeps its frames.
        const std::size_t before = buffer.size();
        auto more = read_frame_into(next_wait, buffer);
        if (!more || !*more) break;
        if (**more != **first + before) {
            // Frames that do not follow on (the holder skipped output the
            // reader fell behind on) start the next run: the reader must see
            // the gap to fill it from the log.
            held_frame_.emplace(**more, buffer.substr(before));
            buffer.resize(before);
            break;
        }
    }
    last_run_ = Clock::now();
    return first;
}

void HolderOutputStream::release_idle_buffer() {
    if (end_ != begin_) return;
    data_.reset();
    begin_ = end_ = 0;
}

}  // namespace pemu::engine
