#pragma once
// The registry's side of completed terminals: what it hands out, under its
// lock, for the file work done after the lock is released: a finished run's
// final screen to publish into the store, the store's pruning, and the
// handle that reads a finished session's screen back.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "pemu/engine/registry/live_session.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine::completed_terminal {

struct StorageError;
struct CompletedTerminal;

// The artifacts kept and the bytes they may take.
inline constexpr std::size_t retained_artifacts = 256;
inline constexpr std::uint64_t retained_bytes = 268'435'456;

// A finished run's capture on its way into the store.
struct Publication {
    proto::SessionRecord record;  // as stored, its status carrying the exit
    std::shared_ptr<CompletedCapture> capture;
    proto::CompletedRunKey key;
    std::filesystem::path folder;
    // Creates the store's private folder when missing and writes the
    // artifact.
    std::expected<void, StorageError> publish() const;
};

// Which artifacts the store keeps: those of the runs still bound.
struct Retention {
    std::filesystem::path folder;
    std::set<std::string> keep;
    // A store folder that does not exist has nothing to prune.
    std::expected<void, StorageError> apply() const;
};

// Where a finished session's screen is found.
struct RunHandle {
    proto::SessionRecord record;
    std::filesystem::path folder;
    proto::CompletedRunKey key;
    // The run's terminal; none when the store or the artifact does not exist.
    std::expected<std::optional<CompletedTerminal>, StorageError> load() const;
};

}  // namespace pemu::engine::completed_terminal
