#pragma once

// The links of an agent's work picked out of its terminal: pull requests,
// issues, local and deployed previews and other links, classified, without
// duplicates and at most 50, as the session's artifact list. Pure functions;
// the list lives with the session and its record.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/session/companions.hpp"

namespace pemu::engine::artifacts {

inline constexpr std::size_t max_artifacts = 50;
inline constexpr std::string_view github_host = "github.com";
inline constexpr std::string_view linear_host = "linear.app";

// The recent rows of a terminal: their text (each row right-trimmed and
// followed by a line feed), the OSC 8 hyperlinks by byte offset, the width.
struct LinkSource {
    std::string text;
    std::vector<std::pair<std::size_t, std::string>> links;
    std::size_t columns = 80;
};

struct Candidate {
    std::size_t offset = 0;
    std::string text;
    bool operator==(const Candidate&) const = default;
};

std::optional<std::pair<proto::ArtifactKind, std::string>> classify(std::string_view candidate);
std::string identity(proto::ArtifactKind kind, std::string_view url);
bool linear_key(std::string_view segment);
bool valid_segment(std::string_view segment);
std::string trim(std::string_view candidate);
std::vector<Candidate> candidates(const LinkSource& source);

std::vector<proto::SessionArtifact> scan(const LinkSource& source,
                                         const std::vector<proto::SessionArtifact>& current,
                                         proto::DateMillis now);
std::vector<proto::SessionArtifact> merge(const std::vector<proto::SessionArtifact>& sequence);

}  // namespace pemu::engine::artifacts
