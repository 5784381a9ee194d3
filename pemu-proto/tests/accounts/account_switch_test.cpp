/*
 * Pins the JSON form of the account switch result, both as text written in declaration order and
 * as a value whose members come out sorted. Each test also compares the number given by
 * write_count with the length of the written text, so the two must stay in step.
 */
#include "pemu/proto/accounts/account_switch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace {

TEST(SwitchAccountResultWrite, NothingToReport) {
    const SwitchAccountResult empty;
    const std::string text = record::write_text(empty);
    // The lists and the flag are written even when empty or false, but the absent default error
    // leaves no key.
    EXPECT_EQ(
        text,
        R"({"switched":[],"failures":[],"unchanged":[],"deferred":[],"defaultChanged":false})");
    EXPECT_EQ(record::write_count(empty), text.size());
}

TEST(SwitchAccountResultWrite, EntriesAndSortedValue) {
    SwitchAccountResult r;
    r.switched.push_back(SessionRecord{});
    r.failures.push_back({SessionId{"s1"}, "The session is not running."});
    r.unchanged.push_back(SessionId{"s3"});
    r.deferred.push_back({SessionId{"s2"}, "Restart the session to use the new login."});
    r.default_changed = true;
    r.default_error = "The shared login could not be changed.";

    const std::string text = record::write_text(r);
    // The session record is spliced in from its own writer, so a change to its fields does not
    // break this test.
    EXPECT_EQ(
        text,
        R"({"switched":[)" + record::write_text(r.switched[0]) +
            R"(],"failures":[{"sessionID":"s1","message":"The session is not running."}],)"
            R"("unchanged":["s3"],)"
            R"("deferred":[{"sessionID":"s2","message":"Restart the session to use the new login."}],)"
            R"("defaultChanged":true,"defaultError":"The shared login could not be changed."})");
    EXPECT_EQ(record::write_count(r), text.size());

    // The control reply is built as a value: members in key order.
    r.switched.clear();
    EXPECT_EQ(
        json::to_text(record::write_value(r)),
        R"({"defaultChanged":true,"defaultError":"The shared login could not be changed.",)"
        R"("deferred":[{"message":"Restart the session to use the new login.","sessionID":"s2"}],)"
        R"("failures":[{"message":"The session is not running.","sessionID":"s1"}],)"
        R"("switched":[],"unchanged":["s3"]})");
}

}  // namespace
}  // namespace pemu::proto
