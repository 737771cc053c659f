#pragma once
// A randomly keyed string hash (SipHash-2-4) for the in-memory maps. The
// rate-limit keys carry names and codes that clients choose, so an unkeyed
// hash would let a client pick colliding keys and slow every check down;
// the rooms and occupants of the presence registry are keyed alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::util {

class KeyedHash {
public:
    using is_transparent = void;

    // Draws a fresh random key.
    KeyedHash();

    std::size_t operator()(std::string_view s) const noexcept;
    std::size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }

private:
    std::uint64_t k0_ = 0;
    std::uint64_t k1_ = 0;
};

} // namespace velmora::util
