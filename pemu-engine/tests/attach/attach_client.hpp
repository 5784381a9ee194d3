#pragma once

// A client of a live session: one end of a socket pair registered with the
// hub as a sink, the other read on a thread (unless told not to), each grid
// frame applied to a `GridMirror` and each modes frame kept.

#include <atomic>
#include <mutex>
#include <thread>

#include "live_session.hpp"
#include "pemu/engine/attach/attach_hub.hpp"
#include "pemu/engine/attach/live_sessions.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/term/headless/grid_mirror.hpp"

namespace pemu::engine::testing {

class AttachClient {
  public:
    AttachClient(AttachHub& hub, LiveTable& table, const std::string& session_id, SinkOptions options,
                 bool reading = true, std::size_t buffer = 0)
        : hub_(hub), session_id_(session_id) {
        namespace ss = platform::stream_socket;
        auto sockets = ss::pair();
        EXPECT_TRUE(sockets);
        peer_ = std::move(sockets->second);
        if (buffer) {
            EXPECT_TRUE(ss::set_send_buffer(sockets->first.get(), buffer));
            EXPECT_TRUE(ss::set_receive_buffer(peer_.get(), buffer));
        }
        queue_ = std::make_shared<SinkQueue>(SinkOutput(std::move(sockets->first), options));
        auto sessions = table.attach_sessions();
        // As a connection thread does: the seed is queued first, then the
        // sink joins under the registry lock.
        auto seed = sessions->preview_seed(session_id);
        EXPECT_TRUE(seed);
        if (!seed) return;
        auto frames = seed_frames(*seed, options);
        EXPECT_TRUE(frames);
        if (!frames) return;
        {
            std::lock_guard lock(queue_->mutex);
            for (auto& f : *frames) queue_->output.enqueue(f);
        }
        table.locked([&] {
            id_ = hub.next_sink_id();
            wake_ = seed->wake;
            hub.register_sink(sessions, session_id, id_, PublicationOutput(queue_),
                              std::move(*seed), options.preview);
        });
        if (wake_) wake_->notify();
        if (reading) start_reading();
    }
    ~AttachClient() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        hub_.deregister(session_id_, id_);
    }

    void start_reading() {
        reader_ = std::thread([this] { read_loop(); });
    }
    // Whether the mirror shows exactly the snapshot's cells and cursor.
    bool matches(const proto::GridUpdate& snapshot) {
        std::lock_guard lock(mutex_);
        auto mine = mirror_.full_update();
        if (!mine || mine->cols != snapshot.cols || mine->rows != snapshot.rows) return false;
        if (mine->cursor_col != snapshot.cursor_col || mine->cursor_row != snapshot.cursor_row ||
            mine->cursor_visible != snapshot.cursor_visible) {
            return false;
        }
        for (std::size_t r = 0; r < snapshot.changed_rows.size(); ++r) {
            if (mine->changed_rows[r].cells != snapshot.changed_rows[r].cells) return false;
        }
        return true;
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
    SinkQueue& queue() { return *queue_; }
    std::uint64_t id() const { return id_; }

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

    AttachHub& hub_;
    std::string session_id_;
    platform::UniqueFd peer_;
    std::shared_ptr<SinkQueue> queue_;
    std::shared_ptr<GridWake> wake_;
    std::uint64_t id_ = 0;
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
