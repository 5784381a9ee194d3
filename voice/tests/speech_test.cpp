// Speech output on ALSA's file device, the voice choice and the voice list.

#include "pemu/voice/speech.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "pemu/json/json.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pemu/voice/voice.hpp"
#include "voice_test_support.hpp"

namespace pemu::voice {
namespace {

using testing::voice;

// ALSA's default device replaced by its file plugin over the null device,
// so that what would be played lands in a file.
class SpeechToFile : public ::testing::Test {
  protected:
    // Setting ALSA_CONFIG_PATH replaces ALSA's own main configuration, so the null device has to
    // be defined here before the file plugin can name it as its slave.
    void SetUp() override {
        std::ofstream(config_) << "pcm.null { type null }\n"
                               << "pcm.!default { type file slave.pcm \"null\" file \"" << samples_
                               << "\" format \"raw\" }\n";
        std::ofstream(missing_device_) << "pcm.!default { type hw card 57 }\n";
    }

    // Each run is a new process that gets its configuration through the environment, so one test
    // can switch between the recording device and the missing one.
    pemu::test::SplitRun say(const std::string& args, std::string_view text, bool device = true) {
        return voice("say " + args, text,
                     "ALSA_CONFIG_PATH='" + (device ? config_ : missing_device_) + "'");
    }

    // The largest sample magnitude of what was played; -1 when nothing was.
    int loudest() const {
        std::ifstream in(samples_, std::ios::binary);
        if (!in) return -1;
        int peak = 0;
        // Samples are read as 16-bit values in the machine's byte order, and an odd trailing byte
        // ends the loop without being counted. Widening to int first lets -32768 become 32768. A
        // file that exists but is empty gives 0, which differs from the -1 of a file never
        // created.
        for (std::int16_t sample; in.read(reinterpret_cast<char*>(&sample), sizeof sample);) {
            peak = std::max(peak, std::abs(static_cast<int>(sample)));
        }
        return peak;
    }

    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order of their declaration.
    pemu::test::TempDir dir_{"pemu-voice-speech"};
    std::string config_ = dir_ / "asound.conf";
    std::string missing_device_ = dir_ / "missing.conf";
    std::string samples_ = dir_ / "played.raw";
};

TEST_F(SpeechToFile, TheTextIsPlayedOnTheDefaultDevice) {
    const auto run = say("", "hello\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // Silence would give 0 and no playback -1, so a peak above 1000 of at most 32768 shows that
    // real sound reached the device.
    EXPECT_GT(loudest(), 1000);
}

TEST_F(SpeechToFile, RequestedVoicesThatCannotSpeakStillEndInSpeech) {
    for (const std::string args : {"--voice kokoro:af_heart", "--voice kokoro:",
                                   "--voice no/such-voice", "--voice ''", "--voice gmw/en-US"}) {
        // Without this, samples left by the previous argument could make a silent run pass.
        std::filesystem::remove(samples_);
        const auto run = say(args, "Guten Tag, wie geht es Ihnen heute?");
        EXPECT_EQ(run.status, 0) << args << run.err;
        EXPECT_GT(loudest(), 1000) << args;
    }
}

// The blank text is also sent to the missing device: status 0 and an empty error stream show that
// such text ends before a device failure can matter. The final -1 covers both runs, as neither may
// create the sample file.
TEST_F(SpeechToFile, BlankTextSpeaksNothingAndAMissingDeviceIsUnavailable) {
    const auto blank = say("", " \n\t\n", false);
    EXPECT_EQ(blank.status, 0);
    EXPECT_EQ(blank.err, "");

    const auto run = say("", "hello", false);
    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(run.err.starts_with("pemu-voice: speech output unavailable: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n"));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    EXPECT_EQ(loudest(), -1);
}

// The order is part of the fixture, because ties fall to the earlier entry: British stands before
// American and plain English. Only the French voice has quality 2.
const std::vector<Voice> fixture_voices = {
    {"a/en-gb", "British", "en-gb", 1},   {"a/en-us", "American", "en-us", 1},
    {"a/en", "English", "en", 1},         {"a/de", "German", "de", 1},
    {"a/fr-hq", "French HQ", "fr-fr", 2}, {"a/en-029", "Caribbean", "en-029", 1},
};

TEST(VoiceChoice, TheBestVoiceIsQualityThenTheEnginesChoiceThenTheRegion) {
    struct Case {
        std::string tag;
        std::string default_id;
        std::string region;
        std::optional<std::string> id;
    };
    // In the "en-AU" row no voice ends in "-au", and all English voices share quality 1, so the
    // first of them, a/en-gb, wins. "EN" shows that case is ignored, "fr" that a bare language
    // matches "fr-fr".
    const Case cases[] = {
        {"en", "a/en-us", "-gb", "a/en-us"},  // the engine's choice beats the region
        {"en", "", "-us", "a/en-us"},         // then the region
        {"en-AU", "", "-au", "a/en-gb"},      // then the first in the engine's order
        {"EN", "", "-", "a/en-gb"},          {"fr", "", "-", "a/fr-hq"},
        {"ja", "", "-jp", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto best = best_voice(fixture_voices, c.tag, c.default_id, c.region);
        EXPECT_EQ(best ? std::optional(best->id) : std::nullopt, c.id) << c.tag << c.region;
    }
}

TEST(VoiceChoice, ARequestedVoiceStaysOnlyWhereItSpeaksTheTextsLanguage) {
    struct Case {
        std::string requested;
        std::string language;
        std::optional<std::string> id;
    };
    // The empty default and the region "-" favour no voice, so a replacement is decided by quality
    // and list order alone: "nobody" with "en" gives a/en-gb.
    const Case cases[] = {
        {"a/en-us", "en", "a/en-us"}, {"a/en-us", "de", "a/de"},  // English voice, German text
        {"a/en-us", "", "a/en-us"},    // language unknown: the request stands
        {"nobody", "", std::nullopt},  // nothing fits: the engine's default
        {"nobody", "en", "a/en-gb"},  {"", "de", "a/de"},
    };
    for (const auto& c : cases) {
        const auto chosen = choose_voice(fixture_voices, c.requested, c.language, "", "-");
        EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.id)
            << c.requested << "/" << c.language;
    }
}

TEST(VoiceList, DefaultQualityVoicesOnlyOfWantedLanguagesSortedByQualityLanguageName) {
    auto ids = [](const std::vector<Voice>& voices) {
        std::vector<std::string> out;
        for (const auto& v : voices) out.push_back(v.id);
        return out;
    };
    // The French voice appears in all three lists although French is never wanted: the language
    // filter holds back only voices of default quality. Quality 2 also puts it first.
    EXPECT_EQ(ids(listed_voices(fixture_voices, {"de"})),
              (std::vector<std::string>{"a/fr-hq", "a/de"}));
    EXPECT_EQ(ids(listed_voices(fixture_voices, {"en"})),
              (std::vector<std::string>{"a/fr-hq", "a/en", "a/en-029", "a/en-gb", "a/en-us"}));
    EXPECT_EQ(ids(listed_voices(fixture_voices, {})), std::vector<std::string>{"a/fr-hq"});
}

TEST(VoiceList, TheProgramPrintsOneCompactArrayWithoutALineEnd) {
    // Clearing the other locale variables keeps the settings of the machine running the tests out
    // of the result.
    const auto run =
        voice("voices --language en", {}, "env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=C");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.out.empty());
    EXPECT_NE(run.out.back(), '\n');
    const auto parsed = json::parse(run.out);
    ASSERT_TRUE(parsed) << run.out;
    ASSERT_TRUE(parsed->is_array());
    bool english = false;
    for (const auto& v : parsed->as_array()) {
        ASSERT_TRUE(v.is_object());
        EXPECT_EQ(v.as_object().size(), 5u);
        const std::string language = v.find("language")->as_string();
        EXPECT_EQ(base_language(language), "en")
            << language;  // no other language of default quality
        // Remembers that a US English voice was seen; without it an empty array would pass the
        // whole loop.
        english = english || language == "en-us";
        EXPECT_EQ(v.find("quality")->as_number().i64(), 1);
    }
    EXPECT_TRUE(english);

    // German voices carry a French name here, so the names follow the first language asked for,
    // while both languages choose the voices.
    const auto french = voice("voices --language fr --language de", {}, "LANG=C");
    EXPECT_NE(french.out.find("\"languageName\":\"allemand\""), std::string::npos) << french.out;
    EXPECT_EQ(french.out.find("\"language\":\"en-us\""), std::string::npos);
}

TEST(VoiceList, PreferredLanguagesComeFromTheLocaleVariablesInOrder) {
    const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    // Copies are kept because setenv may invalidate what getenv returned, and nullopt keeps an
    // unset variable apart from an empty one.
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* v = std::getenv(name);
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("LANGUAGE", "fr_CA:de::en_GB", 1);
    ::setenv("LC_ALL", "", 1);
    ::setenv("LC_MESSAGES", "C", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    // The empty entry between the colons, the empty LC_ALL and the "C" locale add nothing.
    // Underscores become hyphens, ".UTF-8" is dropped, and "de" and "de-DE" both stay. The check
    // is not fatal, so the restoring loop below still runs.
    EXPECT_EQ(preferred_languages(), (std::vector<std::string>{"fr-CA", "de", "en-GB", "de-DE"}));
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i])
            ::setenv(names[i], saved[i]->c_str(), 1);
        else
            ::unsetenv(names[i]);
    }
}

}  // namespace
}  // namespace pemu::voice
