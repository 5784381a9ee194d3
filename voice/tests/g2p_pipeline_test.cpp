// Whole lines through the engine: words, pieces of written words, numbers
// and money, punctuation, context, and the model's vocabulary.

#include <gtest/gtest.h>

#include "g2p_test_support.hpp"

namespace pemu::voice::g2p {
namespace {

using testing::engine;

const std::string words = R"({
  "hello": "həlˈO", "world": "wˈɜɹld", "cat": "kæt", "dog": "dˈɔg", "butter": "bˈʌɾəɹ",
  "button": "bˈʌʔn", "e": "ˈi", "mail": "mˈAl", "the": "ðə", "to": "tˈu", "apple": "ˈæpəl",
  "five": "fˈIv", "forty": "fˈɔɹti", "two": "tˈu", "dollar": "dˈɑləɹ", "A": "ˈA", "B": "bˈi",
  "read": {"DEFAULT": "ɹˈid", "VBD": "ɹˈɛd"}, "she": "ʃi", "flower": "flˈWəɹ"
})";

TEST(G2PPipeline, LinesReadWordByWord) {
    const auto e = engine(words, R"({"silver": "sˈɪlvəɹ"})");
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"   \t ", ""},
        {"Hello world", "həlˈO wˈɜɹld"},
        {"  Hello \t\t  world  ", "həlˈO wˈɜɹld"},
        {"[Hello](https://flower.example/world) silver",
         "həlˈO sˈɪlvəɹ"},  // the target is not read
        {"Hello, world!", "həlˈO, wˈɜɹld!"},
        {"\"Hello\" (world)", "“həlˈO” (wˈɜɹld)"},
        {"cat Cat CAT", "kæt kˌæt kˈæt"},  // a capital asks for stress, all capitals for primary
        {"the apple the cat the", "ði ˈæpəl ðə kæt ðə"},  // "the" looks at the next sound
        {"she read", "ʃi ɹˈɛd"},                          // tagged as a past form after a subject
        {"hello \u00A4\u00A4 world", "həlˈO wˈɜɹld"},     // nothing reads a symbol: no gap
        // A number whose words the lexicons lack is not read in part, and the
        // letter-to-sound fallback has no letters to read: no gap either.
        {"cat 60 cat", "kæt kæt"},
        {"cat 42 cat", "kæt fˈɔɹti tˈu kæt"},
        {"dog", "dˈɔ"},  // the ASCII g is outside the model's vocabulary
        {"butter button",
         "bˈʌTəɹ bˈʌtn"},  // the flap and the glottal stop as the model spells them
    };
    for (const auto& [line, phonemes] : cases) EXPECT_EQ(e.phonemes(line), phonemes) << line;
}

TEST(G2PPipeline, PiecesOfOneWrittenWordResolveTogether) {
    const auto e = engine(words);
    const std::pair<const char*, std::string> cases[] = {
        // A one-letter first piece leaves the second at secondary stress.
        {"e-mail", "ˈimˌAl"},
        // Two stressed pieces: the lighter (here the earlier) one is demoted.
        {"hello-world", "həlˌOwˈɜɹld"},
        // Letters and digits are spoken apart.
        {"hello-42", "həlˈO fˈɔɹti tˈu"},
        // A 2 between letters is the word "to" (here before a consonant).
        {"a2b", "ˈAtəbˈi"},
        {"2b", "tˈu bˈi"},  // a leading 2 is a number, spoken apart from the letter
        // A piece nothing can read makes the whole word fall back, also
        // its pieces that were found.
        {"e-flurbix", *e.fallback("e-flurbix")},
        // Hyphens and en dashes between spaces are pauses.
        {"hello - world \u2013 cat", "həlˈO — wˈɜɹld — kæt"},
    };
    for (const auto& [line, phonemes] : cases) EXPECT_EQ(e.phonemes(line), phonemes) << line;
    EXPECT_EQ(*e.fallback("e-flurbix"), "ˈi " + *e.fallback("flurbix"));
}

TEST(G2PPipeline, CurrencySignsHandTheirUnitToTheAmount) {
    const auto e = engine(words);
    const std::pair<const char*, const char*> cases[] = {
        {"$5", "fˈIv dˈɑləɹz"},
        {"$5 cat", "fˈIv dˈɑləɹz kæt"},
        {"$ cat 5", "kæt fˈIv"},  // a word that is not a number ends the pending sign
        {"$hello", "həlˈO"},
    };
    for (const auto& [line, phonemes] : cases) EXPECT_EQ(e.phonemes(line), phonemes) << line;
}

TEST(G2PPipeline, TheWordsOfAMergedTokenDecideItsFields) {
    auto token = [](std::string text, std::string tag, std::string ws, Reading ps,
                    bool prespace = false) {
        auto t = std::make_shared<MToken>();
        t->text = std::move(text);
        t->tag = std::move(tag);
        t->whitespace = std::move(ws);
        t->phonemes = std::move(ps);
        t->prespace = prespace;
        return t;
    };
    auto a = token("ab", "NN", "", "x");
    auto b = token("CD", "NNP", " ", std::nullopt, true);
    auto c = token("e", "VB", "", "z", true);
    a->currency = "$";
    c->currency = "\u20AC";
    b->is_head = false;
    const MToken merged = merge_tokens({a, b, c}, std::string("?"));
    EXPECT_EQ(merged.text, "abCD e");
    EXPECT_EQ(merged.tag, "NNP");  // the heaviest by case
    EXPECT_EQ(merged.whitespace, "");
    EXPECT_EQ(merged.phonemes, "x ? z");
    EXPECT_EQ(merged.currency, "\u20AC");
    EXPECT_TRUE(merged.is_head);
    EXPECT_EQ(merge_tokens({a, b}, std::nullopt).phonemes, std::nullopt);
}

TEST(G2PPipeline, TheContextLooksAtTheFirstSoundAndAtTo) {
    MToken word;
    word.text = "cat";
    const TokenContext start;
    EXPECT_EQ(token_context(start, std::string("ˈæp"), word).future_vowel, true);
    EXPECT_EQ(token_context(start, std::string("kæt"), word).future_vowel, false);
    EXPECT_EQ(token_context(TokenContext{true, false}, std::string(", x"), word).future_vowel,
              std::nullopt);
    EXPECT_EQ(token_context(TokenContext{true, false}, std::string("ˈ“"), word).future_vowel, true);
    EXPECT_EQ(token_context(TokenContext{false, false}, std::nullopt, word).future_vowel, false);
    EXPECT_FALSE(token_context(TokenContext{true, true}, std::string("kæt"), word).future_to);
    for (auto [text, tag, to] : {std::tuple{"to", "NN", true},
                                 {"To", "TO", true},
                                 {"TO", "IN", true},
                                 {"TO", "NNP", false},
                                 {"tO", "TO", false}}) {
        MToken t;
        t.text = text;
        t.tag = tag;
        EXPECT_EQ(token_context(start, std::nullopt, t).future_to, to) << text << " " << tag;
    }
}

TEST(G2PPipeline, SpellingsThatAreCanonicallyEquivalentFindTheSameWord) {
    const auto composed_key = engine(R"({"caf\u00e9": "kæfˈA"})");
    const auto decomposed_key = engine(R"({"cafe\u0301": "kæfˈA"})");
    for (const auto* e : {&composed_key, &decomposed_key}) {
        EXPECT_EQ(e->phonemes("caf\u00E9"), "kæfˈA");
        EXPECT_EQ(e->phonemes("cafe\u0301"), "kæfˈA");
    }
}

TEST(G2PPipeline, LexiconsMustBeObjects) {
    for (const auto& [gold, silver] :
         {std::pair{"[1]", "{}"}, {"{}", "[]"}, {"\"x\"", "{}"}, {"{}", "null"}}) {
        const auto made = EnglishG2P::load(gold, silver, false);
        ASSERT_FALSE(made.has_value()) << gold << " " << silver;
        EXPECT_EQ(made.error(), "unreadable");
    }
    const auto broken = EnglishG2P::load("{\"a\":", "{}", false);
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error(), "unreadable");
    EXPECT_FALSE(broken.error().empty());
}

TEST(G2PPipeline, TheBritishVariantShapesRulesAndEndings) {
    const auto us = engine(R"({"cat":"kˈæt"})");
    const auto gb = engine(R"({"cat":"kˈat"})", "{}", true);
    EXPECT_EQ(us.phonemes("car cats"), "kˈɑɹ kˈæts");
    EXPECT_EQ(gb.phonemes("car cats"), "kˈɑː kˈats");
}

}  // namespace
}  // namespace pemu::voice::g2p
