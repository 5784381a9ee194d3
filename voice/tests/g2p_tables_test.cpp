// The symbol tables where a wrong member would change every output.

#include <gtest/gtest.h>

#include "pemu/voice/g2p/tables.hpp"

namespace pemu::voice::g2p {
namespace {

// Asks the symbol tables directly, one character, mark or tag at a time, with no engine in
// between. The first test samples both sides of the model's vocabulary. The second holds the
// string and scalar punctuation predicates to the same marks, then looks up tags and currency
// signs, where a null pointer means there is no entry.
TEST(G2PTables, TheModelsVocabularyHasTheScriptGButNotTheLetterG) {
    EXPECT_FALSE(in_kokoro_vocabulary(U'g'));
    EXPECT_TRUE(in_kokoro_vocabulary(U'\u0261'));
    for (char32_t c : std::u32string_view(U"aAIOQSTWYz ˈˌː$;:,.!?—…\"()“”ᵻʔɾ")) {
        EXPECT_TRUE(in_kokoro_vocabulary(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : std::u32string_view(U"BEGZ-'/%\u2019"))
        EXPECT_FALSE(in_kokoro_vocabulary(c)) << static_cast<unsigned>(c);
}

TEST(G2PTables, PunctuationSetsAgree) {
    for (const char* mark : {";", ":", ",", ".", "!", "?", "\u2014", "\u2026"}) {
        EXPECT_TRUE(is_punct(mark)) << mark;
        EXPECT_TRUE(is_non_quote_punct(mark)) << mark;
    }
    for (char32_t c : std::u32string_view(U";:,.!?\u2014\u2026"))
        EXPECT_TRUE(is_non_quote_punct_scalar(c));
    // Quotes are punctuation, yet stay outside the non-quote subset.
    for (const char* quote : {"\"", "\u201C", "\u201D"}) {
        EXPECT_TRUE(is_punct(quote)) << quote;
        EXPECT_FALSE(is_non_quote_punct(quote)) << quote;
    }
    EXPECT_FALSE(is_non_quote_punct_scalar(U'"'));
    EXPECT_TRUE(is_punct_tag("\"\""));
    EXPECT_TRUE(is_punct_tag("#"));
    EXPECT_FALSE(is_punct_tag("NN"));  // the per cent sign's tag is a word tag
    EXPECT_STREQ(punct_tag_phonemes("\"\""), "\u201D");
    EXPECT_EQ(punct_tag_phonemes(":"), nullptr);
    // ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(currency("\u00A3"), nullptr);
    EXPECT_EQ(currency("\u00A3")->subunit, "pence");
    EXPECT_EQ(currency("#"), nullptr);
}

}  // namespace
}  // namespace pemu::voice::g2p
