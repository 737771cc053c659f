#pragma once
// The one home of the system's text rules over UTF-8: validity, scalar
// decoding, the Unicode White_Space property, trimming, character counts and
// prefixes, case changes (the ASCII-only rules of protocol text are
// util/ascii.hpp's). Names, codes, tokens, JSON strings and
// configuration values are all judged by these functions, so every part of
// the system trims and counts exactly alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::util::unicode {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// Decodes one scalar at s[i] and advances i; invalid bytes yield U+FFFD and
// advance by one.
char32_t next_scalar(std::string_view s, std::size_t& i) noexcept;

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c) noexcept;

// A letter or a number: general category L* or N*.
bool is_alphanumeric(char32_t c) noexcept;

// The number of Unicode scalar values (what a length limit in characters
// means here); a stray byte counts as one.
std::size_t char_count(std::string_view s) noexcept;

// The first `n` characters of s (all of s when it is shorter), counted the
// way char_count counts them.
std::string_view char_prefix(std::string_view s, std::size_t n) noexcept;

// The text with Unicode white space removed at both ends.
std::string_view trim(std::string_view s) noexcept;

// Lower-cased, scalar by scalar (simple case mapping); invalid bytes become
// U+FFFD.
std::string to_lower(std::string_view s);
// Full lower-casing, as the login-name key of the rate limiter uses it: the
// simple mapping, except that capital I with dot above becomes "i" with a
// combining dot above; bytes that are no UTF-8 stay as they are.
std::string to_lower_full(std::string_view s);

// UTF-8 of one scalar appended to out.
void append_utf8(std::string& out, char32_t c);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

} // namespace velmora::util::unicode
