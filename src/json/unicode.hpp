#pragma once
// Small Unicode helpers for the places where the system counts or compares
// characters rather than bytes: trimming names (Unicode white space, not just
// ASCII blanks), length limits in characters, case-insensitive matching.
// All functions take and give UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::json::unicode {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// Decodes one scalar at s[i] and advances i; invalid bytes yield U+FFFD and
// advance by one.
char32_t next_scalar(std::string_view s, std::size_t& i) noexcept;

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c) noexcept;

// The number of Unicode scalar values (what a length limit in characters
// means here).
std::size_t char_count(std::string_view s) noexcept;

// The text with Unicode white space removed at both ends.
std::string_view trim(std::string_view s) noexcept;

// Lower-cased, scalar by scalar (simple case mapping).
std::string to_lower(std::string_view s);

// UTF-8 of one scalar appended to out.
void append_utf8(std::string& out, char32_t c);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

} // namespace velmora::json::unicode

namespace velmora::json {
using unicode::append_utf8;
using unicode::is_valid_utf8;
using unicode::next_scalar;
using unicode::to_valid_utf8;
} // namespace velmora::json
