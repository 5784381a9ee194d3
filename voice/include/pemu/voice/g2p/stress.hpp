#pragma once

// Stress marks of phoneme strings: set a level, move marks before vowels,
// weigh a string for balancing the pieces of a written word.

#include <optional>
#include <string>
#include <string_view>

#include "pemu/voice/g2p/records.hpp"

namespace pemu::voice::g2p {

Reading apply_stress(const Reading& phonemes, std::optional<double> stress);
std::string restress(std::string_view phonemes);
int stress_weight(std::string_view phonemes);

}  // namespace pemu::voice::g2p
