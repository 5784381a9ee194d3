#pragma once
// A clock the tests move by hand and a gh that records every argument
// vector and answers from a function, for driving the monitor without
// waiting or a network.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pemu/engine/pr_monitor/pr_monitor.hpp"

namespace pemu::engine::pr_monitor::pr_test {

struct FakeClock final : MonitorClock {
    Instant t = Instant{} + std::chrono::hours(1000);
    double wall_ms = 1'700'000'000'000.0;

    Instant now() const override { return t; }
    proto::DateMillis wall() const override { return proto::DateMillis{wall_ms}; }
    void advance(std::chrono::steady_clock::duration d) {
        t += d;
        wall_ms += static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
};

struct RecordingGh {
    explicit RecordingGh(const FakeClock& clock) : clock_(&clock) {}

    std::vector<std::vector<std::string>> calls;
    std::function<std::optional<GhRun>(const std::vector<std::string>&)> answer;

    Gh gh() {
        return Gh{"/stand-in/gh",
                  [this](const std::string&, const std::vector<std::string>& args) {
                      calls.push_back(args);
                      return answer ? answer(args) : std::nullopt;
                  },
                  clock_};
    }

  private:
    const FakeClock* clock_;
};

// A `PullRequest` node as fragment P (and T) would bring it.
inline std::string graphql_node(long number, const std::string& state, bool threads) {
    std::string node = "{\"number\":" + std::to_string(number) + ",\"title\":\"T\",\"state\":\"" +
                       state +
                       "\",\"author\":{\"login\":\"al\",\"id\":\"U1\"},\"body\":\"b\","
                       "\"comments\":{\"nodes\":[],\"pageInfo\":{\"hasNextPage\":false}},"
                       "\"reviews\":{\"nodes\":[],\"pageInfo\":{\"hasNextPage\":false}},"
                       "\"commits\":{\"nodes\":[{\"commit\":{\"statusCheckRollup\":{\"contexts\":{"
                       "\"nodes\":[{\"__typename\":\"CheckRun\",\"name\":\"build\",\"status\":"
                       "\"COMPLETED\",\"conclusion\":\"SUCCESS\"},{\"__typename\":\"StatusContext\","
                       "\"context\":\"lint\",\"state\":\"FAILURE\"}],\"pageInfo\":{\"hasNextPage\":"
                       "false}}}}}]}";
    if (threads) {
        node += ",\"reviewThreads\":{\"totalCount\":3,\"nodes\":[{\"isResolved\":true},"
                "{\"isResolved\":false},{\"isResolved\":false}]}";
    }
    return node + "}";
}

// An answer to a batched call: every member pN of the call answered with
// the node `state_of` gives for its number (an empty state: no member).
inline std::optional<GhRun> batch_answer(const std::vector<std::string>& args,
                                         const std::function<std::string(long)>& state_of) {
    const bool threads = args.size() > 5 && args[5].find("fragment T") != std::string::npos;
    std::string data;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-F") continue;
        const std::string& field = args[i + 1];
        const std::size_t eq = field.find('=');
        const long number = std::stol(field.substr(eq + 1));
        const std::string state = state_of(number);
        if (state.empty()) continue;
        if (!data.empty()) data += ",";
        data += "\"" + field.substr(0, eq) + "\":{\"pullRequest\":" +
                graphql_node(number, state, threads) + "}";
    }
    return GhRun{true, "{\"data\":{" + data + "}}"};
}

}  // namespace pemu::engine::pr_monitor::pr_test
