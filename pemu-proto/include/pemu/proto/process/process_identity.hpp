#pragma once
// Naming a process so that a reused pid is never mistaken for the process
// that held it before: the pid together with the process's birth (when it
// started and, on Linux and macOS, during which boot of the machine).
//
// The records here are plain data. Observing them from a live process is the
// platform layer's job; this module only checks, compares, reads and writes
// them.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "pemu/record/describe.hpp"

namespace pemu::proto {

// Texts of the checks, kept in one place: other programs match on them.
namespace identity_text {
inline constexpr std::string_view boot_not_uuid = "boot identity must be a UUID";
inline constexpr std::string_view boot_bad_digit = "invalid boot UUID digit";
inline constexpr std::string_view boot_nil = "boot identity must not be nil";
inline constexpr std::string_view bad_pid = "invalid process PID";
inline constexpr std::string_view bad_windows_time = "invalid Windows process creation time";
inline constexpr std::string_view bad_tick_rate = "invalid process clock tick rate";
inline constexpr std::string_view bad_microseconds = "invalid process birth microseconds";
}  // namespace identity_text

// A 16-byte boot UUID. Written as 36 lower-case characters (8-4-4-4-12).
// A default-constructed id is the nil UUID, which `parse` never yields; it
// exists only so records can be filled in place.
class BootId {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr BootId() = default;
    constexpr explicit BootId(const Bytes& bytes) : bytes_(bytes) {}

    // Accepts upper, lower or mixed case digits. The shape is checked first,
    // then the digits, then that the id is not nil; the first failure is
    // returned as one of the identity_text::boot_* texts.
    static std::expected<BootId, std::string_view> parse(std::string_view text);

    // The canonical lower-case form, always 36 characters.
    std::string text() const;

    const Bytes& bytes() const { return bytes_; }
    bool is_nil() const;

    friend bool operator==(const BootId&, const BootId&) = default;

  private:
    Bytes bytes_{};
};

// When a process started, per platform. Equality is exact: same case and
// every field equal, times compared without tolerance.
struct WindowsBirth {
    // FILETIME: 100 ns intervals since 1601-01-01 UTC; never 0 once checked.
    std::uint64_t creation_filetime = 0;
    friend bool operator==(const WindowsBirth&, const WindowsBirth&) = default;
};

struct LinuxBirth {
    BootId boot_id;
    // Field 22 of /proc/<pid>/stat: clock ticks after boot.
    std::uint64_t start_ticks = 0;
    // The rate that field counts in; never 0 once checked.
    std::uint32_t clock_ticks_per_second = 0;
    friend bool operator==(const LinuxBirth&, const LinuxBirth&) = default;
};

struct MacosBirth {
    BootId boot_session;
    std::uint64_t start_seconds = 0;
    // 0 to 999999 once checked.
    std::uint32_t start_microseconds = 0;
    friend bool operator==(const MacosBirth&, const MacosBirth&) = default;
};

struct ProcessBirth {
    using Windows = WindowsBirth;
    using Linux = LinuxBirth;
    using Macos = MacosBirth;

    std::variant<Windows, Linux, Macos> value;

    friend bool operator==(const ProcessBirth&, const ProcessBirth&) = default;
};

// The unchecked form an identity is read in: the pid as it travels (unsigned
// 32-bit) and the birth. Only the identity reader uses it.
struct IdentityWire {
    std::uint32_t pid = 0;
    ProcessBirth birth;
    friend bool operator==(const IdentityWire&, const IdentityWire&) = default;
};

// A process, named for good. Two identities are equal exactly when they name
// the same process.
struct ProcessIdentity {
    std::int32_t pid = 0;  // 1 to 2147483647 once checked
    ProcessBirth birth;

    // The checks every identity read from outside passes, in this order: the
    // pid, then the birth of its platform. Returns the first failing text.
    static std::expected<ProcessIdentity, std::string_view> from_wire(const IdentityWire& wire);

    IdentityWire to_wire() const;

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// JSON forms. A boot id is its text form; a birth is an object tagged by
// "platform" whose cases refuse keys they do not know; an identity is read
// as an IdentityWire (refusing unknown keys too) and then checked.
PEMU_CODEC(BootId);
PEMU_RECORD(WindowsBirth);
PEMU_RECORD(LinuxBirth);
PEMU_RECORD(MacosBirth);
PEMU_CODEC(ProcessBirth);
PEMU_RECORD(IdentityWire);
PEMU_CODEC(ProcessIdentity);

}  // namespace pemu::proto
