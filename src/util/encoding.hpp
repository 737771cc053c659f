#pragma once
// Byte encodings: hexadecimal digits, percent escapes read from outside and
// the standard base64 alphabet.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::util {

// The value of a hexadecimal digit (either letter case), or -1.
int hex_value(char c) noexcept;

// The bytes as lowercase hexadecimal text, two digits per byte in order.
std::string lower_hex(const unsigned char* data, std::size_t size);

// Every "%XY" with two hexadecimal digits decoded into its byte; a malformed
// escape stays as written. With `plus_as_space`, "+" is a blank, as form
// encoding writes it. The result is bytes, not checked for UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// The name=value pairs of a URL query, as written (nothing decoded): split
// at "&", empty pieces skipped, each split at its first "="; a piece
// without "=" has the empty value.
std::vector<std::pair<std::string_view, std::string_view>> split_query(std::string_view query);

// The value of a character of the standard base64 alphabet (A-Z, a-z, 0-9,
// "+", "/"), or -1.
int base64_value(char c) noexcept;

} // namespace velmora::util
