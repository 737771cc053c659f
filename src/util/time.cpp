/*
 * Converts between UTC instants and RFC 3339 text. Writing splits a nanosecond count into day,
 * seconds of the day and fraction; reading moves one index through the text, which must be used up
 * to its end, and then checks the ranges and takes the offset off. A parsed instant and utc_now()
 * compare directly, because both hold whole seconds plus a fraction that is not negative.
 */
#include "util/time.hpp"

#include <cstdio>

namespace velmora::util {

using namespace std::chrono;

std::string format_rfc3339(UtcTime t) {
    // floor rounds towards the past, so the time of day is not negative before 1970 either: one
    // second before the epoch is 1969-12-31 plus 86,399 seconds, 23:59:59.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    auto since_midnight = t - day;
    auto secs = duration_cast<seconds>(since_midnight);
    long long ns = (since_midnight - secs).count();
    long long s = secs.count();
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), s / 3600, s / 60 % 60,
                          s % 60);
    std::string out(buf, static_cast<std::size_t>(n));
    if (ns != 0) {
        // The coarsest unit that divides evenly wins: 120,000,000 ns gives .120, 120,000 ns gives
        // .000120 and 1,500 ns gives .000001500.
        if (ns % 1'000'000 == 0) n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1'000'000);
        else if (ns % 1'000 == 0) n = std::snprintf(buf, sizeof buf, ".%06lld", ns / 1'000);
        else n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return format_rfc3339(time_point_cast<nanoseconds>(system_clock::now())); }

// With floor, one nanosecond before the epoch is secs -1 and frac 999,999,999; the member-wise
// comparison orders instants correctly only with frac in that range.
UtcInstant::UtcInstant(UtcTime t) : secs(floor<seconds>(t)), frac(t - floor<seconds>(t)) {}

UtcInstant utc_now() { return UtcInstant(time_point_cast<nanoseconds>(system_clock::now())); }

std::optional<UtcInstant> parse_rfc3339(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&](int count, int& out) {
        out = 0;
        for (int k = 0; k < count; ++k) {
            if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i++] - '0');
        }
        return true;
    };
    auto expect = [&](char c) {
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    };
    int y, mo, d, h, mi, se;
    if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d)) return std::nullopt;
    if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
    ++i;
    if (!digits(2, h) || !expect(':') || !digits(2, mi) || !expect(':') || !digits(2, se)) return std::nullopt;
    long long ns = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int count = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits after the ninth are read but dropped, so the fraction is cut, not rounded.
            // Shorter ones are padded below: .5 becomes 500,000,000.
            if (count < 9) ns = ns * 10 + (s[i] - '0');
            ++count;
            ++i;
        }
        if (count == 0) return std::nullopt;
        for (int k = count; k < 9; ++k) ns *= 10;
    }
    int offset_min = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i++] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        offset_min = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // Leap seconds (60) are accepted and folded into the next second.
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Refuses days the month does not have, such as 30 February, which the checks above let
    // through.
    if (!ymd.ok()) return std::nullopt;
    // The offset is local time minus UTC, hence the subtraction: 10:00:00+02:00 is 08:00:00 UTC. A
    // second of 60 carries by plain addition, so 23:59:60Z becomes 00:00:00 of the next day.
    sys_seconds at = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_min};
    return UtcInstant(at, nanoseconds{ns});
}

} // namespace velmora::util
