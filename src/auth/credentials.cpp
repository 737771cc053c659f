/*
 * Picks the bearer token and the client address out of header values the caller has already looked
 * up. read_bearer does the parsing and names the reason for a refusal; bearer_token copies the
 * token it finds or turns that reason into text. client_ip tries its sources in a fixed order, and
 * a source that is absent, blank or not plain header text gives way to the next.
 */
#include "auth/credentials.hpp"

#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace velmora::auth {

namespace unicode = velmora::util::unicode;

using util::ascii::is_plain_header_text;

std::expected<std::string_view, BearerRefusal> read_bearer(std::optional<std::string_view> authorization) {
    if (!authorization || !is_plain_header_text(*authorization)) return std::unexpected(BearerRefusal::Missing);
    constexpr std::string_view scheme = "Bearer ";
    // The match is exact, case and blank included: "bearer x" and a lone "Bearer" are both
    // NotBearer, while "Bearer " with only blanks behind it ends as Empty.
    if (!authorization->starts_with(scheme)) return std::unexpected(BearerRefusal::NotBearer);
    std::string_view token = unicode::trim(authorization->substr(scheme.size()));
    if (token.empty()) return std::unexpected(BearerRefusal::Empty);
    return token;
}

std::expected<std::string, std::string> bearer_token(std::optional<std::string_view> authorization) {
    auto token = read_bearer(authorization);
    if (token) return std::string(*token);
    switch (token.error()) {
    case BearerRefusal::Missing: return std::unexpected(std::string("missing Authorization bearer token"));
    case BearerRefusal::NotBearer: return std::unexpected(std::string("Authorization must be Bearer <token>"));
    case BearerRefusal::Empty: break;
    }
    return std::unexpected(std::string("empty bearer token"));
}

std::optional<std::string> client_ip(const ClientAddressHeaders& headers, bool trust_proxy) {
    auto peer = [&]() -> std::optional<std::string> {
        if (headers.peer) return std::string(*headers.peer);
        return std::nullopt;
    };
    if (!trust_proxy) return peer();
    if (headers.forwarded_for && is_plain_header_text(*headers.forwarded_for)) {
        std::string_view list = *headers.forwarded_for;
        // Empty items at the right end are skipped: "a, b, " first yields a blank item, is cut to
        // "a, b", and then yields "b".
        while (!list.empty()) {
            std::size_t comma = list.rfind(',');
            std::string_view item = util::ascii::trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
            if (!item.empty()) return std::string(item);
            if (comma == std::string_view::npos) break;
            list = list.substr(0, comma);
        }
    }
    if (headers.real_ip && is_plain_header_text(*headers.real_ip)) {
        std::string_view v = util::ascii::trim(*headers.real_ip);
        if (!v.empty()) return std::string(v);
    }
    return peer();
}

} // namespace velmora::auth
