// Listening: an audio thread feeds 1,024-frame buffers to the level tracker
// and the recogniser; the main thread polls every 200 ms for silence or the
// limit. Whichever end comes first writes the one result and exits.

#include "pemu/voice/listen.hpp"

#include <alsa/asoundlib.h>
#include <pocketsphinx.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "pemu/json/writer.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/voice/voice.hpp"

namespace pemu::voice {

namespace {

using Clock = std::chrono::steady_clock;

// Everything downstream runs on 16 kHz mono 16-bit samples, so one buffer of 1,024 frames lasts 64
// ms. Both audio sources, the recogniser feed and the WAV resampling depend on these two values,
// and the level tracker's timing follows from them as well.
constexpr unsigned sample_rate = 16000;
constexpr std::size_t buffer_frames = 1024;
// Added to the noise floor once per buffer, not per second. At 64 ms a buffer this is about 0.8 dB
// a second, so changing buffer_frames also changes how fast the floor adapts.
constexpr float floor_rise_db = 0.05f;
constexpr float speech_margin_db = 15.0f;
constexpr float speech_threshold_db = -55.0f;
constexpr auto poll_interval = std::chrono::milliseconds(200);

// ICU's tests work on whole code points, so Unicode spaces and punctuation count as well as the
// ASCII ones.
bool trimmed_character(UChar32 c) { return u_isUWhiteSpace(c) || u_ispunct(c); }

// The root locale keeps the result the same for every user; under Turkish rules, for instance, "I"
// would not become "i". ends_with_phrase folds the heard text in the same way, and the two must
// stay alike for a phrase to match.
std::string lower_case(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Where the audio comes from: the default capture device, or a WAV file
// played in real time and followed by silence, as a microphone would be.
class AudioSource {
  public:
    virtual ~AudioSource() = default;
    // Fills one buffer; false when the source has failed.
    virtual bool read(std::int16_t* frames) = 0;
};

class CaptureDevice final : public AudioSource {
  public:
    CaptureDevice() {
        // Opened in blocking mode (the final 0), so a read waits for the microphone and sets the
        // pace of the audio thread.
        int status = snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_CAPTURE, 0);
        if (status >= 0) {
            // One channel at 16 kHz. The 1 after the rate lets ALSA resample when the hardware
            // runs at another rate, and 200000 is the wanted latency in microseconds, 0.2 s.
            status = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                        1, sample_rate, 1, 200000);
        }
        if (status < 0)
            fail(std::string("microphone unavailable: ") + snd_strerror(status), exit_unavailable);
    }
    ~CaptureDevice() override { snd_pcm_close(pcm_); }
    CaptureDevice(const CaptureDevice&) = delete;
    CaptureDevice& operator=(const CaptureDevice&) = delete;

    // Blocks until the whole buffer is filled, since the caller always processes buffer_frames
    // samples. A read may return fewer frames than asked, so each one continues where the last
    // stopped.
    bool read(std::int16_t* frames) override {
        std::size_t got = 0;
        while (got < buffer_frames) {
            snd_pcm_sframes_t n = snd_pcm_readi(pcm_, frames + got, buffer_frames - got);
            // After an overrun or a suspend, snd_pcm_recover prepares the device again and returns
            // 0. Then nothing is added to the count and the loop simply reads again; only an error
            // it cannot clear ends the source.
            if (n < 0) n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
            if (n < 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    snd_pcm_t* pcm_ = nullptr;
};

// Never reports failure: once the samples run out, at_ stays at the end and each further buffer is
// zeros. The silence or limit rule then ends the run, as it would with a live microphone.
class FileSource final : public AudioSource {
  public:
    explicit FileSource(std::vector<std::int16_t> samples)
        : samples_(std::move(samples)), next_(Clock::now()) {}
    bool read(std::int16_t* frames) override {
        // One buffer's worth of time per buffer, like a real device.
        next_ += std::chrono::microseconds(buffer_frames * 1000000 / sample_rate);
        // Each wake-up time is computed from the previous one, 64 ms later, and not from the
        // current time. Time spent on recognition therefore does not add up as drift; a late
        // reader gets the next buffers without waiting until it has caught up.
        std::this_thread::sleep_until(next_);
        for (std::size_t i = 0; i < buffer_frames; ++i)
            frames[i] = at_ < samples_.size() ? samples_[at_++] : 0;
        return true;
    }

  private:
    std::vector<std::int16_t> samples_;
    std::size_t at_ = 0;
    Clock::time_point next_;
};

// pocketsphinx with Debian's US English model.
class Recognizer {
  public:
    // Returns null when the model cannot be loaded, and leaves it to run_listen to decide whether
    // that is fatal.
    static std::unique_ptr<Recognizer> open(std::string_view language) {
        // Only the US English model is installed; a model for the wanted
        // language would come first, and en-US is always the last choice.
        (void)language;
        const std::string model = PEMU_SPHINX_MODEL_DIR;
        // The argument list is variadic and must end with nullptr. The temporary path strings live
        // until the call returns, which is long enough because the config is built within it.
        cmd_ln_t* config =
            cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model + "/en-us").c_str(), "-lm",
                        (model + "/en-us.lm.bin").c_str(), "-dict",
                        (model + "/cmudict-en-us.dict").c_str(), "-logfn", "/dev/null", nullptr);
        if (config == nullptr) return nullptr;
        ps_decoder_t* decoder = ps_init(config);
        // The decoder holds its own reference to the config, so this one is dropped whether or not
        // ps_init succeeded.
        cmd_ln_free_r(config);
        if (decoder == nullptr) return nullptr;
        // The constructor is private, which std::make_unique could not reach; open is the only way
        // to get an instance.
        return std::unique_ptr<Recognizer>(new Recognizer(decoder));
    }
    ~Recognizer() { ps_free(decoder_); }
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // Feeds one buffer; the text heard so far when it changed.
    std::optional<std::string> feed(const std::int16_t* frames, std::size_t count) {
        // The first FALSE asks for the search to run now, the second says that this is not a
        // complete utterance, so a partial hypothesis can be read after every buffer.
        ps_process_raw(decoder_, frames, count, FALSE, FALSE);
        const bool in_speech = ps_get_in_speech(decoder_) != 0;
        // The result is the finished utterances plus the current partial one. With done_ at "hello
        // there" and a partial "stop", the text is "hello there stop", while done_ itself stays
        // unchanged because later buffers may still revise the partial words.
        std::string text = done_;
        if (!in_speech && was_in_speech_) {
            // An utterance ended: its final words join the text, and a new
            // one starts for what follows.
            ps_end_utt(decoder_);
            // The hypothesis is read after ps_end_utt, when it is final, and before ps_start_utt,
            // which clears it for the next utterance.
            append(done_, hypothesis());
            ps_start_utt(decoder_);
            text = done_;
        } else if (in_speech) {
            append(text, hypothesis());
        }
        was_in_speech_ = in_speech;
        // Most buffers change nothing; returning no value for them spares the caller a phrase
        // check and a debug line.
        if (text == last_) return std::nullopt;
        last_ = text;
        return text;
    }

  private:
    // An utterance must be open before the first ps_process_raw, so it starts here; feed then
    // opens a new one whenever it closes one.
    explicit Recognizer(ps_decoder_t* decoder) : decoder_(decoder) { ps_start_utt(decoder_); }
    std::string hypothesis() {
        std::int32_t score = 0;
        const char* hyp = ps_get_hyp(decoder_, &score);
        return hyp == nullptr ? std::string() : std::string(hyp);
    }
    // Joins with a single space and skips empty words, so an utterance without a hypothesis leaves
    // no stray blank.
    static void append(std::string& text, const std::string& words) {
        if (words.empty()) return;
        if (!text.empty()) text += ' ';
        text += words;
    }

    ps_decoder_t* decoder_;
    std::string done_;
    std::string last_;
    bool was_in_speech_ = false;
};

// Shared between two threads. The audio thread calls measure and heard, which store their findings
// under mutex_; the thread that called run polls them. Either may call finish, which locks mutex_
// itself, so no caller may hold the lock at that point.
class AnswerListener {
  public:
    AnswerListener(std::vector<std::string> phrases, double silence, bool transcribe)
        : phrases_(std::move(phrases)), silence_(silence), transcribe_(transcribe) {
        // ends_with_phrase lower-cases only the heard text, so the phrases are folded once here.
        for (auto& phrase : phrases_) phrase = lower_case(phrase);
    }

    // Never returns: finish ends the process. That is what keeps `this` valid for the detached
    // thread, although the listener lives on the stack of run_listen.
    [[noreturn]] void run(std::unique_ptr<AudioSource> source,
                          std::unique_ptr<Recognizer> recognizer, double limit, bool debug) {
        last_speech_ = Clock::now();
        std::thread audio([this, source = std::move(source), recognizer = std::move(recognizer),
                           debug]() mutable {
            std::vector<std::int16_t> frames(buffer_frames);
            std::vector<float> samples(buffer_frames);
            // If the source fails, this thread just ends. The poll loop goes on and finishes by
            // silence, if speech was heard before, or else by the limit.
            while (source->read(frames.data())) {
                // Scales to -1 up to just below 1, the range in which LevelTracker::level gives 0
                // dB for full scale.
                for (std::size_t i = 0; i < buffer_frames; ++i)
                    samples[i] = static_cast<float>(frames[i]) / 32768.0f;
                if (recognizer) {
                    if (auto text = recognizer->feed(frames.data(), buffer_frames))
                        heard(*text, debug);
                }
                measure(samples);
            }
        });
        // Detached because nobody joins it: it may be blocked in a device read when the process
        // exits.
        audio.detach();
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(limit));
        for (;;) {
            // Checked before the sleep, so a limit of 0 ends at once. Otherwise the end can come
            // up to about 200 ms after the deadline.
            if (Clock::now() >= deadline) finish("limit");
            std::this_thread::sleep_for(poll_interval);
            std::optional<double> quiet;
            {
                std::lock_guard lock(mutex_);
                // Silence counts only once something was heard; someone who has not begun to speak
                // is given the full limit. With a silence of 8 and the last speech at 10 s, the
                // run ends on the first poll after 18 s.
                if (heard_speech_)
                    quiet = std::chrono::duration<double>(Clock::now() - last_speech_).count();
            }
            if (quiet && *quiet > silence_) finish("silence");
        }
    }

  private:
    void measure(std::span<const float> samples) {
        // Computed before taking the lock, so the poll loop is not held up by the sum over the
        // buffer.
        const float level = LevelTracker::level(samples);
        std::lock_guard lock(mutex_);
        if (tracker_.speech(level)) {
            heard_speech_ = true;
            last_speech_ = Clock::now();
        }
    }

    void heard(const std::string& text, bool debug) {
        if (debug)
            platform::write_error_line_as_is("pemu-voice: heard " + (text.empty() ? "-" : text) +
                                             " error -\n");
        {
            std::lock_guard lock(mutex_);
            heard_ = text;
        }
        // Runs after the lock's scope has closed, because finish locks the same non-recursive
        // mutex when transcribing.
        if (ends_with_phrase(text, phrases_)) finish("phrase");
    }

    [[noreturn]] void finish(std::string_view reason) {
        // The audio thread and the poll loop may both end it; one writes.
        static std::atomic_flag finished;
        // The first caller finds the flag clear and goes on. A later one must not return either,
        // so it sleeps until the winner's exit takes the process down.
        if (finished.test_and_set()) {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        std::string out;
        if (transcribe_) {
            std::string text;
            {
                std::lock_guard lock(mutex_);
                text = heard_;
            }
            json::StringWriter writer(out);
            writer.begin_object();
            writer.key("reason");
            writer.string(reason);
            writer.key("text");
            // The writer gets repaired text, since the recogniser's bytes are not checked for
            // valid UTF-8 before this point.
            writer.string(repair_utf8(text));
            writer.end_object();
        } else {
            out = std::string(reason) + "\n";
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        // Skips destructors and exit handlers, which could otherwise tear down objects the audio
        // thread is still using. It need not flush stdio either, hence the explicit fflush above.
        std::_Exit(0);
    }

    std::vector<std::string> phrases_;
    double silence_;
    bool transcribe_;
    std::mutex mutex_;  // guards the four fields below
    std::string heard_;
    bool heard_speech_ = false;
    Clock::time_point last_speech_;
    LevelTracker tracker_;
};

// Reads a little-endian number of up to four bytes, starting from the highest: 80 3E 00 00 gives
// 0x3E80, or 16000. The caller makes sure that the bytes exist.
std::uint32_t little(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Mean power in dB relative to full scale. A constant 0.5 gives a mean square of 0.25, about -6
// dB. The lower bound of 1e-10 keeps log10 away from zero, so digital silence and an empty span
// both give -100 dB.
float LevelTracker::level(std::span<const float> samples) {
    double sum = 0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    const float mean_square =
        samples.empty() ? 0.0f : static_cast<float>(sum / static_cast<double>(samples.size()));
    return 10.0f * std::log10(std::max(1e-10f, mean_square));
}

// The floor drops at once to any quieter level and otherwise creeps up. From a floor of -60, a
// level of -40 beats -59.95 + 15 = -44.95 and counts as speech. If it stays at -40, the floor
// reaches -55 after about 100 buffers, 6.4 s, and the steady sound becomes background. In a very
// quiet room the fixed -55 dB applies instead. The first buffer sets the floor from itself, so it
// is never speech.
bool LevelTracker::speech(float level) {
    const float next = std::min(level, floor_.value_or(level)) + floor_rise_db;
    floor_ = next;
    return level > std::max(next + speech_margin_db, speech_threshold_db);
}

// Expects phrases already in lower case. Spaces and punctuation are trimmed from both ends of the
// heard text only, so "Okay, stop." becomes "okay, stop" and ends with "stop".
bool ends_with_phrase(std::string_view heard, const std::vector<std::string>& phrases) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(heard.data(), static_cast<std::int32_t>(heard.size())));
    u.toLower(icu::Locale::getRoot());
    std::int32_t start = 0, end = u.length();
    while (start < end && trimmed_character(u.char32At(start))) start = u.moveIndex32(start, 1);
    // Steps back by whole code points, so a surrogate pair is never split.
    while (end > start && trimmed_character(u.char32At(u.moveIndex32(end, -1))))
        end = u.moveIndex32(end, -1);
    std::string text;
    u.tempSubStringBetween(start, end).toUTF8String(text);
    for (const auto& phrase : phrases) {
        if (text.ends_with(phrase)) return true;
    }
    return false;
}

// The entire text must be a finite number: "2.5" is taken, while "8s", "nan" and "inf" give the
// fallback.
double seconds_option(std::string_view text, double fallback) {
    if (text.empty()) return fallback;
    // strtod needs a terminating NUL, which a string_view does not promise.
    const std::string value(text);
    char* end = nullptr;
    const double parsed = std::strtod(value.c_str(), &end);
    return end == value.c_str() + value.size() && std::isfinite(parsed) ? parsed : fallback;
}

std::optional<std::vector<std::int16_t>> read_wav_16k(const std::string& path, std::string& error) {
    const auto read = platform::read_file(path);
    if (!read) {
        error = read.error().message;
        return std::nullopt;
    }
    const std::string& bytes = *read;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) {
        error = "not a WAV file";
        return std::nullopt;
    }
    unsigned channels = 0, rate = 0, bits = 0, format = 0;
    std::size_t data_at = 0, data_size = 0;
    // Walks the RIFF chunks, each an id, a 4-byte size and a body. Unknown chunks are skipped. The
    // walk stops at "data", so a "fmt " chunk must come earlier or the format stays 0 and the file
    // is refused.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = little(p + at + 4, 4);
        const std::size_t body = at + 8;
        // A chunk may claim more bytes than the file holds; the size is cut to what is there, so a
        // truncated recording still plays up to its end.
        const std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
        if (std::memcmp(p + at, "fmt ", 4) == 0 && available >= 16) {
            format = little(p + body, 2);
            channels = little(p + body + 2, 2);
            rate = little(p + body + 4, 4);
            bits = little(p + body + 14, 2);
        } else if (std::memcmp(p + at, "data", 4) == 0) {
            data_at = body;
            data_size = available;
            break;
        }
        // Chunk bodies are padded to an even length, so a body of 5 bytes is followed by one
        // filler byte.
        at = body + size + (size & 1);
    }
    // Format 1 is plain PCM. Offset 0 can stand for "no data chunk" because a real body starts at
    // byte 20 or later.
    if (format != 1 || bits != 16 || channels == 0 || rate == 0 || data_at == 0) {
        error = "not a 16-bit PCM WAV file";
        return std::nullopt;
    }
    // Drops an incomplete last frame: 10 bytes of stereo hold two frames of 4 bytes, and the last
    // 2 bytes are ignored.
    const std::size_t frames = data_size / (2 * channels);
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (unsigned c = 0; c < channels; ++c) {
            sum += static_cast<float>(
                static_cast<std::int16_t>(little(p + data_at + (f * channels + c) * 2, 2)));
        }
        mono[f] = sum / static_cast<float>(channels);
    }
    // Linear interpolation to 16 kHz is enough for a recogniser.
    const double step = static_cast<double>(rate) / sample_rate;
    const auto out_frames = static_cast<std::size_t>(static_cast<double>(frames) / step);
    std::vector<std::int16_t> out(out_frames);
    for (std::size_t i = 0; i < out_frames; ++i) {
        const double x = static_cast<double>(i) * step;
        const auto k = static_cast<std::size_t>(x);
        const double t = x - static_cast<double>(k);
        const float a = mono[k];
        // The last input frame has no successor and is held. Channel averages and interpolated
        // values stay between existing samples, so the rounded result fits 16 bits without
        // clipping.
        const float b = k + 1 < frames ? mono[k + 1] : a;
        out[i] = static_cast<std::int16_t>(std::lround(a + (b - a) * t));
    }
    return out;
}

void run_listen(const std::vector<std::string>& args, bool transcribe) {
    const auto phrases = values("--phrase", args);
    std::string language = first_value("--language", args);
    if (language.empty()) language = "en";
    const double silence = seconds_option(first_value("--silence", args), 8);
    const double limit = seconds_option(first_value("--limit", args), 110);

    std::unique_ptr<Recognizer> recognizer;
    // Loaded before the audio source is created, so the time the model takes to load uses up
    // neither the recording nor the limit.
    if (!phrases.empty() || transcribe) recognizer = Recognizer::open(language);
    // A transcript is impossible without a recogniser, but phrases are optional: without one the
    // run still ends by silence or limit.
    if (transcribe && !recognizer)
        fail("on-device speech recognition unavailable", exit_unavailable);
    if (!recognizer) platform::write_error_line_as_is("pemu-voice: listening for pauses only\n");

    std::unique_ptr<AudioSource> source;
    const char* file = std::getenv("PEMU_VOICE_AUDIO_FILE");
    if (file != nullptr && *file != '\0') {
        std::string error;
        auto samples = read_wav_16k(file, error);
        if (!samples) fail("microphone unavailable: " + error, exit_unavailable);
        source = std::make_unique<FileSource>(std::move(*samples));
    } else {
        source = std::make_unique<CaptureDevice>();
    }
    const bool debug = std::getenv("PEMU_VOICE_DEBUG") != nullptr;
    AnswerListener listener(phrases, silence, transcribe);
    listener.run(std::move(source), std::move(recognizer), limit, debug);
}

}  // namespace pemu::voice
