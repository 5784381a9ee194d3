// The attach hub and its per-session pumps.

#include "pemu/engine/attach/attach_hub.hpp"

#include "pemu/engine/attach/preview_mux.hpp"

#include <array>
#include <cmath>
#include <thread>

#include "pemu/engine/attach/live_sessions.hpp"
#include "pemu/platform/bell.hpp"
#include "pemu/telemetry/metrics.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine {

namespace {

using Clock = std::chrono::steady_clock;

proto::Frame modes_frame(const TerminalModes& m, const std::optional<proto::KeyboardState>& keyboard,
                         bool capability, bool secret_input) {
    proto::Frame f = proto::Frame::modes_with_keyboard_capability(
        m.alternate_screen, m.bracketed_paste, m.mouse_encoding, m.mouse_mode, keyboard, capability);
    if (!f.payload.empty()) {
        f.payload[0] = static_cast<std::uint8_t>((f.payload[0] & ~modes_secret_input_bit) |
                                                 (secret_input ? modes_secret_input_bit : 0));
    }
    return f;
}

// The grid variant a consumer takes of one update.
GridVariant variant_for(const proto::GridUpdate& update, bool styles, bool history) {
    if (styles) {
        if (history || !update.history) return GridVariant::full;
        return GridVariant::without_history;
    }
    if (update.has_style_extensions()) return GridVariant::without_styles;
    // Without style extensions the unstyled and the history-less encodings
    // are the same bytes: one buffer serves both.
    return update.history ? GridVariant::without_history : GridVariant::full;
}

// Each variant of one update encoded at most once, when first asked for.
class GridVariants {
  public:
    explicit GridVariants(const proto::GridUpdate& update) : update_(update) {}
    // Null when the variant cannot be encoded.
    SharedFrame get(GridVariant v) {
        auto& slot = frames_[static_cast<std::size_t>(v)];
        if (!slot) {
            auto frame = grid_frame(update_, v);
            if (!frame) return nullptr;
            auto bytes = encoded(*frame);
            if (!bytes) return nullptr;
            slot = *bytes;
        }
        return *slot;
    }

  private:
    const proto::GridUpdate& update_;
    std::array<std::optional<SharedFrame>, 3> frames_;
};

}  // namespace

platform::Result<std::vector<SharedFrame>> seed_frames(const AttachmentSeed& seed,
                                                       const SinkOptions& options) {
    auto grid = grid_frame(seed.update, variant_for(seed.update, options.styles, options.history));
    if (!grid) return std::unexpected(platform::Error::make(platform::ErrorKind::invalid_data,
                                                            grid.error().display()));
    auto grid_bytes = encoded(*grid);
    if (!grid_bytes) return std::unexpected(grid_bytes.error());
    auto modes = encoded(
        modes_frame(seed.modes, seed.keyboard, options.enhanced_keyboard, seed.secret_input));
    if (!modes) return std::unexpected(modes.error());
    return std::vector<SharedFrame>{*grid_bytes, *modes};
}

// ---- the map ------------------------------------------------------------------

std::shared_ptr<AttachHub> AttachHub::create(std::shared_ptr<control::ThreadSet> threads) {
    return std::shared_ptr<AttachHub>(new AttachHub(std::move(threads)));
}

SinkOutputs AttachHub::sink_outputs(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    SinkOutputs out;
    if (auto it = sessions_.find(session_id); it != sessions_.end()) {
        for (const Sink& s : it->second.sinks) out.emplace_back(s.id, s.output);
    }
    return out;
}

std::size_t AttachHub::sink_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [id, entry] : sessions_) {
        for (const Sink& s : entry.sinks) n += s.preview ? 0 : 1;
    }
    return n;
}

bool AttachHub::has_sinks(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return false;
    for (const Sink& s : it->second.sinks) {
        if (!s.preview) return true;
    }
    return false;
}

bool AttachHub::pumped(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    return it != sessions_.end() && it->second.pump_running;
}

void AttachHub::deregister(const std::string& session_id, std::uint64_t sink_id) {
    std::vector<PublicationOutput> removed;
    std::shared_ptr<GridWake> wake;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) return;
        auto& sinks = it->second.sinks;
        for (auto s = sinks.begin(); s != sinks.end();) {
            if (s->id == sink_id) {
                removed.push_back(s->output);
                s = sinks.erase(s);
            } else {
                ++s;
            }
        }
        wake = it->second.wake;
    }
    // Each queue's lock is taken after the map's is released.
    for (const PublicationOutput& out : removed) out.close();
    if (wake) wake->notify();
}

FlushOutcome AttachHub::flush_sinks(const std::string& session_id) {
    std::vector<std::uint64_t> failed;
    FlushOutcome outcome = flush_outputs(sink_outputs(session_id), failed);
    for (std::uint64_t id : failed) deregister(session_id, id);
    return outcome;
}

// ---- the pump -------------------------------------------------------------------

class AttachHub::Pump final : public EchoPublisher,
                              public std::enable_shared_from_this<AttachHub::Pump> {
    // What the last modes frame told the clients. The secret-input flag is
    // part of it: a password prompt that comes and goes without another
    // mode change must still reach the clients.
    struct SentModes {
        TerminalModes modes;
        std::optional<proto::KeyboardState> keyboard;
        bool secret_input = false;
        friend bool operator==(const SentModes&, const SentModes&) = default;
    };

  public:
    Pump(std::shared_ptr<AttachHub> hub, std::shared_ptr<AttachSessions> sessions,
         std::string session_id, AttachmentSeed seed)
        : hub_(std::move(hub)),
          sessions_(std::move(sessions)),
          id_(std::move(session_id)),
          wake_(std::move(seed.wake)),
          seen_(seed.wake_generation),
          baseline_(seed.baseline),
          last_modes_(SentModes{seed.modes, seed.keyboard, seed.secret_input}) {
        const auto now = Clock::now();
        // The first change goes out at once.
        last_publication_ =
            now.time_since_epoch() >= pacing ? now - pacing : Clock::time_point{};
        last_lookup_ = now;
    }

    void run(std::stop_token stop) {
        stop_ = std::move(stop);
        if (!wake_) wake_ = std::make_shared<GridWake>();
        if (auto bell = platform::Bell::create()) bell_.emplace(std::move(*bell));
        wake_->set_echo_publisher(shared_from_this());
        while (cycle()) {
        }
        std::lock_guard lock(state_mutex_);
        ended_ = true;
        wake_->drop_echo_publisher(this);
    }

    // On the thread that parsed the echo. The pump's own thread holds the
    // state whenever it is awake, and then publishes the change itself.
    bool publish_echo(const GridWake& wake, PublicationSource& source) override {
        std::unique_lock lock(state_mutex_, std::try_to_lock);
        if (!lock.owns_lock() || ended_ || !present_ || &wake != wake_.get()) return false;
        bool published = false;
        if (!publish_from(source, published)) {
            ended_ = true;
            return published;
        }
        // What a socket does not take now, the pump's own pass (the parsing
        // thread notifies next) sends when it can.
        if (published) (void)hub_->flush_sinks(id_);
        return published;
    }

  private:
    // The registry's answers, for the pump's own thread.
    class RegistrySource final : public PublicationSource {
      public:
        RegistrySource(AttachSessions& sessions, const std::string& id)
            : sessions_(sessions), id_(id) {}
        std::optional<TerminalPublication> publication(PublicationBaseline& baseline) override {
            return sessions_.terminal_publication(id_, baseline);
        }
        bool allows_plain_keyboard_controller() override {
            return sessions_.allows_keyboard_controller(id_, false);
        }

      private:
        AttachSessions& sessions_;
        const std::string& id_;
    };

    // One cycle; false once the pump ends. The state is the pump's except
    // while it waits.
    bool cycle() {
        std::unique_lock state(state_mutex_);
        bool pacing = false;
        GridWake::Change change{seen_, false};
        while (true) {
            FlushOutcome flushed = hub_->flush_sinks(id_);
            if (!flushed.ready.empty()) {
                reseed(flushed.ready);
                FlushOutcome again = hub_->flush_sinks(id_);
                flushed.pending = again.pending;
                flushed.lagging = flushed.lagging || again.lagging;
            }
            std::chrono::nanoseconds timeout;
            const auto now = Clock::now();
            if (!pacing) {
                timeout = present_ ? std::chrono::nanoseconds(idle_wait)
                                   : std::chrono::nanoseconds(absent_wait);
            } else {
                const auto due = last_publication_ + pacing_time();
                timeout = due > now ? due - now : std::chrono::nanoseconds(0);
            }
            if (flushed.lagging && timeout >= std::chrono::seconds(1)) timeout = lagging_wait;
            state.unlock();
            if (flushed.pending) {
                wait_for_sockets(timeout);
                timeout = std::chrono::nanoseconds(0);
            }
            change = wake_->wait_for_change(seen_, timeout, stop_);
            state.lock();
            // The engine is leaving: its clients go with the process.
            if (stop_.stop_requested()) return false;
            const bool changed = change.generation != seen_;
            if (!pacing && !changed && Clock::now() - last_lookup_ < std::chrono::seconds(1)) {
                break;
            }
            last_lookup_ = Clock::now();
            std::shared_ptr<GridWake> current = sessions_->grid_wake(id_);
            present_ = current != nullptr;
            if (current && current != wake_) {
                // A new live session runs under this id: start it over.
                {
                    std::lock_guard lock(hub_->mutex_);
                    if (auto it = hub_->sessions_.find(id_); it != hub_->sessions_.end()) {
                        it->second.wake = current;
                    }
                }
                wake_->drop_echo_publisher(this);
                wake_ = std::move(current);
                wake_->set_echo_publisher(shared_from_this());
                seen_ = wake_->generation();
                baseline_ = {};
                last_modes_.reset();
                if (!publish(seen_)) return false;
                break;
            }
            if (!pacing && !changed) break;
            if (change.interactive || Clock::now() - last_publication_ >= pacing_time()) {
                if (!publish(change.generation)) return false;
                break;
            }
            pacing = true;
            seen_ = change.generation;
        }
        state.unlock();
        std::lock_guard lock(hub_->mutex_);
        auto it = hub_->sessions_.find(id_);
        if (it == hub_->sessions_.end()) return false;
        if (it->second.sinks.empty()) {
            hub_->sessions_.erase(it);
            return false;
        }
        return true;
    }

    static std::chrono::nanoseconds pacing_time() { return pacing; }

    // Waits until a queued socket takes data, the screen changes or the
    // timeout passes, whichever comes first. A client that takes nothing
    // costs no wake-ups of its own; the wait is still cut to the lagging
    // wait so that its stall is noticed about when it happens.
    void wait_for_sockets(std::chrono::nanoseconds timeout) {
        if (!bell_) {
            // Without a bell the grid wake cannot end a socket wait: short
            // polls, the wake looked at in between.
            wait_for_writable(hub_->sink_outputs(id_),
                              std::min<std::chrono::nanoseconds>(timeout, socket_poll));
            return;
        }
        // A change that is already there needs no wait.
        if (!wake_->ring_on_change(seen_, bell_->fd())) return;
        struct Forget {
            GridWake& wake;
            const platform::Bell& bell;
            ~Forget() {
                if (wake.forget_bell(bell.fd())) bell.clear();
            }
        } forget{*wake_, *bell_};
        std::stop_callback ring_on_stop(stop_, [fd = bell_->fd()] { platform::Bell::ring(fd); });
        wait_for_writable(hub_->sink_outputs(id_),
                          std::min<std::chrono::nanoseconds>(timeout, lagging_wait), bell_->fd());
    }

    struct Consumer {
        std::uint64_t id;
        PublicationOutput output;
        bool preview;
    };
    std::vector<Consumer> consumers() {
        std::vector<Consumer> out;
        std::lock_guard lock(hub_->mutex_);
        if (auto it = hub_->sessions_.find(id_); it != hub_->sessions_.end()) {
            for (const Sink& s : it->second.sinks) out.push_back({s.id, s.output, s.preview});
        }
        return out;
    }

    // Ends every consumer of the session; the pump ends after it.
    void close_all() {
        std::vector<Sink> removed;
        {
            std::lock_guard lock(hub_->mutex_);
            auto it = hub_->sessions_.find(id_);
            if (it == hub_->sessions_.end()) return;
            removed = std::move(it->second.sinks);
            hub_->sessions_.erase(it);
        }
        for (const Sink& s : removed) s.output.close();
    }

    // False when the pump must end (an encoding failed).
    bool publish(std::uint64_t generation) {
        seen_ = generation;
        if (!present_) return true;
        RegistrySource source(*sessions_, id_);
        bool published = false;
        return publish_from(source, published);
    }

    // What changed since the last publication, to every consumer; `published`
    // says whether a frame went out. False when the pump must end.
    bool publish_from(PublicationSource& source, bool& published) {
        auto publication = source.publication(baseline_);
        if (!publication) return true;
        const bool exclusive_keyboard = !source.allows_plain_keyboard_controller();
        const std::vector<Consumer> targets = consumers();

        std::optional<proto::Frame> modes;
        std::optional<proto::Frame> modes_capable;
        const SentModes now_modes{publication->modes, publication->keyboard,
                                  publication->secret_input};
        if (!last_modes_ || *last_modes_ != now_modes) {
            modes_capable = modes_frame(publication->modes, publication->keyboard, true,
                                        publication->secret_input);
            modes = modes_frame(publication->modes, publication->keyboard, false,
                                publication->secret_input);
            last_modes_ = now_modes;
        }
        if (!publication->update && !modes) return true;

        published = true;
        wake_->consume_interactive_priority();
        last_publication_ = Clock::now();
        std::optional<GridVariants> grids;
        if (publication->update) grids.emplace(*publication->update);
        SharedFrame modes_bytes;
        SharedFrame modes_capable_bytes;
        if (modes) {
            auto plain = encoded(*modes);
            auto capable = encoded(*modes_capable);
            if (!plain || !capable) {
                close_all();
                return false;
            }
            modes_bytes = *plain;
            modes_capable_bytes = *capable;
        }

        // Every consumer's grid bytes, each variant encoded once.
        std::vector<SharedFrame> grid_of(targets.size());
        if (grids) {
            for (std::size_t i = 0; i < targets.size(); ++i) {
                SinkOptions o;  // a preview-set member takes a preview's frames
                if (const auto& queue = targets[i].output.client_queue()) {
                    std::lock_guard lock(queue->mutex);
                    o = queue->output.options();
                }
                grid_of[i] = grids->get(variant_for(*publication->update, o.styles, o.history));
                if (!grid_of[i]) {
                    close_all();
                    return false;
                }
            }
        }

        std::vector<std::uint64_t> refused;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const Consumer& c = targets[i];
            if (const auto& member = c.output.mux_member()) {
                std::vector<SharedFrame> frames;
                if (grid_of[i]) frames.push_back(grid_of[i]);
                if (modes_bytes) frames.push_back(modes_bytes);
                switch (member->seed(frames).kind) {
                    case preview_mux::SeedOutcome::Kind::queued: break;
                    case preview_mux::SeedOutcome::Kind::gone: refused.push_back(c.id); break;
                    case preview_mux::SeedOutcome::Kind::over_limits:
                    case preview_mux::SeedOutcome::Kind::header_failed:
                        // The client cannot keep up: its whole connection goes.
                        member->queue()->close();
                        refused.push_back(c.id);
                        break;
                }
                continue;
            }
            const auto& queue = c.output.client_queue();
            std::lock_guard lock(queue->mutex);
            SinkOutput& sink = queue->output;
            const SinkOptions& o = sink.options();
            if (exclusive_keyboard && !c.preview && !o.enhanced_keyboard) {
                // This client can no longer follow the program's keyboard.
                sink.close();
                refused.push_back(c.id);
                continue;
            }
            bool accepted = true;
            if (grid_of[i]) accepted = sink.enqueue(grid_of[i]);
            if (accepted && modes_bytes) {
                accepted = sink.enqueue(o.enhanced_keyboard ? modes_capable_bytes : modes_bytes);
            }
            if (!accepted) refused.push_back(c.id);
        }
        for (std::uint64_t id : refused) hub_->deregister(id_, id);

        if (const std::uint64_t stamp = wake_->echo_stamp(); stamp != 0) {
            wake_->clear_echo_stamps();
            const std::uint64_t now_us = echo_clock_us();
            const std::uint64_t elapsed = now_us >= stamp ? now_us - stamp + 1 : 1;
            if (elapsed <= GridWake::echo_window_us) {
                pemu::telemetry::metrics::observe("input.echo.publish", std::chrono::microseconds(elapsed));
            }
        }
        return true;
    }

    void reseed(const std::vector<std::shared_ptr<SinkQueue>>& ready) {
        auto seed = sessions_->preview_seed(id_);
        if (!seed) return;
        GridVariants grids(seed->update);
        for (const auto& queue : ready) {
            std::lock_guard lock(queue->mutex);
            SinkOutput& sink = queue->output;
            const SinkOptions& o = sink.options();
            SharedFrame grid = grids.get(variant_for(seed->update, o.styles, o.history));
            auto modes = encoded(modes_frame(seed->modes, seed->keyboard, o.enhanced_keyboard,
                                             seed->secret_input));
            auto marker = sink.take_lag_marker();
            if (!marker || !grid || !modes) continue;
            if (sink.enqueue(std::move(grid))) sink.enqueue(std::move(*modes));
            pemu::telemetry::metrics::count("attach.lag_reseeds", 1);
            const double lagged =
                std::chrono::duration<double, std::milli>(Clock::now() - marker->since).count();
            pemu::telemetry::record(
                "attach.sink_reseeded", pemu::telemetry::Level::debug,
                {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(id_))},
                 {"reason", pemu::telemetry::Value::static_text(
                                pemu::telemetry::StaticText(lag_reason_text(marker->reason)))},
                 {"preview", pemu::telemetry::Value::boolean(o.preview)},
                 {"lagged_ms", pemu::telemetry::Value::f64(std::round(lagged * 100.0) / 100.0)}});
        }
    }

    std::shared_ptr<AttachHub> hub_;
    std::shared_ptr<AttachSessions> sessions_;
    std::string id_;
    std::shared_ptr<GridWake> wake_;
    std::stop_token stop_;
    std::uint64_t seen_ = 0;
    PublicationBaseline baseline_;
    std::optional<SentModes> last_modes_;
    Clock::time_point last_publication_;
    Clock::time_point last_lookup_;
    bool present_ = true;
    // Rung by the grid wake while the pump waits on its clients' sockets.
    std::optional<platform::Bell> bell_;
    // What a publication reads and advances, held by the pump's thread
    // while it is awake; the session's thread takes it only when free.
    std::mutex state_mutex_;
    bool ended_ = false;
};

void AttachHub::register_sink(const std::shared_ptr<AttachSessions>& sessions,
                              const std::string& session_id, std::uint64_t sink_id,
                              PublicationOutput output, AttachmentSeed seed, bool preview,
                              bool claimed) {
    std::lock_guard lock(mutex_);
    if (claimed && preview_claims_ > 0) --preview_claims_;
    SessionSinks& entry = sessions_[session_id];
    entry.sinks.push_back(Sink{std::move(output), sink_id, preview});
    if (entry.pump_running) return;  // the running pump serves the new sink too
    entry.pump_running = true;
    entry.wake = seed.wake;
    auto pump = std::make_shared<Pump>(shared_from_this(), sessions, session_id, std::move(seed));
    bool started = false;
    try {
        started = threads_->start("pemu-attach-" + session_id,
                                  [pump](std::stop_token stop) { pump->run(std::move(stop)); });
    } catch (const std::system_error&) {
    }
    // No thread (or the engine is leaving): the sink stays registered and
    // nothing feeds it until the next registration, which tries to start
    // the pump again.
    if (!started) entry.pump_running = false;
}

}  // namespace pemu::engine
