// Listening and transcription: the level arithmetic, the phrase test, WAV
// input, and the program fed speech that espeak-ng speaks into a file.

#include "pemu/voice/listen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "pemu/json/json.hpp"
#include "pemu/test/temp_dir.hpp"
#include "voice_test_support.hpp"

namespace pemu::voice {
namespace {

using testing::voice;

// The expected numbers show the rule: a level below the floor replaces it, and the floor then
// creeps up by 0.05 within the same call. A first buffer at -70 therefore leaves -69.95, and the
// next one at -60 leaves -69.90.
TEST(VoiceListenLevel, TheFloorFollowsQuietAtOnceAndLoudSlowly) {
    // The logarithm of zero would be minus infinity, so digital silence reads as -100. A constant
    // 0.5 gives 20 * log10(0.5), about -6.0206.
    EXPECT_FLOAT_EQ(LevelTracker::level(std::vector<float>(1024, 0.0f)), -100.0f);
    EXPECT_NEAR(LevelTracker::level(std::vector<float>(1024, 0.5f)), -6.0206f, 1e-3);

    // Speech has to be about 15 above the floor. With the floor near -69.9, -60 is still room
    // noise while -50 counts as speech.
    LevelTracker quiet_room;
    EXPECT_FALSE(quiet_room.speech(-70.0f));  // the first buffer sets the floor
    EXPECT_NEAR(*quiet_room.floor(), -69.95f, 1e-4);
    EXPECT_FALSE(quiet_room.speech(-60.0f));  // threshold about -54.9
    EXPECT_NEAR(*quiet_room.floor(), -69.90f, 1e-4);
    EXPECT_TRUE(quiet_room.speech(-50.0f));
    EXPECT_FALSE(quiet_room.speech(-80.0f));  // quieter: the floor drops at once
    EXPECT_NEAR(*quiet_room.floor(), -79.95f, 1e-4);

    // Steady noise at -40 becomes the floor itself and so is not speech, however loud it is. The
    // last two levels, -25.2 and -24, lie on either side of the threshold.
    LevelTracker loud_room;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(loud_room.speech(-40.0f));
    EXPECT_FALSE(loud_room.speech(-25.2f));  // floor -39.8: threshold -24.8
    EXPECT_TRUE(loud_room.speech(-24.0f));
}

TEST(VoiceListenPhrase, TheTrimmedLowerCasedTextMustEndWithAPhrase) {
    struct Case {
        std::string heard;
        std::vector<std::string> phrases;
        bool match;
    };
    // One matching phrase in the list is enough. An empty phrase matches the text here because a
    // string ends with the empty string, and the last case needs lower-casing that goes beyond
    // ASCII.
    const Case cases[] = {
        {"Okay, I'm DONE.", {"done"}, true},
        {"  that's all folks!\n", {"nope", "folks"}, true},
        {"it is undone", {"done"}, true},  // a suffix of characters, not of words
        {"I am done", {"done."}, false},   // the text has lost its punctuation
        {"I am done", {"done "}, false},
        {"anything at all", {""}, true},
        {"", {"done"}, false},
        {"done for now", {"done"}, false},
        {"\xC3\x87"
         "A VA \xC3\x89T\xC3\x89",
         {"\xC3\xa9t\xC3\xa9"},
         true},
    };
    for (const auto& c : cases) EXPECT_EQ(ends_with_phrase(c.heard, c.phrases), c.match) << c.heard;
}

// The whole text has to be a finite number, so "2x" and "inf" give the fallback 8, while a leading
// space is accepted. Negative values pass through unchanged; a limit of -1 relies on that.
TEST(VoiceListenOptions, SecondsParseAsAWholeNumberOrFallBack) {
    const std::pair<std::string, double> cases[] = {
        {"1.5", 1.5}, {"2", 2}, {"-1", -1}, {"0", 0},   {"abc", 8},
        {"2x", 8},    {"", 8},  {" 3", 3},  {"inf", 8},
    };
    for (const auto& [text, seconds] : cases)
        EXPECT_DOUBLE_EQ(seconds_option(text, 8), seconds) << text;
}

// The header states whatever format and bit depth the caller asks for, but the samples are written
// as 16-bit values regardless. That is how the tests get files whose header alone makes them
// unacceptable.
void write_wav(const std::string& path, unsigned format, unsigned channels, unsigned rate,
               unsigned bits, const std::vector<std::int16_t>& samples) {
    // WAV numbers are little-endian: 8000, or 0x1F40, written in four bytes comes out as 40 1F 00
    // 00.
    auto le = [](std::ofstream& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::ofstream out(path, std::ios::binary);
    const auto data = static_cast<std::uint32_t>(samples.size() * 2);
    out << "RIFF";
    le(out, 36 + data, 4);
    out << "WAVEfmt ";
    le(out, 16, 4);
    le(out, format, 2);
    le(out, channels, 2);
    le(out, rate, 4);
    // Bytes per second, then bytes per frame: 8000 Hz stereo at 16 bits gives 32000 and 4.
    le(out, rate * channels * bits / 8, 4);
    le(out, channels * bits / 8, 2);
    le(out, bits, 2);
    // The chunk has an odd size of 3, so a padding byte follows its body. A reader that skips only
    // the stated size lands on that NUL and misses the "data" tag.
    out << "LIST";  // a chunk to step over
    le(out, 3, 4);
    out << "abc" << '\0';
    out << "data";
    le(out, data, 4);
    for (const auto s : samples) le(out, static_cast<std::uint16_t>(s), 2);
}

// The stereo pairs average to 200, 2000 and -300. Doubling the rate puts the midpoints 1100 and
// 850 between them, and the last frame is repeated because nothing follows it to interpolate
// towards.
TEST(VoiceListenWav, FilesBecomeSixteenKilohertzMono) {
    const pemu::test::TempDir dir{"pemu-voice-wav"};
    const std::string path = dir / "in.wav";
    std::string error;

    // 8 kHz stereo: channels averaged, twice the frames.
    write_wav(path, 1, 2, 8000, 16, {100, 300, 1000, 3000, -200, -400});
    const auto stereo = read_wav_16k(path, error);
    ASSERT_TRUE(stereo) << error;
    EXPECT_EQ(*stereo, (std::vector<std::int16_t>{200, 1100, 2000, 850, -300, -300}));

    write_wav(path, 1, 1, 16000, 16, {1, 2, 3});
    const auto same = read_wav_16k(path, error);
    ASSERT_TRUE(same) << error;
    EXPECT_EQ(*same, (std::vector<std::int16_t>{1, 2, 3}));

    // Each case departs from format 1 with 16 bits in a single field, so both fields have to be
    // checked, and the message is the same whichever one is wrong.
    for (const auto& [format, bits] : {std::pair{3u, 16u}, std::pair{1u, 8u}, std::pair{1u, 24u}}) {
        write_wav(path, format, 1, 16000, bits, {1, 2});
        EXPECT_FALSE(read_wav_16k(path, error)) << format << "/" << bits;
        EXPECT_EQ(error, "not a 16-bit PCM WAV file");
    }
    // The temporary stream closes at the end of the statement, so the four bytes are on disk
    // before the reader opens the file.
    std::ofstream(path) << "RIFF";
    EXPECT_FALSE(read_wav_16k(path, error));
    EXPECT_FALSE(read_wav_16k(dir / "missing.wav", error));
}

// Speech made by espeak-ng at test time, and a second of silence.
class ListeningToFiles : public ::testing::Test {
  protected:
    // The speech is synthesised for each test, so espeak-ng has to be installed; the assertion
    // stops the test when the command fails. The silent file holds 22050 samples at 22050 Hz,
    // which is one second.
    void SetUp() override {
        ASSERT_EQ(std::system(("espeak-ng -w '" + speech_ +
                               "' 'hello world, this is a test of speech recognition'")
                                  .c_str()),
                  0);
        write_wav(silence_, 1, 1, 22050, 16, std::vector<std::int16_t>(22050, 0));
    }
    // The variable PEMU_VOICE_AUDIO_FILE makes the program take its sound from a file instead of
    // the microphone. Further assignments in env go in front of it.
    pemu::test::SplitRun listen(const std::string& command, const std::string& file,
                                const std::string& env = {}) {
        return voice(command, {}, env + " PEMU_VOICE_AUDIO_FILE='" + file + "'");
    }

    // The directory has to be declared before the two paths, because members are initialised in
    // declaration order and both paths are built from it.
    pemu::test::TempDir dir_{"pemu-voice-listen"};
    std::string speech_ = dir_ / "hello.wav";
    std::string silence_ = dir_ / "silent.wav";
};

TEST_F(ListeningToFiles, TranscribeEndsAfterSpeechAndSilenceWithTheText) {
    const auto run = listen("transcribe --silence 1", speech_);
    // A failed run stops here with its error text, before the output is parsed and the fields are
    // dereferenced.
    ASSERT_EQ(run.status, 0) << run.err;
    const auto parsed = json::parse(run.out);
    ASSERT_TRUE(parsed && parsed->is_object()) << run.out;
    EXPECT_EQ(parsed->as_object().size(), 2u);
    EXPECT_EQ(parsed->find("reason")->as_string(), "silence");
    // The recognised wording is not compared; any text that is not empty passes. Unlike the listen
    // command's one-word answer, the JSON ends without a newline.
    EXPECT_NE(parsed->find("text")->as_string(), "");
    EXPECT_FALSE(run.out.ends_with("\n"));
}

// A pause counts only once speech has been heard. Here half a second of silence passes well before
// the two-second limit, yet the reason is still "limit".
TEST_F(ListeningToFiles, SilenceAloneEndsOnlyAtTheLimit) {
    const auto run = listen("listen --limit 2 --silence 0.5", silence_);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "limit\n");
    EXPECT_EQ(run.err, "pemu-voice: listening for pauses only\n");

    // A negative limit is accepted and has already run out when listening starts.
    const auto at_once = listen("listen --limit -1", silence_);
    EXPECT_EQ(at_once.out, "limit\n");

    // When nothing was heard the text field is still present, as an empty string.
    const auto nothing_heard = listen("transcribe --limit 1", silence_);
    EXPECT_EQ(nothing_heard.out, "{\"reason\":\"limit\",\"text\":\"\"}");
    EXPECT_EQ(nothing_heard.err, "");
}

TEST_F(ListeningToFiles, AClosingPhraseEndsListeningAndDebuggingShowsEachHypothesis) {
    // The capital in the phrase does not prevent the match. PEMU_VOICE_DEBUG is set to nothing, so
    // its presence alone turns the hypotheses on. A missed phrase would show up as "limit"
    // instead.
    const auto run = listen("listen --phrase Recognition --limit 20", speech_, "PEMU_VOICE_DEBUG=");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "phrase\n");
    EXPECT_TRUE(run.err.starts_with("pemu-voice: heard ")) << run.err;
    EXPECT_TRUE(run.err.ends_with(" error -\n")) << run.err;

    const auto quiet = listen("listen --phrase recognition --limit 20", speech_);
    EXPECT_EQ(quiet.out, "phrase\n");
    EXPECT_EQ(quiet.err, "");
}

TEST_F(ListeningToFiles, AnAudioSourceThatCannotBeOpenedIsUnavailable) {
    // This run calls voice directly, because the listen helper would name an audio file and the
    // device would not be opened. The configuration points ALSA's default device at a card number
    // the machine is not expected to have.
    const std::string missing_device = dir_ / "missing.conf";
    std::ofstream(missing_device) << "pcm.!default { type hw card 57 }\n";
    const auto device = voice("listen --limit 1", {}, "ALSA_CONFIG_PATH='" + missing_device + "'");
    EXPECT_EQ(device.status, 3);
    EXPECT_TRUE(device.err.starts_with(
        "pemu-voice: listening for pauses only\npemu-voice: microphone unavailable: "))
        << device.err;
    EXPECT_EQ(device.out, "");

    std::ofstream(dir_ / "broken.wav") << "not audio";
    // An unreadable file gives the same status 3 and the same prefix as a missing device; only the
    // reason after the colon differs.
    const auto broken = listen("transcribe", dir_ / "broken.wav");
    EXPECT_EQ(broken.status, 3);
    EXPECT_EQ(broken.err, "pemu-voice: microphone unavailable: not a WAV file\n");
}

}  // namespace
}  // namespace pemu::voice
