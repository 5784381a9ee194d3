// Word lookup in the gold and silver lexicons, with case variants, per-tag
// readings, fixed readings of a few function words, spelling, inflected
// forms and the last-resort reading of a piece of an unknown word.

#include <algorithm>

#include "pemu/voice/g2p/engine.hpp"
#include "pemu/voice/g2p/stress.hpp"
#include "pemu/voice/g2p/tables.hpp"
#include "pemu/voice/g2p/text.hpp"

namespace pemu::voice::g2p {
namespace {

// Both a missing entry and one whose value is not a string give an empty reading, so callers can
// pass the result of a find straight in without a null check.
Reading string_of(const json::Value* v) {
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

bool has(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

std::string without_char(std::string s, char c) {
    std::erase(s, c);
    return s;
}

}  // namespace

// Lexicon entries can be keyed by a broad class as well as by an exact tag, so "VBD" becomes
// "VERB" and "RBR" becomes "ADV". A tag outside the four families comes back unchanged, and an
// empty tag stays empty.
std::optional<std::string> parent_tag(const std::optional<std::string>& tag) {
    if (!tag) return std::nullopt;
    if (tag->starts_with("VB")) return "VERB";
    if (tag->starts_with("NN")) return "NOUN";
    if (tag->starts_with("ADV") || tag->starts_with("RB")) return "ADV";
    if (tag->starts_with("ADJ") || tag->starts_with("JJ")) return "ADJ";
    return tag;
}

// Tries the exact spelling first, then a single case variant: "Hello" falls back to "hello", and
// "paris" to "Paris". Words in full or mixed capitals get no variant here, so callers that want
// "HELLO" to match must lower it first. The result points into the lexicon, and null means no
// entry.
const json::Value* EnglishG2P::entry(std::string_view word, bool gold) const {
    const json::Object& lexicon = gold ? golds_ : silvers_;
    if (const auto* v = lexicon.find(word)) return v;
    // A single character must match exactly, which keeps a capital letter's entry apart from that
    // of the lower-case word.
    if (character_count(word) < 2) return nullptr;
    const std::string low = lower(word);
    if (word == capitalize(low) && word != low) return lexicon.find(low);
    if (word == low) {
        const std::string cap = capitalize(word);
        // The first test avoids repeating the same search when capitalizing changes nothing. The
        // second accepts only a capital form that survives lowering and capitalizing again.
        if (cap != word && cap == capitalize(lower(cap))) return lexicon.find(cap);
    }
    return nullptr;
}

// Spells the word by joining the gold readings of its upper-case letters. Dots, digits and other
// non-letters are skipped, but one letter without a string entry makes the whole spelling fail
// rather than leave a gap.
Reading EnglishG2P::get_nnp(std::string_view word) const {
    std::string joined;
    for (const auto& ch : characters(word)) {
        if (!is_letter(ch)) continue;
        auto letter = string_of(entry(upper(ch), true));
        if (!letter) return std::nullopt;
        joined += *letter;
    }
    auto stressed = apply_stress(joined, 0);
    if (!stressed) return std::nullopt;
    std::u32string s = scalars(*stressed);
    // After the stress pass, the last secondary mark becomes primary, so the main stress of a
    // spelled word falls towards its end.
    const auto last = s.rfind(secondary_stress);
    if (last != std::u32string::npos) s[last] = primary_stress;
    return utf8(s);
}

// Reads a word from gold, then silver, picks the reading that suits the tag, and spells the word
// out if nothing usable is found. The requested stress applies only to a lexicon reading; a
// spelled one is returned as get_nnp built it.
Reading EnglishG2P::lookup(std::string_view input, const std::optional<std::string>& tag,
                           std::optional<double> stress,
                           const std::optional<TokenContext>& ctx) const {
    std::string word(input);
    bool marked = false;
    // A word in capitals that gold lacks is retried in lower case. If it is also tagged NNP it is
    // marked as a possible acronym, which bars silver and sets a stricter test on the reading
    // below.
    if (word == upper(word) && !entry(word, true)) {
        word = lower(word);
        marked = tag && *tag == "NNP";
    }
    const json::Value* value = entry(word, true);
    if (!value && !marked) value = entry(word, false);
    Reading phonemes;
    if (value && value->is_object()) {
        const json::Object& tags = value->as_object();
        std::string key = "DEFAULT";
        // The "None" reading wins over any tag, but only when a context exists and does not know
        // the next sound. Without a context the choice goes by tag alone: exact tag, then its
        // parent, then "DEFAULT".
        if (ctx && !ctx->future_vowel && tags.contains("None")) {
            key = "None";
        } else if (!tag) {
            key = "DEFAULT";
        } else if (tags.contains(*tag)) {
            key = *tag;
        } else if (auto parent = parent_tag(tag); parent && tags.contains(*parent)) {
            key = *parent;
        }
        phonemes = string_of(tags.find(key));
    } else {
        phonemes = string_of(value);
    }
    // For a marked word, a reading without primary stress is discarded, so the word is spelled
    // instead of being read as a weak ordinary word.
    if (marked && phonemes && !has(*phonemes, "\u02C8")) phonemes.reset();
    if (!phonemes) {
        // Spelling still works after the word was lowered, because get_nnp raises each letter
        // again.
        if (auto spelled = get_nnp(word)) return spelled;
        return std::nullopt;
    }
    return apply_stress(phonemes, stress);
}

// True means that lookup is worth calling, not that an entry exists: single ASCII letters and
// words such as "xDVD" count because lookup can spell them.
bool EnglishG2P::is_known(std::string_view word) const {
    if (entry(word, true) || symbol_word(word) || entry(word, false)) return true;
    // Beyond the lexicons only words of plain ASCII letters count, so no
    // Unicode test is needed.
    const auto ascii_letter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    if (word.empty() || !std::all_of(word.begin(), word.end(), ascii_letter)) return false;
    if (word.size() == 1) return true;
    const std::string rest(word.substr(1));
    // The first letter may have either case, but the rest must be capitals. "Hello" fails here
    // since "ello" differs from "ELLO".
    return rest == upper(rest);
}

// The ending follows the last sound of the stem, not its spelling. The voiceless sounds in the
// first set take "s", the hissing sounds take an extra vowel plus "z", and the rest take a plain
// "z".
Reading EnglishG2P::suffix_s(const Reading& stem) const {
    if (!stem || stem->empty()) return std::nullopt;
    const char32_t last = scalars(*stem).back();
    if (std::u32string_view(U"ptkf\u03B8").find(last) != std::u32string_view::npos)
        return *stem + "s";
    if (std::u32string_view(U"sz\u0283\u0292\u02A7\u02A4").find(last) !=
        std::u32string_view::npos) {
        return *stem + (british_ ? "\u026Az" : "\u1D7Bz");
    }
    return *stem + "z";
}

// Voiceless endings other than t take "t", a final d takes an extra vowel plus "d", and other
// sounds except t take "d". A final t is handled last because its result depends on the accent and
// on the sound before it.
Reading EnglishG2P::suffix_ed(const Reading& stem) const {
    if (!stem || stem->empty()) return std::nullopt;
    const std::u32string s = scalars(*stem);
    const char32_t last = s.back();
    if (std::u32string_view(U"pkf\u03B8\u0283s\u02A7").find(last) != std::u32string_view::npos)
        return *stem + "t";
    if (last == U'd') return *stem + (british_ ? "\u026Ad" : "\u1D7Bd");
    if (last != U't') return *stem + "d";
    // The size test must come before the next condition, which reads the second-to-last sound and
    // would run out of range on a stem of one sound.
    if (british_ || s.size() == 1) return *stem + "\u026Ad";
    // In the American accent, when is_us_tau accepts the sound before it, the final t is replaced
    // by a flap, not kept beside it.
    if (is_us_tau(s[s.size() - 2]))
        return utf8(std::u32string_view(s).substr(0, s.size() - 1)) + "\u027E\u1D7Bd";
    return *stem + "\u1D7Bd";
}

Reading EnglishG2P::suffix_ing(const Reading& stem) const {
    if (!stem || stem->empty()) return std::nullopt;
    const std::u32string s = scalars(*stem);
    const char32_t last = s.back();
    // A British stem ending in a schwa or a length mark gets no reading, so the caller has to find
    // the word's sound by another route.
    if (british_ && (last == U'\u0259' || last == U'\u02D0')) return std::nullopt;
    if (!british_ && s.size() > 1 && last == U't' && is_us_tau(s[s.size() - 2])) {
        return utf8(std::u32string_view(s).substr(0, s.size() - 1)) + "\u027E\u026A\u014B";
    }
    return *stem + "\u026A\u014B";
}

// Finds a known stem, reads it with the tag of the full word, and adds the ending by sound. The
// order matters: "cats" matches by dropping one letter, "boxes" reaches "box" if "boxe" is
// unknown, and "flies" becomes "fly" if "flie" is unknown.
Reading EnglishG2P::stem_s(std::string_view word, const std::string& tag,
                           std::optional<double> stress,
                           const std::optional<TokenContext>& ctx) const {
    const std::size_t n = character_count(word);
    if (n < 3 || !word.ends_with('s')) return std::nullopt;
    std::string stem;
    // Words in "ss" are refused so that a word such as "glass" is not taken for a plural of
    // "glas".
    if (!word.ends_with("ss") && is_known(drop_last(word, 1))) {
        stem = drop_last(word, 1);
    } else if ((word.ends_with("'s") ||
                (n > 4 && word.ends_with("es") && !word.ends_with("ies"))) &&
               is_known(drop_last(word, 2))) {
        stem = drop_last(word, 2);
    } else if (n > 4 && word.ends_with("ies") && is_known(drop_last(word, 3) + "y")) {
        stem = drop_last(word, 3) + "y";
    } else {
        return std::nullopt;
    }
    return suffix_s(lookup(stem, tag, stress, ctx));
}

Reading EnglishG2P::stem_ed(std::string_view word, const std::string& tag,
                            std::optional<double> stress,
                            const std::optional<TokenContext>& ctx) const {
    const std::size_t n = character_count(word);
    if (n < 4 || !word.ends_with('d')) return std::nullopt;
    std::string stem;
    // Dropping only the "d" comes first, so "baked" gives "bake" and "agreed" gives "agree".
    // Dropping "ed" is tried next, as in "walked", and is barred after "eed".
    if (!word.ends_with("dd") && is_known(drop_last(word, 1))) {
        stem = drop_last(word, 1);
    } else if (n >= 5 && word.ends_with("ed") && !word.ends_with("eed") &&
               is_known(drop_last(word, 2))) {
        stem = drop_last(word, 2);
    } else {
        return std::nullopt;
    }
    return suffix_ed(lookup(stem, tag, stress, ctx));
}

// Tells whether four letters, not three, may be cut from an "-ing" word. In "running" the fifth
// and fourth characters from the end are both "n"; "cking" also qualifies, so "panicking" can lead
// to "panic".
bool doubled_consonant_ing(std::string_view word) {
    if (word.ends_with("cking")) return true;
    const auto chars = characters(word);
    if (chars.size() < 5) return false;
    const std::string& a = chars[chars.size() - 5];
    // The one-byte test keeps the search to ASCII, since a[0] would be only part of a longer UTF-8
    // character.
    return a == chars[chars.size() - 4] && a.size() == 1 &&
           std::string_view("bcdgklmnprstvxz").find(a[0]) != std::string_view::npos;
}

// Tries the bare stem, then the stem with a restored "e", then the stem without its doubled
// consonant: "walking", "making" and "running" show the three cases. A bare stem needs at least
// three characters, while "icing" can still reach "ice" through the second test.
Reading EnglishG2P::stem_ing(std::string_view word, const std::string& tag,
                             std::optional<double> stress,
                             const std::optional<TokenContext>& ctx) const {
    const std::size_t n = character_count(word);
    if (n < 5 || !word.ends_with("ing")) return std::nullopt;
    std::string stem;
    if (n >= 6 && is_known(drop_last(word, 3))) {
        stem = drop_last(word, 3);
    } else if (is_known(drop_last(word, 3) + "e")) {
        stem = drop_last(word, 3) + "e";
    } else if (n >= 6 && doubled_consonant_ing(word) && is_known(drop_last(word, 4))) {
        stem = drop_last(word, 4);
    } else {
        return std::nullopt;
    }
    return suffix_ing(lookup(stem, tag, stress, ctx));
}

// Handles symbols, dotted abbreviations and function words whose sound depends on tag or
// neighbours. An empty result means no rule settled the word, and get_word then carries on with
// its usual steps.
Reading EnglishG2P::special_case(std::string_view word, const std::string& tag,
                                 std::optional<double> stress,
                                 const std::optional<TokenContext>& ctx) const {
    // The next sound, when a context knows it.
    const bool fv = ctx && ctx->future_vowel.has_value();
    const bool fv_vowel = fv && *ctx->future_vowel;
    auto is = [&](std::initializer_list<std::string_view> forms) {
        return std::find(forms.begin(), forms.end(), word) != forms.end();
    };
    if (const char* symbol = symbol_word(word))
        return lookup(symbol, std::nullopt, std::nullopt, ctx);
    {
        // Outer dots are trimmed first so that a word with only a final dot, such as "etc.", does
        // not count as an abbreviation.
        std::string_view inner = word;
        while (inner.starts_with('.')) inner.remove_prefix(1);
        while (inner.ends_with('.')) inner.remove_suffix(1);
        if (has(inner, ".") && is_alpha(without_char(std::string(word), '.'))) {
            std::size_t longest = 0;
            std::size_t pos = 0;
            for (;;) {
                const std::size_t hit = word.find('.', pos);
                const auto piece = word.substr(
                    pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos);
                longest = std::max(longest, character_count(piece));
                if (hit == std::string_view::npos) break;
                pos = hit + 1;
            }
            // "U.S." splits into "U", "S" and an empty piece, so its longest piece is 1 and it is
            // spelled. "example.com" has a piece of 7 and is left to the later steps.
            if (longest <= 2) return get_nnp(word);
        }
    }
    if (is({"a", "A"})) return std::string(tag == "DT" ? "\u0250" : "\u02C8A");
    if (is({"am", "Am", "AM"})) {
        if (tag.starts_with("NN")) return get_nnp(word);
        // The weak form needs a known next sound, the lower-case spelling and no positive stress
        // request; otherwise the gold reading is used.
        if (fv && word == "am" && (!stress || *stress <= 0)) return std::string("\u0250m");
        return string_of(golds_.find("am"));
    }
    if (is({"an", "An", "AN"})) {
        if (word == "AN" && tag.starts_with("NN")) return get_nnp(word);
        return std::string("\u0250n");
    }
    if (word == "I" && tag == "PRP") return std::string("\u02CCI");
    if (is({"by", "By", "BY"}) && parent_tag(tag) == "ADV") return std::string("b\u02C8I");
    // In capitals the word counts as the function word only with a matching tag. The vowel then
    // depends on the next sound, and the gold reading serves when that sound is unknown.
    if (is({"to", "To"}) || (word == "TO" && (tag == "TO" || tag == "IN"))) {
        if (!fv) return string_of(golds_.find("to"));
        return std::string(fv_vowel ? "t\u028A" : "t\u0259");
    }
    if (is({"in", "In"}) || (word == "IN" && tag != "NNP")) {
        return std::string(fv && tag == "IN" ? "\u026An" : "\u02C8\u026An");
    }
    if (is({"the", "The"}) || (word == "THE" && tag == "DT")) {
        // An unknown next sound is treated like a consonant, because fv_vowel is false in both
        // cases.
        return std::string(fv_vowel ? "\u00F0i" : "\u00F0\u0259");
    }
    if (is({"used", "Used", "USED"})) {
        const json::Value* used = golds_.find("used");
        if (!used || !used->is_object()) return std::nullopt;
        // The "VBD" reading here is for "used to", so it needs both a fitting tag and a following
        // "to"; otherwise the default reading applies.
        const bool past = (tag == "VBD" || tag == "JJ") && ctx && ctx->future_to;
        return string_of(used->as_object().find(past ? "VBD" : "DEFAULT"));
    }
    return std::nullopt;
}

// Runs the fixed rules first, then the word itself, then possessive forms, and last the inflected
// forms. An empty result means none of these could read the word.
Reading EnglishG2P::get_word(std::string_view input, const std::string& tag,
                             std::optional<double> stress,
                             const std::optional<TokenContext>& ctx) const {
    if (auto special = special_case(input, tag, stress, ctx)) return special;
    std::string word(input);
    const std::string wl = lower(word);
    const auto chars = characters(word);
    // Capitals are dropped only for words that have no entry of their own. A proper noun under 8
    // characters keeps them, since lookup uses them to decide whether to spell it.
    if (chars.size() >= 2 && is_alpha(without_char(word, '\'')) && word != wl &&
        (tag != "NNP" || chars.size() >= 8) && !entry(word, true) && !entry(word, false)) {
        const std::string rest(word.substr(chars[0].size()));
        // The shape must be all capitals or one leading capital, and the lower form must be
        // readable. "WALKING" thus becomes "walking" if "walk" is known, instead of being spelled,
        // while "iPhone" keeps its case.
        if ((word == upper(word) || rest == lower(rest)) &&
            (entry(wl, true) || entry(wl, false) || stem_s(wl, tag, stress, ctx) ||
             stem_ed(wl, tag, stress, ctx) || stem_ing(wl, tag, stress, ctx))) {
            word = wl;
        }
    }
    if (is_known(word)) return lookup(word, tag, stress, ctx);
    // "boys'" is first tried as "boy's", and then, with only the apostrophe removed, as "boys".
    if (word.ends_with("s'") && is_known(drop_last(word, 2) + "'s")) {
        return lookup(drop_last(word, 2) + "'s", tag, stress, ctx);
    }
    if (word.ends_with('\'') && is_known(drop_last(word, 1)))
        return lookup(drop_last(word, 1), tag, stress, ctx);
    if (auto s = stem_s(word, tag, stress, ctx)) return s;
    if (auto ed = stem_ed(word, tag, stress, ctx)) return ed;
    // An "-ing" form with no requested stress is read with 0.5, unlike the other two endings,
    // which pass the empty value on.
    return stem_ing(word, tag, stress ? stress : std::optional<double>(0.5), ctx);
}

// Tries spelling, the normal word path, a split into two known words, and finally letter-to-sound
// rules. A possessive "'s" is cut off first and its sound added at the end, so it follows
// whichever reading was found.
Reading EnglishG2P::fallback_part(std::string_view input) const {
    std::string_view trimmed = input;
    while (trimmed.starts_with('\'')) trimmed.remove_prefix(1);
    while (trimmed.ends_with('\'')) trimmed.remove_suffix(1);
    if (trimmed.empty()) return std::nullopt;
    std::string piece(trimmed);
    const bool possessive = lower(piece).ends_with("'s");
    if (possessive) piece = drop_last(piece, 2);
    const std::string clean = without_char(piece, '\'');
    if (clean.empty()) return std::nullopt;
    std::string letters;
    for (const auto& ch : characters(clean)) {
        if (is_letter(ch)) letters += ch;
    }
    const std::size_t count = character_count(letters);
    bool no_vowel = true;
    for (const auto& ch : characters(lower(letters))) {
        no_vowel = no_vowel && !(ch.size() == 1 &&
                                 std::string_view("aeiouy").find(ch[0]) != std::string_view::npos);
    }
    Reading reading;
    // Short capitals such as "USB" and short pieces without a vowel such as "hmm" are spelled. A
    // lone letter beside other characters, as in "A2", does not pass the first test.
    if ((count <= 5 && letters == upper(letters) && (count > 1 || character_count(clean) == 1)) ||
        (no_vowel && count <= 6)) {
        reading = get_nnp(letters);
    }
    if (!reading) reading = get_word(clean, "", std::nullopt, std::nullopt);
    if (!reading) {
        const std::string w = lower(clean);
        const auto chars = characters(w);
        const std::size_t n = chars.size();
        if (n >= 6) {
            std::vector<std::size_t> offsets{0};
            // These are byte offsets of character boundaries, with the end included, so the cuts
            // below never split a UTF-8 character.
            for (const auto& ch : chars) offsets.push_back(offsets.back() + ch.size());
            // A half far longer than every key cannot be one, whatever its
            // case variants: skipping those keeps a very long piece linear.
            auto could_be_key = [&](std::size_t bytes) { return bytes <= 4 * longest_key_ + 4; };
            auto known_half = [&](std::string_view half) {
                return could_be_key(half.size()) && (entry(half, true) || entry(half, false));
            };
            std::size_t best = 0, best_score = 0;
            // Both halves keep at least three characters. The score is the shorter half's length,
            // so the most even split wins: "moonbase" cut at 4 scores 4. On a tie the earlier cut
            // stays, because the comparison is strict.
            for (std::size_t i = 3; i + 3 <= n; ++i) {
                const std::string_view first = std::string_view(w).substr(0, offsets[i]);
                const std::string_view second = std::string_view(w).substr(offsets[i]);
                const bool both = known_half(first) && known_half(second);
                const std::size_t score = std::min(i, n - i);
                if (both && score > best_score) {
                    best = i;
                    best_score = score;
                }
            }
            // Cuts start at 3, so zero can stand for no split found.
            if (best > 0) {
                const std::string first = w.substr(0, offsets[best]);
                const std::string second = w.substr(offsets[best]);
                auto a = lookup(first, std::nullopt, std::nullopt, std::nullopt);
                auto b = lookup(second, std::nullopt, std::nullopt, std::nullopt);
                if (a && b) {
                    // The second half's stress is lowered so that it does not compete with the
                    // first. If that yields nothing, its reading is used unchanged.
                    auto demoted = apply_stress(b, -1);
                    reading = *a + (demoted ? *demoted : *b);
                }
            }
        }
    }
    if (!reading) reading = letter_to_sound_.phonemes(lower(clean), british_);
    return possessive ? suffix_s(reading) : reading;
}

}  // namespace pemu::voice::g2p
