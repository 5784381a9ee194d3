// Reading `gh pr view` objects and batched GraphQL nodes into pull-request
// statuses.

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/proto/git/pull_request.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace pr_view_test {
namespace {

// A parse failure is reported but does not stop the test: the caller gets a default Value, so the
// empty result is not dereferenced.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value{};
}

// The url and the fetch time of 5 ms are fixed here, which is why each expected status carries
// that url and "fetchedAt":5.0. "none" stands for a view that gives no status.
std::string status_text(std::string_view view) {
    auto status = parse_view(parse(view), "https://h/o/r/pull/1", DateMillis{5});
    return status ? record::write_text(*status) : "none";
}

// Only an integer number that fits int64 yields a status: 1.0 fails, and so does
// 9223372036854775808, which is 2^63, one past the largest value. Beyond that, bad members fall
// back one by one instead of failing the view. A missing state becomes OPEN, while an empty one
// stays empty. An empty reviewDecision is dropped, but an empty mergeable or title is kept. Empty
// comments and rollup lists leave no discussion or checks key in the status.
TEST(PrView, MembersAndFallbacks) {
    struct Row {
        const char* name;
        const char* view;
        const char* status;
    };
    const Row rows[] = {
        {"no number", R"({"state":"OPEN"})", "none"},
        {"fractional number", R"({"number":1.0})", "none"},
        {"number past int64", R"({"number":9223372036854775808})", "none"},
        {"bare number: OPEN, zeros, nothing optional", R"({"number":0})",
         R"({"url":"https://h/o/r/pull/1","number":0,"state":"OPEN","isDraft":false,"additions":0,"deletions":0,"changedFiles":0,"commentCount":0,"reviewCount":0,"checksPassed":0,"checksFailed":0,"checksPending":0,"fetchedAt":5.0})"},
        {"negative number, ill-typed members fall back",
         R"({"number":-3,"title":7,"author":{"login":1},"isDraft":"yes","additions":"4","comments":{},"reviewDecision":"","mergeable":"","state":""})",
         R"({"url":"https://h/o/r/pull/1","number":-3,"state":"","isDraft":false,"mergeable":"","additions":0,"deletions":0,"changedFiles":0,"commentCount":0,"reviewCount":0,"checksPassed":0,"checksFailed":0,"checksPending":0,"fetchedAt":5.0})"},
        {"every member",
         R"({"number":42,"title":"","author":{"login":"al"},"body":"b","baseRefName":"main","headRefName":"f","state":"MERGED","isDraft":true,"reviewDecision":"APPROVED","mergeable":"MERGEABLE","mergeStateStatus":"CLEAN","additions":3,"deletions":2,"changedFiles":1,"comments":[],"reviews":[],"statusCheckRollup":[]})",
         R"({"url":"https://h/o/r/pull/1","number":42,"title":"","author":"al","body":"b","baseRefName":"main","headRefName":"f","state":"MERGED","isDraft":true,"reviewDecision":"APPROVED","mergeable":"MERGEABLE","mergeStateStatus":"CLEAN","additions":3,"deletions":2,"changedFiles":1,"commentCount":0,"reviewCount":0,"checksPassed":0,"checksFailed":0,"checksPending":0,"fetchedAt":5.0})"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(status_text(r.view), r.status);
    }
}

// The detail is the first non-empty text among the conclusion, status and state shown, so an empty
// conclusion gives way to IN_PROGRESS. Names work by presence, not content: an empty name still
// wins over context, and an empty workflowName still adds its separator, giving " / build". The
// same goes for an empty detailsUrl, which hides targetUrl. Verdict words are matched in upper
// case, so "success" stays pending, and an entry with no name at all is called "check".
TEST(PrView, CheckReading) {
    struct Row {
        const char* context;
        const char* check;
    };
    const Row rows[] = {
        {R"({"conclusion":"","status":"IN_PROGRESS","name":"b"})",
         R"({"name":"b","result":"pending","detail":"IN_PROGRESS"})"},
        {R"({"state":"ERROR","context":"ci/x","targetUrl":"t"})",
         R"({"name":"ci/x","result":"fail","detail":"ERROR","url":"t"})"},
        {R"({"conclusion":"success","name":"b"})",
         R"({"name":"b","result":"pending","detail":"success"})"},
        {R"({"conclusion":"SKIPPED","workflowName":"CI","name":"build","detailsUrl":"","targetUrl":"t"})",
         R"({"name":"CI / build","result":"pass","detail":"SKIPPED","url":""})"},
        {R"({"conclusion":"STARTUP_FAILURE","workflowName":"","name":"build"})",
         R"({"name":" / build","result":"fail","detail":"STARTUP_FAILURE"})"},
        {R"({})", R"({"name":"check","result":"pending"})"},
        {R"({"name":"","context":"c"})", R"({"name":"","result":"pending"})"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.context);
        EXPECT_EQ(record::write_text(read_check(parse(r.context))), r.check);
    }
    // Each entry gives its verdict through a different member or word: SUCCESS and NEUTRAL pass, a
    // FAILURE found in status fails, and QUEUED is pending. The counts 2, 1 and 1 add up to the
    // four listed checks.
    auto status = parse_view(parse(R"({"number":1,"statusCheckRollup":[
        {"conclusion":"SUCCESS"},{"state":"NEUTRAL"},{"status":"FAILURE"},{"status":"QUEUED"}]})"),
                             "u", DateMillis{0});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->checks_passed, 2);
    EXPECT_EQ(status->checks_failed, 1);
    EXPECT_EQ(status->checks_pending, 1);
    ASSERT_TRUE(status->checks);
    EXPECT_EQ(status->checks->size(), 4u);
}

TEST(PrView, DiscussionKeepsTheNewestThirtyOldestFirst) {
    // 45 comments on even seconds, 10 reviews on odd ones interleaved at the
    // end, one comment without a date.
    json::Array comments, reviews;
    // Comment i falls 2*i seconds after midnight: c29 at 00:00:58, c30 at 00:01:00 and c44 at
    // 00:01:28.
    for (int i = 0; i < 45; ++i) {
        char when[32];
        std::snprintf(when, sizeof when, "2024-01-01T00:%02d:%02dZ", i / 30, (i * 2) % 60);
        comments.push_back(json::Value(json::Object{{"body", json::Value("c" + std::to_string(i))},
                                                    {"createdAt", json::Value(when)}}));
    }
    comments.push_back(json::Value(json::Object{{"body", json::Value("undated")}}));
    // Reviews run from r0 at 00:01:31 to r9 at 00:01:49. They carry their time in submittedAt,
    // where comments use createdAt.
    for (int i = 0; i < 10; ++i) {
        char when[32];
        std::snprintf(when, sizeof when, "2024-01-01T00:01:%02dZ", 31 + i * 2);
        reviews.push_back(json::Value(json::Object{{"body", json::Value("r" + std::to_string(i))},
                                                   {"submittedAt", json::Value(when)},
                                                   {"state", json::Value("COMMENTED")}}));
    }
    const json::Value view(json::Object{{"number", json::Value(1)},
                                        {"comments", json::Value(std::move(comments))},
                                        {"reviews", json::Value(std::move(reviews))}});
    auto status = parse_view(view, "u", DateMillis{0});
    ASSERT_TRUE(status);
    // The counts come from the full lists, 45 dated comments plus the undated one, and are not
    // reduced by the limit of thirty on the discussion.
    EXPECT_EQ(status->comment_count, 46);
    EXPECT_EQ(status->review_count, 10);
    ASSERT_TRUE(status->discussion);
    const auto& items = *status->discussion;
    ASSERT_EQ(items.size(), 30u);
    // The ten reviews and c25 to c44 make up the thirty. Requiring a date on each neighbour also
    // proves that the undated comment is gone.
    for (std::size_t i = 1; i < items.size(); ++i) {
        ASSERT_TRUE(items[i - 1].created_at && items[i].created_at);
        EXPECT_LE(items[i - 1].created_at->millis, items[i].created_at->millis) << i;
    }
    EXPECT_EQ(items.back().body, "r9");
    EXPECT_EQ(items.back().kind, "review");
    EXPECT_EQ(items.back().state, "COMMENTED");
    // The newest 30 of 56: the undated one and c0 to c24 go.
    EXPECT_EQ(items.front().body, "c25");
}

// A comment is limited to 2048 bytes and the pull-request body to 16384. A cut that would split a
// UTF-8 character moves back to the character's start. The ellipsis is added after the cut, so a
// shortened text can end up longer than the limit: 2047 + 3 = 2050 bytes here.
TEST(PrView, BodiesCutOnACharacterBoundary) {
    const std::string ellipsis = "\xE2\x80\xA6";
    // "é" is two bytes: 2047 ASCII bytes then "é" puts byte 2048 inside it.
    std::string long_comment = std::string(2047, 'a') + "\xC3\xA9" + std::string(951, 'b');
    ASSERT_EQ(long_comment.size(), 3000u);
    // Exactly at the limit, so it must come back whole and without an ellipsis.
    const std::string exact_item(2048, 'x');
    // The euro sign takes bytes 16383 to 16385, so a cut at 16384 would land inside it and has to
    // drop back to 16383.
    const std::string pull_body = std::string(16383, 'p') + "\xE2\x82\xAC" + "tail";
    const json::Value view(json::Object{
        {"number", json::Value(1)},
        {"body", json::Value(pull_body)},
        {"comments",
         json::Value(json::Array{json::Value(json::Object{{"body", json::Value(long_comment)}}),
                                 json::Value(json::Object{{"body", json::Value(exact_item)}})})}});
    auto status = parse_view(view, "u", DateMillis{0});
    ASSERT_TRUE(status && status->discussion && status->body);
    // Neither comment has a date, and they keep the order in which they were given.
    EXPECT_EQ((*status->discussion)[0].body, std::string(2047, 'a') + ellipsis);
    EXPECT_EQ((*status->discussion)[1].body, exact_item);
    EXPECT_EQ(*status->body, std::string(16383, 'p') + ellipsis);

    const std::string within(16384, 'q');
    auto whole = parse_view(json::Value(json::Object{{"number", json::Value(1)}, {"body", json::Value(within)}}),
                            "u", DateMillis{0});
    ASSERT_TRUE(whole && whole->body);
    EXPECT_EQ(*whole->body, within);
}

// A GraphQL node as fragment P asks for it; `extra` members replace the
// node's own.
std::string node_text(std::string_view extra) {
    // The node deliberately has no state, a null reviewDecision, a comment without createdAt and a
    // review with a null author, so the default conversion meets each of those gaps.
    std::string text = R"({"number":42,"title":"T","author":{"login":"al","id":"U_1"},"body":"b",)"
                       R"("baseRefName":"main","headRefName":"f","isDraft":false,)"
                       R"("reviewDecision":null,"mergeable":"MERGEABLE","mergeStateStatus":"CLEAN",)"
                       R"("additions":1,"deletions":2,"changedFiles":3,)"
                       R"("comments":{"nodes":[{"author":{"login":"c"},"body":"hi","url":""}],"pageInfo":{"hasNextPage":false}},)"
                       R"("reviews":{"nodes":[{"author":null,"body":"ok","state":"APPROVED","submittedAt":"2024-03-05T07:08:09Z"}],"pageInfo":{"hasNextPage":false}},)"
                       R"("commits":{"nodes":[{"commit":{"statusCheckRollup":{"contexts":{"nodes":[)"
                       R"({"__typename":"CheckRun","name":"build","checkSuite":{"workflowRun":null},"status":"COMPLETED","conclusion":"SUCCESS","detailsUrl":"d"},)"
                       R"({"__typename":"StatusContext","context":"ci/x","state":"PENDING","targetUrl":"t"}],"pageInfo":{"hasNextPage":false}}}}}]})";
    // Extra members go last as complete "key":value text without a leading comma. A repeated key
    // overrides the earlier one only because the parser keeps the last duplicate.
    std::string_view rest = extra;
    if (!rest.empty()) text += "," + std::string(rest);
    return text + "}";
}

// Conversion fills gaps with empty values instead of leaving keys out: the missing state and null
// reviewDecision become "", the null review author gets an empty login, and the undated comment
// gets the year 1 date. Lists lose their nodes and pageInfo wrappers, and the author's id is not
// carried over. Keys are written in byte order, so mergeStateStatus comes before mergeable.
TEST(PrView, GraphqlNodeInTheViewShape) {
    auto view = gh_view_from_graphql(parse(node_text("")));
    ASSERT_TRUE(view);
    EXPECT_EQ(
        json::to_text(*view),
        R"({"additions":1,"author":{"login":"al"},"baseRefName":"main","body":"b","changedFiles":3,)"
        R"("comments":[{"author":{"login":"c"},"body":"hi","createdAt":"0001-01-01T00:00:00Z"}],)"
        R"("deletions":2,"headRefName":"f","isDraft":false,"mergeStateStatus":"CLEAN","mergeable":"MERGEABLE",)"
        R"("number":42,"reviewDecision":"",)"
        R"("reviews":[{"author":{"login":""},"body":"ok","state":"APPROVED","submittedAt":"2024-03-05T07:08:09Z"}],)"
        R"("state":"",)"
        R"("statusCheckRollup":[{"conclusion":"SUCCESS","detailsUrl":"d","name":"build","status":"COMPLETED","workflowName":""},)"
        R"({"context":"ci/x","state":"PENDING","targetUrl":"t"}],"title":"T"})");
    auto status = parse_view(*view, "u", DateMillis{0});
    ASSERT_TRUE(status && status->checks);
    // The converted view holds an empty state, so the OPEN fallback for a missing key does not
    // apply, whereas the empty reviewDecision is dropped on reading.
    EXPECT_EQ(status->state, "");
    EXPECT_FALSE(status->review_decision);
    // The null workflowRun became an empty workflowName, which still puts the separator in front
    // of the name.
    EXPECT_EQ((*status->checks)[0].name, " / build");
    EXPECT_EQ(status->checks_passed, 1);
    EXPECT_EQ(status->checks_pending, 1);
    // The undated comment sorts before the review.
    ASSERT_TRUE(status->discussion);
    // This is 0001-01-01T00:00:00Z in milliseconds. The filler date is read as a real time, so the
    // item has a created_at.
    EXPECT_EQ((*status->discussion)[0].created_at->millis, -62135596800000.0);
}

// A connection with a further page, or without pageInfo to rule one out, gives no view at all,
// since counts taken from a partial list would be too low. A pull-request author without a
// non-empty id is taken as an app and gets the "app/" prefix. A null author falls under the same
// rule and leaves just "app/", unlike a null review author, whose login is empty.
TEST(PrView, GraphqlNodesThatGiveNothingOrAnApp) {
    struct Row {
        const char* name;
        std::string node;
        const char* author;  // nullptr: no view
    };
    const Row rows[] = {
        {"not an object", "[1]", nullptr},
        {"comments with a further page",
         node_text(R"("comments":{"nodes":[],"pageInfo":{"hasNextPage":true}})"), nullptr},
        {"reviews without pageInfo", node_text(R"("reviews":{"nodes":[]})"), nullptr},
        {"commits not a list", node_text(R"("commits":{"nodes":null})"), nullptr},
        {"contexts with a further page",
         node_text(R"("commits":{"nodes":[{"commit":{"statusCheckRollup":{"contexts":{"nodes":[],"pageInfo":{"hasNextPage":true}}}}}]})"),
         nullptr},
        {"author without id is an app", node_text(R"("author":{"login":"ci-bot"})"), "app/ci-bot"},
        {"author with an empty id is an app", node_text(R"("author":{"login":"x","id":""})"), "app/x"},
        {"no author", node_text(R"("author":null)"), "app/"},
        {"no commits: rollup null", node_text(R"("commits":{"nodes":[]})"), "al"},
        {"null contexts: empty rollup",
         node_text(R"("commits":{"nodes":[{"commit":{"statusCheckRollup":null}}]})"), "al"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto view = gh_view_from_graphql(parse(r.node));
        ASSERT_EQ(view.has_value(), r.author != nullptr);
        if (!view) continue;
        // A view has an author object with a login even when the node's author is null, so the
        // chained lookups hold for each row that gets this far.
        const json::Value* login = view->find("author")->find("login");
        EXPECT_EQ(*login->if_string(), r.author);
    }
    // Two kinds of absence stay apart: with no commit the rollup is null, while a commit whose own
    // rollup is null gives an empty list.
    auto bare = gh_view_from_graphql(parse(node_text(R"("commits":{"nodes":[]})")));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->find("statusCheckRollup")->is_null());
    auto empty = gh_view_from_graphql(
        parse(node_text(R"("commits":{"nodes":[{"commit":{"statusCheckRollup":null}}]})")));
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::to_text(*empty->find("statusCheckRollup")), "[]");
}

}  // namespace
}  // namespace pr_view_test
}  // namespace pemu::proto
