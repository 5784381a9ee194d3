// The context rules and their American and British renderings.

#include <gtest/gtest.h>

#include "pemu/voice/g2p/letter_to_sound.hpp"

namespace pemu::voice::g2p {
namespace {

TEST(G2PLetterToSound, WordsReadByTheRulesInBothVariants) {
    struct Case {
        const char* word;
        const char* american;
        const char* british;
    };
    const Case cases[] = {
        {"cat", "kˈæt", "kˈat"},
        {"a", "ˈə", "ˈə"},                 // [a] at the word's end is AX, stressed alone
        {"again", "əɡˈɛn", "əɡˈɛn"},       // a first AX hands stress to the next vowel
        {"detect", "dɪtˈɛkt", "dɪtˈɛkt"},  // prefix de, six letters
        {"begin", "bˈɪɡɪn", "bˈɪɡɪn"},     // prefix be, but only five letters
        {"car", "kˈɑɹ", "kˈɑː"},
        {"butter", "bˈʌtəɹ", "bˈʌtə"},
        {"phone", "fˈOn", "fˈQn"},
        {"knight", "nˈIt", "nˈIt"},         // silent k before n, igh
        {"church", "ʧˈɜɹʧ", "ʧˈɜːʧ"},       // ch, and ur as ER
        {"station", "stˈAʃən", "stˈAʃən"},  // [a]^% is EY, ti before o is SH
        {"new", "nˈu", "nˈuː"},             // @ in a left pattern: one of its letters
        {"chew", "ʧˈu", "ʧˈuː"},            // ... or one of its digraphs
        {"rule", "ɹˈul", "ɹˈuːl"},          // r is one of @'s letters; a final e after #: is silent
        {"buses", "bˈɪzɪz", "bˈɪzɪz"},      // & after a vowel run: [es] at the end is IH Z
        {"rhythm", "ɹhˈɪθm",
         "hˈɪθm"},  // y is a vowel letter, so the h sounds; British drops r before h
    };
    LetterToSound rules;
    for (const auto& c : cases) {
        EXPECT_EQ(rules.phonemes(c.word, false), std::string(c.american)) << c.word;
        EXPECT_EQ(rules.phonemes(c.word, true), std::string(c.british)) << c.word << " (British)";
    }
}

TEST(G2PLetterToSound, OnlyTheLettersAToZCount) {
    LetterToSound rules;
    EXPECT_EQ(rules.phonemes("Don't", false), rules.phonemes("dont", false));
    EXPECT_EQ(rules.phonemes("CAT", false), std::string("kˈæt"));
    EXPECT_EQ(rules.phonemes("42", false), std::nullopt);
    EXPECT_EQ(rules.phonemes("", false), std::nullopt);
    EXPECT_EQ(rules.phonemes("éé", false), std::nullopt);
    // Letters whose rules are all silent give nothing, not an empty string.
    EXPECT_EQ(rules.phonemes("h", false), std::nullopt);
}

}  // namespace
}  // namespace pemu::voice::g2p
