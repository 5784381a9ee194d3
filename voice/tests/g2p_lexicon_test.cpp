// Word lookup: case variants, per-tag readings, fixed readings, spelling,
// inflected forms and the last-resort reading of a piece.

#include <gtest/gtest.h>

#include "g2p_test_support.hpp"
#include "pemu/voice/g2p/letter_to_sound.hpp"

namespace pemu::voice::g2p {
namespace {

using testing::engine;

// Members of a JSON object without the braces, which gold adds. Only some letters are present, and
// that matters: a word is spelled from these entries, so one with a K, for example, has no
// spelling.
const std::string letters =
    R"("A":"ˈA","B":"bˈi","C":"sˈi","D":"dˈi","M":"ˈɛm","N":"ˈɛn","S":"ˈɛs","U":"jˈu","X":"ˈɛks","Y":"wˈI","Z":"zˈi","H":"ˈAʧ")";

// Builds a gold lexicon from the letters and further members. The argument must hold at least one
// member, since a comma is always put before it and JSON allows none before the closing brace.
std::string gold(const std::string& more) { return "{" + letters + "," + more + "}"; }

// No context at all is not the same as a context that cannot see ahead: "read" tagged VBZ reads as
// "v" with this one and as "n" with unknown_next.
const std::optional<TokenContext> no_context;
// The first value tells whether the next sound is a vowel, with nullopt for not known; the second
// tells whether the word "to" follows.
const std::optional<TokenContext> vowel_next = TokenContext{true, false};
const std::optional<TokenContext> consonant_next = TokenContext{false, false};
const std::optional<TokenContext> unknown_next = TokenContext{std::nullopt, false};

// A lower-case word is also tried with a capital first letter, and a capitalised word in lower
// case. "HELLO" and "hEllo" fit neither pattern and are not found here; the lower-casing of whole
// capital words happens in get_word.
TEST(G2PLexicon, EntriesAreFoundUnderTheirOwnSpellingOrOneCaseVariant) {
    const auto e = engine(R"({"hello":"h","Paris":"p","I":"i","a":"x"})");
    EXPECT_NE(e.entry("Hello", true), nullptr);
    EXPECT_NE(e.entry("paris", true), nullptr);
    EXPECT_EQ(e.entry("HELLO", true), nullptr);
    EXPECT_EQ(e.entry("hEllo", true), nullptr);
    EXPECT_EQ(e.entry("PARIS", true), nullptr);
    EXPECT_EQ(e.entry("i", true), nullptr);  // one character: only itself
    EXPECT_EQ(e.entry("A", true), nullptr);
    EXPECT_EQ(e.entry("hello", false), nullptr);  // the silver lexicon is another one
}

// An entry can be an object keyed by tag. The search goes from the tag itself to its parent and
// then to DEFAULT.
TEST(G2PLexicon, PerTagEntriesChooseTheirKey) {
    const auto e = engine(
        R"({"read":{"DEFAULT":"d","VERB":"v","NN":"nn","None":"n"},"lead":{"DEFAULT":"d","ADJ":null}})");
    struct Case {
        const char* word;
        std::optional<std::string> tag;
        std::optional<TokenContext> ctx;
        Reading reading;
    };
    // A key that is present but null ends the search: "lead" as JJ finds its parent ADJ with null
    // and gives no reading, although DEFAULT has one. With no ADJ key, as in "read", DEFAULT is
    // used.
    const Case cases[] = {
        {"read", std::nullopt, no_context, "d"},
        {"read", "NN", no_context, "nn"},
        {"read", "VBZ", no_context, "v"},    // no VBZ key: its parent VERB
        {"read", "JJ", no_context, "d"},     // no ADJ key: DEFAULT
        {"read", "VBZ", unknown_next, "n"},  // a context that cannot see ahead prefers None
        {"read", "VBZ", vowel_next, "v"},
        {"lead", "JJ", no_context, std::nullopt},  // a null reading is no reading
    };
    for (const auto& c : cases) {
        EXPECT_EQ(e.lookup(c.word, c.tag, std::nullopt, c.ctx), c.reading)
            << c.word << " " << c.tag.value_or("(none)");
    }
    EXPECT_EQ(parent_tag(std::string("RBR")), "ADV");
    // A tag without a parent stands for itself, so lookup can use the result without a special
    // case.
    EXPECT_EQ(parent_tag(std::string("RP")), "RP");
    EXPECT_EQ(parent_tag(std::nullopt), std::nullopt);
}

TEST(G2PLexicon, AllCapitalWordsAreSpelledWhenOnlyTheSilverLexiconKnowsThemAsNames) {
    const auto e = engine(gold(R"("nasa_":"x")"), R"({"nasa":"nˈæsə"})");
    // The silver entry is passed over for a name, and the letters N, A, S, A are joined instead.
    // The last letter keeps its primary stress and the earlier ones are lowered to secondary.
    EXPECT_EQ(e.lookup("NASA", std::string("NNP"), std::nullopt, no_context), "ˌɛnˌAˌɛsˈA");
    EXPECT_EQ(e.lookup("NASA", std::string("NN"), std::nullopt, no_context), "nˈæsə");
    // A name found in the gold lexicon without a primary stress is dropped
    // for spelling.
    const auto flat = engine(gold(R"("nasa":"nasa")"));
    EXPECT_EQ(flat.lookup("NASA", std::string("NNP"), std::nullopt, no_context), "ˌɛnˌAˌɛsˈA");
    // The missing stress matters only for names. As a common noun the same gold entry is used as
    // it stands.
    EXPECT_EQ(flat.lookup("NASA", std::string("NN"), std::nullopt, no_context), "nasa");
    // Spelling needs every letter.
    EXPECT_EQ(e.get_nnp("U.S."), "jˌuˈɛs");
    // There is no entry for K, so the result is nothing at all, not a reading of U alone.
    EXPECT_EQ(e.get_nnp("UK"), std::nullopt);
}

// Calls special_case alone. No reading here means only that no fixed rule applies; it does not
// mean the word is unknown.
TEST(G2PLexicon, FixedReadingsOfFunctionWords) {
    // The engine holds the few entries that fixed rules draw on: the stressed forms of "am" and
    // "to", both readings of "used", and the word read for the percent sign.
    const auto e = engine(gold(
        R"("am":"ˈæm","to":"tˈu","used":{"DEFAULT":"jˈuzd","VBD":"jˈust"},"I":"ˈI","percent":"pəɹsˈɛnt")"));
    struct Case {
        const char* word;
        const char* tag;
        std::optional<double> stress;
        std::optional<TokenContext> ctx;
        Reading reading;
    };
    // The next sound is a consonant and the next word is "to", the one situation in which "used"
    // takes its VBD reading, and then only if it is tagged VBD as well.
    const TokenContext before_to{false, true};
    // Weak forms need a known next sound in several rows: "in" and "am" keep their stress when it
    // is unknown, and "to" falls back to its entry, while "the" takes the consonant form. Case and
    // tag matter too: "am" weakens as lower-case VBP without a given stress, "Am" stays strong,
    // and "AM" as NN is spelled. Dotted capitals are spelled, but "etc." is left to other rules.
    const Case cases[] = {
        {"a", "DT", std::nullopt, no_context, "ɐ"},
        {"A", "NN", std::nullopt, no_context, "ˈA"},
        {"I", "PRP", std::nullopt, no_context, "ˌI"},
        {"I", "NNP", std::nullopt, no_context, std::nullopt},  // not a fixed reading
        {"the", "DT", std::nullopt, vowel_next, "ði"},
        {"the", "DT", std::nullopt, unknown_next, "ðə"},
        {"The", "DT", std::nullopt, consonant_next, "ðə"},
        {"THE", "NN", std::nullopt, vowel_next, std::nullopt},
        {"to", "TO", std::nullopt, no_context, "tˈu"},
        {"to", "TO", std::nullopt, unknown_next, "tˈu"},
        {"To", "TO", std::nullopt, consonant_next, "tə"},
        {"to", "TO", std::nullopt, vowel_next, "tʊ"},
        {"TO", "NN", std::nullopt, vowel_next, std::nullopt},
        {"in", "IN", std::nullopt, consonant_next, "ɪn"},
        {"in", "IN", std::nullopt, unknown_next, "ˈɪn"},
        {"in", "RB", std::nullopt, consonant_next, "ˈɪn"},
        {"IN", "NNP", std::nullopt, consonant_next, std::nullopt},
        {"am", "VBP", 0.5, consonant_next, "ˈæm"},
        {"am", "VBP", std::nullopt, consonant_next, "ɐm"},
        {"am", "VBP", std::nullopt, unknown_next, "ˈæm"},
        {"Am", "VBP", std::nullopt, consonant_next, "ˈæm"},
        {"AM", "NN", std::nullopt, consonant_next, "ˌAˈɛm"},
        {"an", "DT", std::nullopt, no_context, "ɐn"},
        {"AN", "DT", std::nullopt, no_context, "ɐn"},
        {"AN", "NNP", std::nullopt, no_context, "ˌAˈɛn"},
        {"by", "RB", std::nullopt, no_context, "bˈI"},
        {"by", "IN", std::nullopt, no_context, std::nullopt},
        {"used", "VBD", std::nullopt, before_to, "jˈust"},
        {"used", "VBN", std::nullopt, before_to, "jˈuzd"},
        {"used", "VBD", std::nullopt, vowel_next, "jˈuzd"},
        {"U.S.", "NNP", std::nullopt, no_context, "jˌuˈɛs"},
        {"U.S.A", "NNP", std::nullopt, no_context, "jˌuˌɛsˈA"},
        {"etc.", "NN", std::nullopt, no_context, std::nullopt},
        {"%", "NN", std::nullopt, no_context, "pəɹsˈɛnt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(e.special_case(c.word, c.tag, c.stress, c.ctx), c.reading)
            << c.word << " " << c.tag;
    }
}

TEST(G2PLexicon, WhatCountsAsKnown) {
    const auto e = engine(gold(R"("hello":"h")"));
    // Some forms count as known without an entry. "xYZ" passes because everything after its first
    // letter is in capitals, while "Abc" fails for want of that. One character outside the
    // accepted letters is enough to fail, as the digit in "AB1" shows.
    const std::pair<const char*, bool> cases[] = {
        {"", false},    {"é", false},    {"x", true},     {"ABC", true}, {"xYZ", true},
        {"Abc", false}, {"hello", true}, {"Hello", true}, {"%", true},   {"AB1", false},
    };
    for (const auto& [word, known] : cases) EXPECT_EQ(e.is_known(word), known) << word;
}

// Checks the three endings in both variants from the stem's phonemes alone.
TEST(G2PLexicon, EndingsFollowTheStemsLastSound) {
    // Both lexicons are empty, so nothing but the stem passed in and the variant can affect the
    // result.
    const auto us = engine("{}");
    const auto gb = engine("{}", "{}", true);
    struct Case {
        const char* stem;
        const char* s_us;
        const char* ed_us;
        const char* ing_us;
        const char* s_gb;
        const char* ed_gb;
        const char* ing_gb;
    };
    // A voiceless end takes s and t, a voiced one z and d. An extra vowel comes before -s after s
    // or ʤ, and before -ed after t or d. American turns a t after a vowel into a flap, so "bˈæt"
    // gives "bˈæɾᵻd", but "wˈɑnt" keeps its t after n. The bare "t" has no sound before it, so it
    // is not flapped and takes the plain ɪ in both variants.
    const Case cases[] = {
        {"kæp", "kæps", "kæpt", "kæpɪŋ", "kæps", "kæpt", "kæpɪŋ"},
        {"bˈæt", "bˈæts", "bˈæɾᵻd", "bˈæɾɪŋ", "bˈæts", "bˈætɪd", "bˈætɪŋ"},
        {"wˈɑnt", "wˈɑnts", "wˈɑntᵻd", "wˈɑntɪŋ", "wˈɑnts", "wˈɑntɪd", "wˈɑntɪŋ"},
        {"ˈæd", "ˈædz", "ˈædᵻd", "ˈædɪŋ", "ˈædz", "ˈædɪd", "ˈædɪŋ"},
        {"bˈʌs", "bˈʌsᵻz", "bˈʌst", "bˈʌsɪŋ", "bˈʌsɪz", "bˈʌst", "bˈʌsɪŋ"},
        {"ʤˈʌʤ", "ʤˈʌʤᵻz", "ʤˈʌʤd", "ʤˈʌʤɪŋ", "ʤˈʌʤɪz", "ʤˈʌʤd", "ʤˈʌʤɪŋ"},
        {"t", "ts", "tɪd", "tɪŋ", "ts", "tɪd", "tɪŋ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(us.suffix_s(std::string(c.stem)), std::string(c.s_us)) << c.stem;
        EXPECT_EQ(us.suffix_ed(std::string(c.stem)), std::string(c.ed_us)) << c.stem;
        EXPECT_EQ(us.suffix_ing(std::string(c.stem)), std::string(c.ing_us)) << c.stem;
        EXPECT_EQ(gb.suffix_s(std::string(c.stem)), std::string(c.s_gb)) << c.stem;
        EXPECT_EQ(gb.suffix_ed(std::string(c.stem)), std::string(c.ed_gb)) << c.stem;
        EXPECT_EQ(gb.suffix_ing(std::string(c.stem)), std::string(c.ing_gb)) << c.stem;
    }
    // A British stem ending in a schwa or a length mark takes no -ing.
    EXPECT_EQ(gb.suffix_ing(std::string("kˈɑː")), std::nullopt);
    EXPECT_EQ(gb.suffix_ing(std::string("sˈɔːə")), std::nullopt);
    // The bar is for British only; the same stem takes the ending in American.
    EXPECT_EQ(us.suffix_ing(std::string("kˈɑː")), std::string("kˈɑːɪŋ"));
    // A missing stem and an empty one are treated alike, so an ending is never returned by itself.
    for (const Reading& none : {Reading(), Reading("")}) {
        EXPECT_EQ(us.suffix_s(none), std::nullopt);
        EXPECT_EQ(us.suffix_ed(none), std::nullopt);
        EXPECT_EQ(us.suffix_ing(none), std::nullopt);
    }
}

// Goes through get_word, which must find the stem's spelling before the endings tested above can
// be added to its phonemes.
TEST(G2PLexicon, InflectedFormsReadFromTheirStems) {
    // "glas" is a trap: if the last s of "glass" were cut as a plural, its reading would show up
    // in the result.
    const auto e = engine(gold(
        R"("box":"bˈɑks","city":"sˈɪti","glas":"WRONG","cat":"kˈæt","add":"ˈæd","agree":"əɡɹˈi",)"
        R"("make":"mˈAk","run":"ɹˈʌn","panic":"pˈænɪk","dog":"dˈɔɡ","dog's":"dˈɔɡz","bet":"bˈɛt")"));
    // Each row undoes a different spelling change. "boxes" loses -es, "cities" turns -ies back
    // into y, "making" gets its final e back, and "running" and "panicking" drop the added
    // consonant. The ending then follows the stem's sound: "bˈɑks" ends in s and gets "ᵻz", and
    // the t of "bˈɛt" becomes a flap before -ing. "RUNNING" shows that capital words are also
    // found in lower case.
    const std::pair<const char*, Reading> cases[] = {
        {"boxes", "bˈɑksᵻz"},    {"cities", "sˈɪtiz"},  {"cat's", "kˈæts"},
        {"cats", "kˈæts"},       {"added", "ˈædᵻd"},    {"agreed", "əɡɹˈid"},
        {"making", "mˈAkɪŋ"},    {"running", "ɹˈʌnɪŋ"}, {"panicking", "pˈænɪkɪŋ"},
        {"betting", "bˈɛɾɪŋ"},   {"dogs'", "dˈɔɡz"},    {"RUNNING", "ɹˈʌnɪŋ"},
        {"glass", std::nullopt},  // a final "ss" is never cut
    };
    for (const auto& [word, reading] : cases) {
        EXPECT_EQ(e.get_word(word, "NN", std::nullopt, no_context), reading) << word;
    }
    EXPECT_TRUE(doubled_consonant_ing("running"));
    // The "ck" of "panicking" counts as a doubled consonant although its letters differ; this is
    // what leads back to "panic".
    EXPECT_TRUE(doubled_consonant_ing("panicking"));
    // A doubled vowel does not count, so the e of "see" is not cut off.
    EXPECT_FALSE(doubled_consonant_ing("seeing"));
    // Capitals do not count, so the word must be in lower case before this test is made.
    EXPECT_FALSE(doubled_consonant_ing("hoWWing"));
}

TEST(G2PLexicon, AFoundStemWithoutAReadingGivesNothing) {
    // "ABC" is known by its form alone; without letter entries it cannot be
    // spelled, so the plural has no reading either.
    EXPECT_EQ(engine("{}").stem_s("ABCs", "NN", std::nullopt, no_context), std::nullopt);
    // With the letters present the stem is spelled "ˌAbˌisˈi", and as it ends in a vowel the
    // plural adds z.
    EXPECT_EQ(engine(gold("\"x\":\"x\"")).stem_s("ABCs", "NN", std::nullopt, no_context),
              "ˌAbˌisˈiz");
}

// fallback_part tries several ways in turn, and the rows show which one wins for each kind of
// piece.
TEST(G2PLexicon, PiecesOfUnknownWordsAreSpelledSplitOrReadByRule) {
    // The made-up entries cover both halves of competing splits. Each candidate split has its own
    // reading, so the result reveals which one was chosen.
    const auto e = engine(
        gold(R"("Bob":"bˈɑb","tis":"tˈɪz","xyz":"A","qrstuvw":"B","xyzqr":"kˈu","stuvw":"stˈu",)"
             R"("tup":"tˈʌp","elozo":"E","tupel":"tˈupəl","ozo":"ˈOzO")"));
    const LetterToSound rules;
    struct Case {
        const char* piece;
        Reading reading;
    };
    // Quotes around a piece are removed first, which leaves "''" with nothing to read. In
    // "xyzqrstuvw" the halves "xyzqr" and "stuvw" read as "kˈu" and "stˈu", and the second is
    // lowered to "stˌu" so that the whole has one primary stress. "blarg" must give exactly what
    // the letter rules give, so its expected value is computed, not written out.
    const Case cases[] = {
        {"'tis'", "tˈɪz"},         {"XYZ", "ˌɛkswˌIzˈi"},  // three capitals are spelled
        {"Bob's", "bˈɑbz"},         // possessive: the name, then the -s ending
        {"xyzqrstuvw", "kˈustˌu"},  // the 5 + 5 split beats 3 + 7; the second half at most
                                    // secondary
        {"tupelozo", "tˈʌpE"},      // 3 + 5 and 5 + 3 score alike: the shorter first half wins
        {"hmm", "ˌAʧˌɛmˈɛm"},       // no vowel: spelled
        {"''", std::nullopt},      {"blarg", rules.phonemes("blarg", false)},  // too short to split
    };
    for (const auto& c : cases) EXPECT_EQ(e.fallback_part(c.piece), c.reading) << c.piece;
}

}  // namespace
}  // namespace pemu::voice::g2p
