#pragma once
// SHA-256 and HMAC-SHA256 over exact bytes, written as lowercase
// hexadecimal (two digits per byte, in byte order).

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::util {

// SHA-256 of the bytes: 64 characters.
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA256 (RFC 2104) of the message keyed with the key's bytes: 64
// characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

} // namespace velmora::util
