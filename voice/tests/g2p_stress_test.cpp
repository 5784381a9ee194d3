// Stress levels, marks moved before their vowels, and the weight that picks
// which pieces of a written word to demote.

#include <gtest/gtest.h>

#include "pemu/voice/g2p/stress.hpp"

namespace pemu::voice::g2p {
namespace {

TEST(G2PStress, LevelsChangeTheMarksAsTheTableSays) {
    struct Case {
        const char* phonemes;
        std::optional<double> level;
        const char* stressed;
    };
    const Case cases[] = {
        {"kæt", 2, "kˈæt"},     {"kæt", 0.5, "kˌæt"},
        {"kæt", 1, "kˌæt"},     {"kæt", 0, "kˌæt"},
        {"kˈæt", 2, "kˈæt"},    {"kˌæt", 1, "kˈæt"},
        {"kˌæt", 2, "kˈæt"},    {"kˌæt", 0.5, "kˌæt"},
        {"kˈæt", -0.5, "kˌæt"}, {"kˈæt", 0, "kˌæt"},
        {"kæt", -0.5, "kæt"},   {"kˌæt", -0.5, "kˌæt"},
        {"ˌaˈb", -1, "aˌb"},    {"ˈaˌbˈc", -2, "abc"},
        {"kˈæt", 0.7, "kˈæt"},  {"kæt", 0.7, "kæt"},
        {"kˈæt", -0.3, "kˈæt"}, {"kæt", 1.5, "kˈæt"},
        {"stɹɪŋ", 2, "stɹˈɪŋ"}, {"pst", 2, "pst"},
        {"pst", 0.5, "pst"},    {"kˈæt", std::nullopt, "kˈæt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply_stress(std::string(c.phonemes), c.level), std::string(c.stressed))
            << c.phonemes << " at " << (c.level ? *c.level : 99);
    }
    EXPECT_EQ(apply_stress(std::nullopt, 2), std::nullopt);
}

TEST(G2PStress, RestressPutsEachMarkBeforeTheNextVowel) {
    EXPECT_EQ(restress("ˈstɹɪŋ"), "stɹˈɪŋ");
    EXPECT_EQ(restress("ˌhWs"), "hˌWs");  // a capital diphthong is a vowel
    EXPECT_EQ(restress("pstˈ"), "pstˈ");  // no vowel after it: the mark stays
    EXPECT_EQ(restress("kˈæt"), "kˈæt");
}

TEST(G2PStress, WeightCountsDiphthongsTwice) {
    EXPECT_EQ(stress_weight("hˈWs"), 5);
    EXPECT_EQ(stress_weight(""), 0);
    EXPECT_EQ(stress_weight("ʤʧ a"), 6);
}

}  // namespace
}  // namespace pemu::voice::g2p
