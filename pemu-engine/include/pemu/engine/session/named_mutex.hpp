#pragma once

// A mutex that carries a short name and poisons itself.
//
// The name ("screen", "reducer", "registry", ...) is also the message of the
// fatal stop when the lock is found poisoned. A guard that is released while
// an exception unwinds the thread that holds it marks the lock poisoned: the
// state behind it may be half-changed. A later `lock` of a poisoned mutex
// writes one "pemu-engine: " line naming the lock and throws `FatalStop`,
// which ends only the thread that finds it (its entry point catches it, see
// `run_guarded`); every other thread goes on.
//
// In builds with assertions a lock-order checker watches every nesting of
// named locks: a pair declared forbidden, or the reverse of a pair seen (or
// declared) before, is reported. The declared order of a session's locks:
//
//   "reducer" → "status", "ran", "exec at", "needs input",
//               "last turn completed", "program status", "foreground"
//   "ran"     → "exec at"
//   "screen"  → "progress", "program status", "title", "foreground",
//               "requested size", "history swap"
//   "remote grid" → "status" → "needs input" → "last turn completed"
//                 → "log" → "ran"
//   never together: "screen" and "reducer"; neither of them is held while
//   "log" or "pty" is taken. "grid wake" is a leaf and holds nothing.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#if !defined(NDEBUG) && !defined(PEMU_LOCK_ORDER_CHECK)
#define PEMU_LOCK_ORDER_CHECK 1
#endif

namespace pemu::engine {

// The fatal stop of one thread; `what()` is the lock's name.
class FatalStop : public std::exception {
  public:
    explicit FatalStop(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }

  private:
    std::string message_;
};

// Runs a thread's body; a fatal stop ends the body quietly (its line was
// written where it was found) and is returned, anything else escapes.
std::optional<FatalStop> run_guarded(const std::function<void()>& body);

namespace lock_order {

// True when the checker was built in.
constexpr bool enabled() {
#if PEMU_LOCK_ORDER_CHECK
    return true;
#else
    return false;
#endif
}

// A violation: `inner` was taken while `outer` was held, at `where` (the
// call that took `inner`).
struct Violation {
    std::string outer;
    std::string inner;
    std::string reason;
    std::source_location where;
};

// Replaces what a violation does (the default writes a line and aborts
// through the fatal-error path, as a failure of the function that took the
// lock at its place);
// an empty function restores the default. For the tests.
void set_violation_handler(std::function<void(const Violation&)> handler);
// Forgets the orders seen so far (the declared rules stay).
void reset_observed();

// Called by NamedMutexBase; no-ops without the checker.
void note_acquire(const void* lock, std::string_view name, std::source_location where);
void note_release(const void* lock);

}  // namespace lock_order

class NamedMutexBase {
  public:
    explicit NamedMutexBase(std::string_view name) : name_(name) {}
    NamedMutexBase(const NamedMutexBase&) = delete;
    NamedMutexBase& operator=(const NamedMutexBase&) = delete;

    const std::string& name() const { return name_; }
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  protected:
    // `where` is the caller's call of lock, try_lock or lock_unless_poisoned.
    // Waits for the lock; throws FatalStop when it is (or becomes) poisoned.
    void acquire(std::source_location where);
    // Without waiting: 1 taken, 0 busy, -1 poisoned (not held then).
    int try_acquire(std::source_location where);
    // Takes the lock unless poisoned; false (not held) when poisoned.
    bool acquire_unless_poisoned(std::source_location where);
    void release(bool unwinding);

    std::mutex mutex_;

  private:
    template <typename T>
    friend class NamedMutex;
    std::string name_;
    std::atomic<bool> poisoned_{false};
};

template <typename T>
class NamedMutex : public NamedMutexBase {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() { unlock(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // The held std::mutex, for waits on a condition variable.
        std::mutex& native() const { return owner_->mutex_; }

        void unlock() {
            if (owner_ == nullptr) return;
            owner_->release(std::uncaught_exceptions() > exceptions_);
            owner_ = nullptr;
        }

      private:
        friend class NamedMutex;
        explicit Guard(NamedMutex* owner)
            : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        NamedMutex* owner_;
        int exceptions_;
    };

    enum class TryResult : std::uint8_t { taken, busy, poisoned };

    template <typename... Args>
    explicit NamedMutex(std::string_view name, Args&&... args)
        : NamedMutexBase(name), value_(std::forward<Args>(args)...) {}

    // Fatal ("pemu-engine: " line, then FatalStop) when poisoned.
    Guard lock(std::source_location where = std::source_location::current()) {
        acquire(where);
        return Guard(this);
    }
    // None when poisoned: for the callers that skip the work then.
    std::optional<Guard> lock_unless_poisoned(
        std::source_location where = std::source_location::current()) {
        if (!acquire_unless_poisoned(where)) return std::nullopt;
        return Guard(this);
    }
    // None when busy or poisoned; `why` tells which.
    std::optional<Guard> try_lock(TryResult* why = nullptr,
                                  std::source_location where = std::source_location::current()) {
        const int got = try_acquire(where);
        if (why != nullptr) {
            *why = got > 0 ? TryResult::taken : got == 0 ? TryResult::busy : TryResult::poisoned;
        }
        if (got <= 0) return std::nullopt;
        return Guard(this);
    }

  private:
    T value_;
};

}  // namespace pemu::engine
