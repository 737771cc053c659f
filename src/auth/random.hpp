#pragma once
// Secrets drawn from the operating system's secure random source (through
// OpenSSL's DRBG): session tokens, join tickets, account ids, class codes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace velmora::auth {

// Fills `out` with `len` secure random bytes; false when the source fails.
bool random_bytes(unsigned char* out, std::size_t len) noexcept;

// A version-4 UUID in lower-case hexadecimal with hyphens (36 characters),
// or the error text when the random source fails.
[[nodiscard]] std::expected<std::string, std::string> new_uuid_v4();

// A new 8-character class or seat code from the alphabet without the easily
// confused I, O, 0 and 1. Uniqueness is the caller's business (primary key).
[[nodiscard]] std::expected<std::string, std::string> generate_join_code();

} // namespace velmora::auth
