#include "auth/random.hpp"

#include <array>
#include <climits>
#include <cstring>

#include <openssl/rand.h>

namespace velmora::auth {

bool random_bytes(unsigned char* out, std::size_t len) noexcept {
    while (len > 0) {
        int chunk = len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
        if (RAND_bytes(out, chunk) != 1) return false;
        out += chunk;
        len -= static_cast<std::size_t>(chunk);
    }
    return true;
}

std::expected<std::string, std::string> new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (!random_bytes(b.data(), b.size())) return std::unexpected(std::string("secure random source failed"));
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

std::expected<std::string, std::string> generate_join_code() {
    static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    static_assert(sizeof(alphabet) - 1 == 32);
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
