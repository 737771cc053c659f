/*
 * Parses and rewrites network addresses as plain text, keeping no state between calls. Listening
 * addresses go through inet_pton and back through inet_ntop, so different spellings of one address
 * end as the same text. normalize_origin reduces a URI to scheme, host and non-default port, and
 * origin_allowed applies it to the request's header before comparing. address_block maps a client
 * address to the text under which it is counted, and gives back its input whenever that does not
 * parse as IPv6.
 */
#include "util/ascii.hpp"
#include "util/address.hpp"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

#include "util/diagnostics.hpp"
#include "util/unicode.hpp"

namespace velmora::util {

namespace {

// Digits only, so a sign, a blank or an empty text is refused, while leading zeros pass ("0080"
// gives 80). Comparing with max after each digit keeps v within 32 bits before the next
// multiplication, so the 64-bit v cannot overflow however long the text is.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view s, std::uint32_t max) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// These tests compare ranges directly, so the locale plays no part and a negative char is simply
// no match.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters of an authority: unreserved, sub-delims, ":", "@", "[", "]", "%".
bool is_authority_char(char c) {
    if (is_alpha(c) || is_digit(c)) return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '[':
    case ']':
    case '%': return true;
    default: return false;
    }
}

} // namespace

std::string SocketAddr::to_string() const {
    // The brackets keep the colons of an IPv6 address apart from the one before the port, which is
    // also how parse_socket_addr tells the two families apart.
    if (!v6) return ip + ":" + std::to_string(port);
    std::string out = "[" + ip;
    // GCC 12 at -O2 reports an overlap in the inlined string copy of this
    // concatenation that cannot happen (a false -Wrestrict inside libstdc++).
    VELMORA_GCC_SUPPRESS("-Wrestrict")
    if (scope_id != 0) out += "%" + std::to_string(scope_id);
    VELMORA_GCC_RESTORE
    return out + "]:" + std::to_string(port);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    SocketAddr out;
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        // The size test comes before text[close + 1] is read. In "[::1]:8080" close is 4, so the
        // host is the 3 characters from 1, "::1", and the port starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.v6 = true;
        // The zone is cut off before inet_pton, which takes none. It has to be a number:
        // "fe80::1%2" gives scope 2, while an interface name such as "%eth0" is refused.
        if (auto pct = host.find('%'); pct != std::string_view::npos) {
            auto scope = parse_decimal_u32(host.substr(pct + 1), UINT32_MAX);
            if (!scope) return std::nullopt;
            out.scope_id = *scope;
            host = host.substr(0, pct);
        }
    } else {
        // An IPv6 address without brackets gets no further than the IPv4 parser: "::1:8080" splits
        // into "::1" and "8080", and inet_pton refuses "::1" as AF_INET.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto p = parse_decimal_u32(port, 65535);
    // Port 0 is accepted; an empty port or one above 65535 is not.
    if (!p) return std::nullopt;
    out.port = static_cast<std::uint16_t>(*p);

    // inet_pton reads up to a terminating null, which a string_view does not promise, hence the
    // copy.
    std::string host_z(host);
    char buf[INET6_ADDRSTRLEN];
    if (out.v6) {
        in6_addr a6{};
        if (::inet_pton(AF_INET6, host_z.c_str(), &a6) != 1) return std::nullopt;
        if (::inet_ntop(AF_INET6, &a6, buf, sizeof buf) == nullptr) return std::nullopt;
    } else {
        in_addr a4{};
        if (::inet_pton(AF_INET, host_z.c_str(), &a4) != 1) return std::nullopt;
        if (::inet_ntop(AF_INET, &a4, buf, sizeof buf) == nullptr) return std::nullopt;
    }
    // Storing the text of inet_ntop lets the defaulted == treat "[0:0:0:0:0:0:0:1]:80" and
    // "[::1]:80" as equal.
    out.ip = buf;
    return out;
}

// Cuts the text from left to right: scheme, authority, user part, host, port. With the scheme
// "HTTPS" and "u@Hub:443/x" after the slashes, the authority is "u@Hub:443", the host becomes
// "hub", and port 443 is dropped as the default.
std::optional<std::string> normalize_origin(std::string_view text) {
    std::string_view s = unicode::trim(text);
    // Only visible ASCII can make up a URI.
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) return std::nullopt;
    }
    auto sep = s.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string_view scheme_text = s.substr(0, sep);
    if (!is_alpha(scheme_text.front())) return std::nullopt;
    for (char c : scheme_text) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    std::string scheme = ascii::lower(scheme_text);
    if (scheme != "http" && scheme != "https") return std::nullopt;

    std::string_view rest = s.substr(sep + 3);
    // Without a path, query or fragment the search gives npos, and substr then takes the whole
    // rest.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    for (char c : authority) {
        if (!is_authority_char(c)) return std::nullopt;
    }
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        // Only the characters and the presence of a colon are checked. The address is not
        // rewritten to one form, so two spellings of the same IPv6 host remain different origins.
        std::string_view inner = host.substr(1, host.size() - 2);
        if (inner.find(':') == std::string_view::npos) return std::nullopt;
        for (char c : inner) {
            if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
        }
    } else {
        // With no colon at all both searches give npos and are equal, so a bare host passes and
        // substr keeps all of it.
        auto colon = authority.find(':');
        if (colon != authority.rfind(':')) return std::nullopt;  // several colons need brackets
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;

    std::optional<std::uint32_t> port_number;
    // An empty port, as in "hub:", counts as none given.
    if (!port.empty()) {
        port_number = parse_decimal_u32(port, 65535);
        if (!port_number) return std::nullopt;
    }
    // Browsers send the host of their Origin header in lower case, so the
    // configured origin is kept in lower case too.
    std::string origin = scheme + "://" + ascii::lower(host);
    // Browsers leave the default port out of the Origin header, so keeping it here would make
    // equal origins differ.
    const std::uint32_t default_port = scheme == "http" ? 80 : 443;
    if (port_number && *port_number != default_port) origin += ":" + std::to_string(*port_number);
    return origin;
}

bool origin_allowed(const std::optional<std::string>& configured, const std::optional<std::string>& header) {
    if (!configured || !header) return true;
    std::string_view h = unicode::trim(*header);
    if (h.empty()) return true;
    if (ascii::lower(h) == "null") return false;
    auto normalized = normalize_origin(h);
    // Only the header is normalised here. The configured origin is compared byte for byte, so it
    // must already have the form normalize_origin returns.
    return normalized && *normalized == *configured;
}

std::string address_block(std::string_view address) {
    std::string_view v6 = address;
    if (v6.size() >= 2 && v6.front() == '[' && v6.back() == ']') v6 = v6.substr(1, v6.size() - 2);
    // inet_pton takes no zone; without a '%' the search gives npos and the text stays whole.
    v6 = v6.substr(0, v6.find('%'));
    // Only a text with a colon and no longer than the longest address form
    // can be an IPv6 address; a long header value is not copied to be parsed.
    in6_addr a6{};
    if (v6.find(':') == std::string_view::npos || v6.size() >= INET6_ADDRSTRLEN) return std::string(address);
    const std::string text(v6);
    if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::string(address);
    char buf[INET6_ADDRSTRLEN];
    // The IPv4 host behind an address that carries one: mapped
    // (::ffff:a.b.c.d), 6to4 (2002:aabb:ccdd::/48, the host's whole /48) and
    // Teredo (2001:0::/32, the client's public address inverted in the last
    // 32 bits; its /64 is the relay's and shared by all its clients).
    const std::uint8_t* b = a6.s6_addr;
    std::optional<in_addr> v4;
    // Copies four bytes in network order, starting at byte `at`, into v4, flipping every bit first
    // when `inverted` is set. Teredo's last bytes 3f ff fd fe thus become c0 00 02 01, which is
    // 192.0.2.1.
    auto take = [&](std::size_t at, bool inverted) {
        in_addr a4{};
        std::uint8_t bytes[4];
        for (std::size_t i = 0; i < 4; ++i) bytes[i] = inverted ? static_cast<std::uint8_t>(~b[at + i]) : b[at + i];
        std::memcpy(&a4, bytes, sizeof a4);
        v4 = a4;
    };
    // The IPv4 address sits in bytes 12 to 15 of a mapped or Teredo address, but in bytes 2 to 5
    // of a 6to4 one: 2002:c000:201:: gives 192.0.2.1.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) take(12, false);
    else if (b[0] == 0x20 && b[1] == 0x02) take(2, false);
    else if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) take(12, true);
    if (v4) {
        if (::inet_ntop(AF_INET, &*v4, buf, sizeof buf) == nullptr) return std::string(address);
        return buf;
    }
    // Clearing the lower 8 bytes gives all addresses of one /64 the same text:
    // 2001:db8:1:2:aaaa::5 becomes "2001:db8:1:2::/64".
    std::memset(a6.s6_addr + 8, 0, 8);
    if (::inet_ntop(AF_INET6, &a6, buf, sizeof buf) == nullptr) return std::string(address);
    return std::string(buf) + "/64";
}

} // namespace velmora::util
