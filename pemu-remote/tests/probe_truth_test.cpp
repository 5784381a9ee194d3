// The probe tells the truth: every capability it offers is paired with what
// serves it, and each pair is tried against a real Holder. A daemon that
// trusts the probe must never meet "not available in this build".

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "holder_support.hpp"
#include "pemu/remote/build.hpp"

namespace pemu::remote::testing {
namespace {

using proto::RemoteCapability;

constexpr std::string_view unavailable = "not available in this build";

class ProbeTruth : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(holder_.start({"sleep", "1000"})) << holder_.err();
        const std::string selector = R"({"sessionId":"sess-1","sessionToken":")" +
                                     std::string(test_token) + R"(","expectedIncarnation":")" +
                                     std::string(test_incarnation) + "\"";
        // A valid request for every command that reads one; the rest read
        // nothing.
        requests_ = {
            {"inspect", selector + R"(,"includeProcessFacts":true})"},
            {"list-dir", selector + "}"},
            {"environment", R"({"cwd":"~","timeoutMillis":5000})"},
            {"executables", R"({"queries":[{"id":"sh","binary":"sh"}],"timeout_millis":5000})"},
            {"directories", R"({"path":"~"})"},
            {"persistence", R"({"nonce":"truth","action":"check"})"},
            {"usage", R"({"profiles":[]})"},
            {"activate", ""},
            {"kill", selector + "}"},  // last: it ends the Holder
        };
    }
    ProgramRun run(const std::string& verb) {
        ProgramSpec spec;
        spec.args = {verb};
        spec.input = requests_.contains(verb) ? requests_[verb] : std::string();
        spec.env = holder_.env();
        return run_program(spec);
    }
    HolderRun holder_;
    std::map<std::string, std::string> requests_;
};

TEST_F(ProbeTruth, EveryOfferedCapabilityIsServed) {
    // What the Holder grants on its stream: a client that requires every
    // such capability at once is acknowledged.
    std::vector<RemoteCapability> stream;
    std::vector<std::string> commands;
    for (const auto& offered : offered_capabilities) {
        if (offered.served_by == served_by_holder) {
            stream.push_back(offered.capability);
        } else {
            commands.emplace_back(offered.served_by);
        }
    }
    TestClient client(holder_.socket());
    client.hello(23, stream);
    const auto answered = client.until([](const proto::RemoteMessage& m) {
        return name_of(m) == "HelloAck" || name_of(m) == "RemoteError";
    });
    ASSERT_FALSE(answered.empty());
    if (const auto* refused = std::get_if<proto::RemoteError>(&answered.back())) {
        ADD_FAILURE() << "the Holder refuses an offered capability: " << refused->message;
    }
    // Every command of the help text too, kill last.
    for (const char* verb : {"list", "gc", "inspect", "list-dir", "environment", "executables",
                             "directories", "persistence", "usage", "kill"}) {
        commands.emplace_back(verb);
    }
    std::stable_partition(commands.begin(), commands.end(),
                          [](const std::string& c) { return c != "kill"; });
    const std::set<std::string> must_succeed{"inspect", "list", "gc", "kill", "environment",
                                             "executables", "directories", "list-dir",
                                             "persistence", "usage"};
    for (const auto& verb : commands) {
        const auto result = run(verb);
        EXPECT_EQ(result.err.find(unavailable), std::string::npos) << verb << ": " << result.err;
        if (must_succeed.contains(verb)) {
            EXPECT_EQ(result.status, 0) << verb << ": " << result.err;
        }
    }
}

}  // namespace
}  // namespace pemu::remote::testing
