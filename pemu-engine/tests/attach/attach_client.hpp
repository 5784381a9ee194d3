#pragma once

// A client of a live session: one end of a socket pair registered with the
// hub as a sink, the other read as `MirrorReader` reads (unless told not to).

#include "live_session.hpp"
#include "mirror_reader.hpp"
#include "pemu/engine/attach/attach_hub.hpp"
#include "pemu/engine/attach/live_sessions.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace pemu::engine::testing {

class AttachClient : public MirrorReader {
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
        stop_reading();
        hub_.deregister(session_id_, id_);
    }

    // Whether the mirror shows exactly the snapshot's cells and cursor.
    bool matches(const proto::GridUpdate& snapshot) {
        auto mine = with_mirror([](const term::GridMirror& m) { return m.full_update(); });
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
    SinkQueue& queue() { return *queue_; }
    std::uint64_t id() const { return id_; }

  private:
    AttachHub& hub_;
    std::string session_id_;
    std::shared_ptr<SinkQueue> queue_;
    std::shared_ptr<GridWake> wake_;
    std::uint64_t id_ = 0;
};

}  // namespace pemu::engine::testing
