/*
 * Builds error texts and does the conversions that need no template: one character to and from
 * UTF-8, a double to the nearest float, and a raw JSON map judged into 32-bit whole numbers. The
 * codecs in json/record.hpp call these functions. Both map readers first fill a map of plain
 * values and then hand it to one shared judge, so text and value input follow the same number
 * rules and differ only in how the failure is reported.
 */
#include "json/record.hpp"

#include <cmath>

#include "util/diagnostics.hpp"
#include "util/unicode.hpp"

namespace velmora::json {

using util::unicode::append_utf8;
using util::unicode::next_scalar;

std::string msg_unknown_variant(std::string_view name, const std::string_view* variants, std::size_t count) {
    std::string m = "unknown variant `" + std::string(name) + "`, ";
    if (count == 0) return m + "there are no variants";
    m += "expected ";
    // GCC 12 at -O2 reports an overlap in the inlined string copy of this
    // concatenation that cannot happen (a false -Wrestrict inside libstdc++).
    VELMORA_GCC_SUPPRESS("-Wrestrict")
    auto q = [](std::string_view v) { return "`" + std::string(v) + "`"; };
    VELMORA_GCC_RESTORE
    if (count == 1) return m + q(variants[0]);
    if (count == 2) return m + q(variants[0]) + " or " + q(variants[1]);
    m += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) m += ", ";
        m += q(variants[i]);
    }
    return m;
}

std::optional<char32_t> single_scalar(std::string_view s) noexcept {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    char32_t c = next_scalar(s, i);
    // Bytes left after the first scalar mean more than one character: "é" is two bytes and passes,
    // "ab" stops at 1 of 2 and is refused.
    if (i != s.size()) return std::nullopt;
    return c;
}

std::string scalar_to_utf8(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

float nearest_f32(double d) noexcept {
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    // Halfway between the largest float and 2^128 rounds (to even) upwards.
    constexpr double limit = 340282356779733661637539395458142568448.0; // 2^128 - 2^103
    // The range is checked before the cast, because converting a double beyond the float range is
    // undefined in C++.
    if (d >= limit) return std::numeric_limits<float>::infinity();
    if (d <= -limit) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

Value Codec<double>::to_value(double d) { return std::isfinite(d) ? Value(d) : Value(); }

bool WholeNumberMap::judge(const std::unordered_map<std::string, Value>& raw, Map& out, std::string& msg) {
    out.clear();
    out.reserve(raw.size());
    for (const auto& [key, v] : raw) {
        if (!v.is_number()) {
            msg = "'" + key + "' must be a number";
            return false;
        }
        double d = v.as_double();
        double whole = std::trunc(d);
        // The finite test is needed on its own: for an infinity d - whole is NaN, and the
        // comparison would let it through. 2.5 is refused.
        if (!std::isfinite(d) || std::fabs(d - whole) > 2.220446049250313e-16) {
            msg = "'" + key + "' must be a whole number";
            return false;
        }
        std::int32_t n;
        // Clamping comes before the cast, which is undefined outside the 32-bit range; 3e9 becomes
        // 2147483647.
        if (whole <= -2147483648.0) n = std::numeric_limits<std::int32_t>::min();
        else if (whole >= 2147483647.0) n = std::numeric_limits<std::int32_t>::max();
        else n = static_cast<std::int32_t>(whole);
        out.emplace(key, n);
    }
    return true;
}

bool WholeNumberMap::read(TextReader& r, Map& out) {
    std::unordered_map<std::string, Value> raw;
    if (!MapCodec<Codec<Value>>::read(r, raw)) return false;
    std::string msg;
    if (!judge(raw, out, msg)) return r.data(std::move(msg));
    return true;
}

bool WholeNumberMap::read(const Value& v, Map& out, ReadError& e) {
    std::unordered_map<std::string, Value> raw;
    if (!MapCodec<Codec<Value>>::read(v, raw, e)) return false;
    std::string msg;
    if (!judge(raw, out, msg)) return value_fail(e, std::move(msg));
    return true;
}

} // namespace velmora::json
