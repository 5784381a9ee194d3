// Turning the comments and reviews of a `gh pr view` reply into discussion
// items. Nothing here fails: a missing or odd part takes its fallback.

#include <cstdint>
#include <string>

#include "pemu/proto/git/pull_request.hpp"

namespace pemu::proto {
namespace {

// Reads bytes [at, at + width) as a signed decimal: an optional sign, then
// digits to the end of the range.
bool field(std::string_view text, std::size_t at, std::size_t width, std::int64_t& out) {
    std::size_t i = at;
    const std::size_t end = at + width;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    if (i == end) return false;
    std::int64_t v = 0;
    for (; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = negative ? -v : v;
    return true;
}

// Floor division, so dates before year 0 land in the right era.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date; fields outside their
// calendar ranges run on through the same formula.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    const std::int64_t y = month < 3 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - 400 * era;
    const std::int64_t mp = month < 3 ? month + 9 : month - 3;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    return 146097 * era + 365 * yoe + yoe / 4 - yoe / 100 + doy - 719468;
}

const std::string* string_member(const json::Value& entry, std::string_view key) {
    const json::Value* v = entry.find(key);
    return v ? v->if_string() : nullptr;
}

}  // namespace

std::optional<DateMillis> parse_github_date(std::string_view t) {
    // Only "YYYY-MM-DDTHH:MM:SS" is read: whatever follows (a "Z", a
    // fraction, an offset) is ignored, since the service writes UTC.
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T') return std::nullopt;
    std::int64_t year, month, day, hour, minute, second;
    if (!field(t, 0, 4, year) || !field(t, 5, 2, month) || !field(t, 8, 2, day) ||
        !field(t, 11, 2, hour) || !field(t, 14, 2, minute) || !field(t, 17, 2, second)) {
        return std::nullopt;
    }
    const std::int64_t seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return DateMillis{static_cast<double>(seconds) * 1000.0};
}

PrDiscussionItem map_discussion_entry(std::string_view kind, const json::Value& entry,
                                      std::string_view date_key) {
    PrDiscussionItem item;
    item.kind = std::string(kind);
    item.author = "ghost";
    if (const json::Value* author = entry.find("author")) {
        if (const std::string* login = string_member(*author, "login")) item.author = *login;
    }
    if (const std::string* body = string_member(entry, "body")) item.body = *body;
    if (kind == "review") {
        if (const std::string* state = string_member(entry, "state")) item.state = *state;
    }
    if (const std::string* when = string_member(entry, date_key)) {
        item.created_at = parse_github_date(*when);
    }
    if (const std::string* url = string_member(entry, "url")) item.url = *url;
    return item;
}

namespace {

std::vector<PrDiscussionItem> collect(std::span<const json::Value> entries, std::string_view kind,
                                      std::string_view date_key) {
    std::vector<PrDiscussionItem> items;
    items.reserve(entries.size());
    for (const json::Value& entry : entries)
        items.push_back(map_discussion_entry(kind, entry, date_key));
    return items;
}

}  // namespace

std::vector<PrDiscussionItem> collect_comments(std::span<const json::Value> comments) {
    return collect(comments, "comment", "createdAt");
}

std::vector<PrDiscussionItem> collect_reviews(std::span<const json::Value> reviews) {
    return collect(reviews, "review", "submittedAt");
}

}  // namespace pemu::proto
