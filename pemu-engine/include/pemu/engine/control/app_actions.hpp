#pragma once
// The daemon's one record of the actions the desktop app published: which
// connection published them, with which build, and the list itself. The
// api methods read it as one consistent copy; the publishing connection
// sets it and its departure clears it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pemu/proto/methods/app_actions.hpp"

namespace pemu::engine::control {

class AppActionHub {
public:
    // What readers see: the list is empty whenever no app is connected.
    struct Snapshot {
        bool connected = false;
        std::string build;
        std::vector<proto::AppActionSpec> actions;
    };

    // Connection `connection` becomes the performer with this list,
    // replacing any earlier publication.
    void publish(std::uint64_t connection, std::string build, std::vector<proto::AppActionSpec> actions);
    // Clears the publication when `connection` made it; a later publisher's
    // list stays.
    void withdraw(std::uint64_t connection);
    Snapshot snapshot() const;

private:
    struct Publication {
        std::uint64_t connection = 0;
        std::string build;
        std::vector<proto::AppActionSpec> actions;
    };
    // A leaf lock: held only to copy or replace the publication.
    mutable std::mutex mutex_;
    std::optional<Publication> publication_;
};

}  // namespace pemu::engine::control
