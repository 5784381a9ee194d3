// The remote pump's own rules: which output is new, the reconnect pauses,
// the Holder's query echo, the keyboard word, and the connection state and
// exit bookkeeping of a remote session's shared record.

#include "pemu/engine/session/remote_pump.hpp"

#include <gtest/gtest.h>

#include "telemetry_spool.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace remote_pump_test {

using namespace pemu::engine;
using namespace std::chrono_literals;
using State = pemu::proto::RemoteConnectionState;
using pemu::engine::testing::recorded;

// A span takes part only from the expected offset on. The table covers spans that touch that
// offset, straddle it, end before it or start past it, and the case where adding the size to the
// offset would wrap round.
TEST(RemotePumpOutput, OnlyBytesFromTheExpectedOffsetOnAreNew) {
    struct Row {
        // Both skip and end are absolute stream offsets, not counts within the span. A span at 95
        // with 10 bytes and 100 expected gives skip 100 and end 105, so five bytes are new. When
        // the whole span is old, skip equals end.
        std::uint64_t expected, offset, size;
        bool log_only;
        bool gap;
        std::uint64_t skip, end;
        bool any;
    };
    const Row rows[] = {
        {100, 100, 10, false, false, 100, 110, true},  // exactly where expected
        {100, 95, 10, false, false, 100, 105, true},   // starts before, ends after: from 100 on
        {100, 90, 10, false, false, 100, 100, false},  // ends at the expected offset: nothing
        {100, 50, 10, false, false, 60, 60, false},    // all seen before
        {100, 120, 10, false, true, 120, 130, false},  // a gap: reconnect from 100
        {100, 120, 10, true, false, 120, 130, true},   // the same gap in a log-only span is taken
        {100, 100, 0, false, false, 100, 100, false},  // empty
        {0, ~std::uint64_t{0} - 1, 10, true, false, ~std::uint64_t{0} - 1, ~std::uint64_t{0}, true},  // saturates
    };
    for (const Row& r : rows) {
        const NewOutput got = new_output(r.expected, r.offset, r.size, r.log_only);
        EXPECT_EQ(got.gap, r.gap) << r.expected << " " << r.offset;
        EXPECT_EQ(got.end, r.end) << r.expected << " " << r.offset;
        EXPECT_EQ(got.any(), r.any) << r.expected << " " << r.offset;
        // On a gap no byte is taken, so the skip offset is left unchecked there.
        if (!r.gap) {
            EXPECT_EQ(got.skip, r.skip) << r.expected << " " << r.offset;
        }
    }
}

TEST(RemotePumpBackoff, DoublesToTwoSecondsThenToThirtyAfterEightAttempts) {
    std::vector<long> waits;
    std::chrono::milliseconds backoff = first_backoff;
    // The wait is noted before the next one is worked out, so entry n is the pause after n - 1
    // steps. The attempt number decides which ceiling applies to the following pause.
    for (std::uint32_t attempts = 1; attempts <= 14; ++attempts) {
        waits.push_back(static_cast<long>(backoff.count()));
        backoff = next_backoff(backoff, attempts);
    }
    // After the sixth step 1600 would double to 3200 and stops at 2000. The eighth step is the
    // first to pass that ceiling and gives 4000, and after 16000 the doubled 32000 stops at 30000.
    const std::vector<long> expected{50, 100, 200, 400, 800, 1600, 2000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    EXPECT_EQ(waits, expected);
}

// Only a whole query counts. A nine-byte beginning gives nothing, other replies before or between
// queries do not hide them, and queries back to back are counted separately.
TEST(RemotePumpEcho, EveryHolderQueryInTheRepliesIsCountedOnce) {
    const std::string q(holder_query);
    const std::pair<std::string, std::size_t> rows[] = {
        {"", 0},
        {q.substr(0, 9), 0},
        {q, 1},
        {"\x1b[0n" + q + "x" + q, 2},
        {q + q + q, 3},
        {"\x1b]7501;?\x07", 0},
    };
    for (const auto& [replies, count] : rows) EXPECT_EQ(count_holder_queries(replies), count) << replies.size();
}

// The first byte says what is known of the enhancements, the second holds their flags, and bit 16
// is set for application cursor keys. Flags 5 with a known tag give 1 | (5 << 8), which is 0x501.
TEST(RemotePumpKeyboard, TheWordPutsTheEnhancementTagInTheFirstByte) {
    // No keyboard state at all is a different word from a plain state, which is 0.
    EXPECT_EQ(keyboard_word(std::nullopt), unknown_keyboard_word);
    pemu::proto::KeyboardState plain;
    EXPECT_EQ(keyboard_word(plain), 0u);
    plain.application_cursor_keys = true;
    EXPECT_EQ(keyboard_word(plain), 1u << 16);
    pemu::proto::KeyboardState kitty;
    kitty.enhancements = pemu::proto::KeyboardEnhancements{5};
    EXPECT_EQ(keyboard_word(kitty), 1u | (5u << 8));
}

// Builds a remote session's shared record with no connection or pump behind it, so the state
// functions can be called directly and their effects read back.
class RemoteShared : public ::testing::Test {
  protected:
    void SetUp() override {
        pemu::engine::testing::process_telemetry();
        SessionSpec spec;
        // The counter is shared by the fixture's tests, so each gets its own session id and
        // events() does not count records from an earlier one.
        spec.session_id = "s_remote" + std::to_string(++count_);
        spec.log_folder = folder_.path().string();
        shared_ = new_shared(spec, OutputLog::view(spec.log_folder, spec.session_id, 64, 64, true), manifests_,
                             true, true);
        *shared_->remote_grid.lock() = new_remote_grid_state();
    }
    // The guard lives to the end of the expression, so the state is copied out while the lock is
    // still held.
    State state() { return (*shared_->remote_grid.lock())->connection.state; }
    std::size_t events() { return recorded("remote.connection", shared_->id).size(); }

    static inline int count_ = 0;
    pemu::test::TempDir folder_{"pemu-remote-shared"};
    detect::ManifestEngine manifests_;
    SharedHandle shared_;
};

// Setting the state it already has is a no-op: two calls with connected raise the revision by one
// and leave one record, and the move to failed adds the second.
TEST_F(RemoteShared, EachAppliedChangeIsRecordedOnceAndCountsAsAChange) {
    EXPECT_EQ(state(), State::connecting);
    const auto before = shared_->revision.load();
    set_remote_connection(*shared_, State::connected);
    set_remote_connection(*shared_, State::connected);
    EXPECT_EQ(state(), State::connected);
    EXPECT_EQ(shared_->revision.load(), before + 1);
    set_remote_connection(*shared_, State::failed);
    // The records are read back from the spool, so the test polls until both are there before
    // looking at their text.
    ASSERT_TRUE(pemu::test::eventually([&] { return events() == 2; }, 5s));
    const auto lines = recorded("remote.connection", shared_->id);
    std::size_t incidents = 0;
    for (const auto& line : lines) incidents += line.find("incident") != std::string::npos ? 1u : 0u;
    EXPECT_EQ(incidents, 1u) << "only the move to failed is an incident";
}

TEST_F(RemoteShared, LeavingConnectedForgetsTheKeyboardState) {
    {
        // The block lets go of the guard before the calls below, which work on the same grid
        // state.
        auto grid = shared_->remote_grid.lock();
        (*grid)->published_keyboard = 0x10000;
        (*grid)->pending_keyboard = std::make_pair(std::uint64_t{4}, std::optional<pemu::proto::KeyboardState>{});
    }
    set_remote_connection(*shared_, State::connected);
    EXPECT_EQ((*shared_->remote_grid.lock())->published_keyboard, 0x10000u) << "connected keeps it";
    set_remote_connection(*shared_, State::reconnecting);
    auto grid = shared_->remote_grid.lock();
    // The word started as 0x10000, with a first byte of 0 and the cursor key bit set. Masking
    // checks the two parts apart: the tag becomes unknown while the bit stays.
    EXPECT_EQ((*grid)->published_keyboard & 0xFF, unknown_keyboard_word);
    EXPECT_EQ((*grid)->published_keyboard & 0x10000, 0x10000u) << "only the first byte changes";
    EXPECT_FALSE((*grid)->pending_keyboard);
}

TEST_F(RemoteShared, ARecordedExitWinsOverALaterReconnect) {
    // The exit facts are a code and a signal; here the code is absent and the signal is 9.
    record_remote_exit(*shared_, std::nullopt, 9);
    EXPECT_TRUE(shared_->exited.load());
    EXPECT_EQ(*shared_->exit.lock(), (ChildExit{std::nullopt, 9}));
    EXPECT_EQ(state(), State::exited);
    // Once the exit is recorded the state is final for connection changes, so a late reconnect
    // attempt cannot make an ended session look alive.
    set_remote_connection(*shared_, State::reconnecting);
    EXPECT_EQ(state(), State::exited);
    record_remote_exit(*shared_, std::nullopt, std::nullopt);
    EXPECT_EQ(*shared_->exit.lock(), (ChildExit{-1, std::nullopt})) << "no facts: code -1, and the last one stands";
}

TEST_F(RemoteShared, AFailedTransportClearsTheQuestionAndSaysFailed) {
    *shared_->needs_input.lock() = pemu::proto::NeedsInputDetail{};
    mark_remote_transport_failed(*shared_);
    EXPECT_FALSE(shared_->needs_input.lock()->has_value());
    EXPECT_EQ(state(), State::failed);
}

TEST(RemoteSharedWithoutGrid, ChangesNothing) {
    pemu::test::TempDir folder{"pemu-remote-nogrid"};
    detect::ManifestEngine manifests;
    SessionSpec spec;
    spec.session_id = "s_remote_nogrid";
    spec.log_folder = folder.path().string();
    auto shared = new_shared(spec, OutputLog::view(spec.log_folder, spec.session_id, 64, 64, true), manifests, true,
                             true);
    // This record never gets a grid state, unlike the fixture's, so a connection change has
    // nowhere to go and must not raise the revision.
    const auto before = shared->revision.load();
    set_remote_connection(*shared, State::connected);
    EXPECT_EQ(shared->revision.load(), before);
}

}  // namespace remote_pump_test
