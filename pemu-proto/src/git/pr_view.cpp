// Turning what `gh` prints about one pull request into its status: the
// `gh pr view --json` object, and the GraphQL node of a batched query
// rewritten into that shape first. Missing or odd members take fallbacks;
// only an unusable number gives no status.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "pemu/proto/git/pull_request.hpp"

namespace pemu::proto {
namespace {

// Two entry points share this code. parse_view reads one view object into a PullRequestStatus,
// taking the number first, then tallying checks, then merging comments and reviews into one dated
// list that is trimmed at the end. gh_view_from_graphql builds an object with the same keys, so
// its result can go through parse_view and both sources follow one set of rules. It gives nothing
// when a list it needs is incomplete, since counts from a partial page would be too low. The
// helpers look members up by key and hand back pointers into the JSON value, so that value must
// outlive their use.
constexpr std::size_t discussion_kept = 30;
// Both body limits count bytes, not characters, and the ellipsis comes on top of them, so a cut
// item body can reach 2048 + 3 = 2051 bytes.
constexpr std::size_t item_body_limit = 2048;
constexpr std::size_t pull_body_limit = 16384;

// Null stands for both a missing member and one that is not a string. An empty string still gives
// a pointer, so callers that treat empty as absent test for it themselves.
const std::string* string_at(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m ? m->if_string() : nullptr;
}

// Takes whole numbers only; a string holding digits or a fraction gives nothing. The unsigned
// reading is reached only when the signed one does not apply, and there 9223372036854775807 is the
// largest value let through. One more would turn negative in the cast, so it is refused.
std::optional<std::int64_t> as_i64(const json::Value* v) {
    if (!v) return std::nullopt;
    const json::Number* n = v->if_number();
    if (!n || !n->is_integer()) return std::nullopt;
    if (n->is_i64()) return n->i64();
    if (n->u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(n->u64());
}

std::optional<std::string> optional_string(const json::Value& v, std::string_view key) {
    if (const std::string* s = string_at(v, key)) return *s;
    return std::nullopt;
}

// Cuts `text` to at most `limit` bytes on a character boundary and marks
// the cut with an ellipsis; text within the limit stays whole.
void cut(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return;
    // `end` indexes the first byte to be dropped, which exists because the size is above the
    // limit. With limit 2048 and a three-byte character starting at 2046, bytes 2048 and 2047 are
    // continuations, so `end` steps back to 2046 and the whole character goes.
    std::size_t end = limit;
    // A byte 10xxxxxx continues a character begun before it.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    text += "\xE2\x80\xA6";
}

// ---- the GraphQL node in the view's shape ----

std::string string_or_empty(const json::Value& v, std::string_view key) {
    const std::string* s = string_at(v, key);
    return s ? *s : std::string();
}

// Follows the keys one level at a time and stops with null at the first one missing. The last
// member may itself be a JSON null, which is not the same as a null pointer, so callers check for
// that where it matters.
const json::Value* path(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &v;
    for (std::string_view key : keys) {
        at = at->find(key);
        if (!at) return nullptr;
    }
    return at;
}

const json::Array* array_at(const json::Value* v) { return v ? v->if_array() : nullptr; }

// Only an explicit `false` counts as the end of the list. A missing pageInfo, a null or a
// non-boolean reads as "there may be more", which makes gh_view_from_graphql give up rather than
// report a partial list as whole.
bool no_further_page(const json::Value& list) {
    const json::Value* more = path(list, {"pageInfo", "hasNextPage"});
    return more && more->if_bool() && !*more->if_bool();
}

// The login stays nested in an object, as parse_view expects of an author. A node without an
// author still gets the object, with an empty login.
json::Value login_object(const json::Value& node) {
    const json::Value* author = node.find("author");
    return json::Value(json::Object{
        {"login", json::Value(author ? string_or_empty(*author, "login") : std::string())}});
}

json::Value comment_node(const json::Value& node) {
    json::Object out{{"author", login_object(node)},
                     {"body", json::Value(string_or_empty(node, "body"))}};
    const std::string* created = string_at(node, "createdAt");
    // A comment without a date sorts before every dated one.
    out.insert_or_assign("createdAt",
                         json::Value(created ? *created : std::string("0001-01-01T00:00:00Z")));
    // The key is left out rather than written empty, so a reader sees "no url" as a missing
    // member.
    if (const std::string* url = string_at(node, "url"); url && !url->empty()) {
        out.insert_or_assign("url", json::Value(*url));
    }
    return json::Value(std::move(out));
}

// An unsubmitted review keeps a null date here, unlike a comment, which gets the earliest date as
// a string.
json::Value review_node(const json::Value& node) {
    const std::string* submitted = string_at(node, "submittedAt");
    return json::Value(json::Object{
        {"author", login_object(node)},
        {"body", json::Value(string_or_empty(node, "body"))},
        {"state", json::Value(string_or_empty(node, "state"))},
        {"submittedAt", submitted ? json::Value(*submitted) : json::Value(nullptr)}});
}

// Check runs and plain commit statuses come out with different keys, and read_check relies on
// that: a status has no "conclusion" or "name", so its "state" and "context" are used. A node with
// any other type name, or none, is treated as a commit status.
json::Value context_node(const json::Value& node) {
    const std::string* type = string_at(node, "__typename");
    if (type && *type == "CheckRun") {
        const json::Value* workflow = path(node, {"checkSuite", "workflowRun", "workflow"});
        return json::Value(json::Object{
            {"name", json::Value(string_or_empty(node, "name"))},
            {"workflowName", json::Value(workflow ? string_or_empty(*workflow, "name") : std::string())},
            {"status", json::Value(string_or_empty(node, "status"))},
            {"conclusion", json::Value(string_or_empty(node, "conclusion"))},
            {"detailsUrl", json::Value(string_or_empty(node, "detailsUrl"))}});
    }
    return json::Value(json::Object{{"context", json::Value(string_or_empty(node, "context"))},
                                    {"state", json::Value(string_or_empty(node, "state"))},
                                    {"targetUrl", json::Value(string_or_empty(node, "targetUrl"))}});
}

// Gives one output per node in the same order, so an odd node becomes an object of fallbacks
// instead of lowering the count.
json::Value converted(const json::Array& nodes, json::Value (*convert)(const json::Value&)) {
    json::Array out;
    out.reserve(nodes.size());
    for (const json::Value& node : nodes) out.push_back(convert(node));
    return json::Value(std::move(out));
}

}  // namespace

// The first non-empty word among conclusion, state and status decides the result. A running check
// has an empty conclusion and status IN_PROGRESS, so it falls through to that and is pending; a
// finished one with conclusion SUCCESS passes before its status is looked at. Trying status first
// would hide every conclusion behind it.
PrCheck read_check(const json::Value& context) {
    PrCheck check;
    std::string raw;
    for (std::string_view key : {"conclusion", "state", "status"}) {
        if (const std::string* s = string_at(context, key); s && !s->empty()) {
            raw = *s;
            break;
        }
    }
    static constexpr std::string_view passing[] = {"SUCCESS", "NEUTRAL", "SKIPPED"};
    static constexpr std::string_view failing[] = {"FAILURE",   "ERROR",           "CANCELLED",
                                                   "TIMED_OUT", "ACTION_REQUIRED", "STARTUP_FAILURE"};
    if (std::ranges::find(passing, raw) != std::end(passing)) {
        check.result = "pass";
    } else if (std::ranges::find(failing, raw) != std::end(failing)) {
        check.result = "fail";
    } else {
        // Words in neither list land here, as does a check with no word at all, so an unfamiliar
        // outcome is shown as unfinished rather than as passed or failed.
        check.result = "pending";
    }
    // Keeps the raw word beside the coarse result, so TIMED_OUT and CANCELLED can still be told
    // apart although both read "fail".
    if (!raw.empty()) check.detail = raw;
    if (const std::string* name = string_at(context, "name")) {
        check.name = *name;
    } else if (const std::string* ctx = string_at(context, "context")) {
        check.name = *ctx;
    } else {
        check.name = "check";
    }
    if (const std::string* workflow = string_at(context, "workflowName")) {
        check.name = *workflow + " / " + check.name;
    }
    if (const std::string* url = string_at(context, "detailsUrl")) {
        check.url = *url;
    } else if (const std::string* target = string_at(context, "targetUrl")) {
        check.url = *target;
    }
    return check;
}

std::optional<PullRequestStatus> parse_view(const json::Value& view, std::string_view url,
                                            DateMillis fetched_at) {
    // The number is settled before anything else because it is the one member without a fallback.
    const std::optional<std::int64_t> number = as_i64(view.find("number"));
    if (!number) return std::nullopt;
    PullRequestStatus status;
    status.url = std::string(url);
    status.number = *number;

    std::vector<PrCheck> checks;
    if (const json::Value* rollup = view.find("statusCheckRollup"); rollup && rollup->if_array()) {
        for (const json::Value& context : *rollup->if_array()) {
            checks.push_back(read_check(context));
            // The reference is taken anew after each push_back, since growing the vector may move
            // the earlier checks. Each context raises exactly one of the three counters.
            const std::string& result = checks.back().result;
            if (result == "pass") ++status.checks_passed;
            else if (result == "fail") ++status.checks_failed;
            else ++status.checks_pending;
        }
    }

    std::vector<PrDiscussionItem> discussion;
    if (const json::Value* comments = view.find("comments"); comments && comments->if_array()) {
        const auto items = collect_comments(*comments->if_array());
        // The counts are taken before the list is trimmed. With 45 collected comments and 10
        // reviews, the status says 45 and 10 while the discussion keeps 30 items.
        status.comment_count = static_cast<std::int64_t>(items.size());
        discussion.insert(discussion.end(), items.begin(), items.end());
    }
    if (const json::Value* reviews = view.find("reviews"); reviews && reviews->if_array()) {
        const auto items = collect_reviews(*reviews->if_array());
        status.review_count = static_cast<std::int64_t>(items.size());
        discussion.insert(discussion.end(), items.begin(), items.end());
    }
    // Oldest first, an item without a date before every dated one.
    std::ranges::stable_sort(discussion, [](const PrDiscussionItem& a, const PrDiscussionItem& b) {
        // This test must come before the comparison of times, which reads both dates. Two undated
        // items compare as equal, and the stable sort then keeps comments ahead of reviews, the
        // order they were appended in.
        if (!a.created_at || !b.created_at) return !a.created_at && b.created_at;
        return a.created_at->millis < b.created_at->millis;
    });
    // Erasing from the front drops the oldest, so undated items go first. This depends on the sort
    // above: of 55 items, the first 25 are removed.
    if (discussion.size() > discussion_kept) {
        discussion.erase(discussion.begin(),
                         discussion.end() - static_cast<std::ptrdiff_t>(discussion_kept));
    }
    // Bodies are shortened only after trimming, so no work is spent on items that are dropped.
    for (PrDiscussionItem& item : discussion) cut(item.body, item_body_limit);

    status.title = optional_string(view, "title");
    if (const json::Value* author = view.find("author")) status.author = optional_string(*author, "login");
    status.body = optional_string(view, "body");
    if (status.body) cut(*status.body, pull_body_limit);
    status.base_ref_name = optional_string(view, "baseRefName");
    status.head_ref_name = optional_string(view, "headRefName");
    status.state = optional_string(view, "state").value_or("OPEN");
    const json::Value* draft = view.find("isDraft");
    status.is_draft = draft && draft->if_bool() && *draft->if_bool();
    // The converted GraphQL node writes an empty string where there is no decision. Treating that
    // like a missing member gives both sources the same unset field.
    if (auto decision = optional_string(view, "reviewDecision"); decision && !decision->empty()) {
        status.review_decision = std::move(decision);
    }
    status.mergeable = optional_string(view, "mergeable");
    status.merge_state_status = optional_string(view, "mergeStateStatus");
    status.additions = as_i64(view.find("additions")).value_or(0);
    status.deletions = as_i64(view.find("deletions")).value_or(0);
    status.changed_files = as_i64(view.find("changedFiles")).value_or(0);
    // An empty list leaves the field as it was instead of storing an empty vector; the same holds
    // for the discussion below.
    if (!checks.empty()) status.checks = std::move(checks);
    if (!discussion.empty()) status.discussion = std::move(discussion);
    status.fetched_at = fetched_at;
    return status;
}

// Rewrites one node for parse_view. Gives nothing if the node is not an object, if comments,
// reviews or check contexts may have a further page, or if one of the node lists is not an array.
// The caller must treat that as "not answered by this query", not as a pull request without
// activity.
std::optional<json::Value> gh_view_from_graphql(const json::Value& node) {
    if (!node.is_object()) return std::nullopt;
    const json::Value* comments = node.find("comments");
    const json::Value* reviews = node.find("reviews");
    if (!comments || !reviews || !no_further_page(*comments) || !no_further_page(*reviews)) {
        return std::nullopt;
    }
    const json::Array* comment_nodes = array_at(comments->find("nodes"));
    const json::Array* review_nodes = array_at(reviews->find("nodes"));
    const json::Array* commit_nodes = array_at(path(node, {"commits", "nodes"}));
    if (!comment_nodes || !review_nodes || !commit_nodes) return std::nullopt;

    // Stays null when there are no commits and becomes an array, perhaps empty, when there is one.
    // parse_view finds no checks in either case.
    json::Value rollup(nullptr);
    if (!commit_nodes->empty()) {
        // Only the first element is read, so the query has to return the commit whose checks are
        // wanted in that place.
        const json::Value& last_commit = (*commit_nodes)[0];
        const json::Value* contexts =
            path(last_commit, {"commit", "statusCheckRollup", "contexts"});
        json::Array converted_contexts;
        // A commit without any rollup is normal and yields an empty list. Once contexts are
        // present, though, they must state that no page follows.
        if (contexts && !contexts->is_null()) {
            if (!no_further_page(*contexts)) return std::nullopt;
            if (const json::Value* nodes = contexts->find("nodes"); nodes && nodes->if_array()) {
                for (const json::Value& context : *nodes->if_array()) {
                    converted_contexts.push_back(context_node(context));
                }
            }
        }
        rollup = json::Value(std::move(converted_contexts));
    }

    // An author with login "ci-bot" and no id becomes "app/ci-bot"; with a non-empty id the login
    // is kept as it stands.
    std::string login;
    bool user = false;
    if (const json::Value* author = node.find("author")) {
        login = string_or_empty(*author, "login");
        const std::string* id = string_at(*author, "id");
        user = id && !id->empty();
    }
    // Only users carry an id; an app's login is told apart by its prefix.
    json::Value author(json::Object{{"login", json::Value(user ? login : "app/" + login)}});

    const auto integer = [&](std::string_view key) {
        return json::Value(as_i64(node.find(key)).value_or(0));
    };
    const auto text = [&](std::string_view key) { return json::Value(string_or_empty(node, key)); };
    const json::Value* draft = node.find("isDraft");
    // These keys must match the ones parse_view looks up. A misspelt one raises no error there:
    // the member counts as missing and its fallback silently takes over.
    return json::Value(json::Object{
        {"number", integer("number")},
        {"title", text("title")},
        {"author", std::move(author)},
        {"body", text("body")},
        {"baseRefName", text("baseRefName")},
        {"headRefName", text("headRefName")},
        {"state", text("state")},
        {"isDraft", json::Value(draft && draft->if_bool() && *draft->if_bool())},
        {"reviewDecision", text("reviewDecision")},
        {"mergeable", text("mergeable")},
        {"mergeStateStatus", text("mergeStateStatus")},
        {"additions", integer("additions")},
        {"deletions", integer("deletions")},
        {"changedFiles", integer("changedFiles")},
        {"comments", converted(*comment_nodes, comment_node)},
        {"reviews", converted(*review_nodes, review_node)},
        {"statusCheckRollup", std::move(rollup)},
    });
}

}  // namespace pemu::proto
