#include "pemu/pty/account_lookup.hpp"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "pemu/platform/thread_name.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/pty/process_facts.hpp"

namespace pemu::pty {

namespace reap {

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
    }
    return *this;
}

void Permit::release() noexcept {
    if (budget_ != nullptr) {
        budget_->live_.fetch_sub(1);
        budget_ = nullptr;
    }
}

std::optional<Permit> Budget::acquire() {
    std::vector<Job> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs.swap(retained_);
    }
    for (auto& job : jobs) {
        auto status = job.process.try_wait();
        if (status && status->has_value()) continue;  // reaped: the permit goes with the job
        schedule(std::move(job), *this);
    }
    unsigned live = live_.load();
    while (live < max_permits) {
        if (live_.compare_exchange_weak(live, live + 1)) return Permit(this);
    }
    return std::nullopt;
}

void Budget::retain(Job job) {
    std::lock_guard lock(mutex_);
    retained_.push_back(std::move(job));
}

Budget& global_budget() {
    static Budget* budget = new Budget();
    return *budget;
}

void schedule(Job job, Budget& budget) {
    auto slot = std::make_shared<std::optional<Job>>(std::move(job));
    auto taken = std::make_shared<std::mutex>();
    try {
        std::thread([slot, taken, &budget] {
            platform::set_current_thread_name("account-worker-reap");
            std::optional<Job> mine;
            {
                std::lock_guard lock(*taken);
                mine.swap(*slot);
            }
            if (!mine) return;
            if (!mine->process.wait()) budget.retain(std::move(*mine));
        }).detach();
    } catch (const std::system_error&) {
        std::optional<Job> back;
        {
            std::lock_guard lock(*taken);
            back.swap(*slot);
        }
        if (back) budget.retain(std::move(*back));
    }
}

}  // namespace reap

namespace process_facts::account {
namespace {

using Account = proto::ProcessValue<proto::ProcessAccount>;
using platform::Clock;
using platform::fail;

std::unexpected<Error> deadline_expired() {
    return fail(ErrorKind::timed_out, "account lookup deadline expired");
}

// A running worker with its permit. Dropping it ends the worker: reaped here
// when it is gone, killed otherwise, and handed to a reaper if even that does
// not end it at once.
class OwnedWorker {
  public:
    OwnedWorker(platform::ChildProcess process, reap::Permit permit, reap::Budget& budget)
        : job_{std::move(process), std::move(permit)}, budget_(budget) {}
    OwnedWorker(const OwnedWorker&) = delete;
    OwnedWorker& operator=(const OwnedWorker&) = delete;
    ~OwnedWorker() {
        job_.process.stdout_pipe().reset();
        if (auto status = job_.process.try_wait(); status && status->has_value()) return;
        (void)job_.process.kill(SIGKILL);
        if (auto status = job_.process.try_wait(); status && status->has_value()) return;
        reap::schedule(std::move(job_), budget_);
    }
    platform::ChildProcess& process() { return job_.process; }

  private:
    reap::Job job_;
    reap::Budget& budget_;
};

Result<Account> run_worker(const std::string& worker, uid_t uid, Clock::time_point deadline,
                           reap::Permit permit, reap::Budget& budget, const Decoder& decoder) {
    platform::ChildCommand command;
    command.program = worker;
    command.args = {"--account-facts", std::to_string(uid)};
    command.env.emplace();
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::null;

    if (Clock::now() >= deadline) return deadline_expired();
    auto started = platform::spawn_child(command);
    if (!started) return std::unexpected(started.error());
    OwnedWorker owned(std::move(*started), std::move(permit), budget);
    const int out = owned.process().stdout_pipe().get();
    if (out < 0) return fail(ErrorKind::other, "account worker stdout missing");
    if (auto nonblocking = platform::poll::set_nonblocking(out, true); !nonblocking) {
        return std::unexpected(nonblocking.error());
    }

    std::string reply;
    bool ended = false;
    char chunk[1024];
    while (true) {
        if (Clock::now() >= deadline) return deadline_expired();
        while (!ended) {
            if (Clock::now() >= deadline) return deadline_expired();
            const ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) break;
                return platform::last_os_error();
            }
            if (n == 0) {
                ended = true;
                break;
            }
            if (reply.size() + static_cast<std::size_t>(n) > reply_bound) {
                return fail(ErrorKind::invalid_data, "account worker output exceeds bound");
            }
            reply.append(chunk, static_cast<std::size_t>(n));
        }
        auto status = owned.process().try_wait();
        if (!status) return std::unexpected(status.error());
        if (status->has_value()) {
            if (Clock::now() >= deadline) return deadline_expired();
            if (**status != 0) return fail(ErrorKind::unsupported, "account worker unavailable");
            if (ended) {
                auto decoded = decoder(reply, static_cast<std::uint32_t>(uid));
                if (!decoded) return fail(ErrorKind::invalid_data, std::string(decoded.error()));
                return *decoded;
            }
        }
        const auto left = deadline - Clock::now();
        if (left.count() <= 0) continue;  // the check at the top answers
        if (ended) {
            std::this_thread::sleep_for(
                std::min<Clock::duration>(left, std::chrono::milliseconds(1)));
        } else {
            pollfd waiter{out, POLLIN, 0};
            if (::poll(&waiter, 1, platform::poll_timeout_ms(left, true)) < 0 && errno != EINTR) {
                return platform::last_os_error();
            }
        }
    }
}

}  // namespace

Decoder default_decoder() {
    return [](std::string_view bytes, std::uint32_t uid) {
        return proto::decode_account_reply(bytes, uid);
    };
}

Account lookup_until(const std::string& worker, uid_t uid, platform::Deadline deadline,
                     reap::Budget& budget, const Decoder& decoder) {
    auto permit = budget.acquire();
    if (!permit) return Account::unavailable(proto::UnavailableReason::busy);
    const auto effective = std::min(deadline, Clock::now() + lookup_limit);
    auto result = run_worker(worker, uid, effective, std::move(*permit), budget, decoder);
    if (!result) return Account::unavailable(reason_for(result.error().kind));
    return *result;
}

Account lookup_until(const std::string& worker, uid_t uid, platform::Deadline deadline) {
    static const Decoder decoder = default_decoder();
    return lookup_until(worker, uid, deadline, reap::global_budget(), decoder);
}

Result<std::string> buffer_string(std::span<const char> buffer, const char* pointer) {
    const char* begin = buffer.data();
    const char* end = begin + buffer.size();
    if (pointer == nullptr || std::less<>{}(pointer, begin) || !std::less<>{}(pointer, end)) {
        return fail(ErrorKind::invalid_data, "account string lies outside reply buffer");
    }
    const char* nul = std::find(pointer, end, '\0');
    if (nul == end) return fail(ErrorKind::invalid_data, "account string is unterminated");
    std::string text(pointer, nul);
    if (!platform::utf8::valid(text)) return fail(ErrorKind::invalid_data, "account string is not UTF-8");
    return text;
}

Result<proto::ProcessAccount> native_account(std::uint32_t uid) {
    std::vector<char> buffer(lookup_buffer_bytes);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0) return platform::os_error(error);
    if (found == nullptr) return fail(ErrorKind::not_found, "account unavailable");
    if (found != &entry || entry.pw_uid != static_cast<uid_t>(uid)) {
        return fail(ErrorKind::invalid_data, "account UID mismatch");
    }
    auto name = buffer_string(buffer, entry.pw_name);
    if (!name) return std::unexpected(name.error());
    auto home = buffer_string(buffer, entry.pw_dir);
    if (!home) return std::unexpected(home.error());
    return proto::ProcessAccount{uid, std::move(*name), std::move(*home)};
}

std::string account_reply(std::uint32_t uid) {
    auto reply = proto::encode_account_reply(value(native_account(uid)));
    if (reply) return std::move(*reply);
    auto fallback = proto::encode_account_reply(
        proto::ProcessValue<proto::ProcessAccount>::unavailable(proto::UnavailableReason::invalid_data));
    return fallback ? std::move(*fallback) : std::string();
}

}  // namespace process_facts::account

}  // namespace pemu::pty
