#pragma once

// Regular expressions as agent manifests and redaction write them: Perl
// syntax with inline flags ((?i), (?m), (?s)), no look-around and no
// back-references (refused when compiling), matching time linear in the text.
// Without (?m), ^ and $ match only at the ends of the whole text. Classes and
// boundaries are Unicode-aware as in Python's str patterns: \d is any decimal
// digit (Nd), \w any letter, any character with a numeric value, or "_", \s
// any character str.isspace() takes, and \b and \B are boundaries between \w
// and anything else. Negated classes may stand inside brackets ([^\S\n]).
// A repeated group keeps the text of its last pass that took a character;
// Python's backtracking keeps a final empty pass instead ((a*)+b on "aab").
// A compiled expression is immutable and may be matched from any number of
// threads at once.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::engine::detect {

struct Program;

// The groups of one match: [0] is the whole match; a group that took no
// part in the match is nullopt.
using RegexMatch = std::vector<std::optional<std::string_view>>;

class Regex {
public:
    // The compiled expression, or the engine's reason for refusing it.
    static std::expected<Regex, std::string> compile(std::string_view pattern);

    const std::string& pattern() const { return pattern_; }

    // True when the expression matches somewhere in the text.
    bool search(std::string_view text) const;

    // The first (leftmost) match with its groups, if any.
    std::optional<RegexMatch> find(std::string_view text) const;

    // The text with every non-overlapping match, left to right, replaced by
    // what `replacement` makes of it.
    std::string replace_all(std::string_view text,
                            const std::function<std::string(const RegexMatch&)>& replacement) const;

private:
    std::string pattern_;
    std::shared_ptr<const Program> program_;
};

}  // namespace pemu::engine::detect
