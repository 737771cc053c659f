#pragma once
// Small text helpers for account names, ids and codes: trimming of Unicode
// white space, counting characters as code points, ASCII case changes. The
// Unicode rules are json/unicode's, so accounts trim and count exactly as
// the rest of the system does.

#include <cstddef>
#include <string>
#include <string_view>

#include "json/unicode.hpp"

namespace velmora::db::text {

// The Unicode White_Space property.
inline bool is_unicode_space(char32_t c) noexcept { return json::unicode::is_unicode_whitespace(c); }

namespace detail {

// Decodes the code point starting at s[i]; returns its length in bytes, or 0
// for a byte that does not start a well-formed sequence.
inline std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) noexcept {
    std::size_t next = i;
    char32_t cp = json::unicode::next_scalar(s, next);
    // An invalid byte reads as U+FFFD and advances by one; a real U+FFFD
    // takes three bytes.
    if (next == i + 1 && cp == 0xFFFD) return 0;
    out = cp;
    return next - i;
}

} // namespace detail

// The text without leading and trailing Unicode white space.
inline std::string_view trim(std::string_view s) noexcept { return json::unicode::trim(s); }

// Number of characters (code points; a stray byte counts as one).
inline std::size_t char_count(std::string_view s) noexcept { return json::unicode::char_count(s); }

// The first `n` characters of s (all of s when it is shorter), counted the
// way char_count counts them.
inline std::string_view char_prefix(std::string_view s, std::size_t n) noexcept {
    std::size_t i = 0;
    for (std::size_t seen = 0; seen < n && i < s.size(); ++seen) json::unicode::next_scalar(s, i);
    return s.substr(0, i);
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
