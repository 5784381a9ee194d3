#pragma once

// The digest of an agent's turn: the language model's structured answer,
// joined into one spoken line without repeats or an unasked question.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pemu::voice {

// What the model fills in for one turn.
struct Spoken {
    std::string outcome;
    std::string problem;
    std::string question;
    bool nothing_to_say = false;
};

// The instructions the model gets once per run.
extern const std::string_view digest_instructions;
// What comes before the agent's messages in the prompt.
inline constexpr std::string_view digest_prompt_head = "The agent's messages:\n";

struct ModelError {
    std::string description;
};

// The on-device language model. Linux has none; the seam lets the joining
// rules run against a stand-in.
class LanguageModel {
  public:
    virtual ~LanguageModel() = default;
    virtual bool available() const = 0;
    // One request: the instructions and the prompt, answered with a Spoken
    // record by guided generation.
    virtual std::expected<Spoken, ModelError> respond(std::string_view instructions,
                                                      std::string_view prompt) = 0;
};

// The system's default model (never available on this platform).
std::unique_ptr<LanguageModel> system_language_model();

struct DigestFailure {
    std::string message;
    int status;
};

// The line to speak for the trimmed text of the agent's messages, possibly
// empty; the failure carries the message and status the command ends with.
std::expected<std::string, DigestFailure> digest(std::string_view text, LanguageModel& model);

// The model's answer joined into the line to speak; `text` is the input
// (only it decides whether a question was asked).
std::string join_spoken(std::string_view text, const Spoken& spoken);

// Whether the two texts share at least 60 % of the smaller set of words.
bool overlaps(std::string_view a, std::string_view b);

// The digest command over the model given.
void run_digest(LanguageModel& model);

}  // namespace pemu::voice
