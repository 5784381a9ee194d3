/*
 * Packs the keyboard flags and two flag stacks into a byte string and restores them. The layout is
 * a byte 1, the active flags, two 16-bit lengths with the low byte first, then both stacks, so
 * stacks of 2 and 1 entries take 9 bytes. Decoding checks the size and every value before it
 * builds a snapshot, and returns nullopt on any mismatch.
 */
#include <pemu/term/keyboard_snapshot.hpp>

namespace pemu::term {
namespace {
constexpr std::size_t kHeader = 6;
constexpr std::size_t kMaxStack = 4096;
}  // namespace

std::string KeyboardSnapshot::encode() const {
    std::string out;
    out.reserve(kHeader + stack.size() + other_stack.size());
    out += static_cast<char>(1);
    out += static_cast<char>(active);
    auto put16 = [&out](std::size_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
    };
    put16(stack.size());
    put16(other_stack.size());
    out.append(stack.begin(), stack.end());
    out.append(other_stack.begin(), other_stack.end());
    return out;
}

std::optional<KeyboardSnapshot> KeyboardSnapshot::decode(std::string_view bytes) {
    if (bytes.size() < kHeader || bytes.size() > kHeader + 2 * kMaxStack) return std::nullopt;
    auto u8 = [&bytes](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    if (u8(0) != 1) return std::nullopt;
    const std::size_t l1 = u8(2) | (std::size_t{u8(3)} << 8);
    const std::size_t l2 = u8(4) | (std::size_t{u8(5)} << 8);
    if (l1 > kMaxStack || l2 > kMaxStack) return std::nullopt;
    if (bytes.size() != kHeader + l1 + l2) return std::nullopt;
    const std::uint8_t active = u8(1);
    if (active >= 32) return std::nullopt;
    for (std::size_t i = kHeader; i < bytes.size(); ++i) {
        if (u8(i) >= 32) return std::nullopt;
    }
    // The active flags must equal the last entry of the first stack, or zero if it is empty.
    // set_keyboard_mode leaves its stack and result in that same relation.
    if (active != (l1 > 0 ? u8(kHeader + l1 - 1) : 0)) return std::nullopt;
    KeyboardSnapshot snap;
    snap.active = active;
    snap.stack.assign(bytes.begin() + kHeader,
                      bytes.begin() + static_cast<std::ptrdiff_t>(kHeader + l1));
    snap.other_stack.assign(bytes.begin() + static_cast<std::ptrdiff_t>(kHeader + l1), bytes.end());
    return snap;
}

// Zero active flags are not enough for false: a nonzero entry in either stack also counts.
bool KeyboardSnapshot::has_enhancements() const {
    if (active != 0) return true;
    for (auto f : stack) {
        if (f != 0) return true;
    }
    for (auto f : other_stack) {
        if (f != 0) return true;
    }
    return false;
}

}  // namespace pemu::term
