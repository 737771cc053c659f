/*
 * Folds, compares, trims and parses protocol text byte by byte, independent of the locale.
 */
#include "util/ascii.hpp"

#include <algorithm>

namespace velmora::util::ascii {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper(c);
    return out;
}

// Folds one pair of bytes at a time instead of building lowered copies, so nothing is allocated
// and noexcept holds.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// `bytes` is a set, not a sequence. The result points into the storage of `s` and must not outlive
// it.
std::string_view trim(std::string_view s, std::string_view bytes) noexcept {
    while (!s.empty() && bytes.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && bytes.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

bool is_plain_header_text(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits) noexcept {
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since the product could wrap. After 1844674407370955161 a 5
        // still fits (UINT64_MAX), but a 6 is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

} // namespace velmora::util::ascii
