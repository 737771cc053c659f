#pragma once
// Network addresses as the configuration writes them: the socket address to
// listen on (BIND_ADDR), and browser origins: the configured origin the room
// WebSocket accepts (WEB_ORIGIN / PUBLIC_BASE_URL) and the Origin header
// compared with it. And the block of addresses a client address stands for
// in the per-address rate limits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::util {

// A socket address to listen on: a numeric IPv4 or IPv6 address (never a
// host name) and a port.
struct SocketAddr {
    std::string ip;            // canonical text, IPv6 without brackets
    std::uint16_t port = 0;
    bool v6 = false;
    std::uint32_t scope_id = 0;  // IPv6 zone, 0 when none

    // "0.0.0.0:8080", "[::1]:8080", "[fe80::1%2]:80".
    std::string to_string() const;
    bool operator==(const SocketAddr&) const = default;
};

// Parse "a.b.c.d:port" or "[v6]:port"; nothing for anything else.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// An http(s) URI reduced to its origin: lower-case scheme and host, the
// port only when it is not the scheme's default, no path and no trailing
// slash. Nothing when the text is no absolute http(s) URI with a host.
std::optional<std::string> normalize_origin(std::string_view text);

// May a request with this Origin header pass, given the configured origin?
// No configured origin, no header or a blank header pass; "null" and
// anything that is no origin are refused; otherwise the normalised header
// must equal the configured origin.
bool origin_allowed(const std::optional<std::string>& configured, const std::optional<std::string>& header);

// What the per-address rate limits count a client address as. An IPv6
// address stands for its /64, written "2001:db8:1:2::/64": a single host or
// home network is handed a whole /64 and may send from any address of it.
// An IPv6 address that carries the IPv4 address of the host behind it
// counts as that IPv4 address "a.b.c.d": IPv4-mapped (::ffff:a.b.c.d),
// 6to4 (2002:aabb:ccdd::/48, whose /48 is one IPv4 host's) and Teredo
// (2001:0::/32, whose /64 is its relay's, shared by every client of it; the
// client's address is the last 32 bits inverted). A zone ("fe80::1%eth0") and brackets around the address
// ("[2001:db8::1]") are left out. Any other text, IPv4 addresses included,
// is returned as it is.
std::string address_block(std::string_view address);

} // namespace velmora::util
