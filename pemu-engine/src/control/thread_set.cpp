#include "pemu/engine/control/thread_set.hpp"

#include <algorithm>
#include <string>

#include "pemu/platform/thread_name.hpp"

namespace pemu::engine::control {

std::shared_ptr<ThreadSet> ThreadSet::make() { return std::shared_ptr<ThreadSet>(new ThreadSet()); }

ThreadSet::~ThreadSet() {
    // Every other member has finished its body (each holds the set until it
    // ends); their threads are joined as the list goes.
    const std::thread::id caller = std::this_thread::get_id();
    for (Member& member : members_) {
        if (member.thread.get_id() == caller) member.thread.detach();
    }
}

void ThreadSet::take_ended(std::list<Member>& out) {
    for (auto it = members_.begin(); it != members_.end();) {
        auto next = std::next(it);
        if (it->ended) out.splice(out.end(), members_, it);
        it = next;
    }
}

std::size_t ThreadSet::others_running(std::thread::id caller) const {
    return static_cast<std::size_t>(std::ranges::count_if(members_, [&](const Member& member) {
        return !member.ended && member.thread.get_id() != caller;
    }));
}

bool ThreadSet::start(std::string_view name, Body body) {
    std::list<Member> ended;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        take_ended(ended);
        auto member = members_.emplace(members_.end());
        member->name = platform::cut_thread_name(name);
        try {
            // The new thread waits for the lock before it can mark itself
            // ended, so its entry is complete by then.
            member->thread = std::jthread([self = shared_from_this(), member,
                                           name = platform::cut_thread_name(name),
                                           body = std::move(body)](std::stop_token stop) mutable {
                platform::set_current_thread_name(name);
                try {
                    // What the body holds goes before the thread reports its end.
                    Body run = std::move(body);
                    run(std::move(stop));
                } catch (...) {
                    // One connection's or one request's thread ends alone;
                    // the daemon goes on.
                }
                std::lock_guard done(self->mutex_);
                member->ended = true;
                self->ended_.notify_all();
            });
        } catch (...) {
            members_.erase(member);
            throw;
        }
    }
    return true;
}

std::size_t ThreadSet::stop_and_join(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::thread::id caller = std::this_thread::get_id();
    std::list<Member> ended;
    std::size_t left = 0;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        for (Member& member : members_) member.thread.request_stop();
        ended_.wait_until(lock, deadline, [&] { return others_running(caller) == 0; });
        take_ended(ended);
        left = others_running(caller);
    }
    return left;
}

std::vector<std::string> ThreadSet::running_names() const {
    const std::thread::id caller = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Member& member : members_) {
        if (!member.ended && member.thread.get_id() != caller) names.push_back(member.name);
    }
    return names;
}

std::size_t ThreadSet::running() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(members_, [](const Member& member) { return !member.ended; }));
}

}  // namespace pemu::engine::control
