#pragma once
// Staff passwords are stored only as Argon2id hashes in the PHC string form
// ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"). A stored string is
// verified with the parameters it carries itself, so hashes made with other
// costs keep working when the defaults change.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/error.hpp"

namespace velmora::auth {

// The Argon2id hash of the password (used exactly as given, never trimmed)
// with a fresh 16-byte salt; Internal with the hasher's text on failure.
std::expected<std::string, AuthError> hash_password(std::string_view password);

// True when the password matches the stored string. A blank stored string is
// an account without a password (false). A string that is not a PHC string at
// all is an Internal error; a well-formed string with an unsupported
// algorithm, version or parameter, or a missing salt or hash, is simply no
// match.
std::expected<bool, AuthError> verify_password(std::string_view password, std::string_view stored);

// The fields of a PHC string, as far as its syntax goes.
struct PhcString {
    std::string algorithm;
    std::optional<std::uint32_t> version;
    std::vector<std::pair<std::string, std::string>> params; // in written order
    std::optional<std::string> salt;                         // still Base64
    std::optional<std::string> hash;                         // decoded bytes
};

// Parses the PHC syntax; the error text says what is malformed.
std::expected<PhcString, std::string> parse_phc(std::string_view s);

} // namespace velmora::auth
