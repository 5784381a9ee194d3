// Cron arithmetic walks real minutes and reads each one through the C
// library's local time, so a wall-clock minute that a daylight-saving change
// repeats matches at both instants and a skipped one never matches.
#include "pemu/engine/schedules/schedule.hpp"

#include <time.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "pemu/engine/schedules/file_trigger.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::engine::schedule {

namespace {

// Position is meaning: value() adds the index to the field's minimum, so jan is 1 + 0. Reordering
// the names would change schedules without any error.
constexpr std::array<std::string_view, 12> month_names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// sun is index 0 with minimum 0, the same numbering as tm_wday.
constexpr std::array<std::string_view, 7> weekday_names = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

// min has two uses: it is the lowest number allowed and also the number that names[0] stands for.
struct FieldRule {
    std::uint32_t min;
    std::uint32_t max;
    std::span<const std::string_view> names;
};
// The order is that of the fields in an expression, because Cron::parse uses one index for both.
// Weekday goes up to 7, which Cron::parse folds onto 0.
constexpr std::array<FieldRule, 5> field_rules = {{
    {0, 59, {}},
    {0, 23, {}},
    {1, 31, {}},
    {1, 12, month_names},
    {0, 7, weekday_names},
}};

constexpr std::int64_t ms_per_minute = 60'000;

// Rounds down where C++ division rounds towards zero. -1 / 60000 gives -1 here and not 0, so an
// instant before 1970 falls in the minute that contains it.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // One + is dropped, so +5 reads as 5, while a + alone is refused by the next test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps v small enough that the next multiplication cannot
        // overflow 64 bits, however long the text is.
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::string backticked(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '`';
    out += text;
    out += '`';
    return out;
}

// Splits at runs of Unicode white space; a byte that is not UTF-8 is never
// white space.
std::vector<std::string_view> split_fields(std::string_view text) {
    // The fields are views into text and must not outlive it.
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    // npos means that the scan is between fields; any other value is where the current field
    // began.
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const auto d = platform::utf8::decode(text, pos);
        const std::size_t len = d.length == 0 ? 1 : d.length;
        const bool space =
            d.kind == platform::utf8::Decoded::Valid && proto::unicode::is_white_space(d.scalar);
        if (space) {
            if (start != std::string_view::npos) fields.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += len;
    }
    // A field that runs to the end of the text has no white space after it to close it in the
    // loop.
    if (start != std::string_view::npos) fields.push_back(text.substr(start));
    return fields;
}

// In each set, bit n stands for the value n. tm_mon counts from 0 but cron months from 1, hence
// the + 1.
bool matches_day(const Cron& c, const struct tm& t) {
    if ((c.months >> (t.tm_mon + 1) & 1U) == 0) return false;
    const bool day = (c.days >> t.tm_mday & 1U) != 0;
    const bool weekday = (c.weekdays >> t.tm_wday & 1U) != 0;
    // The classic rule: two restricted day fields widen each other.
    if (c.day_restricted && c.weekday_restricted) return day || weekday;
    // A field starting with a plain * has all its bits set, so the other field alone decides.
    return day && weekday;
}

bool matches_time(const Cron& c, const struct tm& t) {
    return (c.hours >> t.tm_hour & 1U) != 0 && (c.minutes >> t.tm_min & 1ULL) != 0;
}

// Kept apart from matches_day so that next_after can jump a whole month when the month is wrong,
// instead of going day by day.
bool month_matches(const Cron& c, const struct tm& t) {
    return (c.months >> (t.tm_mon + 1) & 1U) != 0;
}

std::optional<struct tm> local(std::int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm out {};
    if (localtime_r(&t, &out) == nullptr) return std::nullopt;
    return out;
}

// Midnight of the given local date, daylight saving left for mktime to decide.
std::optional<std::int64_t> local_midnight(int year, int month, int day) {
    // Takes year and month as struct tm counts them, from 1900 and from 0. mktime carries values
    // that are out of range, so month 12 is January of the next year; next_after relies on this at
    // the end of months and years.
    struct tm t {};
    t.tm_year = year;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_isdst = -1;
    const time_t r = mktime(&t);
    if (r == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

// Candidates are counted in seconds and returned in milliseconds. Up to this bound the
// multiplication by 1000 fits in 64 bits.
constexpr std::int64_t max_seconds_as_ms = std::numeric_limits<std::int64_t>::max() / 1000;

// The latest matching minute at or before `now`, scanning backwards.
std::optional<std::int64_t> latest_at_or_before(const Cron& cron, std::int64_t now) {
    // The start of the current minute in seconds: 125,000 ms gives minute 2, which is 120 s.
    std::int64_t candidate = floor_div(now, ms_per_minute) * 60;
    // The step limit ends the search for an expression that matches no date, such as 30 February.
    for (int step = 0; step < max_scan_steps; ++step) {
        const auto t = local(candidate);
        if (!t) return std::nullopt;
        if (matches_day(cron, *t)) {
            if (matches_time(cron, *t)) {
                if (candidate > max_seconds_as_ms || candidate < -max_seconds_as_ms)
                    return std::nullopt;
                return candidate * 1000;
            }
            // The day is right but the time is not, so go back one minute at a time.
            candidate -= 60;
            continue;
        }
        const auto midnight = local_midnight(t->tm_year, t->tm_mon, t->tm_mday);
        if (!midnight) return std::nullopt;
        // Goes to the last minute of the day before. When a clock change repeats midnight, the
        // midnight found may not lie before the candidate; the min still makes the scan go back by
        // at least a minute.
        candidate = std::min(*midnight - 60, candidate - 60);
    }
    return std::nullopt;
}

}  // namespace

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so those cases are
// settled before the cast: NaN becomes 0 and the rest are clamped.
std::int64_t instant_of(proto::DateMillis at) {
    const double ms = at.millis;
    if (std::isnan(ms)) return 0;
    // This literal rounds to 2^63 as a double, one more than the largest 64-bit integer, so
    // equality must be clamped too.
    if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);  // truncates towards zero
}

// Tries a number first, then a name in either case. The range is not checked here; parse_field
// does that once both ends are known.
std::expected<std::uint32_t, std::string> value(std::string_view text, std::uint32_t min,
                                                std::span<const std::string_view> names) {
    if (auto n = parse_u32(text)) return *n;
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // For months, mar is index 2 and min is 1, which gives 3.
        if (lower == names[i]) return min + static_cast<std::uint32_t>(i);
    }
    return std::unexpected(backticked(text) + " is not a number or name");
}

// Returns a set with bit n for the value n, so max must be below 64. Comma pieces are parsed on
// their own and merged: 1-10/4 sets 1, 5 and 9.
std::expected<std::uint64_t, std::string> parse_field(std::string_view text, std::uint32_t min,
                                                      std::uint32_t max,
                                                      std::span<const std::string_view> names) {
    std::uint64_t set = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::string_view range = piece;
        std::uint32_t step = 1;
        const std::size_t slash = piece.find('/');
        const bool stepped = slash != std::string_view::npos;
        if (stepped) {
            range = piece.substr(0, slash);
            const auto parsed = parse_u32(piece.substr(slash + 1));
            // A step of zero has to be refused, as the loop that sets the bits would never end.
            if (!parsed || *parsed == 0) return std::unexpected("bad step in " + backticked(piece));
            step = *parsed;
        }
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        if (range == "*") {
            low = min;
            high = max;
        } else if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
            auto a = value(range.substr(0, dash), min, names);
            if (!a) return std::unexpected(a.error());
            auto b = value(range.substr(dash + 1), min, names);
            if (!b) return std::unexpected(b.error());
            low = *a;
            high = *b;
        } else {
            auto v = value(range, min, names);
            if (!v) return std::unexpected(v.error());
            low = *v;
            // A single value with a step runs on to the maximum: 5/15 in the minute field means 5,
            // 20, 35 and 50, while 5 alone means just that minute.
            high = stepped ? max : *v;
        }
        // A range does not wrap round, so 22-2 for hours is an error. This test also keeps the
        // shift below within the 64 bits.
        if (low > high || high > max || low < min) {
            return std::unexpected(backticked(piece) + " is outside " + std::to_string(min) + "-" +
                                   std::to_string(max));
        }
        // v is 64 bits wide, so adding even the largest step cannot wrap it back below high.
        for (std::uint64_t v = low; v <= high; v += step) set |= 1ULL << v;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return set;
}

// Fields are parsed in order and the first bad one supplies the error. The sets only fit their
// narrower types because parse_field has checked them against field_rules.
std::expected<Cron, std::string> Cron::parse(std::string_view text) {
    const auto fields = split_fields(text);
    if (fields.size() != 5) {
        return std::unexpected("cron needs five fields (minute hour day month weekday), got " +
                               std::to_string(fields.size()));
    }
    std::array<std::uint64_t, 5> sets{};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& rule = field_rules[i];
        auto set = parse_field(fields[i], rule.min, rule.max, rule.names);
        if (!set) return std::unexpected(set.error());
        sets[i] = *set;
    }
    Cron c;
    c.minutes = sets[0];
    c.hours = static_cast<std::uint32_t>(sets[1]);
    c.days = static_cast<std::uint32_t>(sets[2]);
    c.months = static_cast<std::uint16_t>(sets[3]);
    // 7 is Sunday as well as 0.
    std::uint64_t weekdays = sets[4];
    // 5-7 sets bits 5, 6 and 7; bit 7 is moved to bit 0, which leaves Friday, Saturday and Sunday
    // as tm_wday numbers them.
    if ((weekdays >> 7 & 1U) != 0) weekdays = (weekdays & ~(1ULL << 7)) | 1U;
    c.weekdays = static_cast<std::uint8_t>(weekdays & 0x7F);
    c.day_restricted = !fields[2].starts_with('*');
    c.weekday_restricted = !fields[4].starts_with('*');
    return c;
}

// The result is strictly later than instant, so a run can be passed back in to get the one after
// it. Both 120,000 and 125,000 ms start the search at 180 s.
std::optional<std::int64_t> Cron::next_after(std::int64_t instant) const {
    std::int64_t candidate = floor_div(instant, ms_per_minute) * 60 + 60;
    for (int step = 0; step < max_scan_steps; ++step) {
        // Checked on each turn, so the multiplication in the return below cannot overflow.
        if (candidate > max_seconds_as_ms) return std::nullopt;
        const auto t = local(candidate);
        if (!t) return std::nullopt;
        std::optional<std::int64_t> jumped;
        if (!month_matches(*this, *t)) {
            // Skipping to the first of the next month saves steps, which matters because
            // max_scan_steps also limits how far ahead a rare date can be found.
            jumped = local_midnight(t->tm_year, t->tm_mon + 1, 1);
        } else if (!matches_day(*this, *t)) {
            jumped = local_midnight(t->tm_year, t->tm_mon, t->tm_mday + 1);
        } else {
            if (matches_time(*this, *t)) return candidate * 1000;
            candidate += 60;
            continue;
        }
        if (!jumped) return std::nullopt;
        // Around a clock change the computed midnight may not be later than the candidate. Moving
        // on by a minute then keeps the scan from standing still.
        candidate = *jumped > candidate ? *jumped : candidate + 60;
    }
    return std::nullopt;
}

// Also serves as validation: a bad cron expression or file pattern is an error, while an empty
// optional means that the schedule has no due time.
std::expected<std::optional<std::int64_t>, std::string> first_due(const proto::ScheduleWhen& when,
                                                                  std::int64_t now) {
    using W = proto::ScheduleWhen;
    if (const auto* cron = std::get_if<W::Cron>(&when.value)) {
        auto parsed = Cron::parse(cron->expr);
        if (!parsed) return std::unexpected(parsed.error());
        auto next = parsed->next_after(now);
        if (!next) return std::unexpected(backticked(cron->expr) + " never occurs");
        return next;
    }
    // A time already in the past is returned as it is; evaluate decides later whether it is late
    // or missed.
    if (const auto* once = std::get_if<W::Once>(&when.value)) return instant_of(once->at);
    const auto& files = std::get<W::Files>(when.value);
    // Parsed only for its error. Files schedules are started by arrivals and not by the clock, so
    // no time comes back.
    auto glob = file_trigger::Glob::parse(files.glob.value_or(""));
    if (!glob) return std::unexpected(glob.error());
    return std::nullopt;
}

// A negative window means no limit, so a run of any age is late and not missed. With a window of
// 0, anything beyond the slack is missed.
proto::ScheduleOutcome lateness_outcome(std::int64_t due, std::int64_t now,
                                        std::int64_t catch_up_window_ms) {
    std::int64_t lateness = 0;
    // A due time so far back that the difference overflows is later than any window.
    if (__builtin_sub_overflow(now, due, &lateness))
        lateness = std::numeric_limits<std::int64_t>::max();
    // Tested before the window, so a very short window cannot turn a punctual run into a missed
    // one.
    if (lateness <= on_time_slack_ms) return proto::ScheduleOutcome::on_time;
    if (catch_up_window_ms >= 0 && lateness > catch_up_window_ms)
        return proto::ScheduleOutcome::missed;
    return proto::ScheduleOutcome::late;
}

// An empty result means there is nothing to run now. Otherwise due is the occurrence to act on and
// next is where the schedule goes from there.
std::optional<Evaluation> evaluate(const proto::ScheduleWhen& when, std::int64_t due,
                                   std::int64_t now, std::int64_t catch_up_window_ms) {
    using W = proto::ScheduleWhen;
    if (due > now) return std::nullopt;
    if (std::holds_alternative<W::Files>(when.value)) return std::nullopt;
    if (std::holds_alternative<W::Once>(when.value)) {
        return Evaluation{std::nullopt, due, 0, lateness_outcome(due, now, catch_up_window_ms)};
    }
    const auto& expr = std::get<W::Cron>(when.value).expr;
    auto cron = Cron::parse(expr);
    // With next left empty, an expression that no longer parses is reported as failed and gets no
    // further due time.
    if (!cron) return Evaluation{std::nullopt, due, 0, proto::ScheduleOutcome::failed};

    Evaluation e;
    e.due = due;
    // Several missed runs become one. For an hourly schedule due at 09:00 and evaluated at 12:30,
    // the loop passes 10:00, 11:00 and 12:00, so due is 12:00, collapsed is 3 and next is 13:00.
    std::optional<std::int64_t> t = cron->next_after(due);
    std::uint32_t count = 0;
    bool overflowed = false;
    while (t && *t <= now) {
        // Limits the work after a long pause with a frequent schedule. Reaching the cap means that
        // at least one more occurrence lies at or before now.
        if (count == max_collapsed) {
            overflowed = true;
            break;
        }
        ++count;
        e.due = *t;
        t = cron->next_after(*t);
    }
    if (overflowed) {
        // Searching back from now finds the newest occurrence without walking through the rest. If
        // that finds nothing, due stays at the last one counted.
        if (auto latest = latest_at_or_before(*cron, now)) e.due = *latest;
        // t cannot be used here, because it still points to an occurrence that is not after now.
        e.next = cron->next_after(now);
        e.collapsed = max_collapsed;
    } else {
        e.next = t;
        e.collapsed = count;
    }
    // Lateness is measured from the newest occurrence and not the original due time, so a long
    // pause alone does not make the run missed.
    e.outcome = lateness_outcome(e.due, now, catch_up_window_ms);
    return e;
}

}  // namespace pemu::engine::schedule
