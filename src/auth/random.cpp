/*
 * Draws bytes from OpenSSL and shapes them into identifiers. Both generators go through
 * random_bytes and turn its false into an error text, so a buffer still holding its initial zeros
 * never becomes an id or a code.
 */
#include "auth/random.hpp"

#include <array>
#include <climits>
#include <cstring>

#include <openssl/rand.h>

#include "util/uuid.hpp"

namespace velmora::auth {

bool random_bytes(unsigned char* out, std::size_t len) noexcept {
    while (len > 0) {
        // RAND_bytes takes its length as an int, so larger requests are split.
        int chunk = len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
        // Earlier chunks may already be written by then; on false the whole buffer is to be
        // discarded.
        if (RAND_bytes(out, chunk) != 1) return false;
        out += chunk;
        len -= static_cast<std::size_t>(chunk);
    }
    return true;
}

std::expected<std::string, std::string> new_uuid_v4() {
    util::UuidBytes b{};
    if (!random_bytes(b.data(), b.size())) return std::unexpected(std::string("secure random source failed"));
    return util::uuid_text(util::as_uuid_v4(b));
}

std::expected<std::string, std::string> generate_join_code() {
    static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    static_assert(sizeof(alphabet) - 1 == 32);
    // One draw per letter, so the array size sets the code length.
    std::array<std::uint32_t, 8> draws{};
    if (!random_bytes(reinterpret_cast<unsigned char*>(draws.data()), sizeof(draws)))
        return std::unexpected(std::string("secure random source failed"));
    std::string code;
    code.reserve(draws.size());
    // 32 divides 2^32, so the modulo keeps every letter equally likely.
    for (std::uint32_t d : draws) code.push_back(alphabet[d % 32]);
    return code;
}

} // namespace velmora::auth
