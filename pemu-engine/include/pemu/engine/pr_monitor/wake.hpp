#pragma once
// The handle through which the daemon cuts the pull-request monitor's sleep
// short: a session whose pull requests should be looked at now, and whether
// the desktop app is in the foreground. Copies share one state.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace pemu::engine::pr_monitor {

// What arrived since the monitor's last pass.
struct PendingWake {
    std::set<std::string> sessions;
    bool foreground_changed = false;
    bool became_foreground = false;

    bool empty() const { return sessions.empty() && !foreground_changed && !became_foreground; }
};

class PrMonitorWake {
  public:
    // Nothing pending; the app counts as in the foreground until told.
    PrMonitorWake();

    void wake_session(const std::string& id);
    void set_foreground_active(bool active);
    bool foreground_active() const;

    // Waits until something is reported, `stop` reads true, or `timeout`
    // passes, and hands over what was reported. A zero timeout returns
    // nothing at once (the first pass). Waits in steps of at most a second,
    // so a stop flag nobody announces is seen within about one.
    PendingWake wait(std::chrono::steady_clock::duration timeout, const std::atomic<bool>& stop);

  private:
    struct Inner {
        std::mutex mutex;
        std::condition_variable changed;
        PendingWake pending;
        std::atomic<bool> foreground{true};
    };
    std::shared_ptr<Inner> inner_;
};

}  // namespace pemu::engine::pr_monitor
