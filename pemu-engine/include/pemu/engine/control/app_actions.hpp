#pragma once
// The daemon's one record of the actions the desktop app published: which
// connection published them, with which build, and the list itself; and the
// performs waiting for that app's answers. The api methods read the list as
// one consistent copy; the publishing connection sets it and its departure
// clears it and ends every perform still waiting.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pemu/engine/control/write.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/methods/app_actions.hpp"

namespace pemu::engine::control {

class AppActionHub {
public:
    // The most actions one publication may hold.
    static constexpr std::size_t max_actions = 512;
    // Limits of one perform's wait, in milliseconds.
    static constexpr std::uint64_t default_timeout_ms = 10'000;
    static constexpr std::uint64_t max_timeout_ms = 30'000;

    // What readers see: the list is empty whenever no app is connected.
    struct Snapshot {
        bool connected = false;
        std::string build;
        std::vector<proto::AppActionSpec> actions;
    };

    using Outcome = std::expected<json::Value, proto::ControlError>;

    // Connection `connection` becomes the performer with this list,
    // replacing any earlier publication; perform requests go out through
    // `performer`.
    void publish(std::uint64_t connection, std::string build, std::vector<proto::AppActionSpec> actions,
                 SharedWriter performer = {});
    // `app.actions.publish` from `connection`: refuses a list over the limit,
    // else publishes it and answers {"registered": N}.
    Outcome publish_params(std::uint64_t connection, proto::AppActionsPublishParams params,
                           SharedWriter performer);
    // Clears the publication when `connection` made it, and fails every
    // waiting perform with "app_not_connected"; a later publisher's list
    // stays.
    void withdraw(std::uint64_t connection);
    Snapshot snapshot() const;
    proto::AppActionsListResult list() const;

    // Checks the request against the published list, hands it to the
    // performer and waits for its answer within the effective limit.
    std::expected<proto::AppPerformResult, proto::ControlError> perform(const proto::AppPerformParams& params);
    // The performer's answer to one request; {} whatever became of it,
    // "forbidden" from any other connection.
    Outcome reply(std::uint64_t connection, proto::AppReplyParams params);

    static std::uint64_t effective_timeout_ms(std::optional<std::uint64_t> asked);

private:
    struct Publication {
        std::uint64_t connection = 0;
        std::string build;
        std::vector<proto::AppActionSpec> actions;
        SharedWriter performer;
    };
    // One answer at most: the app's send never blocks and never waits for
    // the caller.
    struct Slot {
        std::mutex mutex;
        std::condition_variable filled;
        std::optional<Outcome> answer;
        void put(Outcome outcome);
    };

    // Two leaf locks, never held together nor while writing or waiting.
    mutable std::mutex mutex_;
    std::optional<Publication> publication_;
    std::mutex pending_mutex_;
    std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;
    std::atomic<std::uint64_t> requests_{0};
};

}  // namespace pemu::engine::control
