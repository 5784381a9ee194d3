/*
 * Converts boot ids between text and bytes, and process identities between their wire and checked
 * forms. BootId::parse and from_wire return either a checked value or a fixed error text, stopping
 * at the first failed rule. BootId::text and to_wire are the ways back and check nothing.
 */
#include "pemu/proto/process_identity.hpp"

#include <algorithm>

namespace pemu::proto {
namespace {

constexpr std::size_t kBootIdLength = 36;
constexpr std::array<std::size_t, 4> kDashes = {8, 13, 18, 23};

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_dash_position(std::size_t i) {
    return std::find(kDashes.begin(), kDashes.end(), i) != kDashes.end();
}

}  // namespace

// Accepts upper or lower case hex but only the dashed 36-character layout. A dash where a digit
// belongs fails in the digit loop with boot_bad_digit, a missing dash with boot_not_uuid.
std::expected<BootId, std::string_view> BootId::parse(std::string_view text) {
    if (text.size() != kBootIdLength) return std::unexpected(identity_text::boot_not_uuid);
    for (std::size_t at : kDashes) {
        if (text[at] != '-') return std::unexpected(identity_text::boot_not_uuid);
    }
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_dash_position(i)) continue;
        int v = hex_value(static_cast<unsigned char>(text[i]));
        if (v < 0) return std::unexpected(identity_text::boot_bad_digit);
        auto& byte = bytes[nibble / 2];
        // An even nibble starts a byte and an odd one completes it: "0f" stores 0x00, then 0x0f.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
        ++nibble;
    }
    BootId id(bytes);
    if (id.is_nil()) return std::unexpected(identity_text::boot_nil);
    return id;
}

std::string BootId::text() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(kBootIdLength);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Bytes 0 to 3 make the first group of eight digits, then come three groups of four and
        // one of twelve.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes_[i] >> 4]);
        out.push_back(kDigits[bytes_[i] & 0x0f]);
    }
    return out;
}

bool BootId::is_nil() const {
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

namespace {

// Each overload holds one platform's rule, and all share a return type because std::visit requires
// it.
struct BirthCheck {
    std::expected<void, std::string_view> operator()(const ProcessBirth::Windows& w) const {
        if (w.creation_filetime == 0) return std::unexpected(identity_text::bad_windows_time);
        return {};
    }
    std::expected<void, std::string_view> operator()(const ProcessBirth::Linux& l) const {
        if (l.clock_ticks_per_second == 0) return std::unexpected(identity_text::bad_tick_rate);
        return {};
    }
    std::expected<void, std::string_view> operator()(const ProcessBirth::Macos& m) const {
        // The largest fraction of a second is 999999 microseconds.
        if (m.start_microseconds > 999'999) return std::unexpected(identity_text::bad_microseconds);
        return {};
    }
};

}  // namespace

std::expected<ProcessIdentity, std::string_view> ProcessIdentity::from_wire(
    const IdentityWire& wire) {
    // Taken as a signed 32-bit pid it must be positive: 0 and everything from
    // 2^31 up can never name a process.
    if (wire.pid == 0 || wire.pid > 0x7fff'ffffu) return std::unexpected(identity_text::bad_pid);
    if (auto ok = std::visit(BirthCheck{}, wire.birth.value); !ok) {
        return std::unexpected(ok.error());
    }
    // The pid is at most 2147483647 by now, so the signed cast cannot change it.
    return ProcessIdentity{static_cast<std::int32_t>(wire.pid), wire.birth};
}

IdentityWire ProcessIdentity::to_wire() const {
    return IdentityWire{static_cast<std::uint32_t>(pid), birth};
}

}  // namespace pemu::proto
