#include "pemu/notes/mention.hpp"

#include <array>
#include <utility>

#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::notes {

namespace {

constexpr std::string_view kNotePrefix = "pemu://note/";
constexpr std::string_view kSessionPrefix = "pemu://session/";

// Two further agents beside the ones the desktop app names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAgentNames{{
    {"claude", "Claude Code"},
    {"claude-code", "Claude Code"},
    {"codex", "Codex"},
    {"cursor", "Cursor"},
    {"gemini", "Gemini"},
    {"shell", "Terminal"},
    {"opencode", "OpenCode"},
    {"aider", "Aider"},
}};

bool mention_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string MentionTarget::url() const {
    return std::string(kind == Note ? kNotePrefix : kSessionPrefix) + id;
}

std::optional<MentionTarget> MentionTarget::parse(std::string_view url) {
    std::optional<MentionTarget> candidate;
    if (url.starts_with(kSessionPrefix)) {
        if (url.size() == kSessionPrefix.size()) return std::nullopt;
        candidate = MentionTarget{Session, std::string(url.substr(kSessionPrefix.size()))};
    } else if (url.size() > kNotePrefix.size() && url.starts_with(kNotePrefix)) {
        candidate = MentionTarget{Note, std::string(url.substr(kNotePrefix.size()))};
    }
    if (!candidate || !mention_id(candidate->id)) return std::nullopt;
    return candidate;
}

std::string one_line(std::string_view text) {
    std::string out;
    bool pending_blank = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto d = platform::utf8::decode(text, i);
        const bool space = d.kind == platform::utf8::Decoded::Valid && proto::unicode::is_white_space(d.scalar);
        if (space) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

std::string note_label(std::string_view title) {
    const std::string line = one_line(title);
    return line.empty() ? std::string("@Untitled") : "@" + line;
}

std::string session_label(std::string_view agent_name, std::string_view title) {
    const std::string a(proto::unicode::trim(agent_name));
    const std::string t = one_line(title);
    if (!a.empty() && !t.empty()) return "@" + a + ": " + t;
    if (!a.empty()) return "@" + a;
    if (!t.empty()) return "@" + t;
    return "@Session";
}

std::string agent_display_name(std::string_view agent_id) {
    std::string id(proto::unicode::trim(agent_id));
    if (id.empty()) return {};
    for (char& c : id) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [key, name] : kAgentNames) {
        if (key == id) return std::string(name);
    }
    const auto first = platform::utf8::decode(id, 0);
    if (first.kind != platform::utf8::Decoded::Valid) return id;
    std::string out = proto::unicode::upper_scalar(first.scalar);
    out.append(id.substr(first.length));
    return out;
}

}  // namespace pemu::notes
