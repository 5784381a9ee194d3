/*
 * Reads JSON Lines transcripts from a byte offset and adds their token usage to hourly totals and
 * per-model details. LineReader hands out finished lines and counts their bytes, parse_file passes
 * each one to a provider's line function, and the count returned tells the caller how far to move
 * its offset. The line functions filter with a text search, then a light record read, and only
 * then a full JSON parse, because few lines carry usage. A line that doesn't fit is skipped
 * without an error. What must outlast a single line, such as the current model or the hashes
 * already seen, lives in the state object.
 */
#include "pemu/usage/parser.hpp"

#include <fcntl.h>

#include <algorithm>

#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::usage {
namespace rec = pemu::record;

PEMU_RECORD(CodexTotal) {
    static const rec::RecordDesc d = rec::Record<CodexTotal>("CodexTotal")
                                         .field("input_tokens", &CodexTotal::input_tokens)
                                         .field("cached_input_tokens", &CodexTotal::cached_input_tokens)
                                         .field("output_tokens", &CodexTotal::output_tokens);
    return d;
}

namespace {

// The quick view of a line: only its `type` texts are built.
struct PayloadKind {
    std::optional<std::string> type;
};
PEMU_RECORD(PayloadKind);
struct LineKind {
    std::optional<std::string> type;
    std::optional<PayloadKind> payload;
};
PEMU_RECORD(LineKind);

PEMU_RECORD(PayloadKind) {
    static const rec::RecordDesc d = rec::Record<PayloadKind>("PayloadKind").field("type", &PayloadKind::type);
    return d;
}
PEMU_RECORD(LineKind) {
    static const rec::RecordDesc d = rec::Record<LineKind>("LineKind")
                                         .field("type", &LineKind::type)
                                         .field("payload", &LineKind::payload);
    return d;
}

// Null in gives null out, so lookups can be nested without a check at each level: a missing
// payload makes the model inside it missing too.
const json::Value* member(const json::Value* v, std::string_view key) {
    if (v == nullptr) return nullptr;
    const auto* object = v->if_object();
    return object == nullptr ? nullptr : object->find(key);
}

bool is_text(const json::Value* v, std::string_view text) {
    const std::string* s = v == nullptr ? nullptr : v->if_string();
    return s != nullptr && *s == text;
}

// A count: a JSON integer within the signed 64-bit range; anything else is 0.
std::int64_t count_of(const json::Value* v, std::string_view key) {
    const auto* found = member(v, key);
    const auto* n = found == nullptr ? nullptr : found->if_number();
    if (n == nullptr || !n->is_u64()) return 0;
    return n->u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(n->u64());
}

// Rounds down for negative times as well: second -1 gives 0 - 1 = -1, while -3600 divides evenly
// and stays at -1.
std::int64_t hour_of(std::int64_t seconds) { return seconds / 3600 - (seconds % 3600 < 0 ? 1 : 0); }

// Turns a sum of tokens times price per million into dollars.
double dollars(double sum) { return sum / 1000000; }

template <class State, class LineFn>
Result<std::uint64_t> parse_file(const std::string& path, std::uint64_t offset, State& state, LineFn line_fn) {
    auto reader = LineReader::open(path, offset);
    if (!reader) return std::unexpected(reader.error());
    while (true) {
        auto line = reader->next();
        // An error ends the parse at once. LineReader reports one only before its first line, so
        // the state is still untouched when this returns.
        if (!line) return std::unexpected(line.error());
        if (!*line) break;
        line_fn(**line, state);
    }
    // Counted from the given offset, not from the start of the file, so the caller must add it to
    // the old offset.
    return reader->consumed();
}

}  // namespace

Result<LineReader> LineReader::open(const std::string& path, std::uint64_t offset) {
    auto fd = platform::open_file(path, O_RDONLY | O_CLOEXEC);
    if (!fd) return std::unexpected(fd.error());
    LineReader reader;
    reader.fd_ = std::move(*fd);
    // There is no seek: each read names its own position. The offset must be the start of a line,
    // or the first line comes out cut.
    reader.position_ = offset;
    return reader;
}

// The returned view points into the reader's own buffers and holds only until the next call. A
// line that lies within one buffer is returned without copying; one that crosses a buffer's end is
// put together in long_line_ first. An empty optional means the end.
Result<std::optional<std::string_view>> LineReader::next() {
    while (true) {
        const std::string_view rest = std::string_view(buffer_).substr(start_);
        if (const auto newline = rest.find('\n'); newline != std::string_view::npos) {
            start_ += newline + 1;
            any_line_ = true;
            if (long_line_.empty()) {
                consumed_ += newline + 1;
                return std::optional<std::string_view>(rest.substr(0, newline));
            }
            long_line_.append(rest.substr(0, newline));
            // Bytes of a split line are counted only when its newline turns up. With "abc" at the
            // end of one buffer and "de" plus a newline in the next, long_line_ holds 5 bytes and
            // consumed_ grows by 6.
            consumed_ += long_line_.size() + 1;
            // Moved out so that long_line_ is empty for the next line while the returned view
            // stays valid.
            current_ = std::move(long_line_);
            long_line_.clear();
            return std::optional<std::string_view>(current_);
        }
        // What remains has no newline yet. It must be saved before the buffer is refilled below.
        long_line_.append(rest);
        if (ended_) return std::optional<std::string_view>();
        buffer_.resize(buffer_size);
        start_ = 0;
        auto got = platform::read_at(fd_.get(), buffer_.data(), buffer_size, position_);
        // A last line without a newline is neither returned nor counted, so a line still being
        // written is read whole next time. A read error after at least one line counts as the end,
        // which keeps the work done so far; only an error before the first line is reported.
        if (!got || *got == 0) {
            buffer_.clear();
            ended_ = true;
            if (!got && !any_line_) return std::unexpected(got.error());
            return std::optional<std::string_view>();
        }
        buffer_.resize(*got);
        position_ += *got;
    }
}

void parse_codex_line(std::string_view line, CodexState& state) {
    // 14 is the length of the quoted word, so shorter lines are dismissed without a search.
    if (line.size() >= 14 && line.find("\"turn_context\"") != std::string_view::npos) {
        auto kind = rec::read_bytes<LineKind>(line);
        // Returns only when the light read worked and shows another type. If it failed, the full
        // parse decides.
        if (kind && kind->type != "turn_context") return;
        auto parsed = json::parse(line);
        if (!parsed || !is_text(member(&*parsed, "type"), "turn_context")) return;
        if (const auto* model = member(member(&*parsed, "payload"), "model"); model && model->is_string()) {
            // Token lines don't name their model, so the latest one seen here applies to those
            // that follow.
            state.model = model->as_string();
        }
        return;
    }
    if (line.size() < 13 || line.find("\"token_count\"") == std::string_view::npos) return;
    // The word may also appear inside ordinary message text, so both the outer type and the
    // payload type are checked.
    if (auto kind = rec::read_bytes<LineKind>(line);
        kind && (kind->type != "event_msg" || !kind->payload || kind->payload->type != "token_count")) {
        return;
    }
    auto parsed = json::parse(line);
    if (!parsed || !is_text(member(&*parsed, "type"), "event_msg")) return;
    const auto* timestamp = member(&*parsed, "timestamp");
    const auto* payload = member(&*parsed, "payload");
    if (timestamp == nullptr || !timestamp->is_string() || !is_text(member(payload, "type"), "token_count")) return;
    const auto* info = member(payload, "info");
    const auto* last = member(info, "last_token_usage");
    if (last == nullptr) return;
    const auto seconds = parse_timestamp(timestamp->as_string());
    if (!seconds) return;

    const auto* total = member(info, "total_token_usage");
    if (total != nullptr && total->is_object()) {
        const CodexTotal now{count_of(total, "input_tokens"), count_of(total, "cached_input_tokens"),
                             count_of(total, "output_tokens")};
        // An event repeated with the same running total brings no new usage and would be counted
        // twice. If the total stays at 1000 input, 200 cached and 50 output, the second line is
        // dropped.
        if (state.total && *state.total == now) return;
        // Stored ahead of the retention check, so a line too old to count still serves as the one
        // to compare with.
        state.total = now;
    } else {
        // Without a total there is nothing to compare, and keeping the old one could make a later
        // line look like a repeat.
        state.total.reset();
    }
    const std::int64_t hour = hour_of(*seconds);
    if (hour < state.retention_hour) return;

    const std::int64_t input = count_of(last, "input_tokens");
    // Cached tokens are part of the input here. Capping them keeps the uncached part from going
    // negative: 1000 input with 300 cached leaves 700, and 1000 with 1200 cached leaves 0.
    const std::int64_t cached = std::min(count_of(last, "cached_input_tokens"), input);
    const std::int64_t output = count_of(last, "output_tokens");
    if (saturating_add(input, output) == 0) return;
    const std::int64_t uncached = input - cached;
    // Reasoning is a share of the output, so it is recorded for display but not added to the cost
    // again.
    const std::int64_t reasoning = std::min(count_of(last, "reasoning_output_tokens"), output);

    std::optional<ModelPrice> price;
    double cost = 0;
    if (state.model) {
        price = codex_price(*state.model);
        if (price) {
            // At prices of 2 for input, 0.5 for cache reads and 8 for output, 700 uncached, 300
            // cached and 100 output tokens give 1400 + 150 + 800 = 2350, or 0.00235 dollars.
            cost = dollars(static_cast<double>(uncached) * price->input + static_cast<double>(cached) * price->cache_read +
                           static_cast<double>(output) * price->output);
        }
    }
    const UsageHourAgg tokens{uncached, output, cached, 0, cost};
    record_detail(state.details, state.model ? std::string_view(*state.model) : unknown_model, hour, tokens, price,
                  reasoning);
    // hours and details take the same tokens, so this call and record_detail belong together.
    state.hours[hour].add(tokens);
}

// Unlike a Codex line, each line here names its own model and needs nothing from earlier lines
// except the hashes of counted messages.
void parse_claude_line(std::string_view line, ClaudeState& state) {
    if (line.find("\"usage\"") == std::string_view::npos) return;
    if (auto kind = rec::read_bytes<LineKind>(line); kind && kind->type != "assistant") return;
    auto parsed = json::parse(line);
    if (!parsed || !is_text(member(&*parsed, "type"), "assistant")) return;
    const auto* timestamp = member(&*parsed, "timestamp");
    const auto* message = member(&*parsed, "message");
    const auto* usage = member(message, "usage");
    if (timestamp == nullptr || !timestamp->is_string() || message == nullptr || !message->is_object() ||
        usage == nullptr || !usage->is_object()) {
        return;
    }
    const auto seconds = parse_timestamp(timestamp->as_string());
    if (!seconds) return;
    std::string_view model;
    if (const auto* m = member(message, "model"); m != nullptr && m->is_string()) model = m->as_string();
    if (model == "<synthetic>") return;
    const std::int64_t hour = hour_of(*seconds);
    // Comes before the hash is stored, so seen_by_hour gains no hour that retention would cut
    // again.
    if (hour < state.retention_hour) return;

    const auto* message_id = member(message, "id");
    const auto* request_id = member(&*parsed, "requestId");
    if (message_id != nullptr && message_id->is_string() && request_id != nullptr && request_id->is_string()) {
        // One reply can appear on several lines and in several files; the pair of ids marks it,
        // and the first line met wins. Lines lacking either id are counted without this check.
        const std::uint64_t hash = fnv1a_64(message_id->as_string() + ":" + request_id->as_string());
        if (!state.seen.insert(hash).second) return;
        // The set answers lookups quickly, while this list by hour is what lets old hashes be
        // dropped later.
        state.seen_by_hour[hour].push_back(hash);
    }

    const std::int64_t input = count_of(usage, "input_tokens");
    const std::int64_t output = count_of(usage, "output_tokens");
    const std::int64_t cache_read = count_of(usage, "cache_read_input_tokens");
    const std::int64_t cache_write = count_of(usage, "cache_creation_input_tokens");
    // Without a split, the whole cache write is priced at the 5-minute rate. With one, its two
    // counts replace that for the cost, while the recorded cache_write stays the overall figure.
    std::int64_t write_5m = cache_write;
    std::int64_t write_1h = 0;
    if (const auto* split = member(usage, "cache_creation"); split != nullptr && split->is_object()) {
        write_5m = count_of(split, "ephemeral_5m_input_tokens");
        write_1h = count_of(split, "ephemeral_1h_input_tokens");
    }
    const auto price = claude_price(model);
    double cost = 0;
    if (price) {
        cost = dollars((static_cast<double>(input) * price->input + static_cast<double>(output) * price->output) +
                       static_cast<double>(cache_read) * price->cache_read +
                       static_cast<double>(write_5m) * price->cache_write_5m +
                       static_cast<double>(write_1h) * price->cache_write_1h);
    }
    const UsageHourAgg tokens{input, output, cache_read, cache_write, cost};
    // Input isn't reduced by the cache reads, as these are counted apart from it. Reasoning is
    // passed as 0.
    record_detail(state.details, model, hour, tokens, price, 0);
    state.hours[hour].add(tokens);
}

Result<std::uint64_t> parse_codex(const std::string& path, std::uint64_t offset, CodexState& state) {
    return parse_file(path, offset, state, parse_codex_line);
}

Result<std::uint64_t> parse_claude(const std::string& path, std::uint64_t offset, ClaudeState& state) {
    return parse_file(path, offset, state, parse_claude_line);
}

}  // namespace pemu::usage
