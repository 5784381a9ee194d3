#pragma once

// The token and context records the phoneme engine passes between its steps.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pemu::voice::g2p {

// A phoneme string, or nothing when a step found no reading.
using Reading = std::optional<std::string>;

// One token; the pipeline shares tokens and changes them in place.
struct MToken {
    std::string text;
    std::string tag;
    std::string whitespace;
    Reading phonemes;  // empty: known to be silent
    bool is_head = true;
    std::optional<std::string> alias;
    std::optional<std::string> currency;
    bool prespace = false;
};
using TokenPtr = std::shared_ptr<MToken>;

// What follows the current token, passed right to left.
struct TokenContext {
    std::optional<bool> future_vowel;
    bool future_to = false;
};

// A token resolved alone, or pieces written together and resolved together.
struct Word {
    bool group = false;
    std::vector<TokenPtr> tokens;  // one for a single
};

}  // namespace pemu::voice::g2p
