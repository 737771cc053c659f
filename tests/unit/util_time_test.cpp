// Timestamps: the fraction widths, the fixed offset and byte order equal to
// time order; parsing back what other systems send.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "util/time.hpp"

using namespace std::chrono;
using velmora::util::format_rfc3339;
using velmora::util::parse_rfc3339;
using velmora::util::UtcTime;

namespace {

// Adds the parts as UTC with no range check. The sum is counted in nanoseconds before it becomes a
// UtcTime, so dates past 2262 do not fit here.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(Rfc3339, Format) {
    // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120'000'000 ns
    // gives .120, 450'000 gives .000450, and 123'456'700 needs all nine with its zeros kept.
    const std::vector<std::pair<long long, std::string>> fractions = {
        {0, "2025-03-01T08:05:09+00:00"},
        {5'000'000, "2025-03-01T08:05:09.005+00:00"},
        {120'000'000, "2025-03-01T08:05:09.120+00:00"},
        {450'000, "2025-03-01T08:05:09.000450+00:00"},
        {1'000, "2025-03-01T08:05:09.000001+00:00"},
        {1, "2025-03-01T08:05:09.000000001+00:00"},
        {123'456'700, "2025-03-01T08:05:09.123456700+00:00"},
    };
    for (auto& [ns, text] : fractions) EXPECT_EQ(format_rfc3339(at(2025, 3, 1, 8, 5, 9, ns)), text);
    EXPECT_EQ(format_rfc3339(at(2024, 12, 31, 0, 0, 0, 0)), "2024-12-31T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339(at(2024, 12, 31, 23, 59, 59, 0)), "2024-12-31T23:59:59+00:00");
    // Date and time fill the first 19 characters, so the rest is an optional fraction and the
    // offset, whose last character is 0.
    EXPECT_EQ(velmora::util::now_rfc3339().substr(19).back(), '0');
}

TEST(Rfc3339, ByteOrderIsTimeOrder) {
    // Widths differ here on purpose. '+' sorts before '.' and before the digits, so a whole second
    // precedes its own fractions, and a shorter fraction precedes a longer one that extends it.
    std::vector<UtcTime> times = {at(2025, 1, 1, 0, 0, 0, 0),           at(2025, 1, 1, 0, 0, 0, 1),
                                  at(2025, 1, 1, 0, 0, 0, 100'000'000), at(2025, 1, 1, 0, 0, 0, 120'000'000),
                                  at(2025, 1, 1, 0, 0, 1, 0),           at(2025, 1, 2, 0, 0, 0, 0)};
    std::vector<std::string> texts;
    for (auto t : times) texts.push_back(format_rfc3339(t));
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
}

TEST(Rfc3339, Parse) {
    // Two digits are read as a decimal fraction: .12 is 120 ms.
    EXPECT_EQ(parse_rfc3339("2025-03-01T08:05:09.12+00:00"), at(2025, 3, 1, 8, 5, 9, 120'000'000));
    // The offset is subtracted to reach UTC: 10:05:09 minus two hours is 08:05:09.
    EXPECT_EQ(parse_rfc3339("2025-03-01T10:05:09+02:00"), at(2025, 3, 1, 8, 5, 9, 0));
    EXPECT_EQ(parse_rfc3339("2025-03-01 08:05:09Z"), at(2025, 3, 1, 8, 5, 9, 0));
    UtcTime t = at(2026, 7, 4, 12, 0, 0, 123'456'700);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
    // Rejected in turn: empty text, a date alone, 30 February, hour 24, no offset, an offset
    // without its colon, a dot without digits, and trailing text.
    for (std::string_view bad :
         {"", "2025-03-01", "2025-02-30T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T08:05:09",
          "2025-03-01T08:05:09+0000", "2025-03-01T08:05:09.Z", "2025-03-01T08:05:09Zx"})
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

TEST(Rfc3339, ParseFarFutureAndLeapSeconds) {
    // Beyond what a 64-bit nanosecond count holds (the year 2262).
    auto far = parse_rfc3339("2999-12-31T23:59:59.5+01:00");
    ASSERT_TRUE(far.has_value());
    EXPECT_GT(*far, velmora::util::utc_now());
    // 23:59:59 at +01:00 is 22:59:59 UTC. Whole seconds and fraction are compared apart, since the
    // helper above would overflow for this year.
    EXPECT_EQ(far->secs, sys_days{year{2999} / 12 / 31} + hours{22} + minutes{59} + seconds{59});
    EXPECT_EQ(far->frac, milliseconds{500});
    EXPECT_LT(*parse_rfc3339("1970-01-01T00:00:00Z"), *far);
    // A leap second is the first second of the next minute; the same instant
    // in another offset reads alike.
    EXPECT_EQ(parse_rfc3339("2016-12-31T23:59:60Z"), parse_rfc3339("2017-01-01T00:00:00Z"));
    // Second 60 rolls over with its fraction kept: 00:59:60.25 at +01:00 is 23:59:60.25 UTC, hence
    // 00:00:00.25 on the next day.
    EXPECT_EQ(parse_rfc3339("2017-01-01T00:59:60.25+01:00"), parse_rfc3339("2017-01-01T00:00:00.25Z"));
    EXPECT_GT(*parse_rfc3339("2016-12-31T23:59:60Z"), *parse_rfc3339("2016-12-31T23:59:59.999999999Z"));
}

} // namespace
