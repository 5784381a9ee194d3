#pragma once

// A held launch that waits for the session's first size: input and size
// proposals that arrive before the program starts are kept here and handed
// to the launch thread once, when it starts the holder.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pemu::engine {

struct TerminalSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const TerminalSize&) const = default;
};

class DeferredLaunch {
  public:
    static constexpr std::chrono::milliseconds size_wait{400};

    struct Launched {
        std::string queued_input;
        std::optional<TerminalSize> proposed;
        // A size was proposed and differs from the launch size.
        bool resize_needed = false;
        bool operator==(const Launched&) const = default;
    };

    explicit DeferredLaunch(std::chrono::steady_clock::time_point deadline =
                                std::chrono::steady_clock::now() + size_wait)
        : deadline_(deadline) {}

    // Before launch: keeps the bytes and returns true (cancelled or not).
    // After: false, and the caller writes to the holder itself.
    bool queue_input(std::string_view bytes);
    // Before launch: the size becomes the proposal and ends the size wait.
    bool propose_size(std::uint16_t cols, std::uint16_t rows);
    // Until the deadline (a proposal moves it to now): the proposal, else
    // the defaults; none once cancelled.
    std::optional<TerminalSize> wait_for_launch_size(std::uint16_t default_cols,
                                                     std::uint16_t default_rows);
    // Marks the launch done and hands over what was queued; none once cancelled.
    std::optional<Launched> finish_launch(std::uint16_t cols, std::uint16_t rows);
    // Before launch: true, and the launch starts nothing more.
    bool cancel();

    // Runs `started` once the holder has been started: on the launch thread
    // when that happens later, at once (on the caller's thread) when it has
    // happened already. One hook; a later one replaces an earlier one that
    // has not run.
    void when_started(std::function<void()> started);
    // The launch thread: the holder was started.
    void mark_started();
    // Whether `mark_started` ran.
    bool started();

    // The launch thread holds this from `finish_launch` until the queued
    // input is written; a writer that finds the launch done passes through
    // it first, so later input never overtakes the queued input.
    std::unique_lock<std::mutex> hold_handoff() { return std::unique_lock(handoff_); }
    void pass_handoff() { const std::lock_guard lock(handoff_); }

  private:
    std::mutex mutex_;  // "deferred"
    std::mutex handoff_;
    std::condition_variable changed_;
    std::string queued_;
    std::chrono::steady_clock::time_point deadline_;
    std::optional<TerminalSize> proposed_;
    bool launched_ = false;
    bool cancelled_ = false;
    bool started_ = false;
    std::function<void()> on_started_;
};

}  // namespace pemu::engine
