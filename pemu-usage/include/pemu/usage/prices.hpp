#pragma once
// What a model's tokens cost: two price documents compiled into the program,
// one table built from them on first use, the normalisation of the free-form
// model ids that transcripts carry, and the lookups with their fallbacks.
// Prices are US dollars per million tokens.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pemu::usage {

struct ModelPrice {
    double input = 0;
    double output = 0;
    double cache_read = 0;
    double cache_write_5m = 0;
    double cache_write_1h = 0;
    friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
};

enum class PriceSide : std::uint8_t { claude, codex };

// The compiled-in documents, as shipped.
extern const std::string_view prices_document;
extern const std::string_view price_overrides_document;

// Model id (exact, lower case) to price; built once, from any thread, and
// never changed afterwards. A document that does not parse stops the process.
const std::unordered_map<std::string, ModelPrice>& price_table();

// The id as the exact lookup sees it: trimmed, ASCII lower-cased, routing
// prefixes and suffixes ("[..]", "provider/", "anthropic.", "@..", "-v1:0")
// cut away.
std::string normalize_model_id(std::string_view id);

// Normalisation, the side's provider gate, the exact row, then one date cut.
std::optional<ModelPrice> resolve_price(std::string_view id, PriceSide side);

// resolve_price, then the side's family table over the id as given.
std::optional<ModelPrice> claude_price(std::string_view id);
std::optional<ModelPrice> codex_price(std::string_view id);

}  // namespace pemu::usage
