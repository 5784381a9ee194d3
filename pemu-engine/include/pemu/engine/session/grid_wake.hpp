#pragma once

// The change counter of a session's screen that attach pumps sleep on, the
// interactive priority that lets the first changes after a keystroke go out
// at once, and the stamps of the input-echo measurement. The "grid wake"
// lock is never held while another lock is taken, so any thread may notify
// while it holds its own locks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace pemu::engine {

enum class AgentFamily : std::uint8_t { claude, codex, cursor, gemini, shell, other };

class GridWake;
class PublicationSource;

// The attach pump of a session, while one runs. The thread that has just
// parsed a keystroke's echo hands it to the clients itself: waking the pump
// first would put another processor's wake-up on every typed character.
class EchoPublisher {
  public:
    virtual ~EchoPublisher() = default;
    // False when nothing was published: the pump is busy (its own pass
    // takes the change) or no longer serves `wake`.
    virtual bool publish_echo(const GridWake& wake, PublicationSource& source) = 0;
};

// Microseconds since the process's echo epoch (fixed on first use) plus
// one, so that 0 can mean "no stamp".
std::uint64_t echo_clock_us();

class GridWake {
  public:
    static constexpr std::uint8_t interactive_budget = 5;
    // Echoes slower than this are not a keystroke's echo.
    static constexpr std::uint64_t echo_window_us = 2'000'000;

    explicit GridWake(AgentFamily family = AgentFamily::other) : family_(family) {}

    struct Change {
        std::uint64_t generation = 0;
        bool interactive = false;
        bool operator==(const Change&) const = default;
    };

    std::uint64_t generation() const;
    // One more change (saturating); wakes every waiter.
    void notify();
    // The next five changes count as interactive (no waiter is woken).
    void prioritize_interactive_changes();
    void consume_interactive_priority();
    // At once when the generation is no longer `seen`; otherwise on the next
    // notify or at the limit, then with `seen` and false.
    Change wait_for_change(std::uint64_t seen, std::chrono::nanoseconds limit);
    // The same, ending early (with `seen` and false) once `stop` is raised.
    Change wait_for_change(std::uint64_t seen, std::chrono::nanoseconds limit,
                           const std::stop_token& stop);
    // For a waiter that polls descriptors too: the next change rings the
    // bell with descriptor `bell_fd` (a `platform::Bell`) once. False, and
    // nothing kept, when the generation is no longer `seen`. The waiter takes
    // the bell back with `forget_bell` before it clears or closes it.
    bool ring_on_change(std::uint64_t seen, int bell_fd);
    // True when the bell was rung since it was armed (it needs clearing).
    bool forget_bell(int bell_fd);

    // The input path, for non-empty input while telemetry is on: a new
    // keystroke unless one within the echo window is still unanswered.
    void note_keystroke(std::uint64_t now_us = echo_clock_us());
    // The pumps, when output arrives: the first output after a keystroke
    // stamps the echo and records its latency in "input.echo.engine" and the
    // family's metric. Returns the latency this call measured, if any.
    std::optional<std::chrono::microseconds> note_output_for_telemetry(
        std::uint64_t now_us = echo_clock_us());
    // The attach hub, when it publishes.
    void clear_echo_stamps();
    std::uint64_t keystroke_stamp() const { return keystroke_us_.load(); }
    std::uint64_t echo_stamp() const { return echo_us_.load(); }

    // The pump that publishes a keystroke's echo on the parsing thread;
    // `drop_echo_publisher` takes back only the one it names.
    void set_echo_publisher(std::shared_ptr<EchoPublisher> publisher);
    void drop_echo_publisher(const EchoPublisher* publisher);
    // The parsing thread, before it notifies: false when no pump took it.
    bool publish_echo(PublicationSource& source);

    AgentFamily family() const { return family_.load(); }
    void set_family(AgentFamily family) { family_.store(family); }

  private:
    mutable std::mutex mutex_;  // "grid wake"
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;
    std::uint8_t priority_ = 0;
    std::vector<int> bells_;  // rung and forgotten at the next change
    std::shared_ptr<EchoPublisher> echo_publisher_;
    std::atomic<std::uint64_t> keystroke_us_{0};
    std::atomic<std::uint64_t> echo_us_{0};
    std::atomic<AgentFamily> family_;
};

}  // namespace pemu::engine
