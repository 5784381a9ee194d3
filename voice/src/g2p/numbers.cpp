// Numbers read aloud: the word lists, and how a number token is read.

#include "pemu/voice/g2p/numbers.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "pemu/voice/g2p/engine.hpp"
#include "pemu/voice/g2p/tables.hpp"
#include "pemu/voice/g2p/text.hpp"

namespace pemu::voice::g2p::numbers {
namespace {

// Turns digit strings into lists of English words and, at the end, a whole number token into
// phonemes. The core is cardinal, which works by recursion; ordinal, year and decimal build on it
// and differ only in how they cut the number up or change its last word. They take integers that
// value has parsed, and value answers 0 for anything it can't parse. get_number strips sign and
// suffix, picks one of these readings by the token's shape and its place in the word, looks each
// word up, joins the phonemes and then applies the suffix.
constexpr std::array<std::string_view, 20> ones = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. The first two entries are never read, because cardinal takes
// everything up to 19 from the other list.
constexpr std::array<std::string_view, 10> tens = {"",      "",      "twenty",  "thirty", "forty",
                                                   "fifty", "sixty", "seventy", "eighty", "ninety"};
struct Scale {
    std::uint64_t divisor;
    std::string_view word;
};
// Must stay in descending order, since cardinal stops at the first divisor that fits. A 64-bit
// value ends near 18.4 quintillion, so no larger scale is needed.
constexpr Scale scales[] = {{1'000'000'000'000'000'000ULL, "quintillion"},
                            {1'000'000'000'000'000ULL, "quadrillion"},
                            {1'000'000'000'000ULL, "trillion"},
                            {1'000'000'000ULL, "billion"},
                            {1'000'000ULL, "million"},
                            {1'000ULL, "thousand"}};
// Matched against the last word of a cardinal only, so 21 becomes "twenty first".
constexpr std::pair<std::string_view, std::string_view> irregular_ordinals[] = {
    {"one", "first"},    {"two", "second"}, {"three", "third"},   {"five", "fifth"},
    {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
// is_number strips the first match only, so "'s" must come before "s". With the order reversed,
// "1990's" would keep its apostrophe and be refused.
constexpr std::string_view number_suffixes[] = {"ing", "'d", "ed", "'s", "st",
                                                "nd",  "rd", "th", "s"};

void append(Words& to, Words from) { to.insert(to.end(), from.begin(), from.end()); }

// Gives one piece more than there are separators, so the result is never empty: "" gives one empty
// piece and ".5" gives "" and "5". decimal relies on this when it reads the first piece.
std::vector<std::string> split_keep_empty(std::string_view s, char at) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = s.find(at, pos);
        out.emplace_back(
            s.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
        if (hit == std::string_view::npos) return out;
        pos = hit + 1;
    }
}

}  // namespace

// Returns 0 for empty input, for a stray character anywhere and for a number beyond 64 bits. A
// caller can't tell these from a real zero, and commas have to be removed beforehand.
std::uint64_t value(std::string_view digits) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return v;
}

// Splits off the largest unit and recurses on quotient and remainder, both smaller than n. For
// example, 1234 gives 1 and "thousand", then 234 gives "two hundred thirty four". No "and" is put
// in, and the result has at least one word.
Words cardinal(std::uint64_t n) {
    if (n <= 19) return {std::string(ones[n])};
    if (n <= 99) {
        Words w{std::string(tens[n / 10])};
        if (n % 10 != 0) w.emplace_back(ones[n % 10]);
        return w;
    }
    if (n <= 999) {
        Words w{std::string(ones[n / 100]), "hundred"};
        if (n % 100 != 0) append(w, cardinal(n % 100));
        return w;
    }
    // Here n is at least 1000, so some row always fits. The quotient stays below 1000, which keeps
    // the recursion on the front part shallow.
    for (const auto& scale : scales) {
        if (scale.divisor > n) continue;
        Words w = cardinal(n / scale.divisor);
        w.emplace_back(scale.word);
        if (n % scale.divisor != 0) append(w, cardinal(n % scale.divisor));
        return w;
    }
    return {};
}

// Changes only the last word of the cardinal: 20 gives "twentieth", 100 gives "one hundredth" and
// 0 gives "zeroth".
Words ordinal(std::uint64_t n) {
    Words w = cardinal(n);
    std::string& last = w.back();
    for (const auto& [word, ord] : irregular_ordinals) {
        if (last == word) {
            last = ord;
            return w;
        }
    }
    // The y is replaced, not kept: "thirty" becomes "thirt" and then "thirtieth".
    if (last.ends_with('y')) {
        last.pop_back();
        last += "ieth";
    } else {
        last += "th";
    }
    return w;
}

// Reads in two halves unless the century ends in 0 and the remainder is below 10. So 1905 is
// "nineteen oh five", 1900 "nineteen hundred" and 2010 "twenty ten", while 2005 goes to cardinal
// as "two thousand five".
Words year(std::int64_t n) {
    if (n >= 100 && n <= 9999 && ((n / 100) % 10 != 0 || n % 100 > 9)) {
        Words w = cardinal(static_cast<std::uint64_t>(n / 100));
        const auto rest = static_cast<std::uint64_t>(n % 100);
        if (rest == 0) {
            w.emplace_back("hundred");
        } else if (rest >= 10) {
            append(w, cardinal(rest));
        } else {
            w.emplace_back("oh");
            append(w, cardinal(rest));
        }
        return w;
    }
    // Negative values are read as zero, because cardinal takes an unsigned number.
    return cardinal(n < 0 ? 0 : static_cast<std::uint64_t>(n));
}

// Reads the whole part as a cardinal and the fraction digit by digit: "3.50" is "three point five"
// and ".50" is "point five zero". Pieces after a second point are ignored.
Words decimal(std::string_view s) {
    const auto pieces = split_keep_empty(s, '.');
    const std::string whole = pieces[0];
    std::string fraction = pieces.size() > 1 ? pieces[1] : std::string();
    Words w;
    // A leading point reads every digit after it, zeros included.
    if (!s.starts_with('.')) {
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        // Keeps one digit after the point, so "3.00" and "3." both end in "point zero".
        if (fraction.empty()) fraction.push_back('0');
        w = cardinal(value(whole));
    }
    w.emplace_back("point");
    // One digit at a time keeps the inner zeros: 0.05 is "zero point zero five".
    for (char c : fraction) append(w, cardinal(value(std::string_view(&c, 1))));
    return w;
}

// An amount may have at most one point with fewer than three characters after it. "3.50" passes;
// "3.125" does not, and get_number then reads it as a plain decimal.
bool is_currency(std::string_view s) {
    if (s.find('.') == std::string_view::npos) return true;
    const auto pieces = split_keep_empty(s, '.');
    return pieces.size() == 2 && character_count(pieces[1]) < 3;
}

// Needs at least one digit, allows one known suffix, and otherwise accepts only digits, commas and
// points. A minus passes only as the first character of a token that starts its word.
bool is_number(std::string_view word, bool is_head) {
    auto chars = characters(word);
    if (std::none_of(chars.begin(), chars.end(),
                     [](const std::string& c) { return is_ascii_digit(c); })) {
        return false;
    }
    for (std::string_view suffix : number_suffixes) {
        if (word.ends_with(suffix)) {
            chars = characters(word.substr(0, word.size() - suffix.size()));
            break;
        }
    }
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const std::string& c = chars[i];
        if (is_ascii_digit(c) || c == "," || c == ".") continue;
        if (c == "-" && i == 0 && is_head) continue;
        return false;
    }
    return true;
}

}  // namespace pemu::voice::g2p::numbers

namespace pemu::voice::g2p {

// Returns nothing if any word of the number has no reading. The branches below run from special to
// general, so their order decides the reading: "1999th" is caught as an ordinal before the year
// test sees it.
Reading EnglishG2P::get_number(std::string_view input,
                               const std::optional<std::string>& currency_symbol,
                               bool is_head) const {
    using namespace numbers;
    std::vector<Reading> result;
    auto extend = [&](const Words& words) {
        for (const auto& w : words) {
            // The word "point" is looked up with stress -2, a level at which apply_stress removes
            // both marks.
            if (w.empty() || w == "and") continue;
            result.push_back(lookup(w, std::nullopt,
                                    w == "point" ? std::optional<double>(-2) : std::nullopt,
                                    std::nullopt));
        }
    };
    auto extend_number = [&](std::string_view digits) { extend(cardinal(value(digits))); };

    std::string word(input);
    std::string suffix;
    std::size_t cut = word.size();
    // Takes trailing lower-case letters and apostrophes, so "1990's" splits into "1990" and "'s".
    while (cut > 0 && ((word[cut - 1] >= 'a' && word[cut - 1] <= 'z') || word[cut - 1] == '\''))
        --cut;
    suffix = word.substr(cut);
    word.resize(cut);
    if (word.starts_with('-')) {
        // A sign leaves result non-empty, which keeps "-1984" out of the year branch below.
        result.push_back(lookup("minus", std::nullopt, std::nullopt, std::nullopt));
        word.erase(0, 1);
    }
    // Tested while commas are still in place, so "1,984" is not taken for a year. num below is the
    // copy without them.
    const bool is_digit = all_ascii_digits(word);
    const Currency* money = currency_symbol ? currency(*currency_symbol) : nullptr;
    const std::string num = replace_all(word, ",", "");
    const bool has_point = word.find('.') != std::string::npos;

    if (is_digit && is_ordinal_suffix(suffix)) {
        extend(ordinal(value(word)));
    } else if (result.empty() && character_count(word) == 4 && !money && is_digit) {
        extend(year(static_cast<std::int64_t>(value(word))));
    } else if (!is_head && !has_point) {
        // A number inside a longer word, with no point, is read the way codes are: 747 is "seven
        // forty seven", 300 "three hundred" and 42 "forty two". A leading zero or more than three
        // digits means digit by digit.
        const auto chars = characters(num);
        if (num.starts_with('0') || chars.size() > 3) {
            for (const auto& c : chars) extend_number(c);
        } else if (chars.size() == 3 && num.ends_with("00")) {
            extend_number(num);
        } else if (chars.size() == 3) {
            extend_number(chars[0]);
            if (chars[1] == "0") {
                // A middle zero is read as the letter, so 505 is "five O five".
                result.push_back(lookup("O", std::nullopt, -2, std::nullopt));
                extend_number(chars[2]);
            } else {
                extend_number(chars[1] + chars[2]);
            }
        } else {
            extend_number(num);
        }
    } else if (std::count(word.begin(), word.end(), '.') >= 2 || !is_head) {
        // Several points, or a point inside a longer word: the points are silent and each piece is
        // read alone.
        for (const auto& piece : split_keep_empty(num, '.')) {
            if (piece.empty()) continue;
            const auto chars = characters(piece);
            bool later_non_zero = false;
            for (std::size_t i = 1; i < chars.size(); ++i)
                later_non_zero = later_non_zero || chars[i] != "0";
            // "10" is read as ten and "100" as one hundred, but "05" and "123" go digit by digit.
            if (piece.starts_with('0') || (chars.size() != 2 && later_non_zero)) {
                for (const auto& c : chars) extend_number(c);
            } else {
                extend_number(piece);
            }
        }
    } else if (money && is_currency(word)) {
        // At most two amounts: the first takes the main unit and the second the subunit.
        const auto pieces = split_keep_empty(num, '.');
        struct Pair {
            std::uint64_t amount;
            std::string_view unit;
        };
        std::vector<Pair> pairs;
        const std::string_view units[] = {money->unit, money->subunit};
        for (std::size_t i = 0; i < pieces.size() && i < 2; ++i) {
            pairs.push_back({pieces[i].empty() ? 0 : value(pieces[i]), units[i]});
        }
        // Testing the subunit first matters for "0.00", which keeps "zero dollars". "3.00" drops
        // the cents and "0.50" drops the dollars.
        if (pairs.size() == 2) {
            if (pairs[1].amount == 0) {
                pairs.pop_back();
            } else if (pairs[0].amount == 0) {
                pairs.erase(pairs.begin());
            }
        }
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            // Pushed directly, because extend would skip this word.
            if (i > 0) result.push_back(lookup("and", std::nullopt, std::nullopt, std::nullopt));
            extend(cardinal(pairs[i].amount));
            const std::string unit(pairs[i].unit);
            // "pence" is already plural and must not get an s. Other units do, unless the amount
            // is 1.
            if (pairs[i].amount == 1 || unit == "pence") {
                result.push_back(lookup(unit, std::nullopt, std::nullopt, std::nullopt));
            } else {
                result.push_back(stem_s(unit + "s", "", std::nullopt, std::nullopt));
            }
        }
    } else if (is_digit) {
        extend(cardinal(value(word)));
    } else if (has_point) {
        extend(decimal(num));
    } else if (is_ordinal_suffix(suffix)) {
        // Reached by ordinals with commas, such as "1,000th", which fail the digit test above.
        extend(ordinal(value(num)));
    } else {
        extend(cardinal(value(num)));
    }

    if (result.empty()) return std::nullopt;
    std::string phonemes;
    for (std::size_t i = 0; i < result.size(); ++i) {
        if (!result[i]) return std::nullopt;
        if (i > 0) phonemes += ' ';
        phonemes += *result[i];
    }
    // The ending is added to the joined string, so only the last word is inflected: "1990s" adds
    // it after "ninety".
    if (suffix == "s" || suffix == "'s") return suffix_s(phonemes);
    if (suffix == "ed" || suffix == "'d") return suffix_ed(phonemes);
    if (suffix == "ing") return suffix_ing(phonemes);
    return phonemes;
}

}  // namespace pemu::voice::g2p
