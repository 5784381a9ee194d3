#pragma once

// Listening for the end of a spoken answer, and transcribing it: the level
// tracker that tells speech from silence, and pocketsphinx for the words.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::voice {

// The running noise floor and whether a buffer counts as speech.
class LevelTracker {
  public:
    // The buffer's level in dB (-100 at the lowest).
    static float level(std::span<const float> samples);
    // Updates the floor with one buffer's level; true when it is speech.
    bool speech(float level);
    std::optional<float> floor() const { return floor_; }

  private:
    std::optional<float> floor_;
};

// The recogniser's text, lower-cased and trimmed of white space and
// punctuation, ends with one of the (lower-cased) phrases.
bool ends_with_phrase(std::string_view heard, const std::vector<std::string>& phrases);

// A decimal number as a whole, else `fallback`.
double seconds_option(std::string_view text, double fallback);

// 16 kHz mono samples of a 16-bit PCM WAV file; the error says why not.
std::optional<std::vector<std::int16_t>> read_wav_16k(const std::string& path, std::string& error);

void run_listen(const std::vector<std::string>& args, bool transcribe);

}  // namespace pemu::voice
