/*
 * Pins how boot ids are parsed and printed, how a pid and a birth are checked on their way from
 * the wire, and when two identities are equal. Parsed ids are compared by their bytes and printed
 * in one spelling, so upper-case input ends up the same as lower-case. An identity holds the birth
 * beside the pid, which is what tells a reused pid from the process that had it before.
 */
#include "pemu/proto/process_identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>

namespace pemu::proto {
namespace {

namespace t = identity_text;

// Kept in lower case, since text() is compared with it directly.
constexpr std::string_view kBoot = "076f9e77-82a6-4ce1-adf5-3852acdbc113";

BootId boot(std::string_view text = kBoot) { return BootId::parse(text).value(); }

TEST(BootIdParse, TextsInCheckOrder) {
    struct Case {
        std::string text;
        std::string_view error;  // empty: parses
    };
    // The shape is checked first (36 bytes with dashes in their four places), then the digits,
    // then the all-zero id. The multi-byte row shows that length means bytes: its last character
    // takes two, so the text still has 36, passes the shape check and fails on a digit.
    const Case cases[] = {
        {std::string(kBoot), {}},
        {"076F9E77-82A6-4CE1-ADF5-3852ACDBC113", {}},
        {"076f9E77-82a6-4Ce1-adf5-3852ACdbc113", {}},
        {"00000000-0000-0000-0000-000000000001", {}},
        {"076f9e7782a64ce1adf53852acdbc113", t::boot_not_uuid},  // 32 digits, no dashes
        {" 076f9e77-82a6-4ce1-adf5-3852acdbc113", t::boot_not_uuid},
        {"076f9e77-82a6-4ce1-adf5-3852acdbc113 ", t::boot_not_uuid},
        {"076f9e77-82a6-4ce1-adf5-3852acdbc11", t::boot_not_uuid},
        {"", t::boot_not_uuid},
        {"076f9e778-2a6-4ce1-adf5-3852acdbc113", t::boot_not_uuid},  // dash moved
        // wrong shape and a bad digit: the shape is reported
        {"g76f9e77-82a6-4ce1-adf5-3852acdbc1133", t::boot_not_uuid},
        {"g76f9e77-82a6-4ce1-adf5-3852acdbc113", t::boot_bad_digit},
        {"076f9e77-82a6-4ce1-adf5-3852acdbc11g", t::boot_bad_digit},
        {"076f9e77-82a6-4ce1-adf5-3852acdbc1-3", t::boot_bad_digit},        // dash in a digit slot
        {"076f9e77-82a6-4ce1-adf5-3852acdbc1 3", t::boot_bad_digit},        // blank
        {"076f9e77-82a6-4ce1-adf5-3852acdbc1\xc3\xa9", t::boot_bad_digit},  // multi-byte
        {"00000000-0000-0000-0000-000000000000", t::boot_nil},
        // a bad digit beside zeros is a digit error, not nil
        {"00000000-0000-0000-0000-00000000000x", t::boot_bad_digit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = BootId::parse(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(BootIdParse, TextIsLowerCaseCanonical) {
    EXPECT_EQ(boot("076F9E77-82A6-4CE1-ADF5-3852ACDBC113").text(), kBoot);
    // The bytes print in the order they are stored, with no swapping inside the first groups.
    // Small values such as 0x01 and 0x0a show that each byte keeps its leading zero.
    BootId::Bytes bytes{0x00, 0x01, 0x0a, 0xff, 0x10, 0x20, 0x30, 0x40,
                        0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
    EXPECT_EQ(BootId(bytes).text(), "00010aff-1020-3040-5060-708090a0b0c0");
    EXPECT_EQ(boot("00010AFF-1020-3040-5060-708090A0B0C0").bytes(), bytes);
}

// The machine's own boot id, as the platform layer will hand it over, and
// its upper-cased spelling, both give back the kernel's lower-case text.
TEST(BootIdParse, ThisMachinesBootId) {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    if (!in) GTEST_SKIP() << "no /proc boot id here";
    std::string line;
    // getline drops the line's newline, which would otherwise be a 37th byte and fail the shape
    // check.
    std::getline(in, line);
    auto lower = BootId::parse(line);
    ASSERT_TRUE(lower.has_value()) << lower.error();
    EXPECT_EQ(lower->text(), line);

    std::string upper = line;
    // The lambda takes an unsigned char because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto from_upper = BootId::parse(upper);
    ASSERT_TRUE(from_upper.has_value());
    EXPECT_EQ(*from_upper, *lower);
    EXPECT_EQ(from_upper->text(), line);
}

// The rate comes first here, but the Linux birth stores the ticks before the rate. Both are
// integers, so arguments in the wrong order would still compile.
ProcessBirth linux_birth(std::uint32_t rate = 100, std::uint64_t ticks = 12345) {
    return {ProcessBirth::Linux{boot(), ticks, rate}};
}

TEST(ProcessIdentityChecks, PidThenBirth) {
    struct Case {
        const char* what;
        std::uint32_t pid;
        ProcessBirth birth;
        std::string_view error;
    };
    // The pid must lie between 1 and 2^31-1 and is checked before the birth. Zero is a valid start
    // on Linux and macOS but not on Windows, a Linux tick rate must not be zero, and macOS
    // microseconds must stay below a full second.
    const Case cases[] = {
        {"largest pid", 2147483647u, linux_birth(), {}},
        {"pid 1", 1, linux_birth(), {}},
        {"pid 0", 0, linux_birth(), t::bad_pid},
        {"pid 2^31", 2147483648u, linux_birth(), t::bad_pid},
        {"pid max u32", 4294967295u, linux_birth(), t::bad_pid},
        {"zero start ticks", 7, linux_birth(100, 0), {}},
        {"zero tick rate", 7, linux_birth(0), t::bad_tick_rate},
        {"pid reported before tick rate", 0, linux_birth(0), t::bad_pid},
        {"windows", 7, {ProcessBirth::Windows{133'000'000'000'000'000}}, {}},
        {"windows zero time", 7, {ProcessBirth::Windows{0}}, t::bad_windows_time},
        {"macos zero start", 7, {ProcessBirth::Macos{boot(), 0, 0}}, {}},
        {"macos 999999 us", 7, {ProcessBirth::Macos{boot(), 1, 999'999}}, {}},
        {"macos 1000000 us", 7, {ProcessBirth::Macos{boot(), 1, 1'000'000}}, t::bad_microseconds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = ProcessIdentity::from_wire({c.pid, c.birth});
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error();
            // The wire pid is unsigned and the stored one signed; the cast keeps the value because
            // anything above 2^31-1 has been refused by now.
            EXPECT_EQ(got->pid, static_cast<std::int32_t>(c.pid));
            EXPECT_EQ(got->birth, c.birth);
            // The outer parentheses are needed: the preprocessor would take the comma inside the
            // braces as the start of another macro argument.
            EXPECT_EQ(got->to_wire(), (IdentityWire{c.pid, c.birth}));
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(ProcessBirthEquality, SameCaseAndEveryField) {
    const ProcessBirth linux_a = linux_birth(100, 5);
    EXPECT_EQ(linux_a, linux_birth(100, 5));
    EXPECT_NE(linux_a, linux_birth(250, 5));  // tick rate alone differs
    EXPECT_NE(linux_a, linux_birth(100, 6));
    EXPECT_NE(
        linux_a,
        (ProcessBirth{ProcessBirth::Linux{boot("176f9e77-82a6-4ce1-adf5-3852acdbc113"), 5, 100}}));
    // Same numbers on another platform are another birth.
    EXPECT_NE(linux_a, (ProcessBirth{ProcessBirth::Macos{boot(), 5, 100}}));

    // A reused pid: equal pid, later start.
    ProcessIdentity first{42, linux_birth(100, 5)};
    ProcessIdentity reused{42, linux_birth(100, 9)};
    // The pids are equal, so the start ticks 5 and 9 alone keep the two apart.
    EXPECT_NE(first, reused);
    EXPECT_EQ(first, (ProcessIdentity{42, linux_birth(100, 5)}));
}

}  // namespace
}  // namespace pemu::proto
