// Turning the comments and reviews of a `gh pr view` reply into discussion
// items. Nothing here fails: a missing or odd part takes its fallback.

#include <cstdint>

#include "pemu/proto/git/pull_request.hpp"

namespace pemu::proto {
namespace {

// Reads exactly `width` decimal digits at `at`.
bool digits(std::string_view text, std::size_t at, std::size_t width, int& out) {
    if (at + width > text.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

const std::string* string_member(const json::Value& entry, std::string_view key) {
    const json::Value* v = entry.find(key);
    return v ? v->if_string() : nullptr;
}

}  // namespace

std::optional<DateMillis> parse_service_timestamp(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    int year, month, day, hour, minute, second;
    if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) ||
        t[7] != '-' || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
        !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
        !digits(t, 17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    double fraction = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        double scale = 0.1;
        const std::size_t start = at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            fraction += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    int offset_minutes = 0;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        int oh, om;
        if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
            !digits(t, at + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_minutes = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != t.size()) return std::nullopt;

    const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 +
                                 minute * 60 + second - offset_minutes * 60;
    return DateMillis{(static_cast<double>(seconds) + fraction) * 1000.0};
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
        item.created_at = parse_service_timestamp(*when);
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
