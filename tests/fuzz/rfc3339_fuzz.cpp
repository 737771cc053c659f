// Any bytes as an RFC 3339 timestamp: no crash, the fraction is below one
// second, and an instant the system can write reads back as itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/time.hpp"

using namespace std::chrono;
using velmora::util::UtcTime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto at = velmora::util::parse_rfc3339(text);
    if (!at) return 0;
    if (at->frac < nanoseconds{0} || at->frac >= seconds{1}) std::abort();

    // Written back as UTC with a four-digit year, when a 64-bit nanosecond
    // count holds the instant (1678 to 2262).
    const auto days = floor<std::chrono::days>(at->secs);
    const int y = static_cast<int>(year_month_day{days}.year());
    if (y < 1700 || y > 2200) return 0;
    const UtcTime t = time_point_cast<nanoseconds>(at->secs) + at->frac;
    const std::string written = velmora::util::format_rfc3339(t);
    const auto again = velmora::util::parse_rfc3339(written);
    if (!again || *again != *at) std::abort();
    return 0;
}
