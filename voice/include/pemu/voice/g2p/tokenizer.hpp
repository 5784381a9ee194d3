#pragma once

// Cleans a line and cuts it into tagged tokens.

#include <string>
#include <string_view>
#include <vector>

#include "pemu/voice/g2p/records.hpp"

namespace pemu::voice::g2p {

// A Markdown link becomes its label; white space runs become one space.
std::string preprocess(std::string_view text);
std::vector<TokenPtr> tokenize(std::string_view text);
std::string punct_tag(std::string_view ch, bool opening);
bool is_abbreviation(std::string_view word);
// Every non-overlapping match of the subtoken pattern in `text`.
std::vector<std::string> subtokens(std::string_view text);

}  // namespace pemu::voice::g2p
