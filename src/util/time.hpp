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

// Reads an RFC 3339 date-time (any offset, "Z" or "z", "T"/"t"/" " between
// date and time, up to nine fraction digits) into the UTC instant; nothing
// when the text is not one.
std::optional<UtcTime> parse_rfc3339(std::string_view s);

} // namespace velmora::util
