#include "pemu/engine/session/grid_wake.hpp"

#include <array>
#include <limits>

#include "pemu/platform/bell.hpp"
#include "pemu/telemetry/metrics.hpp"

namespace pemu::engine {

namespace {

constexpr std::array<const char*, 6> family_metrics = {
    "input.echo.engine.claude", "input.echo.engine.codex", "input.echo.engine.cursor",
    "input.echo.engine.gemini", "input.echo.engine.shell", "input.echo.engine.other"};

}  // namespace

std::uint64_t echo_clock_us() {
    static const auto epoch = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - epoch;
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) +
           1;
}

std::uint64_t GridWake::generation() const {
    const std::lock_guard lock(mutex_);
    return generation_;
}

void GridWake::notify() {
    {
        const std::lock_guard lock(mutex_);
        if (generation_ != std::numeric_limits<std::uint64_t>::max()) {
            ++generation_;
            // Rung under the lock: once a waiter has taken its bell back, no
            // ring of an earlier change can still arrive after it cleared it.
            for (int fd : bells_) platform::Bell::ring(fd);
            bells_.clear();
        }
    }
    changed_.notify_all();
}

void GridWake::prioritize_interactive_changes() {
    // No waiter is woken: a wait ends only on a new generation, so a wake
    // here would only make the pumps look and sleep again, and on the input
    // path that costs the keystroke's own trip a busy processor.
    const std::lock_guard lock(mutex_);
    priority_ = interactive_budget;
}

void GridWake::consume_interactive_priority() {
    const std::lock_guard lock(mutex_);
    if (priority_ > 0) --priority_;
}

GridWake::Change GridWake::wait_for_change(std::uint64_t seen, std::chrono::nanoseconds limit) {
    return wait_for_change(seen, limit, std::stop_token{});
}

GridWake::Change GridWake::wait_for_change(std::uint64_t seen, std::chrono::nanoseconds limit,
                                           const std::stop_token& stop) {
    // Registered before the lock is taken: a stop raised already runs the
    // callback here and now. The callback takes the wake's lock, so a stop
    // cannot slip in between the waiter's look and its sleep.
    std::stop_callback wake_on_stop(stop, [this] {
        const std::lock_guard raised(mutex_);
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    if (generation_ != seen) return Change{generation_, priority_ > 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    changed_.wait_until(lock, deadline,
                        [&] { return generation_ != seen || stop.stop_requested(); });
    if (generation_ == seen) return Change{seen, false};
    return Change{generation_, priority_ > 0};
}

bool GridWake::ring_on_change(std::uint64_t seen, int bell_fd) {
    const std::lock_guard lock(mutex_);
    if (generation_ != seen) return false;
    bells_.push_back(bell_fd);
    return true;
}

bool GridWake::forget_bell(int bell_fd) {
    const std::lock_guard lock(mutex_);
    // A bell is rung exactly when its change takes it off the list.
    return std::erase(bells_, bell_fd) == 0;
}

void GridWake::set_echo_publisher(std::shared_ptr<EchoPublisher> publisher) {
    const std::lock_guard lock(mutex_);
    echo_publisher_ = std::move(publisher);
}

void GridWake::drop_echo_publisher(const EchoPublisher* publisher) {
    std::shared_ptr<EchoPublisher> dropped;
    {
        const std::lock_guard lock(mutex_);
        if (echo_publisher_.get() == publisher) dropped = std::move(echo_publisher_);
    }
}

bool GridWake::publish_echo(PublicationSource& source) {
    std::shared_ptr<EchoPublisher> publisher;
    {
        const std::lock_guard lock(mutex_);
        publisher = echo_publisher_;
    }
    // Called without the wake's lock: the publisher takes the screen's and
    // the clients' locks.
    return publisher && publisher->publish_echo(*this, source);
}

void GridWake::note_keystroke(std::uint64_t now_us) {
    const std::uint64_t set = keystroke_us_.load();
    if (set == 0 || now_us - set > echo_window_us || now_us < set) {
        keystroke_us_.store(now_us);
        echo_us_.store(0);
    }
}

std::optional<std::chrono::microseconds> GridWake::note_output_for_telemetry(std::uint64_t now_us) {
    const std::uint64_t keystroke = keystroke_us_.load();
    if (keystroke == 0) return std::nullopt;
    std::uint64_t expected = 0;
    if (!echo_us_.compare_exchange_strong(expected, now_us)) return std::nullopt;
    const std::uint64_t latency = now_us > keystroke ? now_us - keystroke : 0;
    if (latency > echo_window_us) return std::nullopt;
    const std::chrono::microseconds elapsed(static_cast<std::int64_t>(latency));
    pemu::telemetry::metrics::observe("input.echo.engine", elapsed);
    const auto family = static_cast<std::size_t>(family_.load());
    pemu::telemetry::metrics::observe(
        pemu::telemetry::StaticText(family_metrics[family < family_metrics.size() ? family : 5]),
        elapsed);
    return elapsed;
}

void GridWake::clear_echo_stamps() {
    keystroke_us_.store(0);
    echo_us_.store(0);
}

}  // namespace pemu::engine
