#pragma once
// SHA-256 and HMAC-SHA256 over exact bytes, written as lowercase
// hexadecimal (two digits per byte, in byte order).

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::util {

// SHA-256 of the bytes: 64 characters.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of the chunks written one after another, as 32 raw bytes: a
// fixed-size stand-in for a text of any length, made without first copying
// the chunks into one string.
using Sha256Digest = std::array<unsigned char, 32>;
Sha256Digest sha256_digest(std::initializer_list<std::string_view> chunks);

// HMAC-SHA256 (RFC 2104) of the message keyed with the key's bytes: 64
// characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

} // namespace velmora::util
