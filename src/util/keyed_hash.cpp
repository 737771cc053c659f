/*
 * Folds a string into 64 bits, eight bytes at a time, through a four-word state seeded from the
 * object's key. Copies of one KeyedHash agree with each other, while separately constructed ones
 * draw their own keys, so hashes from different objects must not be compared or stored.
 */
#include "util/keyed_hash.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstring>

namespace velmora::util {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    // The word enters v3 before the two rounds and v0 after them; both steps need the same word.
    void absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// Reads byte by byte, so neither alignment nor the machine's byte order matters. Here n is at most
// 8, and n = 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return x;
}

} // namespace

KeyedHash::KeyedHash() {
    unsigned char key[16];
    if (RAND_bytes(key, sizeof key) != 1) {
        // The maps stay usable with a weaker key; session tokens and codes do
        // not depend on it.
        auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::memcpy(key, &t, 8);
        std::memcpy(key + 8, &t, 8);
    }
    k0_ = load_le(key, 8);
    k1_ = load_le(key + 8, 8);
}

std::size_t KeyedHash::operator()(std::string_view s) const noexcept {
    SipState st{k0_ ^ 0x736f6d6570736575ULL, k1_ ^ 0x646f72616e646f6dULL, k0_ ^ 0x6c7967656e657261ULL,
                k1_ ^ 0x7465646279746573ULL};
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    std::size_t full = n / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) st.absorb(load_le(p + i, 8));
    // The top byte holds the length modulo 256 and the rest the 0 to 7 leftover bytes. For 10
    // bytes, full is 8, the last two bytes sit lowest and the top byte is 10.
    std::uint64_t last = (static_cast<std::uint64_t>(n & 0xFF) << 56) | load_le(p + full, n - full);
    st.absorb(last);
    st.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) st.round();
    return static_cast<std::size_t>(st.v0 ^ st.v1 ^ st.v2 ^ st.v3);
}

} // namespace velmora::util
