// OSC 7501 status records and their summary.

#include "pemu/term/headless/program_status.hpp"

#include <pemu/platform/utf8.hpp>

#include <array>
#include <vector>

namespace pemu::term {

namespace {

bool is_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Covers the base64 alphabet with its padding as well as plain words. A colon cannot occur, since
// apply() has already split the fields at it.
bool value_char(char c) {
    return is_alnum(c) || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == '_' ||
           c == '=';
}

// True for an empty string, so a caller that needs content has to test for that itself.
bool all_of(std::string_view s, bool (*ok)(char)) {
    for (char c : s) {
        if (!ok(c)) return false;
    }
    return true;
}

bool id_char(char c) { return is_alnum(c) || c == '+' || c == '.' || c == '_' || c == '-'; }
bool app_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }

// Accepts up to 128 bytes, made of one to eight segments of 1 to 32 characters with "/" between
// them, such as "build/test".
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    std::size_t segments = 0;
    std::size_t from = 0;
    while (true) {
        const std::size_t slash = id.find('/', from);
        const std::string_view seg =
            id.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
        // A leading, trailing or doubled slash yields an empty segment and is turned down here.
        if (seg.empty() || seg.size() > 32 || !all_of(seg, id_char)) return false;
        if (++segments > 8) return false;
        if (slash == std::string_view::npos) return true;
        from = slash + 1;
    }
}

// "clear" is an action and not a state. It comes back as idle with the flag set, so the caller
// must look at the flag before using the state.
std::optional<ProgramState> parse_state(std::string_view s, bool& clear) {
    clear = false;
    if (s == "working") return ProgramState::working;
    if (s == "blocked") return ProgramState::blocked;
    if (s == "error") return ProgramState::error;
    if (s == "done") return ProgramState::done;
    if (s == "idle") return ProgramState::idle;
    if (s == "clear") {
        clear = true;
        return ProgramState::idle;
    }
    return std::nullopt;
}

std::optional<std::uint8_t> parse_progress(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Eight digits at most keep v below 100 million, so it cannot overflow; "00000050" is still
    // 50.
    if (s.empty() || s.size() > 8) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // Values over 100 are refused, not clamped.
    if (v > 100) return std::nullopt;
    return static_cast<std::uint8_t>(v);
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Takes base64 with or without its padding. "TWE" is filled up to "TWE=" and gives the two bytes
// "Ma".
std::optional<std::string> decode_base64_unpadded(std::string_view text) {
    std::string padded(text);
    switch (padded.size() % 4) {
        case 1:
            // One character left over holds only six bits, too few for a byte.
            return std::nullopt;
        case 2:
            padded += "==";
            break;
        case 3:
            padded += "=";
            break;
        default:
            break;
    }
    std::string out;
    const std::size_t groups = padded.size() / 4;
    for (std::size_t g = 0; g < groups; ++g) {
        std::array<int, 4> v{};
        int pads = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = padded[g * 4 + k];
            if (c == '=') {
                ++pads;
                v[k] = 0;
                continue;
            }
            if (pads > 0) return std::nullopt;  // data after padding
            v[k] = base64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        if (pads > 2) return std::nullopt;
        // Padding may stand only in the last group, so two padded texts joined together are
        // refused.
        if (pads > 0 && g + 1 != groups) return std::nullopt;
        const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) |
                                   (static_cast<std::uint32_t>(v[1]) << 12) |
                                   (static_cast<std::uint32_t>(v[2]) << 6) |
                                   static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<char>(bits >> 16));
        // One pad leaves two bytes in the group, two pads leave one.
        if (pads < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (pads < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

// The outer optional says whether the text is acceptable, the inner one whether there is any. An
// outer nullopt makes apply() refuse the whole record; an empty inner one leaves the field unset.
std::optional<std::optional<std::string>> program_status_text(std::optional<std::string_view> value,
                                                              std::size_t max_encoded,
                                                              std::size_t max_decoded) {
    namespace utf8 = platform::utf8;
    if (!value) return std::optional<std::string>{};
    // Checked before decoding, so no work is spent on an oversized value.
    if (value->size() > max_encoded) return std::nullopt;
    std::optional<std::string> bytes = decode_base64_unpadded(*value);
    // With the whole text known to be valid, the loop below can use each decoded scalar and length
    // without further checks.
    if (!bytes || bytes->size() > max_decoded || !utf8::valid(*bytes)) return std::nullopt;
    std::string out;
    for (std::size_t at = 0; at < bytes->size();) {
        const utf8::Decoded d = utf8::decode(*bytes, at);
        const char32_t c = d.scalar;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
        // Characters that control text direction are removed silently, whereas a control character
        // rejects the text.
        const bool bidi = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
        if (!bidi) out.append(*bytes, at, d.length);
        at += d.length;
    }
    // A text that was empty or held nothing but direction controls counts as absent.
    if (out.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(out)};
}

// Reads one record of "key=value" fields joined by colons, such as
// "id=build:state=working:progress=40". All checks that can refuse it come before the first
// change, so a false result means the table is as it was.
bool ProgramStatusTable::apply(std::string_view text) {
    if (text.size() > kProgramRecordTextLimit) return false;
    std::optional<std::string_view> id, app, msg, kind, state, title, progress;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t colon = text.find(':', from);
        if (colon == std::string_view::npos) colon = text.size();
        const std::string_view field = text.substr(from, colon - from);
        from = colon + 1;
        const std::size_t eq = field.find('=');
        // A field with no "=", no key or a key over 16 characters is skipped, and the others still
        // count.
        if (eq == std::string_view::npos || eq == 0 || eq > 16) continue;
        const std::string_view key = field.substr(0, eq);
        const std::string_view value = field.substr(eq + 1);
        if (!all_of(key, [](char c) { return c >= 'a' && c <= 'z'; })) continue;
        if (!all_of(value, value_char)) {
            // An illegal character in a text refuses the whole record; in any other field only
            // that field is ignored.
            if (key == "msg" || key == "title") return false;
            continue;
        }
        // A repeated key takes its last value.
        if (key == "id") id = value;
        else if (key == "app") app = value;
        else if (key == "msg") msg = value;
        else if (key == "kind") kind = value;
        else if (key == "state") state = value;
        else if (key == "title") title = value;
        else if (key == "progress") progress = value;
    }
    if (id && !valid_id(*id)) return false;
    // A missing id becomes the empty id, which names a record of its own.
    const std::string ident(id ? *id : std::string_view{});
    if (!state) return false;
    bool clear = false;
    const std::optional<ProgramState> st = parse_state(*state, clear);
    if (!st) return false;
    if (clear) {
        const std::size_t before = records_.size();
        if (ident.empty()) {
            records_.clear();
        } else {
            for (auto it = records_.begin(); it != records_.end();) {
                const std::string& k = it->first;
                // Clearing "build" also removes "build/test" but not "builder", because the
                // character after the id must be a slash.
                const bool descendant = k.size() > ident.size() && k.starts_with(ident) &&
                                        k[ident.size()] == '/';
                if (k == ident || descendant) {
                    it = records_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (records_.size() != before) {
            // The generation moves only if something was really removed; clearing an unknown id
            // still returns true.
            ++generation_;
            if (records_.empty()) removal_ = 0;
        }
        return true;
    }
    ProgramRecord r;
    r.state = *st;
    const bool busy = *st == ProgramState::working || *st == ProgramState::blocked;
    // Progress is kept only while working or blocked. A malformed number leaves it unset without
    // refusing the record.
    if (progress && busy) r.progress = parse_progress(*progress);
    if (kind && *st == ProgramState::blocked) {
        if (*kind == "permission") r.kind = kBlockedPermission;
        else if (*kind == "question") r.kind = kBlockedQuestion;
        else if (*kind == "auth") r.kind = kBlockedAuth;
    }
    // An unusable app name is left out, and the record is still accepted.
    if (app && !app->empty() && app->size() <= 32 && all_of(*app, app_char)) r.app = std::string(*app);
    // The limits fit together: 192 bytes make 256 characters of base64, and below, 2048 bytes make
    // 683 groups or 2732 characters.
    auto t = program_status_text(title, 256, 192);
    if (!t) return false;
    auto m = program_status_text(msg, 2732, 2048);
    if (!m) return false;
    r.title = std::move(*t);
    r.msg = std::move(*m);

    // Every stored record gets a higher number, so the lowest one in the table marks the record
    // that has gone longest without an update.
    const std::uint64_t seq = ++next_sequence_;
    // Only a new id can push out another record; updating a known one never does.
    if (records_.find(ident) == records_.end() && records_.size() >= kProgramRecordLimit) {
        auto oldest = records_.begin();
        for (auto it = records_.begin(); it != records_.end(); ++it) {
            if (it->second.second < oldest->second.second) oldest = it;
        }
        records_.erase(oldest);
    }
    // The old record is replaced as a whole. Fields missing from the new one are not carried over.
    records_[ident] = {std::move(r), seq};
    ++generation_;
    removal_ = kNoRemoval;
    return true;
}

const ProgramRecord* ProgramStatusTable::find(const std::string& id) const {
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : &it->second.first;
}

// Picks the record whose state ranks highest in the enum's order and, among equals, the one
// updated last.
std::optional<ProgramStatusSummary> ProgramStatusTable::summary() const {
    if (records_.empty()) return std::nullopt;
    auto best = records_.begin();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        const auto& [rec, seq] = it->second;
        const auto& [brec, bseq] = best->second;
        if (rec.state > brec.state || (rec.state == brec.state && seq > bseq)) best = it;
    }
    const ProgramRecord& r = best->second.first;
    ProgramStatusSummary s;
    s.title = r.title;
    s.msg = r.msg;
    s.progress = r.progress;
    if (r.kind != kNoKind) s.kind = r.kind;
    s.state = r.state;
    s.app = r.app;
    if (!s.app && !best->first.empty()) {
        std::string id = best->first;
        // A record without an app borrows it from its nearest ancestor that has one: "a/b/c" looks
        // at "a/b", then "a", then the empty id, and then gives up.
        while (!s.app) {
            const std::size_t slash = id.rfind('/');
            if (id.empty()) break;
            id = slash == std::string::npos ? std::string{} : id.substr(0, slash);
            if (const ProgramRecord* a = find(id); a && a->app) s.app = a->app;
        }
    }
    return s;
}

// Drops all records at once and keeps the reason. On an empty table neither the generation nor the
// earlier reason changes.
bool ProgramStatusTable::end(std::uint8_t reason) {
    if (records_.empty()) return false;
    records_.clear();
    ++generation_;
    removal_ = reason;
    return true;
}

}  // namespace pemu::term
