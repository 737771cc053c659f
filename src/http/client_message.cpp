/*
 * Turns a URL text into checked parts and writes from them the head of a POST request as plain
 * bytes. Parsing goes from left to right: the character check, the scheme, the cut into authority
 * and target, then host and port, and the first failure ends it with a fixed text. The head writer
 * checks nothing itself, so the URL must have been parsed and each header name and value tested
 * before it runs. No state is kept between calls.
 */
#include "http/client_message.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "util/ascii.hpp"
#include "util/diagnostics.hpp"

namespace velmora::http {

namespace {

bool is_visible_ascii(char c) { return c > 0x20 && c < 0x7F; }

using util::ascii::lower;

bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_host_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_';
}

} // namespace

// ------------------------------------------------------------------ URL

std::string ClientUrl::authority() const {
    // Appended piece by piece: GCC 12 at -O2 reports a false -Wrestrict
    // inside libstdc++ for "[" + host + "]" and ":" + port, and no pragma
    // around the statements reaches it.
    std::string out;
    // In a parsed URL only an IPv6 literal can hold a colon, since host names are refused with
    // one. The brackets keep its colons apart from the one before the port.
    if (host.find(':') != std::string::npos) {
        out.reserve(host.size() + 2);
        out += '[';
        out += host;
        out += ']';
    } else {
        out = host;
    }
    // With https, port 443 gives "h" and 8443 gives "h:8443"; port 80 under https is written too,
    // as the default depends on the scheme.
    if (port != (tls ? 443 : 80)) {
        out += ':';
        out += std::to_string(port);
    }
    return out;
}

std::expected<ClientUrl, std::string> parse_client_url(std::string_view url) {
    if (url.empty()) return std::unexpected("empty URL");
    // Done on the whole text before it is split, so the target, which goes into the request line
    // without a further check, cannot hold a blank or a line end.
    if (!std::all_of(url.begin(), url.end(), is_visible_ascii))
        return std::unexpected("URL holds a control byte, a blank or a non-ASCII byte");
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::unexpected("URL has no scheme");
    ClientUrl out;
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme == "https") out.tls = true;
    else if (scheme != "http") return std::unexpected("URL scheme is neither http nor https");
    std::string_view rest = url.substr(sep + 3);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) return std::unexpected("URL carries a user name or password");

    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("URL has an unterminated IPv6 address");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("URL has text after its IPv6 address");
            has_port = true;
            port_text = after.substr(1);
        }
        in6_addr addr{};
        // inet_pton needs a terminated string, which a view into the URL does not give, hence the
        // copy. Empty brackets fail here too.
        if (inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1)
            return std::unexpected("URL has an invalid IPv6 address");
        out.host_is_ip = true;
    } else {
        // An IPv6 address without brackets is split at its first colon and refused later:
        // "fe80::1" leaves ":1" as an invalid port.
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
        if (!std::all_of(host.begin(), host.end(), is_host_name_char))
            return std::unexpected("URL has an invalid host name");
        in_addr addr{};
        // A failure here is no error: the host is then taken as a name.
        out.host_is_ip = inet_pton(AF_INET, std::string(host).c_str(), &addr) == 1;
    }
    if (host.empty()) return std::unexpected("URL has no host");
    out.host = lower(host);

    out.port = out.tls ? 443 : 80;
    if (has_port && !port_text.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The end pointer must reach the end of the text, or "80x" would pass as 80. The length
        // limit also refuses padded numbers: "00080" is 80, "000080" is an error.
        if (ec != std::errc() || p != port_text.data() + port_text.size() || port_text.size() > 5 || value == 0 ||
            value > 65535)
            return std::unexpected("URL has an invalid port");
        out.port = static_cast<std::uint16_t>(value);
    }
    // GCC 12 at -O2 reports an overlap in the inlined string copies of these
    // assignments that cannot happen (a false -Wrestrict inside libstdc++).
    VELMORA_GCC_SUPPRESS("-Wrestrict")
    if (target.empty()) out.target = "/";
    else if (target.front() == '?') out.target = "/" + std::string(target);
    else out.target = std::string(target);
    VELMORA_GCC_RESTORE
    return out;
}

bool is_sendable_header_value(std::string_view value) noexcept {
    // An empty value passes. Non-ASCII bytes fail whether char is signed or not, by the lower or
    // the upper bound.
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

bool is_header_name(std::string_view name) noexcept {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

std::string post_request_head(const ClientUrl& url, const Headers& fields, std::size_t content_length) {
    std::string head = "POST " + url.target + " HTTP/1.1\r\nHost: " + url.authority() + "\r\n";
    for (const auto& [name, value] : fields) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    // The second CR LF is the empty line that ends the head, so the body's first byte must follow
    // directly.
    head += "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
    return head;
}

} // namespace velmora::http
