// The background checkpoint writer with real threads: the newest value
// wins, closing, flushing, and a failing write that a poll loop notices.

#include "pemu/pty/checkpoint.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "pemu/platform/thread_name.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::pty {
namespace {

using namespace std::chrono_literals;
using platform::ErrorKind;
using platform::Result;

// Records what the worker wrote; a write of `hold` waits for `release`.
struct Recorder {
    std::mutex mutex;
    std::vector<int> written;
    std::string thread_name;
    std::promise<void> started;
    std::shared_future<void> release;
    int hold = -1;

    CheckpointWriter<int>::WriteStep step() {
        return [this](const int& value) -> Result<void> {
            if (value == hold) {
                started.set_value();
                release.wait();
            }
            std::lock_guard lock(mutex);
            thread_name = platform::current_thread_name();
            written.push_back(value);
            return {};
        };
    }
    std::vector<int> values() {
        std::lock_guard lock(mutex);
        return written;
    }
};

bool readable(int fd) {
    pollfd waiter{fd, POLLIN, 0};
    return ::poll(&waiter, 1, 0) == 1;
}

TEST(CheckpointWriter, TheNewestValueWinsWhileAWriteIsSlow) {
    Recorder recorder;
    std::promise<void> gate;
    recorder.release = gate.get_future().share();
    recorder.hold = 0;
    auto writer = CheckpointWriter<int>::create("holder-checkpoint-long-name", recorder.step());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->submit(0));
    recorder.started.get_future().wait();
    for (int v : {1, 2, 3}) ASSERT_TRUE(writer->submit(v));
    gate.set_value();
    ASSERT_TRUE(writer->flush());
    EXPECT_EQ(recorder.values(), (std::vector<int>{0, 3}));
    EXPECT_EQ(recorder.thread_name, platform::cut_thread_name("holder-checkpoint-long-name"));
    EXPECT_FALSE(readable(writer->notify_fd()));
    EXPECT_TRUE(writer->check());

    ASSERT_TRUE(writer->submit(4));
    ASSERT_TRUE(writer->finish());
    EXPECT_EQ(recorder.values().back(), 4);
    auto closed = writer->submit(5);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, ErrorKind::broken_pipe);
    EXPECT_EQ(closed.error().message, "checkpoint writer is closed");
    EXPECT_TRUE(writer->finish()) << "finishing twice is fine";
}

TEST(CheckpointWriter, DroppingTheWriterWritesWhatIsPending) {
    Recorder recorder;
    std::promise<void> gate;
    recorder.release = gate.get_future().share();
    recorder.hold = 1;
    {
        auto writer = CheckpointWriter<int>::create("ckpt", recorder.step());
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->submit(1));
        recorder.started.get_future().wait();
        ASSERT_TRUE(writer->submit(2));
        gate.set_value();
    }
    EXPECT_EQ(recorder.values(), (std::vector<int>{1, 2}));
}

TEST(CheckpointWriter, AFailedWriteIsKeptAndAnnounced) {
    struct Case {
        const char* name;
        std::function<Result<void>(const int&)> step;
        ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"error",
         [](const int& v) -> Result<void> {
             if (v == 2) return platform::fail(ErrorKind::permission_denied, "disk said no");
             return {};
         },
         ErrorKind::permission_denied, "disk said no"},
        {"exception",
         [](const int& v) -> Result<void> {
             if (v == 2) throw std::runtime_error("boom");
             return {};
         },
         ErrorKind::other, "checkpoint worker panicked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = CheckpointWriter<int>::create("ckpt", c.step);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->submit(1));
        ASSERT_TRUE(writer->flush());
        EXPECT_FALSE(readable(writer->notify_fd()));
        ASSERT_TRUE(writer->submit(2));
        EXPECT_TRUE(test::eventually([&] { return readable(writer->notify_fd()); }));
        for (auto result :
             {writer->check(), writer->submit(3), writer->flush(), writer->finish()}) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, c.kind);
            EXPECT_EQ(result.error().message, c.message);
        }
    }
}

}  // namespace
}  // namespace pemu::pty
