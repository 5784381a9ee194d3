#pragma once
// A test suite over the fixture sshd: one server for the whole suite. A test
// fails, never skips, when sshd cannot be started here, and runs only when
// this build's agent can be uploaded (see PEMU_REQUIRE_UPLOADABLE_HELPER).
// `Base` is the fixture the suite builds on, for example the daemon's.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "pemu/platform/processes.hpp"
#include "sshd.hpp"
#include "support.hpp"

namespace pemu::engine::remote::testing {

template <class Base = ::testing::Test>
class WithSshd : public Base {
  public:
    template <class... Args>
    explicit WithSshd(Args&&... args) : Base(std::forward<Args>(args)...) {
        if (sshd_) first_run_ = sshd_->run_count();
    }
    // Checked here rather than in TearDown, which each suite ends its own way:
    // the destructor runs after all of them, still within the test.
    ~WithSshd() override {
        if (!sshd_) return;
        for (const std::string& path : sshd_->handed_trees(first_run_)) {
            ADD_FAILURE()
                << "the host's account was handed " << path
                << ", which lies in this clone's build or source tree: it reaches that only "
                   "where the clone lies in a folder every account may enter (install_program "
                   "puts a program where it reaches it)";
        }
    }

  protected:
    static void SetUpTestSuite() {
        // A channel that ssh closes must not end the test program.
        platform::processes::ignore_signal(SIGPIPE);
        why_.clear();
        auto started = Sshd::start(&why_);
        if (started) sshd_ = std::make_unique<Sshd>(std::move(*started));
    }
    static void TearDownTestSuite() { sshd_.reset(); }
    void SetUp() override {
        if (!sshd_) FAIL() << "sshd cannot be started here: " << why_;
        PEMU_REQUIRE_UPLOADABLE_HELPER();
        Base::SetUp();
    }

    static inline std::unique_ptr<Sshd> sshd_;
    static inline std::string why_;
    // The first ssh run of this test.
    std::size_t first_run_ = 0;
};

}  // namespace pemu::engine::remote::testing
