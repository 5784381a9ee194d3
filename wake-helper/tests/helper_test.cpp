// The helper's own reading of the power manager: which events are a
// caller's wakes, how dates become milliseconds, how refusal codes are shown.

#include "pemu/wake_helper/helper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pemu/platform/power.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::wake_helper {
namespace {

namespace power = platform::power;
// The two ends of the 64-bit range are what dates too far ahead or back are expected to become,
// instead of overflowing.
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
// Power manager dates count seconds from a later zero than the millisecond times do. Date 0.0 is
// 978'307'200'000 ms, so the date -offset is 0 ms, and the cases below are built around it.
constexpr double offset = static_cast<double>(power::reference_date_offset_s);

// Codes are signed, but the text shows their bits as unsigned hex without padding. So 21 gives
// 0x15, -1 gives 0xffffffff, and the lowest value gives 0x80000000 with no minus sign.
TEST(WakeHelper, ShowsRefusalCodesAsTheir32BitPattern) {
    const std::pair<power::ReturnCode, std::string_view> cases[] = {
        {1, "0x1"},
        {2, "0x2"},
        {21, "0x15"},
        {255, "0xff"},
        {-1, "0xffffffff"},
        {static_cast<power::ReturnCode>(0xe00002c1u), "0xe00002c1"},
        {std::numeric_limits<power::ReturnCode>::min(), "0x80000000"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(return_code_text(code), text) << code;
}

// The offset is added first, then the sum is rounded to a whole second, and halves move away from
// zero. 800'000'000.5 becomes 1'778'307'200.5, which rounds to 1'778'307'201 s. Just before zero,
// -0.5 s gives -1000 ms while -0.4999 s gives 0. The 1e16 cases fit 64 bits as seconds but not
// once multiplied by 1000.
TEST(WakeHelper, DatesRoundToTheNearestSecondAwayFromZero) {
    const std::pair<double, std::int64_t> cases[] = {
        {0.0, 978'307'200'000},
        {-offset, 0},
        {-offset + 0.4999, 0},
        {-offset + 0.5, 1000},
        {-offset - 0.5, -1000},
        {-offset - 0.4999, 0},
        {800'000'000.5, 1'778'307'201'000},
        {1e300, i64_max},
        {-1e300, i64_min},
        // Whole seconds past the milliseconds' range saturate too.
        {1e16, i64_max},
        {-1e16, i64_min},
    };
    for (const auto& [date, ms] : cases) EXPECT_EQ(date_to_ms(date), ms) << date;
    // Whole-second times go there and back unchanged.
    for (const std::int64_t ms :
         {std::int64_t{0}, std::int64_t{1'790'000'000'000}, std::int64_t{-5'000}}) {
        // This holds for whole seconds alone, since date_to_ms rounds any fraction away.
        EXPECT_EQ(date_to_ms(ms_to_date(ms)), ms);
    }
}

// The limit counts bytes, so 255 pass and 256 give nullopt rather than a shortened string. An
// empty string is still a value, distinct from the nullopt given for no string or for bytes that
// are not UTF-8.
TEST(WakeHelper, ReadsStringsOfAtMost255BytesOfUtf8) {
    EXPECT_EQ(read_string(std::string(255, 'a')), std::string(255, 'a'));
    EXPECT_EQ(read_string(std::string("")), std::string(""));
    EXPECT_EQ(read_string(std::string(256, 'a')), std::nullopt);
    EXPECT_EQ(read_string(std::string("RTC \xFF")), std::nullopt);
    EXPECT_EQ(read_string(std::nullopt), std::nullopt);
}

TEST(WakeHelper, ACallersWakesAreTheWakeEventsOfItsExactTag) {
    const pemu::test::TempDir dir("pemu-wake-owned");
    power::FileLayer layer(dir.path().string(), {"/bin/true"});
    const std::string tag = engine::wake::owner_tag(501);
    // Fields are separated by tabs: Unix seconds, event type, owner tag. Each line dated
    // 1790000400 breaks one rule (a longer or shorter tag, a trailing space, another type, a
    // capital letter, spaces for tabs), so that time showing up in the result would point to a
    // loosened match.
    pemu::test::write_file(dir / power::events_file,
                           "1790000300\twake\t" + tag +
                               "\n"
                               "1790000100.5\twake\t" +
                               tag +
                               "\n"  // rounds up
                               "1790000100.4999\twake\t" +
                               tag +
                               "\n"  // rounds down
                               "1790000300\twake\t" +
                               tag +
                               "\n"                                        // a repeat stays
                               "1790000400\twake\tlocal.pemu.wake.5010\n"  // another user
                               "1790000400\twake\tlocal.pemu.wake.50\n"
                               "1790000400\twake\t" +
                               tag +
                               " \n"
                               "1790000400\tpoweron\t" +
                               tag +
                               "\n"  // not a wake
                               "1790000400\tWake\t" +
                               tag +
                               "\n"
                               "soon\twake\t" +
                               tag +
                               "\n"  // no date
                               "1790000400 wake " +
                               tag +
                               "\n"  // not an event at all
                               "\n");
    // The result is in ascending order although the file is not, and equal times are not merged.
    EXPECT_EQ(owned_wakes(layer, tag),
              (std::vector<std::int64_t>{1'790'000'100'000, 1'790'000'101'000, 1'790'000'300'000,
                                         1'790'000'300'000}));
    EXPECT_TRUE(owned_wakes(layer, engine::wake::owner_tag(7)).empty());
}

}  // namespace
}  // namespace pemu::wake_helper
