#pragma once
// The pull requests of a session's branch as the pull-request monitor last
// fetched them, and the collectors that turn the comments and reviews of a
// `gh pr view` reply into discussion items.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/proto/core/wire.hpp"

namespace pemu::proto {

struct PrCheck {
    std::string name;
    std::string result;  // "pass", "fail" or "pending" as the monitor makes them; any text reads
    std::optional<std::string> detail;
    std::optional<std::string> url;

    friend bool operator==(const PrCheck&, const PrCheck&) = default;
};
PEMU_RECORD(PrCheck);

struct PrDiscussionItem {
    std::string kind;  // "comment" or "review" as the monitor makes them
    std::string author;
    std::string body;
    std::optional<std::string> state;
    std::optional<DateMillis> created_at;
    std::optional<std::string> url;

    friend bool operator==(const PrDiscussionItem&, const PrDiscussionItem&) = default;
};
PEMU_RECORD(PrDiscussionItem);

struct PullRequestStatus {
    std::string url;
    std::int64_t number = 0;
    std::optional<std::string> title;
    std::optional<std::string> author;
    std::optional<std::string> body;
    std::optional<std::string> base_ref_name;
    std::optional<std::string> head_ref_name;
    std::string state;
    bool is_draft = false;
    std::optional<std::string> review_decision;
    std::optional<std::string> mergeable;
    std::optional<std::string> merge_state_status;
    std::int64_t additions = 0;
    std::int64_t deletions = 0;
    std::int64_t changed_files = 0;
    std::int64_t comment_count = 0;
    std::int64_t review_count = 0;
    std::optional<std::int64_t> resolved_threads;
    std::optional<std::int64_t> total_threads;
    std::int64_t checks_passed = 0;
    std::int64_t checks_failed = 0;
    std::int64_t checks_pending = 0;
    std::optional<std::vector<PrCheck>> checks;
    std::optional<std::vector<PrDiscussionItem>> discussion;
    DateMillis fetched_at{};

    friend bool operator==(const PullRequestStatus&, const PullRequestStatus&) = default;
};
PEMU_RECORD(PullRequestStatus);

// Equal in everything a user sees: every field but `fetchedAt`.
bool same_but_fetch_time(const PullRequestStatus& a, const PullRequestStatus& b);

// Reads the date and time of day of a service timestamp
// ("2024-05-01T12:30:00Z") as UTC. Only the first 19 bytes are read, and the
// text must be at least 20 long: a fraction or offset after them is ignored.
// Fields are not range-checked.
std::optional<DateMillis> parse_github_date(std::string_view text);

// One element of `statusCheckRollup`: a check run or a status context.
PrCheck read_check(const json::Value& context);

// The object `gh pr view --json` prints, as a status of `url` fetched at
// `fetched_at`; nothing when `number` is not a signed 64-bit integer.
std::optional<PullRequestStatus> parse_view(const json::Value& view, std::string_view url,
                                            DateMillis fetched_at);

// A `PullRequest` node of a batched GraphQL answer rewritten into the view
// shape; nothing for a list with a further page, a missing list or a node
// that is not an object.
std::optional<json::Value> gh_view_from_graphql(const json::Value& node);

// One comment or review of the view as a discussion item. Never fails: parts
// that are missing or of the wrong type take their fallbacks ("ghost" as the
// author, an empty body, no state, time or address).
PrDiscussionItem map_discussion_entry(std::string_view kind, const json::Value& entry,
                                      std::string_view date_key);

// One item per element, in input order.
std::vector<PrDiscussionItem> collect_comments(std::span<const json::Value> comments);
std::vector<PrDiscussionItem> collect_reviews(std::span<const json::Value> reviews);

}  // namespace pemu::proto
