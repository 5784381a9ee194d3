// Descriptions of the pull-request records. Every positional slot is needed:
// no field of this family has a default.

#include "pemu/proto/git/pull_request.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// Describes how the pull-request records map to their named fields, and compares two statuses
// while ignoring when they were fetched. Each description is a function-local static, built on
// first use and handed out again on later calls. PullRequestStatus holds the checks and discussion
// items that the other two describe. The order of the field calls is also the order of the
// positional slots, so moving or inserting a field changes that form.
PEMU_RECORD(PrCheck) {
    static const rec::RecordDesc d = rec::Record<PrCheck>("PrCheck")
                                         .field("name", &PrCheck::name)
                                         .field("result", &PrCheck::result)
                                         .field("detail", &PrCheck::detail)
                                         .field("url", &PrCheck::url);
    return d;
}

// One shape serves both comments and reviews, since parse_view merges them into a single list. The
// date goes by "createdAt" for either.
PEMU_RECORD(PrDiscussionItem) {
    using D = PrDiscussionItem;
    static const rec::RecordDesc d = rec::Record<D>("PrDiscussionItem")
                                         .field("kind", &D::kind)
                                         .field("author", &D::author)
                                         .field("body", &D::body)
                                         .field("state", &D::state)
                                         .field("createdAt", &D::created_at)
                                         .field("url", &D::url);
    return d;
}

// The camelCase names are the outward ones and are tied to the members only here, so renaming a
// member leaves the outward form alone. parse_view does not set resolvedThreads or totalThreads;
// whoever needs them has to fill them in separately.
PEMU_RECORD(PullRequestStatus) {
    using P = PullRequestStatus;
    static const rec::RecordDesc d = rec::Record<P>("PullRequestStatus")
                                         .field("url", &P::url)
                                         .field("number", &P::number)
                                         .field("title", &P::title)
                                         .field("author", &P::author)
                                         .field("body", &P::body)
                                         .field("baseRefName", &P::base_ref_name)
                                         .field("headRefName", &P::head_ref_name)
                                         .field("state", &P::state)
                                         .field("isDraft", &P::is_draft)
                                         .field("reviewDecision", &P::review_decision)
                                         .field("mergeable", &P::mergeable)
                                         .field("mergeStateStatus", &P::merge_state_status)
                                         .field("additions", &P::additions)
                                         .field("deletions", &P::deletions)
                                         .field("changedFiles", &P::changed_files)
                                         .field("commentCount", &P::comment_count)
                                         .field("reviewCount", &P::review_count)
                                         .field("resolvedThreads", &P::resolved_threads)
                                         .field("totalThreads", &P::total_threads)
                                         .field("checksPassed", &P::checks_passed)
                                         .field("checksFailed", &P::checks_failed)
                                         .field("checksPending", &P::checks_pending)
                                         .field("checks", &P::checks)
                                         .field("discussion", &P::discussion)
                                         .field("fetchedAt", &P::fetched_at);
    return d;
}

// Tells whether a newly fetched status brings any news, as two fetches of an unchanged pull
// request differ in their time alone.
bool same_but_fetch_time(const PullRequestStatus& a, const PullRequestStatus& b) {
    // Works on a copy of `b` given the time of `a`, then uses the record's own equality. No list
    // of fields has to be kept here, at the price of copying the whole status, bodies included.
    PullRequestStatus b_at_a_time = b;
    b_at_a_time.fetched_at = a.fetched_at;
    return a == b_at_a_time;
}

}  // namespace pemu::proto
