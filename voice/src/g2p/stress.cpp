// Stress levels of phoneme strings.

#include "pemu/voice/g2p/stress.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "pemu/voice/g2p/tables.hpp"
#include "pemu/voice/g2p/text.hpp"

namespace pemu::voice::g2p {
namespace {

// Adds, lowers, raises or removes the stress marks in a phoneme string. apply_stress picks the
// change from the requested level and the marks already present. When it adds a mark it puts it at
// the front and lets restress move it to just before the next vowel. The work is done on scalars,
// so that one phoneme is one element, and turned back into UTF-8 at the end.
bool has_vowel(std::u32string_view s) { return std::any_of(s.begin(), s.end(), is_vowel); }

std::u32string without(std::u32string s, char32_t c) {
    std::erase(s, c);
    return s;
}
std::u32string replaced(std::u32string s, char32_t from, char32_t to) {
    std::replace(s.begin(), s.end(), from, to);
    return s;
}

}  // namespace

// Gives each character a sort position and moves only the marks.
std::string restress(std::string_view phonemes) {
    const std::u32string s = scalars(phonemes);
    std::vector<double> position(s.size());
    for (std::size_t k = 0; k < s.size(); ++k) {
        position[k] = static_cast<double>(k);
        if (!is_stress_mark(s[k])) continue;
        for (std::size_t l = k; l < s.size(); ++l) {
            if (is_vowel(s[l])) {
                // Half a step before the vowel: a mark at 0 with its vowel at 2 gets 1.5 and lands
                // after the consonant at 1. Without a later vowel it stays put.
                position[k] = static_cast<double>(l) - 0.5;
                break;
            }
        }
    }
    std::vector<std::size_t> order(s.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (position[a] != position[b]) return position[a] < position[b];
        return s[a] < s[b];
    });
    std::u32string out;
    for (std::size_t i : order) out.push_back(s[i]);
    return utf8(out);
}

// Below -1 both marks go; -1 turns primary into secondary, and so do -0.5 and 0 when a primary
// exists. From 0 to 1 an unmarked word gains a secondary, and above 1 a primary. Cases not covered
// return the input unchanged.
Reading apply_stress(const Reading& phonemes, std::optional<double> stress) {
    if (!phonemes) return std::nullopt;
    if (!stress) return phonemes;
    const double x = *stress;
    const std::u32string s = scalars(*phonemes);
    const bool p = s.find(primary_stress) != std::u32string::npos;
    const bool sec = s.find(secondary_stress) != std::u32string::npos;
    if (x < -1) return utf8(without(without(s, primary_stress), secondary_stress));
    if (x == -1 || ((x == 0 || x == -0.5) && p)) {
        return utf8(replaced(without(s, secondary_stress), primary_stress, secondary_stress));
    }
    if ((x == 0 || x == 0.5 || x == 1) && !p && !sec) {
        if (!has_vowel(s)) return phonemes;
        return restress(utf8(secondary_stress) + *phonemes);
    }
    // From 1 upwards an existing secondary is raised in place, so restress is not needed.
    if (sec && !p && x >= 1) return utf8(replaced(s, secondary_stress, primary_stress));
    if (x > 1 && !p && !sec) {
        if (!has_vowel(s)) return phonemes;
        return restress(utf8(primary_stress) + *phonemes);
    }
    return phonemes;
}

int stress_weight(std::string_view phonemes) {
    int weight = 0;
    // Diphthongs count double, and all other characters, stress marks included, count one.
    for (char32_t c : scalars(phonemes)) weight += is_diphthong(c) ? 2 : 1;
    return weight;
}

}  // namespace pemu::voice::g2p
