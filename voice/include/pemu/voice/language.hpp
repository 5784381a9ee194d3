#pragma once

// The language of a text, by libexttextcat's shipped fingerprints.

#include <string>
#include <string_view>

namespace pemu::voice {

// The base language code of a confident match ("en"), or the empty string
// when the text is too short, unknown, or several languages fit as well.
std::string text_language(std::string_view text);

}  // namespace pemu::voice
