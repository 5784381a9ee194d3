// Transcript lines, timestamps and the cache document from any bytes: the
// first byte picks the reader. Never crash; every count that comes out is
// non-negative, and a cache document that loads writes back to one that
// loads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pemu/record/record.hpp"
#include "pemu/usage/cache.hpp"
#include "pemu/usage/parser.hpp"

namespace {

using namespace pemu::usage;

void check_counts(const DetailMap& details) {
    for (const auto& [model, hours] : details) {
        if (model.empty()) std::abort();
        for (const auto& [hour, d] : hours) {
            if (d.tokens.input < 0 || d.tokens.output < 0 || d.tokens.cache_read < 0 || d.tokens.cache_write < 0 ||
                d.reasoning < 0 || d.reasoning > d.tokens.output || d.priced_tokens < 0 || !(d.tokens.cost >= 0)) {
                std::abort();
            }
        }
    }
}

// Each line of the input through the parser, as a transcript would be read.
template <class Feed>
void each_line(std::string_view input, Feed feed) {
    std::size_t at = 0;
    while (at < input.size()) {
        const auto end = input.find('\n', at);
        feed(input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            if (auto seconds = parse_timestamp(input); seconds && input.size() < 20) std::abort();
            break;
        }
        case 1: {
            HourMap hours;
            DetailMap details;
            std::optional<std::string> model;
            std::optional<CodexTotal> total;
            CodexState state{0, hours, details, model, total};
            each_line(input, [&](std::string_view line) { parse_codex_line(line, state); });
            check_counts(details);
            break;
        }
        case 2: {
            HourMap hours;
            DetailMap details;
            std::unordered_set<std::uint64_t> seen;
            std::map<std::int64_t, std::vector<std::uint64_t>> by_hour;
            ClaudeState state{0, hours, details, seen, by_hour};
            each_line(input, [&](std::string_view line) { parse_claude_line(line, state); });
            check_counts(details);
            std::size_t listed = 0;
            for (const auto& [hour, hashes] : by_hour) listed += hashes.size();
            if (listed != seen.size()) std::abort();
            break;
        }
        default: {
            const UsageCacheFile cache = parse_usage_cache(input);
            const std::string text = pemu::record::write_text(cache);
            if (!(parse_usage_cache(text) == cache)) std::abort();
            break;
        }
    }
    return 0;
}
