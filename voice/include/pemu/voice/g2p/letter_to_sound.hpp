#pragma once

// The last-resort reading of an unknown word: ordered context rules from
// letters to phones, rendered in the speech model's alphabet.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/voice/g2p/records.hpp"

namespace pemu::voice::g2p {

class LetterToSound {
  public:
    LetterToSound();
    Reading phonemes(std::string_view word, bool british) const;

    struct Rule {
        std::string left, match, right;
        std::vector<std::string> phones;
    };

  private:
    std::vector<Rule> rules_[26];
};

}  // namespace pemu::voice::g2p
