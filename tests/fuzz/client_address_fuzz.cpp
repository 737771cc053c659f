// Any bytes as the x-forwarded-for and x-real-ip values and the peer
// address of a request (the first byte says which of the three are present;
// the rest is split at NULs): no crash; with TRUST_PROXY_HEADERS off the
// address is the peer whatever the headers say; with it on the address is
// the peer, a trimmed, non-empty entry of x-forwarded-for or the trimmed
// x-real-ip, each only from a header that holds nothing but visible ASCII
// and tabs; and what a client writes in front of the proxy's
// own x-forwarded-for entry, or blank entries after it, never changes it.
// The block the rate limits count an address as (util::address_block): no
// crash, the same block again when given the block, any text without a
// colon unchanged, and an IPv6 block the same for every address of its /64.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credentials.hpp"
#include "util/address.hpp"

namespace {

using velmora::auth::client_ip;
using velmora::auth::ClientAddressHeaders;

bool readable(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

void check_block(std::string_view address) {
    using velmora::util::address_block;
    const std::string block = address_block(address);
    if (address_block(block) != block) std::abort();
    if (address.find(':') == std::string_view::npos && block != address) std::abort();
    // Another address of the same /64: the last group replaced.
    if (block.ends_with("/64")) {
        const std::size_t last = address.rfind(':');
        const std::string_view tail = address.substr(last + 1);
        if (!tail.empty() && tail.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
            const std::string other = std::string(address.substr(0, last + 1)) + (tail == "1" ? "2" : "1");
            if (address_block(other) != block) std::abort();
        }
    }
}

// An entry of a readable list header, trimmed of blanks and tabs.
bool is_entry_of(std::string_view address, const std::optional<std::string_view>& header) {
    if (!header || !readable(*header) || address.empty()) return false;
    if (address.find(',') != std::string_view::npos) return false;
    if (blank(address.front()) || blank(address.back())) return false;
    return header->find(address) != std::string_view::npos;
}

// The whole of a readable header, trimmed of blanks and tabs.
bool is_trimmed(std::string_view address, const std::optional<std::string_view>& header) {
    if (!header || !readable(*header) || address.empty()) return false;
    std::string_view v = *header;
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v == address;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t present = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto next = [&rest]() {
        const std::size_t nul = rest.find('\0');
        const std::string_view piece = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        return piece;
    };
    ClientAddressHeaders h;
    const std::string_view forwarded = next(), real = next(), peer = next();
    if (present & 1) h.forwarded_for = forwarded;
    if (present & 2) h.real_ip = real;
    if (present & 4) h.peer = peer;

    const auto untrusted = client_ip(h, false);
    if (untrusted != (h.peer ? std::optional<std::string>(std::string(*h.peer)) : std::nullopt)) std::abort();

    const auto trusted = client_ip(h, true);
    if (!trusted) {
        if (h.peer) std::abort();
    } else if (!(h.peer && *trusted == *h.peer) && !is_entry_of(*trusted, h.forwarded_for) &&
               !is_trimmed(*trusted, h.real_ip)) {
        std::abort();
    }

    if (trusted) check_block(*trusted);
    if (h.peer) check_block(*h.peer);

    // The proxy appends the address it saw; entries before it are the
    // client's and may be anything readable.
    if (h.forwarded_for && trusted && is_entry_of(*trusted, h.forwarded_for)) {
        ClientAddressHeaders spoofed = h;
        const std::string prefixed = "203.0.113.9, ,unknown," + std::string(*h.forwarded_for);
        spoofed.forwarded_for = prefixed;
        if (client_ip(spoofed, true) != trusted) std::abort();
        const std::string suffixed = std::string(*h.forwarded_for) + ", \t,";
        spoofed.forwarded_for = suffixed;
        if (client_ip(spoofed, true) != trusted) std::abort();
    }
    return 0;
}
