/*
 * Counts and prints parameter groups by walking them with Params::Iter, so both agree on where a
 * group ends. Separately lists the control bytes that let the parser jump through string bodies.
 */
#include <pemu/term/parser/parser.hpp>

namespace pemu::term {

std::size_t Params::group_count() const {
    std::size_t groups = 0;
    Iter it(*this);
    while (it.next()) ++groups;
    return groups;
}

std::string Params::debug_string() const {
    std::string out = "[";
    Iter it(*this);
    bool first_group = true;
    while (auto group = it.next()) {
        if (!first_group) out += ';';
        first_group = false;
        bool first = true;
        for (std::uint16_t v : *group) {
            if (!first) out += ':';
            first = false;
            out += std::to_string(v);
        }
    }
    out += ']';
    return out;
}

bool c0_positions(std::string_view bytes, std::vector<std::uint32_t>& out, std::size_t max) {
    out.clear();
    if (bytes.size() > 0xFFFFFFFFull) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (s[i] < 0x20) {
            // Tested only when another position turns up, so exactly max positions still count as
            // complete; with max 2, a third one returns false.
            if (out.size() >= max) return false;
            out.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return true;
}

}  // namespace pemu::term
