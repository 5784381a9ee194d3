/*
 * Turns a free-form model id into a price. The first lookup parses both embedded documents into
 * one shared table. An id is then normalised, checked against the provider side, looked up exactly
 * and, failing that, once more without a trailing date. If that finds nothing, the per-provider
 * functions search the original id for a family name and use the price of that family's target
 * model.
 */
#include "pemu/usage/prices.hpp"

#include <array>
#include <source_location>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "pemu/platform/fatal.hpp"
#include "pemu/record/record.hpp"

namespace pemu::usage {
namespace {
namespace rec = pemu::record;

// One row of a price document; the cache prices may be left out.
struct PriceRow {
    double input = 0;
    double output = 0;
    std::optional<double> cache_read;
    std::optional<double> cache_write_5m;
    std::optional<double> cache_write_1h;
};
PEMU_RECORD(PriceRow);

// Its rows sit one level down, under "models", while the main price document is itself the map
// from id to row.
struct Overrides {
    std::map<std::string, PriceRow> models;
};
PEMU_RECORD(Overrides);

PEMU_RECORD(PriceRow) {
    static const rec::RecordDesc d = rec::Record<PriceRow>("PriceRow")
                                         .field("input", &PriceRow::input)
                                         .field("output", &PriceRow::output)
                                         .field("cache_read", &PriceRow::cache_read)
                                         .field("cache_write_5m", &PriceRow::cache_write_5m)
                                         .field("cache_write_1h", &PriceRow::cache_write_1h);
    return d;
}

PEMU_RECORD(Overrides) {
    static const rec::RecordDesc d = rec::Record<Overrides>("Overrides").field("models", &Overrides::models);
    return d;
}

// Recorded at the caller's place and under its name; out of line, so that
// the fatal-error hook can leave this frame out.
[[noreturn]] __attribute__((noinline, noipa)) void broken_build(
    std::string_view what, const std::string& message,
    std::source_location where = std::source_location::current()) {
    // A string_view need not end in a zero byte, so its length is passed as the precision, which
    // printf takes as an int.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), message.c_str());
    platform::fatal_error_for(where, platform::reporter_address(&broken_build));
}

// Missing cache prices follow from the input price: a tenth for reads, 1.25 times for 5m writes
// and double for 1h writes. An input of 3 gives 0.3, 3.75 and 6. A price given as 0 stays 0, since
// only an absent one is derived.
ModelPrice resolve_row(const PriceRow& row) {
    return {row.input, row.output, row.cache_read.value_or(row.input * 0.1),
            row.cache_write_5m.value_or(row.input * 1.25), row.cache_write_1h.value_or(row.input + row.input)};
}

std::unordered_map<std::string, ModelPrice> build_price_table() {
    auto rows = rec::read_bytes<std::map<std::string, PriceRow>>(prices_document);
    if (!rows) broken_build("bundled prices.json", rows.error().display());
    auto overrides = rec::read_bytes<Overrides>(price_overrides_document);
    if (!overrides) broken_build("bundled price-overrides.json", overrides.error().display());
    std::unordered_map<std::string, ModelPrice> table;
    // The overrides go in last, so they win.
    for (const auto& [id, row] : *rows) table.insert_or_assign(id, resolve_row(row));
    // An override replaces the whole row and is not merged with it: if it leaves out cache_read,
    // that price comes from the override's own input, not from the row it replaces.
    for (const auto& [id, row] : overrides->models) table.insert_or_assign(id, resolve_row(row));
    return table;
}

struct Family {
    std::array<std::string_view, 2> needles;  // an empty second needle is none
    std::string_view target;
};

// The first match wins, so narrower needles must stand before wider ones: "opus-4-1" before
// "opus", and "3-5-haiku" before "haiku".
constexpr std::array<Family, 8> claude_families{{
    {{"fable", ""}, "claude-fable-5-1"},
    {{"mythos", ""}, "claude-mythos-5-1"},
    {{"opus-4-1", "opus-4-2025"}, "claude-opus-4-1"},
    {{"opus", ""}, "claude-opus-4-8"},
    {{"sonnet", ""}, "claude-sonnet-4-6"},
    {{"haiku-4", ""}, "claude-haiku-4-5"},
    {{"3-5-haiku", ""}, "claude-3-5-haiku"},
    {{"haiku", ""}, "claude-3-haiku"},
}};

// Order matters here too: "gpt-5-mini" also contains "gpt-5", so that needle comes last, and
// "codex-mini" precedes both "codex" and "mini".
constexpr std::array<Family, 8> codex_families{{
    {{"gpt-5.4-mini", ""}, "gpt-5.4-mini"},
    {{"gpt-5.4", ""}, "gpt-5.4"},
    {{"gpt-5.5", ""}, "gpt-5.5"},
    {{"codex-mini", ""}, "codex-mini-latest"},
    {{"codex", ""}, "gpt-5.2-codex"},
    {{"mini", ""}, "gpt-5-mini"},
    {{"nano", ""}, "gpt-5-nano"},
    {{"gpt-5", ""}, "gpt-5"},
}};

std::optional<ModelPrice> lookup(std::string_view id) {
    const auto& table = price_table();
    const auto found = table.find(std::string(id));
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// The first needle found decides: if its target has no row, the result is empty and later families
// are not tried.
template <std::size_t N>
std::optional<ModelPrice> family_price(std::string_view raw, const std::array<Family, N>& families) {
    for (const auto& family : families) {
        for (const auto needle : family.needles) {
            // Searching for an empty needle succeeds in any string, so without this check the
            // first family would match every id.
            if (!needle.empty() && raw.find(needle) != std::string_view::npos) return lookup(family.target);
        }
    }
    return std::nullopt;
}

// The length of the UTF-8 White_Space character at the start (or end) of
// the text, 0 when there is none.
std::size_t leading_space(std::string_view t) {
    if (t.empty()) return 0;
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and never
    // equal 0xC2.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
    if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (t.size() >= 3) {
        // Joins the payload bits of a three-byte sequence: E2 80 89 gives 0x2000 + 0 + 9, which is
        // U+2009.
        const unsigned cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        if ((b(0) & 0xF0) == 0xE0 &&
            (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
             cp == 0x205F || cp == 0x3000)) {
            return 3;
        }
    }
    return 0;
}

std::size_t trailing_space(std::string_view t) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        // The character must fill the whole tail. A three-byte tail that merely begins with a
        // blank yields 1, not 3, and is left alone.
        if (t.size() >= n && leading_space(t.substr(t.size() - n)) == n) return n;
    }
    return 0;
}

// Empty text is not a number, which is what makes is_version_suffix refuse "1:" and "1::0".
bool all_digits(std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
}

// "-v" followed by ':'-separated groups of digits, every group non-empty.
bool is_version_suffix(std::string_view after) {
    std::size_t at = 0;
    while (true) {
        const auto colon = after.find(':', at);
        if (!all_digits(after.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at)))
            return false;
        if (colon == std::string_view::npos) return true;
        at = colon + 1;
    }
}

}  // namespace

const std::unordered_map<std::string, ModelPrice>& price_table() {
    static const auto table = build_price_table();
    return table;
}

// The order of the cuts matters. Lower-casing comes first so that "Anthropic." and "-V1" are
// found, and the bracket goes before the slash so that a slash inside brackets is not taken for a
// provider prefix. For example, "x/us.Anthropic.Claude-Opus-4-1-V1:0[1m]" becomes
// "claude-opus-4-1".
std::string normalize_model_id(std::string_view id) {
    while (const auto n = leading_space(id)) id.remove_prefix(n);
    while (const auto n = trailing_space(id)) id.remove_suffix(n);
    std::string s(id);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (const auto at = s.find('['); at != std::string::npos) s.resize(at);
    if (const auto at = s.rfind('/'); at != std::string::npos) s.erase(0, at + 1);
    if (const auto at = s.find("anthropic."); at != std::string::npos) s.erase(0, at + 10);
    if (const auto at = s.find('@'); at != std::string::npos) s.resize(at);
    // Only the last "-v" is tested, and it stays unless digits follow, so a name ending in
    // "-vision" is kept whole.
    if (const auto at = s.rfind("-v"); at != std::string::npos && is_version_suffix(std::string_view(s).substr(at + 2))) {
        s.resize(at);
    }
    return s;
}

std::optional<ModelPrice> resolve_price(std::string_view raw, PriceSide side) {
    const std::string id = normalize_model_id(raw);
    // The claude side takes only ids starting with "claude-", and the codex side only ids that do
    // not.
    if (id.starts_with("claude-") != (side == PriceSide::claude)) return std::nullopt;
    // The exact row is tried before any date is cut, so a dated id with its own row keeps that
    // price.
    if (auto hit = lookup(id)) return hit;
    const auto dash = id.rfind('-');
    if (dash == std::string::npos) return std::nullopt;
    const std::string_view view(id);
    // Exactly eight digits after the last dash count as a date: "m-12345678" is looked up as "m".
    // Whether they form a real date is not checked.
    if (view.size() - dash - 1 == 8 && all_digits(view.substr(dash + 1))) return lookup(view.substr(0, dash));
    // -YYYY-MM-DD: 11 bytes at the end.
    if (view.size() >= 11) {
        // The last dash of a dashed date has just two digits after it, so the check above passes
        // it by. "gpt-5-1234-56-78" is looked up as "gpt-5".
        const auto tail = view.substr(view.size() - 11);
        if (tail[0] == '-' && all_digits(tail.substr(1, 4)) && tail[5] == '-' && all_digits(tail.substr(6, 2)) &&
            tail[8] == '-' && all_digits(tail.substr(9, 2))) {
            return lookup(view.substr(0, view.size() - 11));
        }
    }
    return std::nullopt;
}

std::optional<ModelPrice> claude_price(std::string_view id) {
    if (auto price = resolve_price(id, PriceSide::claude)) return price;
    // The family search gets the original id and has no prefix gate, so "my-opus" is refused by
    // resolve_price but still priced as "claude-opus-4-8" if that row exists.
    return family_price(id, claude_families);
}

std::optional<ModelPrice> codex_price(std::string_view id) {
    if (auto price = resolve_price(id, PriceSide::codex)) return price;
    return family_price(id, codex_families);
}

}  // namespace pemu::usage
