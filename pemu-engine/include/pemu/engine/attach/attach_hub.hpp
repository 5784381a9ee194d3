#pragma once

// The daemon's one attach hub: for every session that somebody watches, one
// pump thread ("pemu-attach-" and the session id) waits on the session's
// grid wake, takes a publication of what changed, encodes each frame variant
// once and queues it on every client. Slow clients never slow the pump: they
// fall behind and are reseeded with a complete screen.
//
// Lock order, never reversed: the registry, then the hub's map ("attach
// hub"), then one sink queue. The pump holds no sink lock while it takes
// another lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pemu/engine/attach/sink_output.hpp"
#include "pemu/engine/control/thread_set.hpp"
#include "pemu/engine/session/named_mutex.hpp"
#include "pemu/engine/session/publication.hpp"

namespace pemu::engine::control {
class ConnectionWriter;
}

namespace pemu::engine {

namespace preview_mux {
class MuxSink;
struct MuxAdmission;
}  // namespace preview_mux

class Registry;
namespace completed_terminal {
struct RunHandle;
}
using SharedRegistryLock = std::shared_ptr<NamedMutex<Registry>>;

// The bit of a modes frame's first byte that tells a client the program
// reads a secret (echo off at a password prompt).
inline constexpr std::uint8_t modes_secret_input_bit = 0x40;

// Refusals of attach requests are reported at most once a minute per
// session, with the number of refusals kept quiet since the last report.
class RejectionLog {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds window{60};
    static constexpr std::size_t prune_at = 256;

    // The suppressed count to report now, or none when this refusal only
    // adds to the count of its window.
    std::optional<std::uint64_t> decide(const std::string& session_id, Clock::time_point now);
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        Clock::time_point start;
        std::uint64_t suppressed = 0;
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

// What kind of stream a connection asked for: a window's attach with its
// capabilities, or a preview (no capabilities).
struct AttachKind {
    bool preview = false;
    bool enhanced_keyboard = false;
    bool styles = false;
    bool history = false;
};

// What the hub needs of the registry and its sessions. Each call takes the
// registry lock itself and releases it before returning, so the hub never
// holds its map lock across one.
class AttachSessions {
  public:
    virtual ~AttachSessions() = default;
    // The live session's grid wake; null when no such session is present.
    virtual std::shared_ptr<GridWake> grid_wake(const std::string& session_id) = 0;
    // What changed since `baseline`, which it advances; none when the session
    // is missing.
    virtual std::optional<TerminalPublication> terminal_publication(
        const std::string& session_id, PublicationBaseline& baseline) = 0;
    // A complete screen for reseeding a client that fell behind.
    virtual std::optional<AttachmentSeed> preview_seed(const std::string& session_id) = 0;
    // Whether a client with (or without) enhanced keyboard support may
    // control the session's keyboard now.
    virtual bool allows_keyboard_controller(const std::string& session_id, bool enhanced) = 0;
};

class AttachHub : public std::enable_shared_from_this<AttachHub> {
  public:
    static constexpr std::chrono::milliseconds pacing{8};
    static constexpr std::chrono::seconds idle_wait{30};
    static constexpr std::chrono::seconds absent_wait{1};
    static constexpr std::chrono::milliseconds lagging_wait{100};
    // Socket polls when the pump has no bell for its grid wake to ring.
    static constexpr std::chrono::milliseconds socket_poll{1};

    // The pumps are members of `threads` (the server's, so that the engine's
    // exit stops them); a hub of its own has a set of its own.
    static std::shared_ptr<AttachHub> create(
        std::shared_ptr<control::ThreadSet> threads = control::ThreadSet::make());

    // A new sink id: unique for the life of the daemon, from 1.
    std::uint64_t next_sink_id() { return next_id_.fetch_add(1); }

    // Adds a sink whose seed frames are already queued, and starts the
    // session's pump unless one runs (then the seed is dropped).
    // A preview sink registered with `claimed` takes the place its
    // `claim_preview` held.
    void register_sink(const std::shared_ptr<AttachSessions>& sessions,
                       const std::string& session_id, std::uint64_t sink_id,
                       PublicationOutput output, AttachmentSeed seed, bool preview,
                       bool claimed = false);
    // Removes and closes every sink of the session with that id, then rings
    // the session's grid wake so the pump notices. Unknown ids are ignored.
    void deregister(const std::string& session_id, std::uint64_t sink_id);
    SinkOutputs sink_outputs(const std::string& session_id) const;
    // Non-preview sinks over all sessions (the "attached" gauge).
    std::size_t sink_count() const;
    bool has_sinks(const std::string& session_id) const;
    // Whether a pump runs for the session.
    bool pumped(const std::string& session_id) const;

    // Flushes every sink of the session and deregisters those that closed.
    FlushOutcome flush_sinks(const std::string& session_id);
    // Preview sinks over all sessions, preview-set members included.
    std::size_t preview_count() const;
    // Admits one preview-set member: seeds it from the live session and
    // registers it as a preview sink, within the daemon's preview limit.
    preview_mux::MuxAdmission add_mux(const SharedRegistryLock& registry,
                                      const std::shared_ptr<preview_mux::MuxSink>& sink);

    // ---- connections ----
    static constexpr std::size_t max_previews = 16;
    static constexpr std::chrono::milliseconds reject_write_limit{250};

    // Serves one attach or preview connection until it ends: the seed, the
    // registration with the session's pump, then the client's frames. The
    // completed screen of an ended session is served when it has one.
    // `socket` is the connection's reading descriptor and `leftover` what
    // was read past its first line; the caller closes the connection after.
    void serve_kind(const SharedRegistryLock& registry, const std::string& session_id, int socket,
                    std::string_view leftover,
                    const std::shared_ptr<control::ConnectionWriter>& writer, AttachKind kind);
    // Told the session id each time a viewer (not a preview) attaches; set
    // once, before any connection is served.
    void set_viewer_observer(std::function<void(const std::string&)> observer) {
        viewer_observer_ = std::move(observer);
    }
    // Applies one client frame; false ends the connection.
    bool handle_frame(const SharedRegistryLock& registry, const std::string& session_id,
                      SinkQueue& queue, const std::shared_ptr<GridWake>& wake,
                      const proto::Frame& frame, bool enhanced_keyboard);
    // Refuses an attach with an attach-rejected frame (write errors are
    // ignored; at most 250 ms are spent writing).
    void reject(control::ConnectionWriter& writer, const std::string& session_id,
                proto::AttachRejection reason);

  private:
    // Holds one of the daemon's preview places from the count to the
    // registration, so that two admissions cannot both take the last one;
    // false when every place is taken. A claim not registered is given back.
    bool claim_preview();
    void release_preview_claim();
    std::size_t preview_count_locked() const;
    void serve_completed(const SharedRegistryLock& registry, const std::string& session_id,
                         int socket, std::string_view leftover, control::ConnectionWriter& writer,
                         AttachKind kind, SinkQueue& queue, std::uint64_t view_id,
                         const completed_terminal::RunHandle& run);
    explicit AttachHub(std::shared_ptr<control::ThreadSet> threads)
        : threads_(std::move(threads)) {}
    struct Sink {
        PublicationOutput output;
        std::uint64_t id = 0;
        bool preview = false;
    };
    struct SessionSinks {
        std::vector<Sink> sinks;
        std::shared_ptr<GridWake> wake;
        bool pump_running = false;
    };
    class Pump;

    std::shared_ptr<control::ThreadSet> threads_;
    std::function<void(const std::string&)> viewer_observer_;
    mutable std::mutex mutex_;  // "attach hub"
    std::map<std::string, SessionSinks> sessions_;
    std::size_t preview_claims_ = 0;  // under mutex_
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex rejections_mutex_;  // "attach rejections"
    RejectionLog rejections_;
};

}  // namespace pemu::engine
