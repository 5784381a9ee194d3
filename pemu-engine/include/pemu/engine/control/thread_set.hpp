#pragma once
// The control server's threads: its connections, background requests,
// event streams and exit timers. Each is a member of the set from its start
// to its end, so that the engine's exit can ask every one of them to stop
// and wait for them, for a bounded time, before the process ends; none runs
// on unseen while the process takes itself down. A member that ended is
// joined by the next start, so the set holds only what still runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pemu::engine::control {

class ThreadSet : public std::enable_shared_from_this<ThreadSet> {
  public:
    using Body = std::function<void(std::stop_token)>;

    static std::shared_ptr<ThreadSet> make();
    // Runs when no member holds the set any more: joins the members that
    // ended; the calling thread, when it is the last member, lets itself go.
    ~ThreadSet();
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    // Starts `body` on a thread named `name` (cut to the system's limit);
    // whatever `body` throws ends that thread alone. The body's stop token
    // is raised by `stop_and_join`. False, with nothing started, once the
    // set is stopping; std::system_error when no thread can be started.
    bool start(std::string_view name, Body body);

    // Asks every member to stop, lets no new one start, and waits until
    // every member other than the calling thread has ended or `limit` has
    // passed. Answers how many of them still run.
    std::size_t stop_and_join(std::chrono::milliseconds limit);

    // Members that have not ended.
    std::size_t running() const;
    // Their thread names, the calling thread's left out: what an exit left
    // behind.
    std::vector<std::string> running_names() const;

  private:
    ThreadSet() = default;

    struct Member {
        std::jthread thread;
        std::string name;
        bool ended = false;
    };
    // Moves the ended members into `out` (joined when `out` goes, without
    // the lock). Called with the lock held.
    void take_ended(std::list<Member>& out);
    std::size_t others_running(std::thread::id caller) const;

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::list<Member> members_;
    bool stopping_ = false;
};

}  // namespace pemu::engine::control
