// The reply digest: one request to the language model, then the joining
// rules that keep repeats and unasked questions out of what is said.

#include "pemu/voice/digest.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "pemu/voice/voice.hpp"

namespace pemu::voice {

const std::string_view digest_instructions =
    "A developer's coding agent just finished a turn. The developer is away from the screen and "
    "will "
    "hear a short summary read aloud instead of the agent's messages. The messages are in order; "
    "the "
    "last one is the agent's final reply. Say enough for the developer to understand what the "
    "agent "
    "did, what it found or changed, and what is left, in plain spoken words, in the language of "
    "the "
    "messages. Use only facts the messages state. Never read out code, commands, file names, "
    "paths, "
    "numbers of lines or links.";

namespace {

// There is no on-device language model on this platform.
class NoModel final : public LanguageModel {
  public:
    bool available() const override { return false; }
    std::expected<Spoken, ModelError> respond(std::string_view, std::string_view) override {
        return std::unexpected(ModelError{"no on-device model"});
    }
};

bool word_character(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The distinct maximal runs of letters and numbers of the lower-cased text;
// a character (grapheme) is judged by its first scalar.
std::set<std::string> words(std::string_view text) {
    icu::UnicodeString lower = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    lower.toLower(icu::Locale::getRoot());
    std::set<std::string> found;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> chars(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return found;
    chars->setText(lower);
    icu::UnicodeString word;
    auto flush = [&] {
        if (word.isEmpty()) return;
        std::string utf8;
        word.toUTF8String(utf8);
        found.insert(std::move(utf8));
        word.remove();
    };
    for (std::int32_t start = chars->first(), end = chars->next(); end != icu::BreakIterator::DONE;
         start = end, end = chars->next()) {
        if (word_character(lower.char32At(start))) {
            word.append(lower, start, end - start);
        } else {
            flush();
        }
    }
    flush();
    return found;
}

bool asks_question(std::string_view text) {
    return text.find('?') != std::string_view::npos ||
           text.find("\xEF\xBC\x9F") != std::string_view::npos;
}

}  // namespace

std::unique_ptr<LanguageModel> system_language_model() { return std::make_unique<NoModel>(); }

bool overlaps(std::string_view a, std::string_view b) {
    const auto wa = words(a);
    const auto wb = words(b);
    if (wa.empty() || wb.empty()) return false;
    const auto shared = static_cast<double>(
        std::count_if(wa.begin(), wa.end(), [&](const std::string& w) { return wb.contains(w); }));
    return shared / static_cast<double>(std::min(wa.size(), wb.size())) >= 0.6;
}

std::string join_spoken(std::string_view text, const Spoken& spoken) {
    if (spoken.nothing_to_say) return {};
    const std::string question = asks_question(text) ? trimmed(spoken.question) : std::string();
    std::vector<std::string> parts;
    for (const std::string* field : {&spoken.outcome, &spoken.problem}) {
        std::string part = trimmed(*field);
        if (part.empty()) continue;
        bool repeat = !question.empty() && overlaps(part, question);
        for (const auto& earlier : parts) repeat = repeat || overlaps(part, earlier);
        if (!repeat) parts.push_back(std::move(part));
    }
    if (!question.empty()) parts.push_back(question);
    std::string line;
    for (const auto& part : parts) {
        if (!line.empty()) line += ' ';
        line += part;
    }
    return line;
}

std::expected<std::string, DigestFailure> digest(std::string_view text, LanguageModel& model) {
    if (!model.available())
        return std::unexpected(DigestFailure{"on-device model unavailable", exit_unavailable});
    const std::string prompt = std::string(digest_prompt_head) + std::string(text);
    auto spoken = model.respond(digest_instructions, prompt);
    if (!spoken) {
        return std::unexpected(
            DigestFailure{"digest failed: " + spoken.error().description, exit_unavailable});
    }
    return join_spoken(text, *spoken);
}

void run_digest(LanguageModel& model) {
    const std::string text = trimmed(read_input());
    if (text.empty()) return;
    auto line = digest(text, model);
    if (!line) fail(line.error().message, line.error().status);
    if (line->empty()) return;
    std::fwrite(line->data(), 1, line->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace pemu::voice
