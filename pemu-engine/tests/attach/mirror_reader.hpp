#pragma once

// The reading end of an attach client: the peer of the sink's socket, read
// on a thread, each grid frame applied to a `GridMirror` and each modes frame
// kept, so that a test can compare what a client rebuilt with the screen.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pemu/platform/stream_socket.hpp"
#include "pemu/wire/frames.hpp"
#include "pemu/term/headless/grid_mirror.hpp"

namespace pemu::engine::testing {

class MirrorReader {
  public:
    MirrorReader() = default;
    MirrorReader(const MirrorReader&) = delete;
    MirrorReader& operator=(const MirrorReader&) = delete;
    ~MirrorReader() { stop_reading(); }

    void start_reading() {
        reader_ = std::thread([this] { read_loop(); });
    }
    // Owners stop the reader before they let go of what it reads from.
    void stop_reading() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return mirror_.lines();
    }
    std::vector<proto::Frame> modes_frames() {
        std::lock_guard lock(mutex_);
        return modes_;
    }
    std::size_t grid_frames() {
        std::lock_guard lock(mutex_);
        return grids_;
    }
    bool ended() const { return ended_; }
    std::string error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

  protected:
    // `f` sees the mirror while the reader cannot change it.
    template <class F>
    auto with_mirror(F&& f) {
        std::lock_guard lock(mutex_);
        return f(static_cast<const term::GridMirror&>(mirror_));
    }

    platform::UniqueFd peer_;

  private:
    void read_loop() {
        namespace ss = platform::stream_socket;
        proto::FrameCodec codec;
        std::vector<char> buffer(1 << 16);
        std::uint64_t sequence = 0;
        while (!stop_) {
            auto n = ss::receive_before(peer_.get(), buffer,
                                        std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
            if (!n) break;
            if (!*n) continue;
            if (**n == 0) {
                ended_ = true;
                break;
            }
            auto frames = codec.feed(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(buffer.data()), **n));
            std::lock_guard lock(mutex_);
            if (!frames) {
                error_ = frames.error().display();
                break;
            }
            for (proto::Frame& f : *frames) {
                if (f.frame_type == proto::frame_type::modes) {
                    modes_.push_back(std::move(f));
                    continue;
                }
                if (f.frame_type != proto::frame_type::grid) continue;
                ++grids_;
                auto update = proto::GridUpdate::decode(f.payload);
                if (!update) {
                    error_ = update.error().display();
                    continue;
                }
                ++sequence;
                auto ok = update->full ? mirror_.apply_snapshot(sequence, *update, {})
                                       : mirror_.apply_delta(sequence, *update, {});
                if (!ok) error_ = ok.error().display();
            }
        }
    }

    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    term::GridMirror mirror_;
    std::vector<proto::Frame> modes_;
    std::size_t grids_ = 0;
    std::string error_;
};

}  // namespace pemu::engine::testing
