// The digest's joining rules against a stand-in model, and the program's
// answer on this platform, which has no on-device model.

#include "pemu/voice/digest.hpp"

#include <gtest/gtest.h>

#include "voice_test_support.hpp"

namespace pemu::voice {
namespace {

using testing::voice;

// Answers every request with one record and remembers what it was asked.
class StandInModel final : public LanguageModel {
  public:
    // The answer converts from either a plain Spoken or an unexpected ModelError, so one class
    // stands in for a model that replies and one that fails. Availability is set apart from the
    // answer, because a model can hold a good answer and still be unavailable.
    explicit StandInModel(std::expected<Spoken, ModelError> answer, bool available = true)
        : answer_(std::move(answer)), available_(available) {}
    bool available() const override { return available_; }
    std::expected<Spoken, ModelError> respond(std::string_view given_instructions,
                                              std::string_view given_prompt) override {
        // The count lets a test show that the model was asked exactly once, or not at all.
        ++requests;
        // The views are copied into strings because the tests read them after digest has returned,
        // when the text they pointed to may be gone.
        instructions = given_instructions;
        prompt = given_prompt;
        return answer_;
    }
    int requests = 0;
    std::string instructions;
    std::string prompt;

  private:
    std::expected<Spoken, ModelError> answer_;
    bool available_;
};

// Checks both directions of one exchange: what digest hands to the model, and that a lone outcome
// comes back as the spoken line without additions.
TEST(VoiceDigest, TheModelGetsTheInstructionsAndThePromptOnce) {
    StandInModel model(Spoken{"I fixed the build.", "", "", false});
    const auto line = digest("Fixed it.\nAll green.", model);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "I fixed the build.");
    EXPECT_EQ(model.requests, 1);
    // The prompt is a fixed heading line followed by the input, whose inner line break is kept.
    EXPECT_EQ(model.prompt, "The agent's messages:\nFixed it.\nAll green.");
    // The instruction text is pinned by its length in bytes and its last words instead of a full
    // copy. An edit to the wording that changes its length must change this number too.
    EXPECT_EQ(model.instructions.size(), 503u);
    EXPECT_TRUE(model.instructions.ends_with("numbers of lines or links."));
}

// Two different failures share status 3 and can be told apart only by their message.
TEST(VoiceDigest, ModelFailuresEndWithTheUnavailableStatus) {
    StandInModel missing(Spoken{"x", "", "", false}, false);
    const auto unavailable = digest("text", missing);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().message, "on-device model unavailable");
    EXPECT_EQ(unavailable.error().status, 3);
    // Zero requests shows that availability is checked before respond is called; the good answer
    // held by this model must never be used.
    EXPECT_EQ(missing.requests, 0);

    // Here the model is available but respond fails, so its own error text must appear after the
    // fixed "digest failed: " prefix.
    StandInModel throwing(std::unexpected(ModelError{"context window exceeded"}));
    const auto failed = digest("text", throwing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "digest failed: context window exceeded");
    EXPECT_EQ(failed.error().status, 3);
}

// Calls join_spoken directly, without a model, so each row isolates one rule for which fields
// survive and how they are joined.
TEST(VoiceDigest, JoinsOutcomeProblemAndAnAskedQuestionWithoutRepeats) {
    struct Case {
        std::string name;
        std::string input;
        Spoken spoken;
        std::string line;
    };
    const Case cases[] = {
        {"nothing to say wins over every field",
         "Thanks? ok",
         {"Done.", "Oops.", "Anything else?", true},
         ""},
        {"all three, in order",
         "Shall I push?",
         {"I changed two files.", "The linter failed.", "Shall I push?", false},
         "I changed two files. The linter failed. Shall I push?"},
        {"a question the input never asked is not said",
         "I am done.",
         {"I am done.", "", "Do you want more?", false},
         "I am done."},
        {"a full-width question mark counts",
         "\xE5\xA5\xBD\xEF\xBC\x9F",
         {"", "", "  Push now?\n", false},
         "Push now?"},
        {"fields are trimmed and empty ones skipped",
         "x",
         {"\n  Built it.  \n", " \t", "", false},
         "Built it."},
        // Five words against a question of three, two shared: 2/3.
        {"an outcome that repeats the question is dropped",
         "Merge?",
         {"I can merge the branch today", "Tests were skipped.", "Should I merge the branch",
          false},
         "Tests were skipped. Should I merge the branch"},
        {"a problem that repeats the outcome in other order and case is dropped",
         "x",
         {"The deploy failed badly.", "BADLY, failed the deploy!", "", false},
         "The deploy failed badly."},
        {"punctuation alone has no words and is said", "x", {"...", "!!", "", false}, "... !!"},
        {"line breaks inside a field stay", "x", {"One.\nTwo.", "", "", false}, "One.\nTwo."},
    };
    // All rows run even when one fails, and the row's name is printed to identify it.
    for (const auto& c : cases) EXPECT_EQ(join_spoken(c.input, c.spoken), c.line) << c.name;
}

// Overlap is the rule that drops repeats, so moving its limit changes which fields join_spoken
// keeps.
TEST(VoiceDigest, OverlapIsSharedWordsOverTheSmallerSetAtSixtyPercent) {
    struct Case {
        std::string a;
        std::string b;
        bool overlap;
    };
    // Words are compared as sets. For "alpha beta" against six words, 2 shared over the smaller
    // set of 2 gives 1.0, while dividing by the larger set would give 2/6 and fail. "Run run RUN
    // fast" shrinks to two distinct words, both shared. The limit itself counts as overlap, so the
    // comparison must include equality at 3/5.
    const Case cases[] = {
        {"one two three four five", "one two three six seven", true},   // 3/5 = 0.6 counts
        {"one two three four five", "one two six seven eight", false},  // 2/5
        {"alpha beta", "alpha beta gamma delta epsilon zeta", true},    // the smaller set decides
        {"Run run RUN fast", "run fast", true},                         // duplicates count once
        {"...", "...", false},                                          // no words
        {"", "anything", false},
        {"\xC3\x89T\xC3\x89 2024", "\xC3\xA9t\xC3\xA9, 2024!",
         true},                                        // full lower-casing, numbers are words
        {"don't stop", "don t", true},                 // an apostrophe splits
        {"\xD9\xA3 apples", "\xD9\xA3 pears", false},  // Arabic-Indic three is a number word: 1/2
    };
    for (const auto& c : cases) EXPECT_EQ(overlaps(c.a, c.b), c.overlap) << c.a << " | " << c.b;
}

// Runs the real program. Its two outcomes without a model are silence with status 0 and an error
// with status 3.
TEST(VoiceDigest, TheProgramSaysNothingForEmptyInputAndHasNoModelOtherwise) {
    // Input of white space alone counts as empty. Status 0 here, against 3 below, shows that blank
    // input is settled before a missing model can become an error.
    for (const std::string input : {"", " \n\t\n"}) {
        const auto run = voice("digest", input);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }
    const auto run = voice("digest", "I fixed the build. Shall I push?");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    // The message is the one digest returns, with the program's name in front and a line feed
    // after it. Standard output stays empty, so a caller reading it never takes the error for a
    // line to speak.
    EXPECT_EQ(run.err, "pemu-voice: on-device model unavailable\n");
}

}  // namespace
}  // namespace pemu::voice
