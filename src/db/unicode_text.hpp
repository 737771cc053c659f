#pragma once
// Small text helpers for account names, ids and codes: trimming of Unicode
// white space, counting characters as code points, ASCII case changes.
// Header-only so that the account queries, the session store and the user
// rules all trim by exactly the same rule.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::db::text {

// The Unicode White_Space property.
constexpr bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace detail {

// Decodes the code point starting at s[i]; returns its length in bytes, or 0
// for a byte that does not start a well-formed sequence.
inline std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    out = cp;
    return len;
}

// Start of the code point that ends just before position `end`, or npos.
inline std::size_t start_before(std::string_view s, std::size_t end) noexcept {
    std::size_t i = end;
    for (int k = 0; k < 4 && i > 0; ++k) {
        --i;
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
    }
    return std::string_view::npos;
}

} // namespace detail

// The text without leading and trailing Unicode white space.
inline std::string_view trim(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp = 0;
        std::size_t len = detail::decode_at(s, begin, cp);
        if (len == 0 || !is_unicode_space(cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = detail::start_before(s, end);
        if (start == std::string_view::npos || start < begin) break;
        char32_t cp = 0;
        std::size_t len = detail::decode_at(s, start, cp);
        if (len != end - start || !is_unicode_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Number of characters (code points; a stray byte counts as one).
inline std::size_t char_count(std::string_view s) noexcept {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The first `n` characters of s (all of s when it is shorter).
inline std::string_view char_prefix(std::string_view s, std::size_t n) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == n) return s.substr(0, i);
            ++seen;
        }
    }
    return s;
}

inline std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace velmora::db::text
