// Pull requests, their checks and discussion, and the collectors that turn
// the comments and reviews of a `gh pr view` reply into discussion items.

#include "pemu/proto/git/pull_request.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "record_table.hpp"

namespace pemu::proto {
namespace pull_request_test {
namespace {

using table::row;

// Twelve of the thirteen required members, in the order they are written, so the same text serves
// as input and expected output. It has no braces and no trailing comma, and joins its neighbours
// by string literal concatenation. fetchedAt is left out because optional keys such as checks are
// written before it, and because an input of 1000 is written back as 1000.0.
#define PR_REQUIRED                                                                           \
    R"("url":"u","number":7,"state":"OPEN","isDraft":false,"additions":1,"deletions":0,)"     \
    R"("changedFiles":1,"commentCount":0,"reviewCount":0,"checksPassed":0,"checksFailed":0,)" \
    R"("checksPending":0)"

// Covers reading and writing back for the three record types. Keys may arrive in any order but are
// written in table order, unknown keys such as labels are skipped, and null counts as absent for
// an optional field but is an error for a required one. Result and state texts are not checked
// against a list, so "weird" and "skipped" pass through. An empty checks list is written back as
// [], which keeps it distinct from an absent one.
TEST(PullRequestRecords, PullRequestFromEachSource) {
    // Error rows give the message twice, with and without its position. A missing field is
    // reported at the closing brace of its object, so {"number":1} fails at column 12, and the
    // field named is the first missing one in table order. A wrong type is reported at the end of
    // the value: 7.0 ends at column 23. Records can also be read from arrays, but then each field
    // needs an element, with null for absent optionals: 25 for a status, 4 for a check and 6 for a
    // discussion item. Adding a field changes those counts.
    const table::Case cases[] = {
        row<PullRequestStatus>("thirteen required keys", "{" PR_REQUIRED R"(,"fetchedAt":1000})",
                               "{" PR_REQUIRED R"(,"fetchedAt":1000.0})"),
        row<PullRequestStatus>(
            "every key, written in table order",
            R"({"fetchedAt":1.5,"discussion":[{"url":"d","createdAt":3,"state":"APPROVED","body":"ok","author":"bo","kind":"review"}],)"
            R"("checks":[{"url":"c","detail":"SUCCESS","result":"pass","name":"ci"}],"totalThreads":4,"resolvedThreads":2,)"
            R"("mergeStateStatus":"CLEAN","mergeable":"MERGEABLE","reviewDecision":"APPROVED","headRefName":"feat",)"
            R"("baseRefName":"main","body":"text","author":"al","title":"Add x",)" PR_REQUIRED "}",
            R"({"url":"u","number":7,"title":"Add x","author":"al","body":"text","baseRefName":"main","headRefName":"feat",)"
            R"("state":"OPEN","isDraft":false,"reviewDecision":"APPROVED","mergeable":"MERGEABLE","mergeStateStatus":"CLEAN",)"
            R"("additions":1,"deletions":0,"changedFiles":1,"commentCount":0,"reviewCount":0,"resolvedThreads":2,"totalThreads":4,)"
            R"("checksPassed":0,"checksFailed":0,"checksPending":0,"checks":[{"name":"ci","result":"pass","detail":"SUCCESS","url":"c"}],)"
            R"("discussion":[{"kind":"review","author":"bo","body":"ok","state":"APPROVED","createdAt":3.0,"url":"d"}],"fetchedAt":1.5})"),
        row<PullRequestStatus>(
            "empty lists written back, null title and labels skipped",
            "{" PR_REQUIRED
            R"(,"title":null,"labels":["x"],"checks":[],"discussion":null,"fetchedAt":1})",
            "{" PR_REQUIRED R"(,"checks":[],"fetchedAt":1.0})"),
        row<PullRequestStatus>(
            "negative number kept",
            R"({"url":"u","number":-5,"state":"weird","isDraft":true,"additions":-1,"deletions":0,"changedFiles":0,"commentCount":0,"reviewCount":0,"checksPassed":0,"checksFailed":0,"checksPending":0,"fetchedAt":0})",
            R"({"url":"u","number":-5,"state":"weird","isDraft":true,"additions":-1,"deletions":0,"changedFiles":0,"commentCount":0,"reviewCount":0,"checksPassed":0,"checksFailed":0,"checksPending":0,"fetchedAt":0.0})"),
        row<PullRequestStatus>(
            "missing isDraft",
            R"({"url":"u","number":7,"state":"OPEN","additions":1,"deletions":0,"changedFiles":1,"commentCount":0,"reviewCount":0,"checksPassed":0,"checksFailed":0,"checksPending":0,"fetchedAt":1000})",
            "error: missing field `isDraft` at line 1 column 184",
            "error: missing field `isDraft`"),
        row<PullRequestStatus>(
            "missing url and number names url",
            R"({"state":"OPEN","isDraft":false,"additions":1,"deletions":0,"changedFiles":1,"commentCount":0,"reviewCount":0,"checksPassed":0,"checksFailed":0,"checksPending":0,"fetchedAt":1000})",
            "error: missing field `url` at line 1 column 179", "error: missing field `url`"),
        row<PullRequestStatus>("missing url and fetchedAt names url", R"({"number":1})",
                               "error: missing field `url` at line 1 column 12",
                               "error: missing field `url`"),
        row<PullRequestStatus>(
            "fractional number", R"({"url":"u","number":7.0})",
            "error: invalid type: floating point `7.0`, expected i64 at line 1 column 23",
            "error: invalid type: floating point `7.0`, expected i64"),
        row<PullRequestStatus>(
            "digits in a string", R"({"url":"u","number":"12"})",
            "error: invalid type: string \"12\", expected i64 at line 1 column 24",
            "error: invalid type: string \"12\", expected i64"),
        row<PullRequestStatus>("null fetchedAt", "{" PR_REQUIRED R"(,"fetchedAt":null})",
                               "error: invalid type: null, expected f64 at line 1 column 199",
                               "error: invalid type: null, expected f64"),
        row<PullRequestStatus>(
            "one bad discussion entry fails the whole",
            "{" PR_REQUIRED
            R"(,"fetchedAt":1,"discussion":[{"kind":"comment","author":"a","body":"b"},{"kind":"review","author":"a"}]})",
            "error: missing field `body` at line 1 column 284", "error: missing field `body`"),
        row<PullRequestStatus>(
            "positional, 24 elements",
            R"(["u",1,null,null,null,null,null,"OPEN",false,null,null,null,0,0,0,0,0,null,null,0,0,0,null,null])",
            "error: invalid length 24, expected struct PullRequestStatus with 25 elements at line "
            "1 column 96",
            "error: invalid length 24, expected struct PullRequestStatus with 25 elements"),
        row<PullRequestStatus>(
            "positional, 25 elements",
            R"(["u",1,null,null,null,null,null,"OPEN",false,null,null,null,0,0,0,0,0,null,null,0,0,0,[["ci","skipped",null,null]],null,9])",
            R"({"url":"u","number":1,"state":"OPEN","isDraft":false,"additions":0,"deletions":0,"changedFiles":0,"commentCount":0,"reviewCount":0,"checksPassed":0,"checksFailed":0,"checksPending":0,"checks":[{"name":"ci","result":"skipped"}],"fetchedAt":9.0})"),

        row<PrCheck>("any result text", R"({"name":"lint","result":"skipped"})",
                     R"({"name":"lint","result":"skipped"})"),
        row<PrCheck>(
            "positional, 3 elements", R"(["lint","pass",null])",
            "error: invalid length 3, expected struct PrCheck with 4 elements at line 1 column 20",
            "error: invalid length 3, expected struct PrCheck with 4 elements"),

        row<PrDiscussionItem>("no time",
                              R"({"kind":"comment","author":"a","body":"b","createdAt":null})",
                              R"({"kind":"comment","author":"a","body":"b"})"),
        row<PrDiscussionItem>("missing body", R"({"kind":"comment","author":"a"})",
                              "error: missing field `body` at line 1 column 31",
                              "error: missing field `body`"),
        row<PrDiscussionItem>(
            "positional, 5 elements", R"(["comment","a","b",null,null])",
            "error: invalid length 5, expected struct PrDiscussionItem with 6 elements at line 1 "
            "column 29",
            "error: invalid length 5, expected struct PrDiscussionItem with 6 elements"),
    };
    table::run(cases);
}

// Dropping the long details from a status and storing the rest must lose nothing else: the
// shortened text reads back equal to the pruned record.
TEST(PullRequestRecords, PrunedDetailsReadBackAbsent) {
    auto full = record::read_bytes<PullRequestStatus>(
        "{" PR_REQUIRED R"(,"body":"long","checks":[],"discussion":[],"fetchedAt":1})");
    ASSERT_TRUE(full.has_value());
    PullRequestStatus pruned = *full;
    // The fields are reset, not emptied. Assigning an empty list to checks would write "checks":[]
    // and the comparison below would fail.
    pruned.body.reset();
    pruned.checks.reset();
    pruned.discussion.reset();
    const std::string text = record::write_text(pruned);
    // What remains is exactly the required members, with fetchedAt written as a floating-point
    // number.
    EXPECT_EQ(text, "{" PR_REQUIRED R"(,"fetchedAt":1.0})");
    auto back = record::read_bytes<PullRequestStatus>(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, pruned);
}

// Reports bad JSON and carries on with a default Value. The enclosing pull_request_test namespace
// keeps this helper from clashing with one of the same name when test files share a translation
// unit.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value{};
}

// Writes one record per line, so a single comparison checks the number, order and content of the
// items.
std::string texts(const std::vector<PrDiscussionItem>& items) {
    std::string out;
    for (const auto& item : items) out += record::write_text(item) + "\n";
    return out;
}

// Each entry yields exactly one item, even one that is not an object, so the result has as many
// items as the input. A missing or non-string login becomes "ghost", and a missing or non-string
// body becomes empty. A date that can't be read leaves the item without a time and does not drop
// it.
TEST(PullRequestRecords, CollectorsMapEveryEntryWithFallbacks) {
    const std::vector<json::Value> comments = {
        parse(
            R"({"author":{"login":"octo"},"body":"Looks good","createdAt":"2024-05-01T12:30:00Z","url":"https://c/1"})"),
        parse(
            R"({"author":{"login":5},"body":7,"createdAt":"yesterday","url":null,"state":"APPROVED"})"),
        parse(R"("not an object")"),
        parse(R"({"author":null,"createdAt":"2024-05-01T12:30:00.250+02:00"})"),
    };
    // The second comment's state is ignored, as state is taken from reviews only. The last one has
    // the same time as the first, 1714566600000, because the .250 fraction and the +02:00 zone are
    // not applied.
    EXPECT_EQ(
        texts(collect_comments(comments)),
        R"({"kind":"comment","author":"octo","body":"Looks good","createdAt":1714566600000.0,"url":"https://c/1"})"
        "\n"
        R"({"kind":"comment","author":"ghost","body":""})"
        "\n"
        R"({"kind":"comment","author":"ghost","body":""})"
        "\n"
        R"({"kind":"comment","author":"ghost","body":"","createdAt":1714566600000.0})"
        "\n");

    // Reviews take their time from submittedAt, so the 2020 createdAt in the second entry must not
    // show up. An empty body is no reason to skip a review, and a numeric state is left out.
    const std::vector<json::Value> reviews = {
        parse(R"({})"),
        parse(
            R"({"author":{"login":"rev"},"body":"","state":"CHANGES_REQUESTED","submittedAt":"2024-05-01T12:30:00Z","createdAt":"2020-01-01T00:00:00Z"})"),
        parse(R"({"state":3,"submittedAt":5})"),
    };
    EXPECT_EQ(
        texts(collect_reviews(reviews)),
        R"({"kind":"review","author":"ghost","body":""})"
        "\n"
        R"({"kind":"review","author":"rev","body":"","state":"CHANGES_REQUESTED","createdAt":1714566600000.0})"
        "\n"
        R"({"kind":"review","author":"ghost","body":""})"
        "\n");
    // An empty input gives an empty list, with no placeholder item.
    EXPECT_TRUE(collect_reviews({}).empty());
}

// Something must follow the seconds, so a text of exactly 19 bytes is refused even though its date
// is complete. Separators are checked by position, which rules out the one-digit month, the space
// and the lower-case t. Field values have no range check: month 13 of 2024 gives 1 January 2025,
// and second -1 on 1 March gives 23:59:59 on 29 February. A field must still be a number, so "1a"
// and a lone "-" fail.
TEST(PullRequestRecords, ServiceDates) {
    struct Row {
        std::string_view text;
        // Milliseconds since 1970, negative for earlier dates; nullopt means the text must be
        // refused.
        std::optional<double> ms;
    };
    // Only the first 19 bytes count: zone, fraction and letter case after
    // them are ignored, and fields run through the calendar formula as read.
    const Row rows[] = {
        {"1970-01-01T00:00:00Z", 0.0},
        {"2024-03-05T07:08:09Z", 1709622489000.0},
        {"2024-03-05T07:08:09.123+02:00", 1709622489000.0},
        {"2024-05-01T12:30:00-01:30", 1714566600000.0},
        {"2024-02-29T23:59:59Z", 1709251199000.0},
        {"2024-05-01T12:30:00Zjunk", 1714566600000.0},
        {"1969-12-31T23:59:59Z", -1000.0},
        {"0001-01-01T00:00:00Z", -62135596800000.0},
        {"2024-03-01T00:00:-1Z", 1709251199000.0},
        {"2024-13-01T00:00:00Z", 1735689600000.0},
        {"2024-03-05T07:08:09", std::nullopt},
        {"2024-3-05T07:08:09Z", std::nullopt},
        {"2024-05-01 12:30:00Z", std::nullopt},
        {"2024-05-01t12:30:00z", std::nullopt},
        {"2024-05-01T1a:30:00Z", std::nullopt},
        {"2024-05-01T-:30:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        auto got = parse_github_date(r.text);
        // Comparing presence first stops the test when only one side has a value, so the expected
        // time can be dereferenced below.
        ASSERT_EQ(got.has_value(), r.ms.has_value());
        if (got) {
            // Exact comparison works because whole milliseconds of this size, up to about 6.2e13,
            // are well below 2^53 and so have exact double values.
            EXPECT_EQ(got->millis, *r.ms);
        }
    }
}

}  // namespace
}  // namespace pull_request_test
}  // namespace pemu::proto

// Unity builds put later test files in the same translation unit.
#undef PR_REQUIRED
