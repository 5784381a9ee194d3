#pragma once

// EnglishG2P: English text to the speech model's phonemes, over a gold and a
// silver pronunciation lexicon, with number reading and letter-to-sound
// rules for what the lexicons lack.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/voice/g2p/letter_to_sound.hpp"
#include "pemu/voice/g2p/records.hpp"

namespace pemu::voice::g2p {

class EnglishG2P {
  public:
    // Fails with the parser's message, or "unreadable" when a file's top
    // level is not an object.
    static std::expected<EnglishG2P, std::string> load(std::string_view gold,
                                                       std::string_view silver, bool british);

    // One line of text to one phoneme string; never fails.
    std::string phonemes(std::string_view text) const;

    // Word lookup.
    const json::Value* entry(std::string_view word, bool gold) const;
    Reading get_nnp(std::string_view word) const;
    Reading lookup(std::string_view word, const std::optional<std::string>& tag,
                   std::optional<double> stress, const std::optional<TokenContext>& ctx) const;
    bool is_known(std::string_view word) const;
    Reading suffix_s(const Reading& stem) const;
    Reading suffix_ed(const Reading& stem) const;
    Reading suffix_ing(const Reading& stem) const;
    Reading stem_s(std::string_view word, const std::string& tag, std::optional<double> stress,
                   const std::optional<TokenContext>& ctx) const;
    Reading stem_ed(std::string_view word, const std::string& tag, std::optional<double> stress,
                    const std::optional<TokenContext>& ctx) const;
    Reading stem_ing(std::string_view word, const std::string& tag, std::optional<double> stress,
                     const std::optional<TokenContext>& ctx) const;
    Reading special_case(std::string_view word, const std::string& tag,
                         std::optional<double> stress,
                         const std::optional<TokenContext>& ctx) const;
    Reading get_word(std::string_view word, const std::string& tag, std::optional<double> stress,
                     const std::optional<TokenContext>& ctx) const;
    Reading fallback_part(std::string_view part) const;

    // Numbers.
    Reading get_number(std::string_view word, const std::optional<std::string>& currency,
                       bool is_head) const;

    // Pipeline steps.
    Reading lexicon(const MToken& token, const std::optional<TokenContext>& ctx) const;
    Reading fallback(std::string_view word) const;

    bool british() const { return british_; }

  private:
    EnglishG2P(json::Object golds, json::Object silvers, bool british);

    std::vector<Word> retokenize(const std::vector<TokenPtr>& tokens) const;
    void resolve_group(std::vector<TokenPtr>& pieces, TokenContext& ctx) const;

    json::Object golds_;
    json::Object silvers_;
    bool british_ = false;
    std::size_t longest_key_ = 0;  // bytes, over both lexicons
    LetterToSound letter_to_sound_;
};

std::optional<std::string> parent_tag(const std::optional<std::string>& tag);
bool doubled_consonant_ing(std::string_view word);
TokenContext token_context(const TokenContext& ctx, const Reading& phonemes, const MToken& token);
MToken merge_tokens(const std::vector<TokenPtr>& tokens, const std::optional<std::string>& unknown);
void resolve_tokens(std::vector<TokenPtr>& pieces);

// The "phonemes" command over standard input.
void run_phonemes(const std::vector<std::string>& args);

}  // namespace pemu::voice::g2p
