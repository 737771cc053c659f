/*
 * Makes, prints and reads UUIDs. New ones take 16 bytes from a generator kept per thread, and
 * as_uuid_v4() then fixes the version and variant bits. Printing and parsing share
 * hyphen_before(), so both place the hyphens alike.
 */
#include "util/uuid.hpp"

#include <openssl/rand.h>

#include <cstdint>
#include <iterator>
#include <random>

#include "util/encoding.hpp"

namespace velmora::util {

namespace {

std::mt19937_64& id_generator() {
    // One generator per thread needs no lock; it is seeded once, on the thread's first call.
    thread_local std::mt19937_64 generator = [] {
        std::uint32_t seed[8];
        if (RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed) != 1) {
            // The system generator failing is close to impossible.
            std::random_device rd;
            for (auto& x : seed) x = rd();
        }
        std::seed_seq seq(std::begin(seed), std::end(seed));
        return std::mt19937_64(seq);
    }();
    return generator;
}

// Hyphens stand before bytes 4, 6, 8 and 10.
bool hyphen_before(std::size_t byte) { return byte == 4 || byte == 6 || byte == 8 || byte == 10; }

} // namespace

UuidBytes as_uuid_v4(UuidBytes b) {
    // Only the high bits are replaced: 0xFF becomes 0x4F here and 0xBF in byte 8, which leaves 122
    // of the 128 bits random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    return b;
}

UuidBytes non_secret_uuid_v4() {
    UuidBytes b;
    auto& gen = id_generator();
    for (std::size_t half = 0; half < 2; ++half) {
        std::uint64_t bits = gen();
        // Two draws of 64 bits fill the 16 bytes, lowest byte first whatever the machine's byte
        // order.
        for (std::size_t i = 0; i < 8; ++i) b[half * 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    return as_uuid_v4(b);
}

std::string uuid_text(const UuidBytes& bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (hyphen_before(i)) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

std::optional<UuidBytes> parse_uuid(std::string_view text) {
    // 32 digits and 4 hyphens make 36, so with this length checked the loop's reads stay inside
    // the text.
    if (text.size() != 36) return std::nullopt;
    UuidBytes bytes{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // pos moves past a hyphen only where one is due; the first is at index 8, before byte 4. A
        // hyphen anywhere else fails as a digit. Version and variant are not checked.
        if (hyphen_before(i) && text[pos++] != '-') return std::nullopt;
        const int hi = hex_value(text[pos]), lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
        pos += 2;
    }
    return bytes;
}

} // namespace velmora::util
