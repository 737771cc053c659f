#pragma once
// The ASCII rules of protocol text: header names, tokens, schemes, media
// types, level names and codes compare and fold only the ASCII letters, and
// HTTP's optional white space is the blank and the tab. Text people write
// (names, labels) follows util/unicode.hpp instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::util::ascii {

constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the ASCII letters changed; every other byte stays.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Equal once the ASCII letters of both sides are folded.
bool iequals(std::string_view a, std::string_view b) noexcept;

// The text with the given bytes removed at both ends; by default the blank
// and the tab (HTTP's optional white space).
std::string_view trim(std::string_view s, std::string_view bytes = " \t") noexcept;

// Tab or 0x20 to 0x7E: a header value that can be read as text (a value
// with other bytes is not taken at its word).
bool is_plain_header_text(std::string_view value) noexcept;

// A decimal number of digits only, nothing for an empty text, any other
// byte or a value above what 64 bits hold.
std::optional<std::uint64_t> parse_decimal(std::string_view digits) noexcept;

} // namespace velmora::util::ascii
