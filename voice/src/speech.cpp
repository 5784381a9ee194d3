// Speech output: espeak-ng synthesises into our callback, which plays the
// samples on ALSA's default device as they come.

#include "pemu/voice/speech.hpp"

#include <alsa/asoundlib.h>
#include <espeak-ng/espeak_ng.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "pemu/json/writer.hpp"
#include "pemu/voice/language.hpp"
#include "pemu/voice/voice.hpp"

namespace pemu::voice {

namespace {

constexpr std::string_view kokoro_prefix = "kokoro:";

// The engine is set up once per run; its failure ends the command the way a
// missing output device does.
void start_engine() {
    // A null path lets the library look for its voice data in its usual places. This must come
    // before espeak_ng_Initialize, which loads that data.
    espeak_ng_InitializePath(nullptr);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    if (status == ENS_OK)
        status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
    if (status != ENS_OK) {
        char message[512];
        // The message is copied into a local buffer before the error context is released.
        espeak_ng_GetStatusCodeMessage(status, message, sizeof message);
        espeak_ng_ClearErrorContext(&context);
        fail(std::string("speech output unavailable: ") + message, exit_unavailable);
    }
}

// Changes ASCII letters only and ignores the process locale, which is enough for language tags:
// "-GB" becomes "-gb".
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The tag of a POSIX locale name: "en_GB.UTF-8@euro" gives "en-GB".
std::string tag_of_locale(std::string_view name) {
    // Without a '.' or '@' the search gives npos and the whole name is kept.
    name = name.substr(0, name.find_first_of(".@"));
    std::string tag(name);
    std::replace(tag.begin(), tag.end(), '_', '-');
    // "C" and "POSIX" name no language. The encoding is already cut off here, so "C.UTF-8" is
    // dropped too.
    return tag == "C" || tag == "POSIX" ? std::string() : tag;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The region of the user's locale as a suffix to match voice tags against.
std::string region_suffix() {
    const auto languages = preferred_languages();
    // For "en-GB" the result is "-gb". Without a locale or a region it stays "-", which no
    // ordinary tag ends with, so best_voice then has no regional preference.
    std::string suffix = "-";
    if (languages.empty()) return suffix;
    const std::string& tag = languages.front();
    const std::size_t dash = tag.find('-');
    if (dash != std::string::npos) suffix.append(lower(tag.substr(dash + 1)));
    return suffix;
}

// espeak-ng's own first choice for a language.
std::string default_voice_id(std::string_view tag) {
    const std::string language(tag);
    espeak_VOICE spec{};
    // The spec only borrows this pointer, so the local string has to outlive the call to
    // espeak_ListVoices.
    spec.languages = language.c_str();
    const espeak_VOICE** found = espeak_ListVoices(&spec);
    return found != nullptr && found[0] != nullptr && found[0]->identifier != nullptr
               ? found[0]->identifier
               : std::string();
}

// Owns the playback device for one text. The engine must be running before one is built, because
// the sample rate comes from it.
class Player {
  public:
    Player() {
        const int opened = snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, 0);
        if (opened < 0)
            fail(std::string("speech output unavailable: ") + snd_strerror(opened),
                 exit_unavailable);
        const int set =
            snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                               static_cast<unsigned>(espeak_ng_GetSampleRate()), 1, 200000);
        if (set < 0)
            fail(std::string("speech output unavailable: ") + snd_strerror(set), exit_unavailable);
    }
    ~Player() {
        // Waits until the queued samples have been played. Closing at once would cut off the end
        // of the speech, up to the 0.2 s that the device may buffer.
        snd_pcm_drain(pcm_);
        snd_pcm_close(pcm_);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Blocks while the device buffer is full, which holds synthesis to the speed of playback. The
    // sound is mono, so a frame is one sample and the count of frames written can advance the
    // pointer directly.
    void play(const short* samples, int count) {
        while (count > 0) {
            snd_pcm_sframes_t written =
                snd_pcm_writei(pcm_, samples, static_cast<snd_pcm_uframes_t>(count));
            // After an underrun the recovery returns 0, so nothing is skipped and the same samples
            // are written again.
            if (written < 0) written = snd_pcm_recover(pcm_, static_cast<int>(written), 1);
            if (written < 0)
                fail(std::string("speech output unavailable: ") +
                         snd_strerror(static_cast<int>(written)),
                     exit_unavailable);
            samples += written;
            count -= static_cast<int>(written);
        }
    }

  private:
    snd_pcm_t* pcm_ = nullptr;
};

// The synthesis callback is a plain function and cannot capture the player, so speak passes it
// through this pointer. It is set only while the Player exists and synthesis runs.
Player* current_player = nullptr;

int on_samples(short* samples, int count, espeak_EVENT*) {
    // espeak-ng marks the end of synthesis with a call whose samples are null; there is nothing to
    // play then.
    if (samples != nullptr && count > 0 && current_player != nullptr)
        current_player->play(samples, count);
    // Zero tells the engine to continue; 1 would stop the synthesis.
    return 0;
}

std::optional<Voice> voice_with_id(const std::vector<Voice>& voices, std::string_view id) {
    for (const auto& voice : voices) {
        if (voice.id == id) return voice;
    }
    return std::nullopt;
}

// Speaks one text; the voice follows the requested one when it fits the
// text's language, else the best voice for that language.
void speak(const std::string& text, const std::string& requested) {
    start_engine();
    // Empty when the text is too short or matches no language clearly. A requested voice is then
    // accepted without a language check.
    const std::string language = text_language(text);
    // Voices can be listed only after start_engine, and the choice must be in place before
    // synthesis begins.
    const auto chosen = choose_voice(offered_voices(), requested, language,
                                     language.empty() ? std::string() : default_voice_id(language),
                                     region_suffix());
    // Without a choice the engine keeps its default voice.
    if (chosen) espeak_ng_SetVoiceByFile(chosen->id.c_str());
    // Declared after the voice is set and destroyed when speak returns, so the function does not
    // come back until the last sample has been played.
    Player player;
    current_player = &player;
    espeak_SetSynthCallback(on_samples);
    // The size includes the terminating NUL. In synchronous mode the call returns only after the
    // last callback, so clearing current_player right after it is sound.
    const espeak_ng_STATUS status = espeak_ng_Synthesize(
        text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    current_player = nullptr;
    if (status != ENS_OK) {
        char message[512];
        espeak_ng_GetStatusCodeMessage(status, message, sizeof message);
        fail(std::string("speech output unavailable: ") + message, exit_unavailable);
    }
}

}  // namespace

// In gettext's order of preference, without repeats. LANGUAGE="de:en_GB" with LANG="de_DE.UTF-8"
// gives de, en-GB, de-DE. The first entry also decides the region that speak prefers.
std::vector<std::string> preferred_languages() {
    std::vector<std::string> tags;
    auto add = [&](std::string_view name) {
        std::string tag = tag_of_locale(name);
        if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(std::move(tag));
    };
    const std::string list = environment("LANGUAGE");
    for (std::size_t start = 0; start < list.size();) {
        // The last entry has no ':' after it, so npos is cut to the length. Empty entries, as in
        // "de::en", reach add and are dropped there.
        const std::size_t end = std::min(list.find(':', start), list.size());
        add(std::string_view(list).substr(start, end - start));
        start = end + 1;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) add(environment(name));
    return tags;
}

// Requires a started engine. The array belongs to espeak-ng and ends with a null pointer, so each
// voice is copied into strings of our own.
std::vector<Voice> offered_voices() {
    std::vector<Voice> voices;
    const espeak_VOICE** all = espeak_ListVoices(nullptr);
    for (std::size_t i = 0; all != nullptr && all[i] != nullptr; ++i) {
        const espeak_VOICE& v = *all[i];
        if (v.identifier == nullptr || v.name == nullptr || v.languages == nullptr) continue;
        const std::string_view id = v.identifier;
        // Variants alter the sound of another voice and are not languages of their own, so they
        // are not offered.
        if (id.starts_with("variant") || id.find("!v/") != std::string_view::npos) continue;
        // The languages are a priority byte and a tag, repeated; the first
        // tag is the voice's own.
        voices.push_back({std::string(id), v.name, std::string(v.languages + 1), 1});
    }
    return voices;
}

// Regions are ignored: a voice for "en-us" speaks a text tagged "en-GB".
bool speaks(const Voice& voice, std::string_view tag) {
    return base_language(voice.language) == base_language(tag);
}

// Returns no value when no voice speaks the language.
std::optional<Voice> best_voice(const std::vector<Voice>& voices, std::string_view tag,
                                std::string_view default_id, std::string_view region) {
    const std::string suffix = lower(std::string(region));
    std::optional<Voice> best;
    // Tuples compare from left to right: quality first, then the engine's default, then the
    // region. Between two English voices of equal quality, the default "en-gb" wins over "en-us"
    // even for the region "-us"; the region decides only if neither is the default.
    auto key = [&](const Voice& v) {
        return std::tuple(v.quality, !default_id.empty() && v.id == default_id,
                          lower(v.language).ends_with(suffix));
    };
    for (const auto& voice : voices) {
        if (!speaks(voice, tag)) continue;
        // The strict comparison keeps the earlier voice on a tie, so the result follows the order
        // of the list.
        if (!best || key(voice) > key(*best)) best = voice;
    }
    return best;
}

// A requested voice survives unless the text's language is known and differs: a German voice for
// an English text gives way to the best English one. An unknown id is treated like no request.
// With neither a usable request nor a language there is no choice.
std::optional<Voice> choose_voice(const std::vector<Voice>& voices, std::string_view requested,
                                  std::string_view language, std::string_view default_id,
                                  std::string_view region) {
    std::optional<Voice> chosen;
    if (!requested.empty()) chosen = voice_with_id(voices, requested);
    if (chosen && !language.empty() && !speaks(*chosen, language)) chosen.reset();
    if (!chosen && !language.empty()) chosen = best_voice(voices, language, default_id, region);
    return chosen;
}

std::vector<Voice> listed_voices(std::vector<Voice> voices,
                                 const std::vector<std::string>& wanted_bases) {
    // The language filter applies to quality 1 alone; higher qualities are listed whatever they
    // speak. The voices arrive by value, so the caller's list is not changed.
    std::erase_if(voices, [&](const Voice& v) {
        return v.quality == 1 && std::find(wanted_bases.begin(), wanted_bases.end(),
                                           base_language(v.language)) == wanted_bases.end();
    });
    // Best quality first, then language tag and name, both compared byte by byte. Voices equal in
    // all three keep their order.
    std::stable_sort(voices.begin(), voices.end(), [](const Voice& a, const Voice& b) {
        if (a.quality != b.quality) return a.quality > b.quality;
        if (a.language != b.language) return a.language < b.language;
        return a.name < b.name;
    });
    return voices;
}

std::string voices_json(const std::vector<Voice>& voices, std::string_view naming_locale) {
    UErrorCode naming_status = U_ZERO_ERROR;
    icu::Locale naming = icu::Locale::getDefault();
    if (!naming_locale.empty()) {
        const icu::Locale given =
            icu::Locale::forLanguageTag(std::string(naming_locale), naming_status);
        // A tag that ICU cannot parse leaves the default locale in place instead of failing the
        // command.
        if (U_SUCCESS(naming_status)) naming = given;
    }
    std::string out;
    json::StringWriter writer(out);
    writer.begin_array();
    for (const auto& voice : voices) {
        // Fresh for each voice: ICU calls do nothing when handed a failed status, so one bad tag
        // would otherwise spoil the names of all voices after it.
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale locale = icu::Locale::forLanguageTag(voice.language, status);
        icu::UnicodeString display;
        std::string language_name;
        if (U_SUCCESS(status)) locale.getDisplayName(naming, display).toUTF8String(language_name);
        // Falls back to the raw tag, so languageName is filled even where ICU has no name to
        // offer.
        if (language_name.empty()) language_name = voice.language;
        writer.begin_object();
        writer.key("id");
        writer.string(voice.id);
        writer.key("name");
        writer.string(voice.name);
        writer.key("language");
        writer.string(voice.language);
        writer.key("languageName");
        writer.string(language_name);
        writer.key("quality");
        writer.i64(voice.quality);
        writer.end_object();
    }
    writer.end_array();
    return out;
}

void run_say(const std::vector<std::string>& args) {
    std::string requested = first_value("--voice", args);
    const std::string text = trimmed(read_input());
    // Blank input is a success without sound, and returns before the engine or the audio device is
    // touched.
    if (text.empty()) return;
    // Kokoro speech is not built here: a Kokoro voice falls back to the
    // system voice for the text's language.
    if (requested.starts_with(kokoro_prefix)) requested.clear();
    speak(text, requested);
}

void run_voices(const std::vector<std::string>& args) {
    // Must come first, since offered_voices asks the engine for its list.
    start_engine();
    const auto extra = values("--language", args);
    std::vector<std::string> wanted;
    // The user's own languages are always included and --language adds to them. Only base
    // languages are compared, so "en-GB" lets in every English voice; repeats do no harm in this
    // list.
    for (const auto& tag : preferred_languages()) wanted.push_back(base_language(tag));
    for (const auto& tag : extra) wanted.push_back(base_language(tag));
    // Without a --language the names are in the user's own locale.
    const std::string out = voices_json(listed_voices(offered_voices(), wanted),
                                        extra.empty() ? std::string() : extra.front());
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace pemu::voice
