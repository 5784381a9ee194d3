#pragma once
// The usage records the parsers fill, the store keeps per transcript file
// and per provider, and the cache writes to disk; and the day buckets of a
// usage answer made from them. Hours and days are whole UTC hours and days
// since the Unix epoch.
//
// Counts never go negative as the parsers make them, and every sum here
// stops at the largest signed 64-bit value: a hostile transcript can then
// only end in the summary check's message.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"
#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/record/record.hpp"
#include "pemu/usage/prices.hpp"

namespace pemu::usage {

template <class T = void>
using Result = platform::Expected<T, platform::Error>;

inline constexpr std::string_view unknown_model = "Unknown model";

// a + b, held at the largest value instead of overflowing.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// The tokens and cost of one hour, or of one line before it is added.
struct UsageHourAgg {
    std::int64_t input = 0;        // not read from the prompt cache
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;  // Claude only
    double cost = 0;               // US dollars
    void add(const UsageHourAgg& other);
    friend bool operator==(const UsageHourAgg&, const UsageHourAgg&) = default;
};
PEMU_RECORD(UsageHourAgg);

struct UsageDetail {
    UsageHourAgg tokens;
    std::int64_t reasoning = 0;      // Codex only
    std::int64_t priced_tokens = 0;  // tokens of lines whose model had a price
    double read_savings = 0;         // US dollars the cache reads saved
    void add(const UsageDetail& other);
    friend bool operator==(const UsageDetail&, const UsageDetail&) = default;
};
PEMU_RECORD(UsageDetail);

using HourMap = std::map<std::int64_t, UsageHourAgg>;
using DetailMap = std::map<std::string, std::map<std::int64_t, UsageDetail>>;

enum class Provider : std::uint8_t { claude, codex };
std::string_view provider_name(Provider provider);

struct ProviderDetails {
    DetailMap claude;
    DetailMap codex;
    DetailMap& of(Provider p) { return p == Provider::claude ? claude : codex; }
};

// Adds one line's usage under its model ("Unknown model" when empty).
void record_detail(DetailMap& details, std::string_view model, std::int64_t hour, const UsageHourAgg& tokens,
                   const std::optional<ModelPrice>& price, std::int64_t reasoning);
void merge_details(ProviderDetails& into, Provider provider, const DetailMap& file_details);

// The day buckets of the 92 UTC days ending with the day of `collected_at`:
// Claude before Codex, models in byte order, days ascending. Fails with
// "remote usage bucket limit exceeded" or the summary check's message.
Result<proto::TranscriptUsageResult> build_result(const ProviderDetails& details, std::int64_t collected_at,
                                                  std::string source_id);

}  // namespace pemu::usage
