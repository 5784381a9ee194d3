#pragma once

// The account (uid, name, home folder) of a user, looked up by a short-lived
// worker process rather than by reading the user database in the daemon. The
// caller's deadline always holds: a late worker is killed and, if it does not
// go at once, reaped in the background. At most four workers exist at a time.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/child.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/proto/process/process_facts.hpp"

namespace pemu::pty {

namespace reap {

class Budget;

// One unit of the budget, held while a worker process exists.
class Permit {
  public:
    Permit() = default;
    explicit Permit(Budget* budget) : budget_(budget) {}
    Permit(Permit&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release() noexcept;
    bool held() const noexcept { return budget_ != nullptr; }

  private:
    Budget* budget_ = nullptr;
};

// A worker and its permit, handed to a reaper.
struct Job {
    platform::ChildProcess process;
    Permit permit;
};

class Budget {
  public:
    static constexpr unsigned max_permits = 4;

    // Settles retained jobs first, then takes a permit if fewer than four are live.
    std::optional<Permit> acquire();
    // Parks a job whose reaping could not be arranged now.
    void retain(Job job);
    unsigned live() const noexcept { return live_.load(); }

  private:
    friend class Permit;
    std::atomic<unsigned> live_{0};
    std::mutex mutex_;
    std::vector<Job> retained_;
};

// The process-wide budget shared by every lookup (never destroyed, so late
// reapers can always release into it).
Budget& global_budget();

// Hands the job to a new thread that waits for the worker and then releases
// the permit; a job that cannot be handed over is retained in `budget`.
void schedule(Job job, Budget& budget);

}  // namespace reap

namespace process_facts::account {

using Decoder =
    std::function<std::expected<proto::ProcessValue<proto::ProcessAccount>, std::string_view>(
        std::string_view, std::uint32_t)>;

// The worker's side: the user id of its argument, one or more ASCII digits
// up to 4294967295; kind invalid input "account UID must be an unsigned
// decimal integer" or "account UID exceeds native range".
platform::Result<std::uint32_t> parse_uid(std::string_view text);

inline constexpr std::size_t lookup_buffer_bytes = 16384;

// A string of the lookup buffer: the pointer must lie inside it, the string
// end with a NUL inside it and be UTF-8 (each else kind invalid data).
platform::Result<std::string> buffer_string(std::span<const char> buffer, const char* pointer);

// The account of a user id from the password database; kind not found
// "account unavailable" without an entry.
platform::Result<proto::ProcessAccount> native_account(std::uint32_t uid);

// The whole worker: the reply bytes for the account, never failing (a reply
// that cannot be encoded becomes the unavailable one with invalid data).
std::string account_reply(std::uint32_t uid);

// The worker's reply decoder of the core model.
Decoder default_decoder();

inline constexpr auto lookup_limit = std::chrono::seconds(1);
inline constexpr std::size_t reply_bound = 8192;

// Runs "<worker> --account-facts <uid>" and reads its reply before the
// deadline (and within one second). Never fails as a whole: every failure is
// an unavailable account with its reason.
proto::ProcessValue<proto::ProcessAccount> lookup_until(const std::string& worker, uid_t uid,
                                                        platform::Deadline deadline);
proto::ProcessValue<proto::ProcessAccount> lookup_until(const std::string& worker, uid_t uid,
                                                        platform::Deadline deadline,
                                                        reap::Budget& budget,
                                                        const Decoder& decoder);

}  // namespace process_facts::account

}  // namespace pemu::pty
