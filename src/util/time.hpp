#pragma once
// Timestamps as the system stores and sends them: RFC 3339 in UTC with the
// offset always written as +00:00 and the shortest of 0, 3, 6 or 9 fraction
// digits that shows the instant exactly. With a fixed offset and a
// four-digit year, byte order of the texts is time order, which the queries
// that sort by a timestamp column rely on.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::util {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string format_rfc3339(UtcTime t);
std::string now_rfc3339();

// An instant read from outside as whole seconds plus nanoseconds: a 64-bit
// nanosecond count overflows after the year 2262, and codes may well be
// made to expire in 2999.
struct UtcInstant {
    std::chrono::sys_seconds secs{};
    std::chrono::nanoseconds frac{0}; // 0 to 999,999,999

    UtcInstant() = default;
    UtcInstant(std::chrono::sys_seconds s, std::chrono::nanoseconds f) : secs(s), frac(f) {}
    // Every reading of the clock is an instant.
    UtcInstant(UtcTime t);

    friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// The current reading of the UTC clock.
UtcInstant utc_now();

// Reads an RFC 3339 date-time (any offset, "Z" or "z", "T"/"t"/" " between
// date and time, up to nine fraction digits kept of any number) into the
// UTC instant; nothing when the text is not one. A leap second (:60) counts
// as the first second of the next minute, as the clock that the instant is
// compared with knows no leap seconds: an expiry written at a leap second
// has not passed before that minute ends.
std::optional<UtcInstant> parse_rfc3339(std::string_view s);

} // namespace velmora::util
