/*
 * Loads the recent turns of a Claude or Codex conversation from the provider's JSON Lines
 * transcript. Loading first checks that the path lies in the provider's store, that the opened
 * file belongs to the user and that it matches the expected session. It then reads a bounded
 * window at the end of the file, turns each line into a role and text, cleans and clips the text,
 * and keeps the latest turns. For Codex it also tracks context usage. A caller that passes back
 * the earlier fingerprint gets a short "unchanged" answer when size and modification time are the
 * same.
 */
#include "pemu/engine/transcript/transcript.hpp"

#include <fcntl.h>

#include <array>

#include "pemu/engine/history/history.hpp"
#include "pemu/engine/history/store_files.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::transcript {

namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::ErrorKind;

constexpr std::string_view clip_marker = "\n[\xE2\x80\xA6 turn clipped by pemu \xE2\x80\xA6]";
// Leaves room for the marker, so that a clipped turn with its marker still fits in max_turn_bytes.
constexpr std::size_t clip_at = max_turn_bytes - clip_marker.size();
constexpr std::size_t codex_first_line_cap = 524288;

// Null covers both a missing member and one that is not a string, so callers need a single test.
const std::string* string_at(const json::Value& v, std::string_view key) {
    const json::Value* member = v.find(key);
    return member ? member->if_string() : nullptr;
}

// Follows the keys one level at a time and gives null at the first one missing. The result points
// into `v` and must not outlive it.
const json::Value* pointer(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &v;
    for (std::string_view key : keys) {
        at = at->find(key);
        if (at == nullptr) return nullptr;
    }
    return at;
}

bool blank(std::string_view text) {
    for (char32_t c : platform::utf8::decode_lossy(text)) {
        if (!platform::utf8::is_white_space(c)) return false;
    }
    return true;
}

}  // namespace

// Content is either a plain string or an array of parts, whose text parts are joined with
// newlines. Without any text part the result is empty, which is different from a text part holding
// an empty string.
std::optional<std::string> extract_content(const json::Value& content) {
    if (const std::string* text = content.if_string()) return *text;
    const json::Array* parts = content.if_array();
    if (parts == nullptr) return std::nullopt;
    std::optional<std::string> joined;
    for (const json::Value& part : *parts) {
        const std::string* type = string_at(part, "type");
        const std::string* text = string_at(part, "text");
        // Parts of other shapes are skipped one by one, so a mixed message still yields its text.
        if (type == nullptr || text == nullptr) continue;
        if (*type != "text" && *type != "input_text" && *type != "output_text") continue;
        if (joined) {
            *joined += '\n';
            *joined += *text;
        } else {
            joined = *text;
        }
    }
    return joined;
}

// The role comes from the outer "type". A line whose content has no text part gives no turn, even
// when its type is "user" or "assistant".
std::optional<std::pair<std::string_view, std::string>> claude_turn(const json::Value& line) {
    const std::string* type = string_at(line, "type");
    if (type == nullptr) return std::nullopt;
    std::string_view role;
    if (*type == "assistant") {
        role = "Claude";
    } else if (*type == "user") {
        role = "You";
    } else {
        return std::nullopt;
    }
    const json::Value* content = pointer(line, {"message", "content"});
    if (content == nullptr) return std::nullopt;
    auto text = extract_content(*content);
    if (!text) return std::nullopt;
    return std::pair{role, std::move(*text)};
}

// Accepts two line shapes: an `event_msg` carries its text in "message", while a `response_item`
// carries a role and content parts. When both shapes give the same turn one after the other, load
// drops the second.
std::optional<std::pair<std::string_view, std::string>> codex_turn(const json::Value& line) {
    const std::string* type = string_at(line, "type");
    const json::Value* payload = line.find("payload");
    if (type == nullptr || payload == nullptr) return std::nullopt;
    const std::string* kind = string_at(*payload, "type");
    if (*type == "event_msg") {
        std::string_view role;
        if (kind && *kind == "agent_message") {
            role = "Codex";
        } else if (kind && *kind == "user_message") {
            role = "You";
        } else {
            return std::nullopt;
        }
        const std::string* message = string_at(*payload, "message");
        if (message == nullptr) return std::nullopt;
        return std::pair{role, *message};
    }
    if (*type == "response_item") {
        if (kind == nullptr || *kind != "message") return std::nullopt;
        const std::string* who = string_at(*payload, "role");
        std::string_view role;
        if (who && *who == "assistant") {
            role = "Codex";
        } else if (who && *who == "user") {
            role = "You";
        } else {
            return std::nullopt;
        }
        const json::Value* content = payload->find("content");
        if (content == nullptr) return std::nullopt;
        auto text = extract_content(*content);
        if (!text) return std::nullopt;
        return std::pair{role, std::move(*text)};
    }
    return std::nullopt;
}

std::string bounded_text(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), max_turn_bytes) + 8);
    // Repairing the input first means the loop below decodes only well-formed characters.
    const std::string valid = platform::utf8::lossy(text);
    for (std::size_t i = 0; i < valid.size();) {
        const auto d = platform::utf8::decode(valid, i);
        char32_t c = d.scalar;
        // Both "\r\n" and a lone "\r" become one "\n", so "a\r\nb" turns into "a\nb".
        if (c == U'\r') {
            out += '\n';
            i += d.length;
            if (i < valid.size() && valid[i] == '\n') ++i;
            continue;
        }
        // Control characters other than tab and newline are replaced, not removed. The replacement
        // takes three bytes, so the text can grow, and the size limit is therefore tested on the
        // output.
        if ((c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F)) {
            platform::utf8::append(out, platform::utf8::kReplacement);
        } else {
            out.append(valid, i, d.length);
        }
        i += d.length;
    }
    if (out.size() <= max_turn_bytes) return out;
    // If the byte at the cut continues a character, the cut moves back to that character's first
    // byte, so the resize drops it whole instead of leaving a broken sequence before the marker.
    std::size_t cut = clip_at;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += clip_marker;
    return out;
}

// Reads the usage of the last request, not a running total, together with the window size. Any
// missing or unsuitable number discards the pair. Zero used tokens are accepted, but a window must
// be positive.
std::optional<ContextUsage> codex_context_usage(const json::Value& line) {
    const std::string* type = string_at(line, "type");
    const json::Value* kind = pointer(line, {"payload", "type"});
    if (type == nullptr || *type != "event_msg" || kind == nullptr || !kind->is_string() ||
        kind->as_string() != "token_count") {
        return std::nullopt;
    }
    const json::Value* info = pointer(line, {"payload", "info"});
    if (info == nullptr) return std::nullopt;
    const json::Value* total = pointer(*info, {"last_token_usage", "total_tokens"});
    const json::Value* window = info->find("model_context_window");
    const json::Number* t = total ? total->if_number() : nullptr;
    const json::Number* w = window ? window->if_number() : nullptr;
    // Integers that fit a signed 64-bit value only: a float never counts.
    const auto fits = [](const json::Number* n) {
        return n != nullptr && (n->is_i64() || (n->is_u64() && n->u64() <= INT64_MAX));
    };
    if (!fits(t) || !fits(w)) return std::nullopt;
    const std::int64_t used = t->is_i64() ? t->i64() : static_cast<std::int64_t>(t->u64());
    const std::int64_t size = w->is_i64() ? w->i64() : static_cast<std::int64_t>(w->u64());
    if (used < 0 || size <= 0) return std::nullopt;
    return ContextUsage{static_cast<std::uint64_t>(used), static_cast<std::uint64_t>(size)};
}

// Codex only: the file's first line must be a `session_meta` record with the expected id and
// working folder. Other providers pass at once; for Claude, load compares the file name instead.
platform::Result<void> validate_opened_identity(int fd, std::string_view provider,
                                                std::string_view identity, std::string_view cwd) {
    if (provider != "codex") return {};
    std::string line;
    std::array<char, 8192> buffer{};
    // Reads at most one byte beyond the cap. That extra byte is what lets the check below tell a
    // line of exactly 524288 bytes, newline included, from a longer one.
    while (line.size() < codex_first_line_cap + 1) {
        const std::size_t want = std::min(buffer.size(), codex_first_line_cap + 1 - line.size());
        auto got = platform::read_at(fd, buffer.data(), want, line.size());
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        const std::size_t before = line.size();
        line.append(buffer.data(), *got);
        // Searches only the bytes just added, since the earlier ones held no newline. If the file
        // ends without one, everything read counts as the line.
        if (const std::size_t nl = line.find('\n', before); nl != std::string::npos) {
            line.resize(nl + 1);
            break;
        }
    }
    if (line.empty() || line.size() > codex_first_line_cap) {
        return std::unexpected(Error::invalid_data("Codex transcript metadata is missing or oversized"));
    }
    auto value = json::parse(platform::utf8::lossy(line));
    if (!value) return std::unexpected(Error::invalid_data("Codex transcript metadata is malformed"));
    const std::string* type = string_at(*value, "type");
    const json::Value* payload = value->find("payload");
    const std::string* id = payload ? string_at(*payload, "id") : nullptr;
    const std::string* folder = payload ? string_at(*payload, "cwd") : nullptr;
    if (type == nullptr || *type != "session_meta" || id == nullptr || *id != identity ||
        folder == nullptr || *folder != cwd) {
        return std::unexpected(Error::invalid_data("Codex transcript identity does not match the session"));
    }
    return {};
}

platform::Result<TranscriptLoad> load(const fs::path& home, const fs::path& path,
                                      std::string_view provider, std::string_view identity,
                                      std::string_view cwd,
                                      const std::optional<TranscriptFingerprint>& previous) {
    const bool codex = provider == "codex";
    // An unknown provider is not an error: it gives an empty result before any path is touched.
    if (!codex && provider != "claude-code") return TranscriptLoad{Loaded{}};
    // Must come before the identity is used to build a file name or compared with file contents.
    if (!history::conversation_id_allowed(identity)) {
        return std::unexpected(Error::invalid_input("invalid provider session identity"));
    }
    const fs::path root = home / (codex ? ".codex/sessions" : ".claude/projects");
    // Both paths are made canonical so that symbolic links and ".." are resolved before the
    // containment test. A store folder that does not exist therefore ends in an error here.
    auto canonical_root = platform::canonical_path(root.string());
    if (!canonical_root) return std::unexpected(std::move(canonical_root.error()));
    auto canonical = platform::canonical_path(path.string());
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    if (!history::path_within(*canonical, *canonical_root)) {
        return std::unexpected(
            Error::make(ErrorKind::permission_denied, "transcript is outside the provider store"));
    }
    if (!codex && path.filename().string() != std::string(identity) + ".jsonl") {
        return std::unexpected(
            Error::invalid_data("Claude transcript identity does not match the session"));
    }
    auto fd = platform::files::open_read_no_follow(path.string());
    if (!fd) return std::unexpected(std::move(fd.error()));
    // From here on the checks use the open descriptor, so they describe the file that will be read
    // even if the path is changed meanwhile.
    auto facts = platform::files::facts(fd->get());
    if (!facts) return std::unexpected(std::move(facts.error()));
    if (!facts->regular) return std::unexpected(Error::invalid_data("transcript is not a regular file"));
    if (facts->owner != platform::files::effective_uid()) {
        return std::unexpected(
            Error::make(ErrorKind::permission_denied, "transcript is not owned by this user"));
    }
    if (auto valid = validate_opened_identity(fd->get(), provider, identity, cwd); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // Size plus modification time in nanoseconds: 2 s and 5 ns give 2000000005. Both are taken
    // before the window is read, so data appended during the read shows up as a change next time.
    const TranscriptFingerprint fingerprint{
        facts->size, facts->modified_s * 1'000'000'000 + facts->modified_ns};
    // Placed after the identity check, so "unchanged" is also a statement about the right session.
    if (previous && *previous == fingerprint) return TranscriptLoad{Unchanged{}};

    // A file 100 bytes longer than the window is read from offset 100; a shorter one is read from
    // its start.
    const std::uint64_t offset = facts->size > window_bytes ? facts->size - window_bytes : 0;
    std::string window;
    window.reserve(static_cast<std::size_t>(std::min(facts->size, window_bytes)));
    std::array<char, 8192> buffer{};
    while (window.size() < window_bytes) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), window_bytes - window.size()));
        auto got = platform::read_at(fd->get(), buffer.data(), want, offset + window.size());
        // A failing read ends the window; what was read is still judged.
        if (!got) {
            if (window.empty()) return std::unexpected(std::move(got.error()));
            break;
        }
        if (*got == 0) break;
        window.append(buffer.data(), *got);
    }
    std::size_t start = 0;
    // The window probably begins inside a line, so everything through the first newline is
    // dropped. If there is no newline at all, no line is left to read.
    if (offset > 0) {
        const std::size_t nl = window.find('\n');
        start = nl == std::string::npos ? window.size() : nl + 1;
    }

    Loaded loaded;
    loaded.fingerprint = fingerprint;
    std::uint64_t number = 0;
    while (start < window.size()) {
        std::size_t end = window.find('\n', start);
        if (end == std::string::npos) end = window.size();
        std::string_view line(window.data() + start, end - start);
        start = end + 1;
        // Counts lines from the first one kept in the window, not from the start of the file.
        // Skipped lines count too.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A damaged line, or a last line still being written, is skipped without failing the load.
        if (!platform::utf8::valid(line)) continue;
        auto value = json::parse(line);
        if (!value) continue;
        if (codex) {
            if (auto usage = codex_context_usage(*value)) {
                // The latest usable figure wins. A later compaction event clears it, because the
                // figure no longer describes the context.
                loaded.context_usage = usage;
            } else if (const json::Value* kind = pointer(*value, {"payload", "type"});
                       kind && kind->is_string() && kind->as_string() == "context_compacted") {
                loaded.context_usage.reset();
            }
        }
        auto turn = codex ? codex_turn(*value) : claude_turn(*value);
        if (!turn) continue;
        std::string text = bounded_text(turn->second);
        if (blank(text)) continue;
        // Compares with the last turn kept, after cleaning and clipping, so skipped lines in
        // between do not hide a repeat.
        if (!loaded.turns.empty() && loaded.turns.back().role == turn->first &&
            loaded.turns.back().text == text) {
            continue;
        }
        loaded.turns.push_back(TranscriptTurn{std::move(text), turn->first, number});
        // Drops the oldest turn, so the result holds the last max_turns in file order.
        if (loaded.turns.size() > max_turns) loaded.turns.erase(loaded.turns.begin());
    }
    return TranscriptLoad{std::move(loaded)};
}

}  // namespace pemu::engine::transcript
