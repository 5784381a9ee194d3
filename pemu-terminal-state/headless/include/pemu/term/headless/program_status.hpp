#pragma once
// The program status table: the latest OSC 7501 status record of each party
// that reports on a terminal (an agent, its sub-agents, the tools they run),
// condensed into one summary for the status reducer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pemu::term {

// Ordered: a summary picks the highest.
enum class ProgramState : std::uint8_t { idle = 0, done = 1, error = 2, working = 3, blocked = 4 };

inline constexpr std::uint8_t kBlockedPermission = 0;
inline constexpr std::uint8_t kBlockedQuestion = 1;
inline constexpr std::uint8_t kBlockedAuth = 2;
inline constexpr std::uint8_t kNoKind = 255;
inline constexpr std::uint8_t kNoRemoval = 255;

struct ProgramRecord {
    std::optional<std::string> app;
    std::optional<std::string> title;
    std::optional<std::string> msg;
    std::optional<std::uint8_t> progress;
    std::uint8_t kind = kNoKind;
    ProgramState state = ProgramState::idle;
    friend bool operator==(const ProgramRecord&, const ProgramRecord&) = default;
};

struct ProgramStatusSummary {
    std::optional<std::string> app;
    std::optional<std::string> title;
    std::optional<std::string> msg;
    std::optional<std::uint8_t> progress;
    std::optional<std::uint8_t> kind;
    ProgramState state = ProgramState::idle;
    friend bool operator==(const ProgramStatusSummary&, const ProgramStatusSummary&) = default;
};

inline constexpr std::size_t kProgramRecordLimit = 256;
inline constexpr std::size_t kProgramRecordTextLimit = 4087;

// Base64 with the standard alphabet, padding optional; nothing on any error.
std::optional<std::string> decode_base64_unpadded(std::string_view text);

// The reader of the `title` and `msg` values: base64 (standard alphabet,
// padding optional) of at most `max_encoded` characters decoding to at most
// `max_decoded` bytes of UTF-8 without control characters; the bidirectional
// formatting characters are removed. Error: nothing; no text: an empty
// optional inside.
std::optional<std::optional<std::string>> program_status_text(std::optional<std::string_view> value,
                                                              std::size_t max_encoded,
                                                              std::size_t max_decoded);

class ProgramStatusTable {
  public:
    // Validates one record (the OSC payload after "7501;") and updates the
    // table; true when it was accepted.
    bool apply(std::string_view text);
    std::optional<ProgramStatusSummary> summary() const;

    // Empties the table with `reason`; false (and no change) when empty.
    bool end(std::uint8_t reason);

    bool empty() const { return records_.empty(); }
    std::size_t size() const { return records_.size(); }
    std::uint64_t generation() const { return generation_; }
    // The removal reason while empty, 255 while records exist.
    std::uint8_t removal() const { return records_.empty() ? removal_ : kNoRemoval; }
    const ProgramRecord* find(const std::string& id) const;

  private:
    std::map<std::string, std::pair<ProgramRecord, std::uint64_t>> records_;
    std::uint64_t next_sequence_ = 0;
    std::uint64_t generation_ = 0;
    std::uint8_t removal_ = kNoRemoval;
};

}  // namespace pemu::term
