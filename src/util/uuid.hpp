#pragma once
// UUIDs as 16 bytes and as their text: 36 characters, lowercase
// hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by hyphens.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::util {

using UuidBytes = std::array<unsigned char, 16>;

// Sets the version-4 and RFC 4122 variant bits of random bytes.
UuidBytes as_uuid_v4(UuidBytes random);
std::string uuid_text(const UuidBytes& bytes);
// A version-4 UUID from a generator per thread seeded from the system's: ids
// that only need to be unique (request ids, player ids), never a secret; the
// system generator would cost a system call per id.
UuidBytes non_secret_uuid_v4();
// The bytes of a UUID text (hex digits of either case); nothing for any
// other text.
std::optional<UuidBytes> parse_uuid(std::string_view text);

} // namespace velmora::util
