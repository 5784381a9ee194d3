#pragma once

// Speech output through espeak-ng, played on ALSA's default device, and the
// voice list of the desktop app's voice picker.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::voice {

struct Voice {
    std::string id;  // espeak-ng's voice file, e.g. "gmw/en-US"
    std::string name;
    std::string language;  // the voice's first language tag, e.g. "en-us"
    int quality = 1;       // espeak-ng has only the default quality
};

// The installed voices in espeak-ng's order, variants left out.
std::vector<Voice> offered_voices();

// Whether the voice's base language is the tag's.
bool speaks(const Voice& voice, std::string_view tag);

// The best voice for a tag among `voices`: highest quality, then the
// engine's own choice for the tag (`default_id`), then a language ending in
// `region_suffix` ("-gb", or "-" without a region); earlier wins ties.
std::optional<Voice> best_voice(const std::vector<Voice>& voices, std::string_view tag,
                                std::string_view default_id, std::string_view region_suffix);

// The voice for a text in `language` (empty: not recognised): the requested
// one when it is installed and speaks that language, else the best voice
// for it; nothing leaves the engine's default voice.
std::optional<Voice> choose_voice(const std::vector<Voice>& voices, std::string_view requested,
                                  std::string_view language, std::string_view default_id,
                                  std::string_view region_suffix);

// The voices the picker shows, sorted, and the JSON array written for them.
std::vector<Voice> listed_voices(std::vector<Voice> voices,
                                 const std::vector<std::string>& wanted_bases);
std::string voices_json(const std::vector<Voice>& voices, std::string_view naming_locale);

// The user's preferred language tags, from LANGUAGE, LC_ALL, LC_MESSAGES and
// LANG in that order ("en_GB.UTF-8" gives "en-GB").
std::vector<std::string> preferred_languages();

void run_say(const std::vector<std::string>& args);
void run_voices(const std::vector<std::string>& args);

}  // namespace pemu::voice
