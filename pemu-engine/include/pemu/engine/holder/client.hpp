#pragma once

// The daemon's handle on one held session: one-shot requests over a fresh
// connection each (stat, signal, kill-tree through `request`), and the
// session's input transport, shared by every copy of the client so that
// input bytes and resizes from any thread reach the terminal in order.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/holder/protocol.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/local_socket.hpp"

namespace pemu::engine {

// Input frame kinds: input bytes, a resize, a resize with a pixel size (the
// last only on version-2 streams).
enum class InputFrameKind : std::uint8_t { bytes = 1, resize = 2, resize_with_pixels = 3 };

inline constexpr std::size_t max_input_payload = 1'048'576;

// Input written into a session's program never waits longer than this for
// the program to take it: a program that stops reading must not hold up
// whoever writes (and the locks the writer holds).
inline constexpr std::chrono::seconds input_write_bound{5};
inline constexpr std::string_view input_not_read_text = "session input is not being read";

// An acknowledged input stream: each frame is answered with one byte, 0 when
// the holder carried it out.
class HolderInputStream {
  public:
    // An open stream, none when the holder does not offer `version`, or the
    // error of the connection or of the exchange.
    static HolderResult<std::optional<HolderInputStream>> connect_version(
        const std::string& socket_path, std::uint16_t version);

    // One frame and its acknowledgement; with a deadline, a frame that is
    // not taken and acknowledged by then fails with `input_not_read_text`
    // (the stream is then out of step and must be dropped). A frame given up
    // at the deadline is withdrawn: the holder stops writing it and answers
    // first, so nothing of it reaches the program after the failure. On
    // such a failure of a bytes frame, `went_in` receives how many of its
    // bytes the holder wrote, when the holder says.
    HolderResult<void> send(InputFrameKind kind, std::string_view payload,
                            std::optional<platform::Deadline> deadline = std::nullopt,
                            std::optional<std::uint64_t>* went_in = nullptr);

    std::uint16_t version() const { return version_; }

  private:
    HolderInputStream(platform::UniqueFd fd, std::uint16_t version);
    HolderResult<void> withdraw(bool frame_sent, std::optional<std::uint64_t>* went_in);

    platform::UniqueFd fd_;
    std::uint16_t version_ = 0;
    std::string frame_;  // reused for every frame
};

// Not negotiated (no stream), a stream, or unsupported for good.
struct InputTransport {
    enum class State : std::uint8_t { not_negotiated, stream, unsupported };

    State state() const;

    std::optional<HolderInputStream> stream;
    bool unsupported = false;
};

class HolderClient {
  public:
    // No I/O; the input transport is negotiated at the first write or resize.
    explicit HolderClient(std::string socket_path);

    const std::string& socket_path() const { return socket_path_; }

    // One request and its reply (`ok` true), or the error; a refusal is the
    // rejected error with the holder's text, or "unknown error".
    HolderResult<HolderResponse> request(const HolderRequest& request) const;
    HolderResult<HolderStat> stat() const;
    HolderResult<HolderStat> stat_with_line_probe() const;
    // The same question, never blocking past the deadline; errors with a kind.
    platform::Result<HolderStat> stat_until(platform::Deadline deadline) const;
    // Sends a local signal (a symbolic constant) as its wire number; the
    // processes it reached.
    HolderResult<std::vector<HolderProcessSample>> signal(int local_signal) const;

    // Input bytes, in frames of at most 1 MiB (none at all is one empty frame).
    // Input the holder did not take in time fails with the input-not-read
    // mark, and says how many of the bytes went in when the holder told.
    HolderResult<void> write(std::string_view bytes) const;
    // A pixel size of 0 means unknown; it travels only on version-2 streams.
    HolderResult<void> resize_with_pixels(std::uint16_t cols, std::uint16_t rows,
                                          std::uint16_t pixel_width,
                                          std::uint16_t pixel_height) const;

    // The state of the shared input transport (for the owner and tests).
    InputTransport::State input_state() const;

  private:
    struct SharedInput;

    std::string socket_path_;
    std::shared_ptr<SharedInput> input_;
};

}  // namespace pemu::engine
