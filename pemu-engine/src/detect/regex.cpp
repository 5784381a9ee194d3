// The regular-expression engine of manifests and redaction: a parser to a
// small tree, a compiler to a thread program and a Pike machine that runs
// every thread in step, so matching time is linear in the text whatever the
// expression. Classes are sets of code-point ranges built with ICU.

#include "pemu/engine/detect/regex.hpp"

#include <unicode/uniset.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace pemu::engine::detect {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// These hold between two characters and take none. The value travels through Inst::y as an int and
// Machine::add casts it back before calling holds().
enum class Assertion : std::uint8_t { line_begin, line_end, text_begin, text_end, word, not_word };

// A set takes one character and a match ends its thread. The other four are empty moves, which
// Machine::add follows without advancing in the text, so a thread list holds nothing but set and
// match instructions.
enum class Op : std::uint8_t { set, split, jmp, save, assert_, match };

// The meaning of x and y depends on op. A split tries x before y, and that order is what makes one
// alternative win over another.
struct Inst {
    Op op;
    int x = 0;  // set: index of its ranges; split, jmp: the preferred target; save: slot
    int y = 0;  // split: the other target; assert: the assertion
};

// Jump targets are indexes into insts, not pointers, so they stay good while the vector grows
// during compilation. Matching only reads the program; everything that changes during a match
// lives in Machine.
struct Program {
    std::vector<Inst> insts;
    std::vector<Ranges> sets;
    // Group g keeps its start in slot 2g and its end in slot 2g+1, with group 0 as the whole
    // match. A pattern with one group therefore has four slots.
    int slots = 2;  // two per group, the whole match included
};

namespace {

// Counted repeats are unrolled, so nesting multiplies: (?:a{1000}){1000} would need a million
// instructions. This limit ends such a compile early, and it also bounds the memory of a Machine,
// which grows with the instruction count times the slots.
constexpr std::size_t max_insts = 1 << 16;
// Applies to each count on its own; a product of nested counts is held down by max_insts.
constexpr int max_repeat = 1000;
constexpr char32_t replacement_char = 0xFFFD;

// ---- character sets ----

Ranges ranges_of(const icu::UnicodeSet& set) {
    // ICU lists its ranges in ascending order without overlap, and contains() needs exactly that
    // for its binary search.
    Ranges out;
    out.reserve(static_cast<std::size_t>(set.getRangeCount()));
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        out.emplace_back(static_cast<char32_t>(set.getRangeStart(i)),
                         static_cast<char32_t>(set.getRangeEnd(i)));
    }
    return out;
}

// Expects sorted, disjoint ranges. The search finds the first range that starts above c, so the
// one before it is the sole candidate. With 0-9 and A-Z, ':' (0x3A) lands on A-Z, steps back to
// 0-9 and fails against 0x39. An empty set, or a c below the first range, gives begin() and so
// false.
bool contains(const Ranges& r, char32_t c) {
    auto it = std::upper_bound(r.begin(), r.end(), c,
                               [](char32_t v, const auto& range) { return v < range.first; });
    return it != r.begin() && c <= std::prev(it)->second;
}

icu::UnicodeSet from_pattern(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    return icu::UnicodeSet(icu::UnicodeString::fromUTF8(pattern), status);
}

// Word characters as Python's str patterns take them: letters, anything with
// a numeric value, and the underscore.
const icu::UnicodeSet& word_set() {
    // Building a property set is costly, so this set and its two siblings below are made on first
    // use and then shared. They are const, and a caller that needs a negation must copy first.
    static const icu::UnicodeSet set =
        from_pattern("[\\p{L}\\p{N}\\p{Numeric_Type=Decimal}\\p{Numeric_Type=Digit}"
                     "\\p{Numeric_Type=Numeric}_]");
    return set;
}
const icu::UnicodeSet& digit_set() {
    static const icu::UnicodeSet set = from_pattern("[\\p{Nd}]");
    return set;
}
// White space as str.isspace() has it: the ASCII separators 0x1C to 0x1F
// included, and every character of a space category or bidirectional class.
const icu::UnicodeSet& space_set() {
    static const icu::UnicodeSet set =
        from_pattern("[\\u0009-\\u000D\\u001C-\\u0020\\p{Zs}\\p{Bidi_Class=WS}"
                     "\\p{Bidi_Class=B}\\p{Bidi_Class=S}]");
    return set;
}
const Ranges& word_ranges() {
    // Word-boundary tests run for many text positions, so they go through the same flat ranges as
    // compiled sets.
    static const Ranges r = ranges_of(word_set());
    return r;
}

bool is_word(char32_t c) { return contains(word_ranges(), c); }

// Letter case as Python's str patterns compare it under (?i): two characters
// are the same when their simple lower-case forms are, or when those forms
// are one of the few sets of lower-case letters that share an upper case.
// The characters whose key is not themselves, with their keys.
const std::vector<std::pair<char32_t, char32_t>>& case_keys() {
    // Built once by a scan of the code points and kept in ascending order of the character. Most
    // characters are their own key and are left out, which keeps the two passes of close_case()
    // short.
    static const std::vector<std::pair<char32_t, char32_t>> keys = [] {
        // Each row is one group of equal lower-case letters, with its key first and 0 as padding.
        // The long s U+017F is already lower case, so lower-casing alone would not join it to 's';
        // its row turns it into 0x73.
        static constexpr char32_t same_upper[][3] = {
            {0x69, 0x131, 0},     {0x73, 0x17f, 0},     {0xb5, 0x3bc, 0},   {0x345, 0x3b9, 0x1fbe},
            {0x390, 0x1fd3, 0},   {0x3b0, 0x1fe3, 0},   {0x3b2, 0x3d0, 0},  {0x3b5, 0x3f5, 0},
            {0x3b8, 0x3d1, 0},    {0x3ba, 0x3f0, 0},    {0x3c0, 0x3d6, 0},  {0x3c1, 0x3f1, 0},
            {0x3c2, 0x3c3, 0},    {0x3c6, 0x3d5, 0},    {0x1e61, 0x1e9b, 0}, {0xfb05, 0xfb06, 0},
        };
        // Runs after lower-casing, since the rows list lower-case forms. A character in no row is
        // its own key.
        auto canonical = [](char32_t c) {
            for (const auto& set : same_upper) {
                for (char32_t m : set) {
                    if (m != 0 && m == c) return set[0];
                }
            }
            return c;
        };
        std::vector<std::pair<char32_t, char32_t>> out;
        // Every cased character lies below U+20000.
        for (char32_t c = 0; c < 0x20000; ++c) {
            // The Kelvin sign U+212A lower-cases to 'k', so it is stored with key 0x6B, while 'k'
            // itself is equal to its key and is not stored.
            const char32_t key = canonical(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
            if (key != c) out.emplace_back(c, key);
        }
        return out;
    }();
    return keys;
}

// Adds every character that (?i) takes as equal to a member of the set.
void close_case(icu::UnicodeSet& set) {
    icu::UnicodeSet keys;
    for (const auto& [c, key] : case_keys()) {
        if (set.contains(static_cast<UChar32>(c))) keys.add(static_cast<UChar32>(key));
    }
    // Members that are their own key have no entry in case_keys(), so they must be put in here.
    // Without this, {k} would not gain 'K'.
    keys.addAll(set);
    set.addAll(keys);
    for (const auto& [c, key] : case_keys()) {
        if (keys.contains(static_cast<UChar32>(key))) set.add(static_cast<UChar32>(c));
    }
}

// The code point at `pos` and its length in bytes; a byte that starts no
// valid sequence is U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) return {b, 1};
    std::size_t n;
    char32_t c;
    // Lead bytes C0 and C1 could only begin an overlong form and F5 upwards would pass U+10FFFF,
    // so they fall to the last branch together with stray continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, c = b & 0x07;
    } else {
        return {replacement_char, 1};
    }
    if (pos + n > s.size()) return {replacement_char, 1};
    for (std::size_t i = 1; i < n; ++i) {
        const auto cb = static_cast<unsigned char>(s[pos + i]);
        // A broken sequence uses up just its first byte, so a good character after it is not
        // swallowed: E2 82 'a' reads as U+FFFD, U+FFFD, 'a'.
        if ((cb & 0xC0) != 0x80) return {replacement_char, 1};
        c = (c << 6) | (cb & 0x3F);
    }
    // Two-byte forms need no overlong check, as the lead byte range starts at C2. E0 80 80 would
    // decode to 0 and is refused here, and so are the surrogates.
    const bool overlong = (n == 3 && c < 0x800) || (n == 4 && c < 0x10000);
    if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {replacement_char, 1};
    return {c, n};
}

// The code point that ends just before `pos`, if any.
std::optional<char32_t> decode_before(std::string_view s, std::size_t pos) {
    if (pos == 0) return std::nullopt;
    for (std::size_t back = 1; back <= 4 && back <= pos; ++back) {
        const auto b = static_cast<unsigned char>(s[pos - back]);
        if ((b & 0xC0) == 0x80 && back < 4) continue;
        const auto [c, n] = decode(s, pos - back);
        // The sequence counts only if it ends exactly at pos. For 'a' followed by a stray 0x80,
        // the step back reaches 'a', whose length 1 is not 2, so the character before pos is
        // U+FFFD and not 'a'.
        return n == back ? c : replacement_char;
    }
    return replacement_char;
}

// ---- the tree ----

struct Node {
    enum class Kind : std::uint8_t { empty, set, concat, alt, repeat, capture, assertion };
    Kind kind = Kind::empty;
    icu::UnicodeSet set;
    std::vector<Node> kids;
    int min = 0, max = -1;  // repeat; -1: no upper bound
    bool greedy = true;
    // The number of a capture, counted from 1. On a repeat it holds the mark -1 instead, which
    // Parser::repeat() reads.
    int group = 0;
    Assertion assertion = Assertion::text_begin;
};

// Flags act while the tree is built and leave no trace in the program: icase widens sets,
// multiline picks the assertion and dotall decides whether '.' takes a newline.
struct Flags {
    bool icase = false;
    bool multiline = false;
    bool dotall = false;
};

// A recursive-descent parser with one cursor, i_, into the decoded pattern. Methods report trouble
// through fail() and callers look at error_, because an empty optional<Node> can also mean that an
// item produced no node. An object is good for one parse(), since cursor and group count are not
// reset.
class Parser {
public:
    // Decoding first lets the rest of the parser look ahead by whole characters. A malformed byte
    // in the pattern becomes U+FFFD and so matches malformed bytes in the text, which decode()
    // reads the same way.
    explicit Parser(std::string_view pattern) {
        for (std::size_t i = 0; i < pattern.size();) {
            const auto [c, n] = decode(pattern, i);
            p_.push_back(c);
            i += n;
        }
    }

    std::expected<Node, std::string> parse() {
        Flags flags;
        Node n = alternation(flags);
        if (!error_.empty()) return std::unexpected(error_);
        // Without an error, alternation() stops at the end or at a ')'. At the top level no group
        // is open, so anything left over starts with an unmatched ')'.
        if (i_ < p_.size()) return std::unexpected(std::string("unbalanced parenthesis"));
        return n;
    }
    // Complete only once parse() has returned, as groups are counted when their opening
    // parenthesis is read.
    int groups() const { return groups_; }

private:
    std::vector<char32_t> p_;
    std::size_t i_ = 0;
    int groups_ = 0;
    std::string error_;

    // An error also ends the parsing loops, which lets the recursion unwind without taking more
    // input.
    bool more() const { return i_ < p_.size() && error_.empty(); }
    bool at(char32_t c) const { return i_ < p_.size() && p_[i_] == c; }
    bool fail(std::string why) {
        // The first reason is kept. Callers further out may fail again as a result, and their
        // message would hide the real cause.
        if (error_.empty()) error_ = std::move(why);
        return false;
    }

    static Node set_node(icu::UnicodeSet set, const Flags& f) {
        // Case is closed here, at parse time, so the machine compares plain ranges and needs no
        // case rule of its own.
        if (f.icase) close_case(set);
        Node n;
        n.kind = Node::Kind::set;
        n.set = std::move(set);
        return n;
    }
    static Node assertion(Assertion a) {
        Node n;
        n.kind = Node::Kind::assertion;
        n.assertion = a;
        return n;
    }

    // Takes the flags by value but hands the same copy to each branch. In a|(?i)b|c the flag
    // therefore also covers c, and it is gone when the enclosing group ends.
    Node alternation(Flags flags) {
        std::vector<Node> alts;
        alts.push_back(concatenation(flags));
        while (more() && at('|')) {
            ++i_;
            alts.push_back(concatenation(flags));
        }
        if (alts.size() == 1) return std::move(alts.front());
        Node n;
        n.kind = Node::Kind::alt;
        n.kids = std::move(alts);
        return n;
    }

    // Flags set inside a group, as (?i), hold to the group's end.
    Node concatenation(Flags& flags) {
        Node n;
        n.kind = Node::Kind::concat;
        while (more() && !at('|') && !at(')')) {
            const char32_t c = p_[i_];
            if (c == '*' || c == '+' || c == '?' || (c == '{' && counted_ahead())) {
                if (n.kids.empty()) {
                    fail("nothing to repeat");
                    break;
                }
                if (!repeat(n.kids.back())) break;
                continue;
            }
            std::optional<Node> atom_node = atom(flags);
            if (!error_.empty()) break;
            // An item such as (?i) or \E yields no node and no error, and nothing is added for it.
            if (atom_node) n.kids.push_back(std::move(*atom_node));
        }
        return n;
    }

    // Whether "{" starts a counted repeat here; otherwise it is a literal.
    bool counted_ahead() const {
        std::size_t j = i_ + 1;
        // A digit is needed on at least one side of the comma: {2}, {2,} and {,5} are repeats,
        // while {,} and {x} are read as ordinary characters.
        bool digits = false;
        while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j, digits = true;
        if (j < p_.size() && p_[j] == ',') {
            ++j;
            while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j, digits = true;
        }
        return digits && j < p_.size() && p_[j] == '}';
    }

    // Gives -1 when no digit is present, which the caller reads as an open bound.
    int number() {
        long v = -1;
        while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') {
            v = (v < 0 ? 0 : v) * 10 + static_cast<long>(p_[i_] - '0');
            // Holds the value at 1001 however many digits follow, so it cannot overflow and still
            // fails the limit test in repeat().
            if (v > max_repeat) v = max_repeat + 1;
            ++i_;
        }
        return static_cast<int>(v);
    }

    // Wraps the target in a repeat node in place. The caller has made sure that a repeat sign is
    // at the cursor and, for '{', that counted_ahead() holds, so the closing brace can be skipped
    // unchecked.
    bool repeat(Node& target) {
        if (target.kind == Node::Kind::repeat && target.kids.size() == 1 && target.group == -1) {
            return fail("multiple repeat");
        }
        int min = 0, max = -1;
        const char32_t c = p_[i_++];
        if (c == '+') {
            min = 1;
        } else if (c == '?') {
            max = 1;
        } else if (c == '{') {
            min = number();
            if (at(',')) {
                ++i_;
                max = number();
            } else {
                max = min;
            }
            ++i_;  // "}"
            // A missing lower bound means zero: {,5} comes out as min 0, max 5. A missing upper
            // bound stays -1, so {3,} has no limit.
            if (min < 0) min = 0;
            if (min > max_repeat || max > max_repeat) return fail("bad repetition operator");
            if (max >= 0 && max < min) return fail("min repeat greater than max repeat");
        }
        Node n;
        n.kind = Node::Kind::repeat;
        n.min = min;
        n.max = max;
        n.group = -1;  // marks a repeat written directly, for "multiple repeat"
        if (at('?')) {
            ++i_;
            n.greedy = false;
        }
        if (at('*') || at('+') || at('?') || (at('{') && counted_ahead())) {
            return fail("multiple repeat");
        }
        n.kids.push_back(std::move(target));
        target = std::move(n);
        return true;
    }

    std::optional<Node> atom(Flags& flags) {
        const char32_t c = p_[i_++];
        switch (c) {
            case '(': return group(flags);
            case '[': return bracket(flags);
            case '.': {
                // Built directly and not through set_node(), since a set of everything, with or
                // without the newline, gains nothing from case closing.
                icu::UnicodeSet all(0, 0x10FFFF);
                if (!flags.dotall) all.remove(U'\n');
                Node n;
                n.kind = Node::Kind::set;
                n.set = std::move(all);
                return n;
            }
            case '^': return assertion(flags.multiline ? Assertion::line_begin : Assertion::text_begin);
            case '$': return assertion(flags.multiline ? Assertion::line_end : Assertion::text_end);
            case '\\': return escape(flags);
            default: return set_node(icu::UnicodeSet(static_cast<UChar32>(c), static_cast<UChar32>(c)), flags);
        }
    }

    std::optional<Node> group(Flags& flags) {
        // The group works on its own copy, so flags changed inside do not leak out. Only the
        // (?flags) form writes the copy back.
        Flags inner = flags;
        int capture = -1;
        if (at('?')) {
            ++i_;
            if (at('=') || at('!') || (at('<') && i_ + 1 < p_.size() &&
                                       (p_[i_ + 1] == '=' || p_[i_ + 1] == '!'))) {
                fail("look-around is not supported");
                return std::nullopt;
            }
            if (at('P') || at('<')) {
                if (at('P')) ++i_;
                if (!at('<')) {
                    fail("unknown extension ?P" + std::string(1, i_ < p_.size() ? static_cast<char>(p_[i_]) : ' '));
                    return std::nullopt;
                }
                ++i_;
                // The name is checked but not stored; a named group is reached by its number like
                // any other.
                const std::size_t start = i_;
                while (i_ < p_.size() && p_[i_] != '>') {
                    const char32_t n = p_[i_];
                    const bool ok = n == '_' || (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') ||
                                    (i_ > start && n >= '0' && n <= '9');
                    if (!ok) break;
                    ++i_;
                }
                if (!at('>') || i_ == start) {
                    fail("bad character in group name");
                    return std::nullopt;
                }
                ++i_;
                // Numbers are given out before the body is parsed, so they follow the opening
                // parentheses: in ((a)b) the outer group is 1 and the inner one 2.
                capture = ++groups_;
            } else {
                // Flags: (?flags) for the rest of this group, (?flags:...) scoped.
                bool on = true;
                // Tells (?) and (?-), which are errors, from a group with at least one flag
                // letter. The form (?:...) leaves the loop at ':' and is not tested for it.
                bool any = false;
                for (;;) {
                    if (i_ >= p_.size()) {
                        fail("missing ), unterminated subpattern");
                        return std::nullopt;
                    }
                    const char32_t f = p_[i_++];
                    if (f == ')') {
                        if (!any) {
                            fail("missing flag");
                            return std::nullopt;
                        }
                        // Writes through the reference into the flags of the enclosing
                        // alternation, so the change covers what follows. No node results and no
                        // error is set.
                        flags = inner;
                        return std::nullopt;
                    }
                    if (f == ':') break;
                    if (f == '-' && on) {
                        on = false;
                        continue;
                    }
                    any = true;
                    if (f == 'i') {
                        inner.icase = on;
                    } else if (f == 'm') {
                        inner.multiline = on;
                    } else if (f == 's') {
                        // The letter u is accepted and changes nothing, as matching is by code
                        // point in any case.
                        inner.dotall = on;
                    } else if (f != 'u') {
                        fail("unknown flag");
                        return std::nullopt;
                    }
                }
            }
        } else {
            capture = ++groups_;
        }
        Node body = alternation(inner);
        if (!error_.empty()) return std::nullopt;
        if (!at(')')) {
            fail("missing ), unterminated subpattern");
            return std::nullopt;
        }
        ++i_;
        if (capture < 0) {
            // A group that only groups: wrap it so a repeat after it applies
            // to the whole group.
            Node n;
            n.kind = Node::Kind::concat;
            n.kids.push_back(std::move(body));
            return n;
        }
        Node n;
        n.kind = Node::Kind::capture;
        n.group = capture;
        n.kids.push_back(std::move(body));
        return n;
    }

    // \d \w \s and their negations, \p{..}; nullopt for other escapes.
    std::optional<icu::UnicodeSet> class_escape(char32_t e) {
        switch (e) {
            case 'd': return digit_set();
            case 'w': return word_set();
            case 's': return space_set();
            // complement() changes the set it is called on, so the shared set is copied first.
            case 'D': return icu::UnicodeSet(digit_set()).complement();
            case 'W': return icu::UnicodeSet(word_set()).complement();
            case 'S': return icu::UnicodeSet(space_set()).complement();
            case 'p':
            case 'P': {
                std::string name;
                if (at('{')) {
                    ++i_;
                    while (i_ < p_.size() && p_[i_] != '}') name += static_cast<char>(p_[i_++]);
                    if (!at('}')) {
                        fail("missing } in property name");
                        return icu::UnicodeSet();
                    }
                    ++i_;
                } else if (i_ < p_.size()) {
                    // The short form takes one character as the name, so \pL means the same as
                    // \p{L}.
                    name = static_cast<char>(p_[i_++]);
                }
                UErrorCode status = U_ZERO_ERROR;
                icu::UnicodeSet set(icu::UnicodeString::fromUTF8("[\\p{" + name + "}]"), status);
                if (U_FAILURE(status) || name.empty()) {
                    fail("invalid character class range: \\p{" + name + "}");
                    return icu::UnicodeSet();
                }
                if (e == 'P') set.complement();
                return set;
            }
            default: return std::nullopt;
        }
    }

    // A character given by an escape, or an error.
    std::optional<char32_t> char_escape(char32_t e, bool in_class) {
        // Reads exactly the given number of digits. Eight digits still fit in 32 bits, so
        // \UFFFFFFFF does not wrap and is caught by the range test at the end.
        auto hex = [&](std::size_t digits) -> std::optional<char32_t> {
            char32_t v = 0;
            for (std::size_t k = 0; k < digits; ++k) {
                if (i_ >= p_.size()) return std::nullopt;
                const char32_t h = p_[i_++];
                int d = h >= '0' && h <= '9' ? static_cast<int>(h - '0')
                      : h >= 'a' && h <= 'f' ? static_cast<int>(h - 'a' + 10)
                      : h >= 'A' && h <= 'F' ? static_cast<int>(h - 'A' + 10)
                                             : -1;
                if (d < 0) return std::nullopt;
                v = v * 16 + static_cast<char32_t>(d);
            }
            return v;
        };
        std::optional<char32_t> v;
        switch (e) {
            case 'n': return U'\n';
            case 't': return U'\t';
            case 'r': return U'\r';
            case 'f': return U'\f';
            case 'v': return U'\v';
            case 'a': return U'\a';
            case 'b':
                // Inside brackets \b is a backspace. Outside them escape() has already taken it as
                // a word boundary.
                if (in_class) return U'\b';
                break;
            case '0': {
                char32_t o = 0;
                // Takes up to two more octal digits: \012 gives 1, then 1 * 8 + 2 = 10, a newline.
                for (int k = 0; k < 2 && i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '7'; ++k) {
                    o = o * 8 + (p_[i_++] - '0');
                }
                return o;
            }
            case 'x':
                if (at('{')) {
                    ++i_;
                    char32_t acc = 0;
                    std::size_t count = 0;
                    while (i_ < p_.size() && p_[i_] != '}') {
                        const std::size_t before = i_;
                        const auto d = hex(1);
                        // A seventh digit or a wrong character puts the cursor back and stops, so
                        // the test for '}' fails, v stays empty and the common error below is
                        // raised.
                        if (!d || count >= 6) {
                            i_ = before;
                            break;
                        }
                        acc = acc * 16 + *d;
                        ++count;
                    }
                    if (!at('}') || count == 0) break;
                    ++i_;
                    v = acc;
                } else {
                    v = hex(2);
                }
                break;
            case 'u': v = hex(4); break;
            case 'U': v = hex(8); break;
            default:
                if (e >= '1' && e <= '9') {
                    fail("back-references are not supported");
                    return std::nullopt;
                }
                // An unknown ASCII letter is an error and not a literal, so a pattern using an
                // unsupported escape is refused instead of matching something else.
                if (e < 0x80 && ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z'))) break;
                return e;  // an escaped punctuation or non-ASCII character stands for itself
        }
        if (!v || *v > 0x10FFFF) {
            fail(std::string("bad escape \\") + static_cast<char>(e < 0x80 ? e : '?'));
            return std::nullopt;
        }
        return v;
    }

    std::optional<Node> escape(Flags& flags) {
        if (i_ >= p_.size()) {
            fail("bad escape (end of pattern)");
            return std::nullopt;
        }
        // The order matters below: assertions and quoting come first, then classes, and
        // char_escape() gets the rest and raises the error for whatever none of them knows.
        const char32_t e = p_[i_++];
        switch (e) {
            case 'b': return assertion(Assertion::word);
            case 'B': return assertion(Assertion::not_word);
            case 'A': return assertion(Assertion::text_begin);
            case 'z':
            case 'Z': return assertion(Assertion::text_end);
            case 'E': return std::nullopt;  // a stray end of quoting
            case 'Q': {
                // Quoted text runs to \E or the pattern's end.
                Node n;
                n.kind = Node::Kind::concat;
                while (i_ < p_.size() && !(p_[i_] == '\\' && i_ + 1 < p_.size() && p_[i_ + 1] == 'E')) {
                    const auto c = static_cast<UChar32>(p_[i_++]);
                    n.kids.push_back(set_node(icu::UnicodeSet(c, c), flags));
                }
                // The loop stops either at \E, which is skipped here, or at the end of the
                // pattern, where there is nothing to skip.
                if (i_ < p_.size()) i_ += 2;
                return n;
            }
            default: break;
        }
        if (auto set = class_escape(e)) {
            if (!error_.empty()) return std::nullopt;
            return set_node(std::move(*set), flags);
        }
        const auto c = char_escape(e, false);
        if (!c) return std::nullopt;
        return set_node(icu::UnicodeSet(static_cast<UChar32>(*c), static_cast<UChar32>(*c)), flags);
    }

    // These classes are ASCII, unlike \d, \w and \s, which cover Unicode. An unknown name gives
    // nullopt, which bracket() turns into an error.
    static std::optional<icu::UnicodeSet> posix(const std::string& name) {
        static const std::pair<const char*, const char*> table[] = {
            {"alnum", "[0-9A-Za-z]"}, {"alpha", "[A-Za-z]"},       {"ascii", "[\\u0000-\\u007F]"},
            {"blank", "[\\t ]"},      {"cntrl", "[\\u0000-\\u001F\\u007F]"},
            {"digit", "[0-9]"},       {"graph", "[!-~]"},          {"lower", "[a-z]"},
            {"print", "[ -~]"},       {"punct", "[!-/:-@\\[-`{-~]"},
            {"space", "[\\t-\\r ]"},  {"upper", "[A-Z]"},          {"word", "[0-9A-Za-z_]"},
            {"xdigit", "[0-9A-Fa-f]"},
        };
        for (const auto& [n, pattern] : table) {
            if (name == n) return from_pattern(pattern);
        }
        return std::nullopt;
    }

    std::optional<Node> bracket(const Flags& flags) {
        bool negated = false;
        if (at('^')) {
            ++i_;
            negated = true;
        }
        icu::UnicodeSet set;
        // A ']' in first place, also after '^', is an ordinary member: []a] holds ']' and 'a'.
        bool first = true;
        for (;;) {
            if (i_ >= p_.size()) {
                fail("unterminated character set");
                return std::nullopt;
            }
            char32_t c = p_[i_];
            if (c == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
                // Zero means there is no closing ":]", and it cannot be a real position because
                // the search starts past the opening bracket. The '[' is then taken as a plain
                // member.
                const std::size_t close = find_posix_end(i_ + 2);
                if (close != 0) {
                    std::string name;
                    for (std::size_t k = i_ + 2; k < close; ++k) name += static_cast<char>(p_[k]);
                    const bool neg = !name.empty() && name[0] == '^';
                    if (neg) name.erase(0, 1);
                    auto s = posix(name);
                    if (!s) {
                        fail("invalid character class range: [:" + name + ":]");
                        return std::nullopt;
                    }
                    if (neg) s->complement();
                    set.addAll(*s);
                    i_ = close + 2;
                    continue;
                }
            }
            // One member: a character, or a class escape.
            ++i_;
            char32_t lo = c;
            if (c == '\\') {
                if (i_ >= p_.size()) {
                    fail("unterminated character set");
                    return std::nullopt;
                }
                const char32_t e = p_[i_++];
                if (auto s = class_escape(e)) {
                    // class_escape() returns a set even when it fails, so the error has to be
                    // looked at before the set is used.
                    if (!error_.empty()) return std::nullopt;
                    set.addAll(*s);
                    continue;
                }
                const auto ch = char_escape(e, true);
                if (!ch) return std::nullopt;
                lo = *ch;
            }
            char32_t hi = lo;
            // A hyphen just before ']' is a literal, so [a-] holds 'a' and '-'. After a class
            // escape it is literal too, as that path has already gone on to the next member:
            // [\d-z] is the digits, '-' and 'z'.
            if (at('-') && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
                ++i_;
                hi = p_[i_++];
                if (hi == '\\') {
                    if (i_ >= p_.size()) {
                        fail("unterminated character set");
                        return std::nullopt;
                    }
                    const char32_t e = p_[i_++];
                    // A class has no single end point, so [a-\d] is refused. If the escape itself
                    // failed, fail() keeps that earlier reason.
                    if (class_escape(e)) {
                        fail("bad character range");
                        return std::nullopt;
                    }
                    const auto ch = char_escape(e, true);
                    if (!ch) return std::nullopt;
                    hi = *ch;
                }
                if (hi < lo) {
                    fail("bad character range");
                    return std::nullopt;
                }
            }
            set.add(static_cast<UChar32>(lo), static_cast<UChar32>(hi));
        }
        Node n = set_node(std::move(set), flags);
        // The complement must come after the case closing in set_node(). In (?i)[^a] the set first
        // becomes {a, A} and is then inverted; the other way round, 'A' would still be a member of
        // the inverted set and closing would bring 'a' back.
        if (negated) n.set.complement();
        return n;
    }

    std::size_t find_posix_end(std::size_t from) const {
        for (std::size_t k = from; k + 1 < p_.size(); ++k) {
            if (p_[k] == ':' && p_[k + 1] == ']') return k;
            const char32_t c = p_[k];
            // The name may hold '^' and small letters. Any other character ends the search, so a
            // ":]" much further on is not mistaken for the end of this one.
            if (!(c == '^' || (c >= 'a' && c <= 'z'))) return 0;
        }
        return 0;
    }
};

// ---- the program ----

class Compiler {
public:
    explicit Compiler(Program& p) : p_(p) {}

    bool emit(const Node& n) {
        if (p_.insts.size() > max_insts) return false;
        switch (n.kind) {
            case Node::Kind::empty: return true;
            case Node::Kind::set: {
                // A set repeated by a count is stored once.
                auto [it, added] = set_index_.try_emplace(&n, static_cast<int>(p_.sets.size()));
                if (added) p_.sets.push_back(ranges_of(n.set));
                push({Op::set, it->second, 0});
                return true;
            }
            case Node::Kind::assertion: push({Op::assert_, 0, static_cast<int>(n.assertion)}); return true;
            case Node::Kind::concat:
                for (const Node& k : n.kids) {
                    if (!emit(k)) return false;
                }
                return true;
            case Node::Kind::capture:
                push({Op::save, 2 * n.group, 0});
                if (!emit(n.kids.front())) return false;
                push({Op::save, 2 * n.group + 1, 0});
                return true;
            case Node::Kind::alt: {
                std::vector<std::size_t> ends;
                for (std::size_t k = 0; k < n.kids.size(); ++k) {
                    if (k + 1 < n.kids.size()) {
                        // For a|b|c the layout is split, a, jmp, split, b, jmp, c. The x of each
                        // split is the branch right after it, so earlier branches are preferred,
                        // and y is the next split or the last branch.
                        const std::size_t split = push({Op::split, 0, 0});
                        p_.insts[split].x = here();
                        if (!emit(n.kids[k])) return false;
                        // The end is not known yet, so the jump is remembered by index; a
                        // reference would go stale when later branches make insts grow.
                        ends.push_back(push({Op::jmp, 0, 0}));
                        p_.insts[split].y = here();
                    } else if (!emit(n.kids[k])) {
                        return false;
                    }
                }
                for (std::size_t e : ends) p_.insts[e].x = here();
                return true;
            }
            case Node::Kind::repeat: return emit_repeat(n);
        }
        return true;
    }

private:
    Program& p_;
    std::unordered_map<const Node*, int> set_index_;

    int here() const { return static_cast<int>(p_.insts.size()); }
    std::size_t push(Inst i) {
        p_.insts.push_back(i);
        return p_.insts.size() - 1;
    }
    // A split that prefers `body` when greedy and the way out otherwise;
    // the caller patches the way out.
    std::size_t split_to_body(bool greedy) {
        const std::size_t s = push({Op::split, 0, 0});
        if (greedy) {
            p_.insts[s].x = here();
        } else {
            p_.insts[s].y = here();
        }
        return s;
    }
    // Must get the same greedy value as the matching split_to_body(), or it would overwrite the
    // way into the body.
    void patch_out(std::size_t s, bool greedy) {
        if (greedy) {
            p_.insts[s].y = here();
        } else {
            p_.insts[s].x = here();
        }
    }

    bool emit_repeat(const Node& n) {
        const Node& body = n.kids.front();
        // The required rounds are written out one after another. With a{2,4} this gives two copies
        // of a, and the optional part below adds two more, each behind a split.
        for (int k = 0; k < n.min; ++k) {
            if (!emit(body) || p_.insts.size() > max_insts) return false;
        }
        if (n.max < 0) {
            // The jump goes back to the split, so each further round is a fresh choice. A body
            // that can match nothing does not spin there, because Machine::add visits an
            // instruction once per position.
            const int loop = here();
            const std::size_t s = split_to_body(n.greedy);
            if (!emit(body)) return false;
            push({Op::jmp, loop, 0});
            patch_out(s, n.greedy);
            return true;
        }
        std::vector<std::size_t> outs;
        for (int k = n.min; k < n.max; ++k) {
            outs.push_back(split_to_body(n.greedy));
            if (!emit(body) || p_.insts.size() > max_insts) return false;
        }
        // All the optional rounds leave to the same place. In a{2,4}, failing to take the third a
        // skips the fourth as well.
        for (std::size_t s : outs) patch_out(s, n.greedy);
        return true;
    }
};

// ---- the machine ----

struct Context {
    std::optional<char32_t> before;
    std::optional<char32_t> after;
};

bool holds(Assertion a, const Context& c) {
    switch (a) {
        case Assertion::text_begin: return !c.before;
        // Holds at the very end alone; a final newline does not count as the end without the
        // multiline flag.
        case Assertion::text_end: return !c.after;
        case Assertion::line_begin: return !c.before || *c.before == U'\n';
        case Assertion::line_end: return !c.after || *c.after == U'\n';
        case Assertion::word:
        case Assertion::not_word: {
            const bool w1 = c.before && is_word(*c.before);
            const bool w2 = c.after && is_word(*c.after);
            // A boundary exists where exactly one neighbour is a word character. Between 'b' and a
            // space the two differ, so word holds and not_word fails; at the edge of the text the
            // missing side counts as no word character.
            return (w1 != w2) == (a == Assertion::word);
        }
    }
    return false;
}

// Runs all threads side by side, one character at a time, with two lists: the threads waiting at
// this position and those for the next. List order is priority order, and the first thread to
// reach an instruction at a position keeps it, which bounds the work per character by the program
// size.
class Machine {
public:
    Machine(const Program& p, int slots) : p_(p), slots_(slots) {
        const std::size_t n = p.insts.size();
        visited_.assign(n, 0);
        for (List* l : {&a_, &b_}) {
            // An instruction enters a list at most once per position, so n entries suffice and
            // add() can write captures without checking for room. Thread t owns the slots_ values
            // starting at t * slots_.
            l->pcs.reserve(n);
            l->caps.resize(n * static_cast<std::size_t>(slots_));
        }
        scratch_.assign(static_cast<std::size_t>(slots_), npos);
    }

    // The first match at or after `from`; its slots in `out`.
    bool run(std::string_view text, std::size_t from, bool first_only, std::vector<std::size_t>& out) {
        List* clist = &a_;
        List* nlist = &b_;
        clist->pcs.clear();
        bool matched = false;
        std::size_t pos = from;
        // Looks at the real character before from, so a search that resumes in the middle of the
        // text does not take that place for the beginning.
        Context ctx{decode_before(text, pos), std::nullopt};
        // Moves off 0, the initial value of visited_, so that no instruction looks visited
        // already.
        ++generation_;
        for (;;) {
            std::size_t len = 0;
            char32_t c = 0;
            if (pos < text.size()) {
                std::tie(c, len) = decode(text, pos);
                ctx.after = c;
            } else {
                ctx.after = std::nullopt;
            }
            // A new attempt starts at each position until something has matched, which yields the
            // leftmost match. It joins after the threads already in the list and under the same
            // generation, so older attempts keep priority and an instruction they hold is not
            // added twice.
            if (!matched) {
                std::fill(scratch_.begin(), scratch_.end(), npos);
                add(*clist, 0, scratch_.data(), pos, ctx);
            }
            // An empty list alone is no reason to stop, since a later position may still start a
            // match.
            if (clist->pcs.empty() && (matched || pos >= text.size())) break;
            // From here to the next pass of the loop, all calls of add() share this generation.
            // They must therefore share position and context as well, because an assertion that
            // failed once is not tried again.
            ++generation_;
            nlist->pcs.clear();
            // These neighbours have to equal what ctx holds in the next round: c before, and the
            // following character, if any, after.
            Context next_ctx{c, std::nullopt};
            if (pos < text.size() && pos + len < text.size()) {
                next_ctx.after = decode(text, pos + len).first;
            }
            for (std::size_t t = 0; t < clist->pcs.size(); ++t) {
                const int pc = clist->pcs[t];
                std::size_t* caps = clist->at(t, slots_);
                const Inst& inst = p_.insts[static_cast<std::size_t>(pc)];
                if (inst.op == Op::match) {
                    matched = true;
                    out.assign(caps, caps + slots_);
                    if (first_only) return true;
                    // Threads earlier in the list have already moved to nlist and may still
                    // replace this result, which is how a+ grows over "aa". Later ones are
                    // dropped: for a|ab on "ab" the first branch matches after 'a', the thread
                    // waiting for 'b' is cut and the result is "a".
                    break;  // lower-priority threads are cut
                }
                if (pos < text.size() && contains(p_.sets[static_cast<std::size_t>(inst.x)], c)) {
                    add(*nlist, pc + 1, caps, pos + len, next_ctx);
                }
            }
            // Only the pointers change places; the old list is cleared before it is filled again.
            std::swap(clist, nlist);
            if (pos >= text.size()) break;
            pos += len;
            ctx.before = c;
        }
        return matched;
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    struct List {
        std::vector<int> pcs;
        std::vector<std::size_t> caps;
        std::size_t* at(std::size_t t, int slots) { return caps.data() + t * static_cast<std::size_t>(slots); }
    };

    // Work for the explicit stack in add(), which stands in for recursion so that a long run of
    // empty moves cannot exhaust the call stack.
    struct Frame {
        int pc;
        int slot;  // >= 0: restore this slot to `value` instead
        std::size_t value;
    };

    const Program& p_;
    int slots_;
    List a_, b_;
    std::vector<unsigned> visited_;
    unsigned generation_ = 0;
    std::vector<std::size_t> scratch_;
    std::vector<Frame> stack_;
    std::vector<std::size_t> caps_;

    // Follows the empty moves from `pc0` at `pos`, adding the threads that
    // wait on a character (or match) to `list` in priority order.
    void add(List& list, int pc0, const std::size_t* caps_in, std::size_t pos, const Context& ctx) {
        // Works on a copy, since the captures passed in belong to a thread or to scratch_ and are
        // altered along the way.
        caps_.assign(caps_in, caps_in + slots_);
        stack_.clear();
        stack_.push_back({pc0, -1, 0});
        while (!stack_.empty()) {
            const Frame f = stack_.back();
            stack_.pop_back();
            if (f.slot >= 0) {
                caps_[static_cast<std::size_t>(f.slot)] = f.value;
                continue;
            }
            const auto pc = static_cast<std::size_t>(f.pc);
            // Besides avoiding duplicates, this ends loops made purely of empty moves, such as the
            // one (?:a*)* contains.
            if (visited_[pc] == generation_) continue;
            visited_[pc] = generation_;
            const Inst& inst = p_.insts[pc];
            switch (inst.op) {
                case Op::jmp: stack_.push_back({inst.x, -1, 0}); break;
                case Op::split:
                    // The stack is last in, first out, so y goes in first and everything reachable
                    // from x is listed before it.
                    stack_.push_back({inst.y, -1, 0});
                    stack_.push_back({inst.x, -1, 0});
                    break;
                case Op::save:
                    // A machine made with two slots skips the saves of inner groups and so copies
                    // less for each thread.
                    if (inst.x < slots_) {
                        // The old value lies below the continuation on the stack. It comes back
                        // once all paths through this save are done, so a lower-priority
                        // alternative does not see a capture it did not make.
                        stack_.push_back({0, inst.x, caps_[static_cast<std::size_t>(inst.x)]});
                        caps_[static_cast<std::size_t>(inst.x)] = pos;
                    }
                    stack_.push_back({f.pc + 1, -1, 0});
                    break;
                case Op::assert_:
                    if (holds(static_cast<Assertion>(inst.y), ctx)) stack_.push_back({f.pc + 1, -1, 0});
                    break;
                case Op::set:
                case Op::match: {
                    list.pcs.push_back(f.pc);
                    std::copy(caps_.begin(), caps_.end(), list.at(list.pcs.size() - 1, slots_));
                    break;
                }
            }
        }
    }
};

// A null out asks just whether there is a match and lets the machine stop at the first one. When
// out is given, groups must be true, because all p.slots are read below. The views written to out
// point into text and are valid as long as it is.
bool match_at(const Program& p, std::string_view text, std::size_t from, bool groups, RegexMatch* out) {
    // The machine is built anew for each call, so calls that share one program do not share any
    // changing state.
    Machine m(p, groups ? p.slots : 2);
    std::vector<std::size_t> slots;
    if (!m.run(text, from, out == nullptr, slots)) return false;
    if (out != nullptr) {
        out->assign(static_cast<std::size_t>(p.slots / 2), std::nullopt);
        for (std::size_t g = 0; g < out->size(); ++g) {
            const std::size_t b = slots[2 * g], e = slots[2 * g + 1];
            // In (a)|(b) on "a" the second group takes no part; its slots keep the unset value and
            // its entry stays nullopt, while an empty but matched group gets an empty view.
            if (b != static_cast<std::size_t>(-1) && e != static_cast<std::size_t>(-1)) {
                (*out)[g] = text.substr(b, e - b);
            }
        }
    }
    return true;
}

}  // namespace

// Wraps the tree's code between the saves of group 0 and ends it with match. For (a)b that is save
// 0, save 2, set a, save 3, set b, save 1, match, with four slots. Errors of the parser are passed
// on as they are.
std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
    Parser parser(pattern);
    auto tree = parser.parse();
    if (!tree) return std::unexpected(tree.error());
    auto program = std::make_shared<Program>();
    program->slots = 2 * (parser.groups() + 1);
    Compiler compiler(*program);
    program->insts.push_back({Op::save, 0, 0});
    // emit() tests the size before it adds, so the last instructions may pass the limit unseen;
    // the second test catches that.
    if (!compiler.emit(*tree) || program->insts.size() > max_insts) {
        return std::unexpected(std::string("pattern too large - compile failed"));
    }
    program->insts.push_back({Op::save, 1, 0});
    program->insts.push_back({Op::match, 0, 0});
    Regex r;
    r.pattern_ = std::string(pattern);
    r.program_ = std::move(program);
    return r;
}

bool Regex::search(std::string_view text) const { return match_at(*program_, text, 0, false, nullptr); }

// An empty optional means no match. Otherwise entry 0 is the whole match and is set, and the views
// refer to the caller's text.
std::optional<RegexMatch> Regex::find(std::string_view text) const {
    RegexMatch m;
    if (!match_at(*program_, text, 0, true, &m)) return std::nullopt;
    return m;
}

// Searches again from the end of each match and copies the text between matches unchanged. With x*
// and "-" on "abc" it finds an empty match before each letter and one at the end, giving
// "-a-b-c-".
std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const RegexMatch&)>& replacement) const {
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    RegexMatch m;
    // The bound includes text.size(), since an empty match at the very end counts as well.
    while (from <= text.size() && match_at(*program_, text, from, true, &m)) {
        // The match is a view into text, so the difference of the pointers is its offset. That
        // offset is absolute even when the search began at from.
        const auto begin = static_cast<std::size_t>(m[0]->data() - text.data());
        const auto end = begin + m[0]->size();
        out.append(text.substr(copied, begin - copied));
        out.append(replacement(m));
        copied = end;
        if (end == begin) {
            // An empty match: step over one character so the search moves on.
            if (end >= text.size()) break;
            // Steps by a whole character, so the next search does not begin inside a UTF-8
            // sequence. The character is copied here because copied moves past it.
            const auto n = decode(text, end).second;
            out.append(text.substr(end, n));
            copied = end + n;
            from = end + n;
        } else {
            from = end;
        }
    }
    // Holds the tail after the last match, or the whole text when nothing matched.
    if (copied < text.size()) out.append(text.substr(copied));
    return out;
}

}  // namespace pemu::engine::detect
