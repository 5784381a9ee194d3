// The connection state of a remote session and its one change operation.

#include "pemu/proto/hosts/remote_connection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "record_table.hpp"

namespace pemu::proto {
namespace remote_connection_test {
namespace {

using table::row;

// A state name that is not recognized reads as "unknown" instead of failing, and so does a known
// name in another letter case; a state of the wrong type is still an error. Where a row has two
// error texts, the first carries a position and the second has none. The two can also differ in
// substance: with two names in the state object, the bytes are refused at column 26, right after
// the first null, while the parsed form has the whole map at hand and objects to its second key. A
// repeated "state" fails as bytes, but the parsed form has kept the last one, "failed".
TEST(RemoteConnectionRecords, FromEachSource) {
    const table::Case cases[] = {
        row<RemoteConnection>("plain", R"({"state":"connected","since":1000})",
                              R"({"state":"connected","since":1000.0})"),
        row<RemoteConnection>("unit object", R"({"since":5,"state":{"failed":null}})",
                              R"({"state":"failed","since":5.0})"),
        row<RemoteConnection>("unknown name", R"({"state":"paused","since":5})",
                              R"({"state":"unknown","since":5.0})"),
        row<RemoteConnection>("letter case", R"({"state":"Connected","since":5})",
                              R"({"state":"unknown","since":5.0})"),
        row<RemoteConnection>("unknown itself", R"({"state":"unknown","since":5,"extra":1})",
                              R"({"state":"unknown","since":5.0})"),
        row<RemoteConnection>("every state", R"(["reconnecting",2])",
                              R"({"state":"reconnecting","since":2.0})"),
        row<RemoteConnection>("missing since", R"({"state":"connected"})",
                              "error: missing field `since` at line 1 column 21",
                              "error: missing field `since`"),
        row<RemoteConnection>("missing both", "{}",
                              "error: missing field `state` at line 1 column 2",
                              "error: missing field `state`"),
        row<RemoteConnection>("unit object with a value", R"({"state":{"connected":1},"since":5})",
                              "error: invalid type: integer `1`, expected unit at line 1 column 23",
                              "error: invalid type: integer `1`, expected unit"),
        row<RemoteConnection>("object of two names",
                              R"({"state":{"connected":null,"failed":null},"since":5})",
                              "error: expected value at line 1 column 26",
                              "error: invalid value: map, expected map with a single key"),
        row<RemoteConnection>("state a boolean", R"({"state":true,"since":5})",
                              "error: expected value at line 1 column 10",
                              "error: invalid type: boolean `true`, expected string or map"),
        row<RemoteConnection>("null since", R"({"state":"exited","since":null})",
                              "error: invalid type: null, expected f64 at line 1 column 30",
                              "error: invalid type: null, expected f64"),
        row<RemoteConnection>("repeated state", R"({"state":"exited","state":"failed","since":1})",
                              "error: duplicate field `state` at line 1 column 25",
                              R"({"state":"failed","since":1.0})"),
        row<RemoteConnection>(
            "positional too short", R"(["connected"])",
            "error: invalid length 1, expected struct RemoteConnection with 2 elements at line 1 "
            "column 13",
            "error: invalid length 1, expected struct RemoteConnection with 2 elements"),
    };
    table::run(cases);
}

TEST(RemoteConnectionRecords, StateChangesFollowTheRules) {
    using S = RemoteConnectionState;
    // One request and what must hold after it. The last two fields describe the connection itself,
    // so a refused request repeats the values of the step before.
    struct Step {
        S requested;
        double now;
        bool changes;
        S state_after;
        double since_after;
    };
    // One connection is carried through the whole table, so a step starts where the previous one
    // ended; inserting or moving a row changes what the later rows test.
    std::optional<RemoteConnection> remote = RemoteConnection{S::connecting, DateMillis{1}};
    // The end of the table shows that the refusal depends on the pair of states: after exited at
    // 60, reconnecting at 70 is turned down and the time stays 60, but connected at 80 is accepted
    // and sets the time to 80. From failed, reconnecting is accepted.
    const Step steps[] = {
        {S::connected, 10, true, S::connected, 10},
        {S::connected, 20, false, S::connected, 10},  // same state: "since" kept
        {S::reconnecting, 30, true, S::reconnecting, 30},
        {S::failed, 40, true, S::failed, 40},
        {S::reconnecting, 50, true, S::reconnecting, 50},  // a failed session restarts
        {S::exited, 60, true, S::exited, 60},
        {S::reconnecting, 70, false, S::exited, 60},  // an ended session stays ended
        {S::connected, 80, true, S::connected, 80},
    };
    for (const Step& s : steps) {
        // Copied before the call, because the call updates the connection in place and the old
        // state would be gone when "from" is compared.
        const S before = remote->state;
        auto change = change_remote_state(remote, s.requested, DateMillis{s.now});
        EXPECT_EQ(change.has_value(), s.changes) << s.now;
        if (change) {
            EXPECT_EQ(change->from, before);
            EXPECT_EQ(change->to, s.requested);
        }
        EXPECT_EQ(remote->state, s.state_after) << s.now;
        // Checked for refused steps too: a refusal must leave the time alone, otherwise the
        // connection would seem to have entered its state later than it did.
        EXPECT_EQ(remote->since, DateMillis{s.since_after}) << s.now;
    }

    // An empty optional stands for a session with no remote connection. A request on it reports no
    // change and must not create a connection as a side effect.
    std::optional<RemoteConnection> local;
    EXPECT_FALSE(change_remote_state(local, S::connected, DateMillis{1}).has_value());
    EXPECT_FALSE(local.has_value());
}

TEST(RemoteConnectionRecords, TextAndCounterAgreeForEveryStateAndANonFiniteTime) {
    // Relies on the enumerators running from zero without gaps and on unknown being the last. A
    // state added after unknown would not be visited here.
    for (int i = 0; i <= static_cast<int>(RemoteConnectionState::unknown); ++i) {
        const auto state = static_cast<RemoteConnectionState>(i);
        // NaN has no JSON form, so the writer puts null in its place. That text does not read
        // back, as the "null since" row above shows.
        for (double since : {1.5, std::numeric_limits<double>::quiet_NaN()}) {
            const RemoteConnection rc{state, DateMillis{since}};
            const std::string text = record::write_text(rc);
            // The counter works out the length on its own, so it has to follow the writer through
            // both branches, "1.5" and "null".
            EXPECT_EQ(record::write_count(rc), text.size()) << text;
            const std::string want = std::string(R"({"state":")") +
                                     std::string(remote_connection_state_name(state)) +
                                     R"(","since":)" + (std::isnan(since) ? "null" : "1.5") + "}";
            EXPECT_EQ(text, want);
        }
    }
}

// The same lower-case spelling is used in the JSON text, so renaming a state here changes what
// clients receive.
TEST(RemoteConnectionRecords, StateNames) {
    EXPECT_EQ(remote_connection_state_name(RemoteConnectionState::reconnecting), "reconnecting");
    EXPECT_EQ(remote_connection_state_name(RemoteConnectionState::unknown), "unknown");
}

}  // namespace
}  // namespace remote_connection_test
}  // namespace pemu::proto
