#include "auth/credentials.hpp"

#include "util/unicode.hpp"

namespace velmora::auth {

namespace unicode = velmora::util::unicode;

namespace {

// Header values as the HTTP layer can read them as text: tab and visible ASCII.
bool is_plain_header_text(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

} // namespace

std::expected<std::string, std::string> bearer_token(std::optional<std::string_view> authorization) {
    if (!authorization || !is_plain_header_text(*authorization))
        return std::unexpected(std::string("missing Authorization bearer token"));
    constexpr std::string_view scheme = "Bearer ";
    if (!authorization->starts_with(scheme))
        return std::unexpected(std::string("Authorization must be Bearer <token>"));
    std::string_view token = unicode::trim(authorization->substr(scheme.size()));
    if (token.empty()) return std::unexpected(std::string("empty bearer token"));
    return std::string(token);
}

std::optional<std::string> client_ip(const ClientAddressHeaders& headers, bool trust_proxy) {
    auto peer = [&]() -> std::optional<std::string> {
        if (headers.peer) return std::string(*headers.peer);
        return std::nullopt;
    };
    if (!trust_proxy) return peer();
    if (headers.forwarded_for && is_plain_header_text(*headers.forwarded_for)) {
        std::string_view list = *headers.forwarded_for;
        while (!list.empty()) {
            std::size_t comma = list.rfind(',');
            std::string_view item = trim_ascii(comma == std::string_view::npos ? list : list.substr(comma + 1));
            if (!item.empty()) return std::string(item);
            if (comma == std::string_view::npos) break;
            list = list.substr(0, comma);
        }
    }
    if (headers.real_ip && is_plain_header_text(*headers.real_ip)) {
        std::string_view v = trim_ascii(*headers.real_ip);
        if (!v.empty()) return std::string(v);
    }
    return peer();
}

} // namespace velmora::auth
