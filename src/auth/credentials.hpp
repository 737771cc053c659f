#pragma once
// Request credentials over plain header values, so they can be used (and
// tested) without the HTTP layer: the bearer token of the Authorization
// header and the client address for the per-address rate-limit keys.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::auth {

// Why an Authorization value names no bearer token: none at all (or one
// that is not plain header text), another scheme, or nothing after it.
enum class BearerRefusal { Missing, NotBearer, Empty };

// The token after "Bearer " (blanks around it removed) in the first
// Authorization header value, absent when the request has none. Every route
// that takes a bearer token reads it here and words the refusal itself.
[[nodiscard]] std::expected<std::string_view, BearerRefusal> read_bearer(std::optional<std::string_view> authorization);

// read_bearer for the API routes: a refusal is the text of a 401 answer.
[[nodiscard]] std::expected<std::string, std::string> bearer_token(std::optional<std::string_view> authorization);

struct ClientAddressHeaders {
    std::optional<std::string_view> forwarded_for; // first x-forwarded-for
    std::optional<std::string_view> real_ip;       // first x-real-ip
    std::optional<std::string_view> peer;          // the connection's peer address, without port
};

// The client address. Behind a trusted reverse proxy the address is the
// right-most x-forwarded-for entry, the one the proxy itself appended: the
// entries before it come from the client and can be anything. Then
// x-real-ip, then the peer. `trust_proxy` is the configured
// TRUST_PROXY_HEADERS.
std::optional<std::string> client_ip(const ClientAddressHeaders& headers, bool trust_proxy);

} // namespace velmora::auth
