/*
 * Finds a method's position in the catalogue by name and writes the catalogue out as text. The
 * lookup is a binary search over a table of positions sorted at compile time, so method_catalog
 * keeps its own order and the answer is a position in it, not in the sorted table.
 */
#include "pemu/proto/control/method_catalog.hpp"

#include <algorithm>

namespace pemu::proto {

namespace {

// Names ordered by length, then bytes: a lookup compares lengths first and
// touches the bytes of only the few names of the same length.
struct Ordered {
    std::array<std::uint16_t, method_count> index{};
};

constexpr bool shorter_or_before(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

constexpr Ordered make_ordered() {
    Ordered o;
    for (std::size_t i = 0; i < method_count; ++i) o.index[i] = static_cast<std::uint16_t>(i);
    std::sort(o.index.begin(), o.index.end(), [](std::uint16_t a, std::uint16_t b) {
        return shorter_or_before(method_catalog[a].name, method_catalog[b].name);
    });
    return o;
}

constexpr Ordered ordered = make_ordered();

constexpr bool names_unique() {
    for (std::size_t i = 1; i < method_count; ++i) {
        // Equal names end up side by side once sorted, so comparing neighbours finds every
        // duplicate.
        if (method_catalog[ordered.index[i - 1]].name == method_catalog[ordered.index[i]].name)
            return false;
    }
    return true;
}
static_assert(names_unique(), "a method name is listed twice");

}  // namespace

std::size_t find_method(std::string_view name) noexcept {
    const auto* begin = ordered.index.data();
    const auto* end = begin + method_count;
    const auto* it = std::lower_bound(begin, end, name, [](std::uint16_t i, std::string_view n) {
        return shorter_or_before(method_catalog[i].name, n);
    });
    // lower_bound gives the first name not ordered before the wanted one, which may be a different
    // name or the end; hence both tests. A miss returns method_count, which is no valid position.
    if (it != end && method_catalog[*it].name == name) return *it;
    return method_count;
}

std::string method_catalog_text() {
    std::string out;
    for (const auto& e : method_catalog) {
        out.append(e.name);
        out.push_back(' ');
        out.append(e.params->name);
        out.push_back('\n');
    }
    return out;
}

}  // namespace pemu::proto
