#pragma once

// A value behind a mutex that carries a name and remembers a holder that
// failed while holding it. The next lane that meets such a poisoned lock ends
// with an error whose text is the lock's name, instead of working on state
// that was left half-changed. Lanes catch `PoisonedLock` at their entry.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

namespace pemu::engine {

struct PoisonedLock {
    std::string_view name;
};

template <class T>
class NamedLock {
  public:
    class Guard {
      public:
        Guard(NamedLock& owner, std::unique_lock<std::mutex> lock)
            : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_.store(true);
            }
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        // For condition-variable waits on this lock.
        std::unique_lock<std::mutex>& native() { return lock_; }
        void unlock() { lock_.unlock(); }

      private:
        NamedLock* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    template <class... Args>
    explicit NamedLock(std::string_view name, Args&&... args)
        : name_(name), value_(std::forward<Args>(args)...) {}

    std::string_view name() const { return name_; }

    // Throws PoisonedLock when a holder failed while holding it.
    Guard lock() {
        std::unique_lock lock(mutex_);
        if (poisoned_.load()) throw PoisonedLock{name_};
        return Guard(*this, std::move(lock));
    }
    // None when another thread holds it.
    std::optional<Guard> try_lock() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        if (poisoned_.load()) throw PoisonedLock{name_};
        return Guard(*this, std::move(lock));
    }

    bool poisoned() const { return poisoned_.load(); }

  private:
    std::string_view name_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace pemu::engine
