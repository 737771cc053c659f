#pragma once
// The byte-level half of the outgoing HTTP client's request: the URL it
// accepts, the checks of the header fields it is given and the request head
// it writes. Nothing here touches a socket, so every piece can be tested (and
// fuzzed) on plain bytes. Answers are read by http/client_response.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace velmora::http {

// An absolute http or https URL as the client will use it.
struct ClientUrl {
    bool tls = false;
    std::string host;      // lower-cased name or IP literal (IPv6 without brackets)
    bool host_is_ip = false;
    std::uint16_t port = 0;
    std::string target;    // path and query as sent, at least "/"

    // The Host header: the host (IPv6 in brackets) and the port unless it is
    // the scheme's default.
    std::string authority() const;
};

// Only http and https, a host, an optional port from 1 to 65535; no user
// name or password; only visible ASCII (a control byte, a blank or a
// non-ASCII byte could not be written into the request line unchanged). A
// fragment is dropped. The error text names what is wrong, never the URL.
[[nodiscard]] std::expected<ClientUrl, std::string> parse_client_url(std::string_view url);

// A header value the client writes as it is: TAB, blank and visible ASCII
// only, so nothing can end the field early or start another.
bool is_sendable_header_value(std::string_view value) noexcept;

// A header name: one or more token characters.
bool is_header_name(std::string_view name) noexcept;

// The request head of a POST with a body of `content_length` bytes:
// request line, Host, the given fields in order, Content-Length, blank
// line. The caller has checked every name and value.
std::string post_request_head(const ClientUrl& url, const Headers& fields, std::size_t content_length);

} // namespace velmora::http
