/*
 * Checks that a process is identified by its PID together with a platform-specific birth record,
 * and that this pair survives parsing, checking and JSON conversion. The tests build up in layers:
 * boot id text becomes bytes, a boot id goes into a Linux or macOS birth, and a birth plus a PID
 * goes through from_wire to become an identity. The JSON tables then drive the same rules through
 * the readers, pinning exact error texts and columns. Where an input breaks two rules, a row fixes
 * which error is reported, so the order of checks is part of what is tested.
 */
#include "pemu/proto/process/process_identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>

#include "id_table.hpp"

namespace pemu::proto {
namespace process_identity_test {
namespace {

namespace t = identity_text;

// Must stay in lower case, because the tests compare it directly with what text() returns.
constexpr std::string_view kBoot = "076f9e77-82a6-4ce1-adf5-3852acdbc113";

// Only for texts that are known to parse, since value() is taken without looking at the error.
// Texts expected to fail go to BootId::parse directly.
BootId boot(std::string_view text = kBoot) { return BootId::parse(text).value(); }

// Three checks run in a fixed order: shape, then digits, then the all-zero value. Shape means 36
// bytes with dashes at offsets 8, 13, 18 and 23, so the text starting 076f9e778-2a6 fails although
// its length is right: its first dash is at offset 9. Length is counted in bytes, which is why the
// two-byte character standing in for two digits passes the shape check and fails as a bad digit.
TEST(BootIdParse, TextsInCheckOrder) {
    struct Case {
        std::string text;
        std::string_view error;  // empty: parses
    };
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
    // An ASSERT that fails leaves the whole test, so the rows after it do not run; the trace names
    // the row that stopped it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = BootId::parse(c.text);
        if (c.error.empty()) {
            // The streamed error() is evaluated only when the assertion fails, so it is not asked
            // for on a successful parse.
            ASSERT_TRUE(got.has_value()) << got.error();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(BootIdParse, TextIsLowerCaseCanonical) {
    EXPECT_EQ(boot("076F9E77-82A6-4CE1-ADF5-3852ACDBC113").text(), kBoot);
    // Bytes appear in the text in array order with no swapping, grouped 4-2-2-2-6. The values
    // 0x00, 0x01 and 0x0a also show that each byte is written as two digits: they give 00010a, not
    // 01a.
    BootId::Bytes bytes{0x00, 0x01, 0x0a, 0xff, 0x10, 0x20, 0x30, 0x40,
                        0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
    EXPECT_EQ(BootId(bytes).text(), "00010aff-1020-3040-5060-708090a0b0c0");
    // The reverse direction: upper-case text gives back the same sixteen bytes, so letter case is
    // not kept anywhere in the value.
    EXPECT_EQ(boot("00010AFF-1020-3040-5060-708090A0B0C0").bytes(), bytes);
}

// The machine's own boot id, as the platform layer will hand it over, and
// its upper-cased spelling, both give back the kernel's lower-case text.
TEST(BootIdParse, ThisMachinesBootId) {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    // Systems without this file skip the test instead of failing it; GTEST_SKIP returns at once,
    // so nothing below runs on an unopened stream.
    if (!in) GTEST_SKIP() << "no /proc boot id here";
    std::string line;
    // getline drops the newline that ends the kernel's file. Left in, it would make the text 37
    // bytes long and parse would refuse its shape.
    std::getline(in, line);
    auto lower = BootId::parse(line);
    ASSERT_TRUE(lower.has_value()) << lower.error();
    EXPECT_EQ(lower->text(), line);

    std::string upper = line;
    // The lambda takes unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a plain char may hold. Digits and dashes pass through unchanged.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto from_upper = BootId::parse(upper);
    ASSERT_TRUE(from_upper.has_value());
    // Two spellings of one id compare equal, so the id can be matched without first normalising
    // its text.
    EXPECT_EQ(*from_upper, *lower);
    EXPECT_EQ(from_upper->text(), line);
}

// The parameters are rate then ticks, the reverse of the order in ProcessBirth::Linux. So
// linux_birth(100, 0) has zero start ticks, while linux_birth(0) has a zero tick rate and 12345
// ticks. Both are plain integers, so a swapped call still compiles.
ProcessBirth linux_birth(std::uint32_t rate = 100, std::uint64_t ticks = 12345) {
    return {ProcessBirth::Linux{boot(), ticks, rate}};
}

// A wire PID is an unsigned 32-bit number, but an accepted one must lie between 1 and 2147483647,
// the largest signed 32-bit value. The PID is judged before the birth, so PID 0 with a zero tick
// rate reports the PID.
TEST(ProcessIdentityChecks, PidThenBirth) {
    struct Case {
        const char* what;
        std::uint32_t pid;
        ProcessBirth birth;
        std::string_view error;
    };
    // Zero is not treated alike in all fields: zero start ticks and a zero macOS start are
    // accepted, while a zero tick rate and a zero Windows time are refused. Microseconds are the
    // part below one second, so 999999 is the last valid value and 1000000 is refused.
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
            // The cast cannot change the number here, because rows that expect success hold PIDs
            // of at most 2147483647.
            EXPECT_EQ(got->pid, static_cast<std::int32_t>(c.pid));
            EXPECT_EQ(got->birth, c.birth);
            // Going back to the wire form must lose nothing. The extra parentheses keep the commas
            // inside the braces from being read as separate macro arguments.
            EXPECT_EQ(got->to_wire(), (IdentityWire{c.pid, c.birth}));
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// Equality covers the platform as well as the numbers: a Linux birth holding 5 and 100 differs
// from a macOS birth holding 5 and 100 under the same boot id. Each Linux comparison changes one
// field at a time, so a field left out of the comparison would make one of them fail.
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
    // Same PID, but started at tick 9 instead of 5. This is the case the birth exists for: the PID
    // alone could not tell the two processes apart.
    ProcessIdentity reused{42, linux_birth(100, 9)};
    EXPECT_NE(first, reused);
    EXPECT_EQ(first, (ProcessIdentity{42, linux_birth(100, 5)}));
}

using idtable::Row;

// Births are read through buffered content: the tag may stand anywhere, and
// what the variant says about the rest surfaces only after the closing
// brace, so at the top level it carries no position.
TEST(ProcessBirthRead, Table) {
    // Each row gives a label, the input, and either the JSON written back or the error text.
    // Output uses a fixed field order with the tag first, whatever the input order. The mark $B
    // stands for a 36-character boot id, which the columns depend on: in the "no tag" row the
    // closing brace is character 90 only after that replacement. In the positional form the tag is
    // not counted, so ["macos","$B",1] has length 2 and ["windows"] has length 0.
    const Row rows[] = {
        {"tag first",
         R"({"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100})",
         R"({"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100})"},
        {"tag second",
         R"({"bootId":"$B","platform":"linux","startTicks":5,"clockTicksPerSecond":100})",
         R"({"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100})"},
        {"tag last",
         R"({"bootId":"$B","startTicks":5,"clockTicksPerSecond":100,"platform":"linux"})",
         R"({"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100})"},
        {"upper-case boot id, written lower",
         R"({"platform":"linux","bootId":"076F9E77-82A6-4CE1-ADF5-3852ACDBC113","startTicks":5,"clockTicksPerSecond":100})",
         R"({"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100})"},
        {"extra key refused",
         R"({"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100,"pid":1})",
         "unknown field `pid`, expected one of `bootId`, `startTicks`, `clockTicksPerSecond`"},
        {"tag is case-sensitive", R"({"platform":"Linux","bootId":"$B"})",
         "unknown variant `Linux`, expected one of `windows`, `linux`, `macos` at line 1 column "
         "19"},
        {"no tag", R"({"bootId":"$B","startTicks":5,"clockTicksPerSecond":100})",
         "missing field `platform` at line 1 column 90"},
        {"tag twice", R"({"platform":"linux","platform":"linux","bootId":"$B"})",
         "duplicate field `platform` at line 1 column 30", "-"},
        {"tag not a string", R"({"platform":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 13"},
        {"field missing", R"({"platform":"linux","bootId":"$B","startTicks":5})",
         "missing field `clockTicksPerSecond`"},
        {"field twice", R"({"platform":"linux","startTicks":1,"startTicks":2})",
         "duplicate field `startTicks`", "-"},
        {"boot id shape",
         R"({"platform":"linux","bootId":"076f9e7782a64ce1adf53852acdbc113","startTicks":5,"clockTicksPerSecond":100})",
         "boot identity must be a UUID"},
        {"boot id digit",
         R"({"platform":"linux","bootId":"076f9e77-82a6-4ce1-adf5-3852acdbc11g","startTicks":5,"clockTicksPerSecond":100})",
         "invalid boot UUID digit"},
        {"boot id nil",
         R"({"platform":"linux","bootId":"00000000-0000-0000-0000-000000000000","startTicks":5,"clockTicksPerSecond":100})",
         "boot identity must not be nil"},
        {"boot id not a string",
         R"({"platform":"linux","bootId":5,"startTicks":5,"clockTicksPerSecond":100})",
         "invalid type: integer `5`, expected a string"},
        {"negative ticks",
         R"({"platform":"linux","bootId":"$B","startTicks":-1,"clockTicksPerSecond":100})",
         "invalid value: integer `-1`, expected u64"},
        {"fractional ticks",
         R"({"platform":"linux","bootId":"$B","startTicks":1.5,"clockTicksPerSecond":100})",
         "invalid type: floating point `1.5`, expected u64"},
        {"tick rate beyond u32",
         R"({"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"zero tick rate reads as a birth",
         R"({"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":0})",
         R"({"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":0})"},
        {"windows", R"({"platform":"windows","creationFiletime":133})",
         R"({"platform":"windows","creationFiletime":133})"},
        {"windows extra key", R"({"creationFiletime":133,"platform":"windows","x":1})",
         "unknown field `x`, expected `creationFiletime`"},
        {"macos",
         R"({"platform":"macos","bootSession":"$B","startSeconds":1700000000,"startMicroseconds":999999})",
         R"({"platform":"macos","bootSession":"$B","startSeconds":1700000000,"startMicroseconds":999999})"},
        {"macos refuses a linux key", R"({"platform":"macos","bootId":"$B"})",
         "unknown field `bootId`, expected one of `bootSession`, `startSeconds`, "
         "`startMicroseconds`"},
        {"positional macos", R"(["macos","$B",1700000000,999999])",
         R"({"platform":"macos","bootSession":"$B","startSeconds":1700000000,"startMicroseconds":999999})"},
        {"positional macos short", R"(["macos","$B",1])",
         "invalid length 2, expected struct variant ProcessBirth::Macos with 3 elements"},
        {"positional linux long", R"(["linux","$B",5,100,7])",
         "invalid length 4, expected 3 elements in sequence"},
        {"positional windows long", R"(["windows",1,2])",
         "invalid length 2, expected 1 element in sequence"},
        {"positional windows short", R"(["windows"])",
         "invalid length 0, expected struct variant ProcessBirth::Windows with 1 element"},
        {"empty array", "[]", "missing field `platform` at line 1 column 2"},
        {"number", "5",
         "invalid type: integer `5`, expected internally tagged enum ProcessBirth at line 1 column "
         "1"},
        {"null", "null",
         "invalid type: null, expected internally tagged enum ProcessBirth at line 1 column 4"},
        {"string", R"("linux")",
         R"(invalid type: string "linux", expected internally tagged enum ProcessBirth at line 1 column 7)"},
    };
    // Reading a birth alone checks its JSON types and the boot id, but not the numeric rules of
    // from_wire. That is why a zero tick rate is read and written back here, yet refused once the
    // birth sits inside an identity.
    idtable::check_rows<ProcessBirth>(rows);
}

// Two stages can refuse an input, and the message shows which one did. JSON and type errors come
// first and carry a line and column; the from_wire rules run on the finished wire struct and carry
// none. So 4294967296, which does not fit u32, fails with a column, while 2147483648 fits and is
// then refused as an invalid PID.
TEST(ProcessIdentityRead, Table) {
    // Inside an identity, an error about the birth's fields does get a position, unlike at the top
    // level: the unknown birth key is reported at column 135, the closing brace of the outer
    // object. An unknown key of the identity itself is reported where that key ends, column 15 in
    // the "extra key" row. For the overlong array, column 117 is the surplus third element.
    const Row rows[] = {
        {"object",
         R"({"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}})",
         R"({"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}})"},
        {"birth first",
         R"({"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100},"pid":4242})",
         R"({"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}})"},
        {"positional",
         R"([4242,{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}])",
         R"({"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}})"},
        {"largest pid",
         R"({"pid":2147483647,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}})",
         R"({"pid":2147483647,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}})"},
        {"pid 0",
         R"({"pid":0,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}})",
         "invalid process PID"},
        {"pid 2147483648",
         R"({"pid":2147483648,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}})",
         "invalid process PID"},
        {"pid -1",
         R"({"pid":-1,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {"pid 4294967296",
         R"({"pid":4294967296,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {"pid checked before birth",
         R"({"pid":0,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":0}})",
         "invalid process PID"},
        {"zero tick rate",
         R"({"pid":7,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":0}})",
         "invalid process clock tick rate"},
        {"zero windows time", R"({"pid":7,"birth":{"platform":"windows","creationFiletime":0}})",
         "invalid Windows process creation time"},
        {"microseconds 1000000",
         R"({"pid":7,"birth":{"platform":"macos","bootSession":"$B","startSeconds":0,"startMicroseconds":1000000}})",
         "invalid process birth microseconds"},
        {"extra key", R"({"pid":1,"name":"x"})",
         "unknown field `name`, expected `pid` or `birth` at line 1 column 15"},
        {"extra key in the birth",
         R"({"pid":1,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100,"pid":1}})",
         "unknown field `pid`, expected one of `bootId`, `startTicks`, `clockTicksPerSecond` at "
         "line 1 column 135"},
        {"empty object", "{}", "missing field `pid` at line 1 column 2"},
        {"no birth", R"({"pid":1})", "missing field `birth` at line 1 column 9"},
        {"pid twice", R"({"pid":1,"pid":2})", "duplicate field `pid` at line 1 column 14", "-"},
        {"positional short", "[4242]",
         "invalid length 1, expected struct IdentityWire with 2 elements at line 1 column 6"},
        {"positional long",
         R"([4242,{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100},3])",
         "trailing characters at line 1 column 117",
         "invalid length 3, expected fewer elements in array"},
        {"number", "5",
         "invalid type: integer `5`, expected struct IdentityWire at line 1 column 1"},
    };
    idtable::check_rows<ProcessIdentity>(rows);
}

TEST(ProcessIdentityRead, Optional) {
    using Opt = std::optional<ProcessIdentity>;
    // Blanks around the value are ignored, and null means that no identity is present.
    auto none = record::read_bytes<Opt>(" null ");
    // There are two layers to check: the outer result says that reading succeeded, the inner
    // optional says that nothing was there. The outer one is asserted first because the next line
    // dereferences it.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // A cut-off null is an error, not an absent identity. display() includes the position, here
    // the third and last character.
    EXPECT_EQ(record::read_bytes<Opt>("nul").error().display(),
              "EOF while parsing a value at line 1 column 3");
    // An object that breaks a rule must fail too, not turn into an empty optional. The birth is
    // valid, leaving the PID as the only cause, and the bare message is compared, without any
    // position.
    EXPECT_EQ(
        record::read_bytes<Opt>(
            idtable::expand(R"({"pid":0,"birth":{"platform":"windows","creationFiletime":1}})"))
            .error()
            .message,
        identity_text::bad_pid);
}

TEST(ProcessIdentityRead, WrittenAndReadBackEqual) {
    // These are built directly, without from_wire, yet reading them back applies its rules, so new
    // entries must be values it accepts. They sit at edges: zero ticks, the largest PID, 999999
    // microseconds, and a Windows time far beyond 32 bits. The first entry is also spelled out as
    // literal JSON after the loop, so changing it means changing that text.
    const ProcessIdentity ids[] = {
        {1, {ProcessBirth::Linux{boot(), 0, 100}}},
        {2147483647, {ProcessBirth::Macos{boot(), 1700000000, 999'999}}},
        {77, {ProcessBirth::Windows{133'000'000'000'000'000}}},
    };
    for (const auto& id : ids) {
        // The text form writes pid before birth, unlike the sorted value form checked below. The
        // loop therefore compares the identities read back, not the two written forms.
        const std::string text = record::write_text(id);
        EXPECT_EQ(record::read_bytes<ProcessIdentity>(text).value(), id) << text;
        // The same round trip through an in-memory JSON value instead of text, so the two writers
        // and the two readers are both covered.
        EXPECT_EQ(record::read_value<ProcessIdentity>(record::write_value(id)).value(), id) << text;
    }
    // As a value the members come sorted: "birth" before "pid", "platform"
    // among the birth's fields.
    EXPECT_EQ(
        json::to_text(record::write_value(ids[0])),
        R"({"birth":{"bootId":"076f9e77-82a6-4ce1-adf5-3852acdbc113","clockTicksPerSecond":100,"platform":"linux","startTicks":0},"pid":1})");
}

}  // namespace
}  // namespace process_identity_test
}  // namespace pemu::proto
