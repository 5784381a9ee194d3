#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pemu/pty/pty.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::test {

inline constexpr const char* test_path = "/usr/bin:/bin";

inline pty::PtySpec spec_of(std::vector<std::string> argv, std::string cwd = "/") {
    pty::PtySpec spec(std::move(argv), std::move(cwd));
    spec.env = {{"PATH", test_path}, {"TERM", "dumb"}};
    return spec;
}

// A program on a terminal with everything it printed so far.
class Running {
  public:
    explicit Running(pty::Pty pty) : pty_(std::move(pty)), stream_(*pty_.writer()) {}
    Running(Running&& other) noexcept
        : pty_(std::move(other.pty_)),
          stream_(std::move(other.stream_)),
          output_(std::move(other.output_)),
          ended_(other.ended_),
          owner_(std::exchange(other.owner_, false)) {}

    pty::Pty& pty() { return pty_; }
    const pty::PtyStream& stream() const { return stream_; }
    const std::string& output() const { return output_; }
    bool ended() const { return ended_; }

    // Reads until `needle` has appeared (counting from `from`), the stream
    // ends, or the time is up.
    bool read_until(std::string_view needle, std::size_t from = 0,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(needle, from) == std::string::npos) {
            if (ended_ || std::chrono::steady_clock::now() >= end) return false;
            pump(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Reads until the end of the stream.
    bool read_all(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!ended_ && std::chrono::steady_clock::now() < end)
            pump(std::chrono::milliseconds(20));
        return ended_;
    }

    // Reads whatever is waiting, for at most `wait`.
    void pump(std::chrono::milliseconds wait) {
        auto ready = stream_.wait_readable(0, static_cast<std::uint32_t>(wait.count() * 1000000));
        if (!ready || !*ready) return;
        char buffer[4096];
        auto n = stream_.read(buffer, sizeof buffer);
        if (!n || *n == 0) {
            ended_ = true;
            return;
        }
        output_.append(buffer, *n);
    }

    std::optional<pty::Exit> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::optional<pty::Exit> exit;
        eventually(
            [&] {
                if (!ended_) pump(std::chrono::milliseconds(1));
                auto status = pty_.try_wait();
                if (status && *status) exit = **status;
                return exit.has_value();
            },
            limit);
        return exit;
    }

    ~Running() {
        if (owner_ && !pty_.try_wait().value_or(std::nullopt)) {
            (void)pty_.kill_group(SIGKILL);
            wait_exit();
        }
    }

  private:
    pty::Pty pty_;
    pty::PtyStream stream_;
    std::string output_;
    bool ended_ = false;
    bool owner_ = true;  // a moved-from runner leaves the child alone
};

}  // namespace pemu::test

#include <gtest/gtest.h>

#include "pemu/proto/process/process_facts.hpp"

namespace pemu::test {

// The fact, or a test failure and a default value.
template <class T>
T available(const proto::ProcessValue<T>& fact) {
    if (const T* value = fact.value()) return *value;
    ADD_FAILURE() << "fact unavailable";
    return T{};
}

// Why the fact is missing, or a test failure.
template <class T>
proto::UnavailableReason reason(const proto::ProcessValue<T>& fact) {
    if (const auto* why = fact.reason()) return *why;
    ADD_FAILURE() << "fact available";
    return proto::UnavailableReason::unknown;
}

}  // namespace pemu::test

// Declares `name` as the program that `spec` starts on a new terminal. A
// failed spawn fails the test and stops it there, so no test goes on with a
// terminal that does not exist.
#define PEMU_START(name, ...)                                      \
    auto name##_spawned = ::pemu::pty::Pty::spawn(__VA_ARGS__);    \
    ASSERT_TRUE(name##_spawned) << name##_spawned.error().message; \
    ::pemu::test::Running name(std::move(*name##_spawned))
