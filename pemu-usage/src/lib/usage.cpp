/*
 * Collects token counts and costs by model and hour, then turns them into the daily buckets of a
 * usage report. Each parsed line goes through record_detail into the map of its own file;
 * merge_details adds those maps together under one provider, and build_result folds the hours into
 * days. Hours and days are whole numbers counted from 1970, so grouping needs only floor division.
 * Token sums saturate instead of wrapping, while costs are plain floating-point sums.
 */
#include "pemu/usage/usage.hpp"

namespace pemu::usage {
namespace rec = pemu::record;

PEMU_RECORD(UsageHourAgg) {
    // The short keys are stored once for every hour of every file, since UsageFileEntry keeps maps
    // of this type. They are part of the cache format, so a changed key no longer matches caches
    // already written.
    static const rec::RecordDesc d = rec::Record<UsageHourAgg>("UsageHourAgg")
                                         .field("i", &UsageHourAgg::input)
                                         .field("o", &UsageHourAgg::output)
                                         .field("cr", &UsageHourAgg::cache_read)
                                         .field("cw", &UsageHourAgg::cache_write)
                                         .field("c", &UsageHourAgg::cost);
    return d;
}

PEMU_RECORD(UsageDetail) {
    static const rec::RecordDesc d = rec::Record<UsageDetail>("UsageDetail")
                                         .field("tokens", &UsageDetail::tokens)
                                         .field("reasoning", &UsageDetail::reasoning)
                                         .field("priced_tokens", &UsageDetail::priced_tokens)
                                         .field("read_savings", &UsageDetail::read_savings);
    return d;
}

void UsageHourAgg::add(const UsageHourAgg& other) {
    // Saturation pins a huge count at the limit of its type; a wrapped sum would turn negative.
    input = saturating_add(input, other.input);
    output = saturating_add(output, other.output);
    cache_read = saturating_add(cache_read, other.cache_read);
    cache_write = saturating_add(cache_write, other.cache_write);
    cost += other.cost;
}

void UsageDetail::add(const UsageDetail& other) {
    tokens.add(other.tokens);
    reasoning = saturating_add(reasoning, other.reasoning);
    priced_tokens = saturating_add(priced_tokens, other.priced_tokens);
    read_savings += other.read_savings;
}

// Every value other than claude is named codex, so a new provider needs its own case here.
std::string_view provider_name(Provider provider) { return provider == Provider::claude ? "claude" : "codex"; }

void record_detail(DetailMap& details, std::string_view model, std::int64_t hour, const UsageHourAgg& tokens,
                   const std::optional<ModelPrice>& price, std::int64_t reasoning) {
    // A model without a price still has its tokens counted. Its priced_tokens stays 0, so the gap
    // between the two totals shows how much usage the cost leaves out.
    UsageDetail line{tokens, reasoning, 0, 0};
    if (price) {
        line.priced_tokens = saturating_add(saturating_add(tokens.input, tokens.output),
                                            saturating_add(tokens.cache_read, tokens.cache_write));
        // Prices are per million tokens. With an input price of 3 and a cache read price of 0.5,
        // 200000 cached tokens save 2.5 * 200000 / 1000000 = 0.5.
        line.read_savings = (price->input - price->cache_read) * static_cast<double>(tokens.cache_read) / 1000000;
    }
    // An empty name would otherwise become a map key of its own, apart from the lines already
    // filed under unknown_model.
    const std::string key(model.empty() ? unknown_model : model);
    details[key][hour].add(line);
}

void merge_details(ProviderDetails& into, Provider provider, const DetailMap& file_details) {
    auto& target = into.of(provider);
    for (const auto& [model, hours] : file_details) {
        auto& model_hours = target[model];
        // Hours found in several files are summed, so merging the same file twice would count it
        // twice.
        for (const auto& [hour, detail] : hours) model_hours[hour].add(detail);
    }
}

Result<proto::TranscriptUsageResult> build_result(const ProviderDetails& details, std::int64_t collected_at,
                                                  std::string source_id) {
    const auto fail = [](std::string_view message) -> Result<proto::TranscriptUsageResult> {
        return std::unexpected(platform::Error::make(platform::ErrorKind::other, std::string(message)));
    };
    // Floor division: a clock before 1970 gives negative days, which the
    // summary check then refuses.
    const auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
    // Second 172799 is still day 1 and 172800 starts day 2; second -1 gives day -1, where plain
    // division would give 0.
    const std::int64_t today = floor_div(collected_at, 86400);
    // Today is one of the reported days, hence the minus one: a 30-day report made on day 100
    // starts at day 71.
    const std::int64_t first = today - (proto::usage_report_days - 1);
    proto::TranscriptUsageResult result{std::move(source_id), collected_at, {}};
    for (const Provider provider : {Provider::claude, Provider::codex}) {
        const DetailMap& models = provider == Provider::claude ? details.claude : details.codex;
        for (const auto& [model, hours] : models) {
            std::map<std::int64_t, UsageDetail> days;
            for (const auto& [hour, detail] : hours) {
                const std::int64_t day = floor_div(hour, 24);
                // Hours after today are dropped as well, so a line stamped in the future can't add
                // a bucket past the window.
                if (day >= first && day <= today) days[day].add(detail);
            }
            for (const auto& [day, sum] : days) {
                // Tested before the push, so the list can reach the limit but not pass it. Going
                // over fails the whole report; a cut list would look like a complete one.
                if (result.buckets.size() >= proto::max_usage_buckets) return fail("remote usage bucket limit exceeded");
                // The values are matched to the bucket's fields by position, so their order here
                // must follow the declaration.
                result.buckets.push_back({std::string(provider_name(provider)), model, day, sum.tokens.input,
                                          sum.tokens.output, sum.tokens.cache_read, sum.tokens.cache_write,
                                          sum.reasoning, sum.priced_tokens, sum.tokens.cost, sum.read_savings});
            }
        }
    }
    if (auto ok = result.validate(); !ok) return fail(ok.error());
    return result;
}

}  // namespace pemu::usage
