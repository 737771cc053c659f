/*
 * Checks by table how a bearer token is taken from an Authorization header and how the client's
 * address is chosen from two forwarding headers and the peer. Both functions work on values passed
 * in, so no request is built. An absent header is nullopt and differs from an empty one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/credentials.hpp"

using velmora::auth::bearer_token;
using velmora::auth::client_ip;
using velmora::auth::ClientAddressHeaders;

namespace {

TEST(BearerToken, Table) {
    struct Case {
        std::optional<std::string> header;
        std::string expected; // the token, or the refusal text
        bool ok;
    };
    // The refusals follow an order: an absent header or one with bytes outside visible ASCII
    // counts as missing, then the scheme must match in case and be followed by a space, then the
    // trimmed token must not be empty. So "Bearer" fails on the scheme and "Bearer " on the token.
    const Case cases[] = {
        {"Bearer vm_abc", "vm_abc", true},
        {"Bearer   vm_abc  \t", "vm_abc", true},
        {std::nullopt, "missing Authorization bearer token", false},
        {"Bearer vm_\xC3\xA4", "missing Authorization bearer token", false},
        {"Bearer vm\x01", "missing Authorization bearer token", false},
        {"", "Authorization must be Bearer <token>", false},
        {"bearer vm_abc", "Authorization must be Bearer <token>", false},
        {"Bearer", "Authorization must be Bearer <token>", false},
        {"Bearervm_abc", "Authorization must be Bearer <token>", false},
        {"Basic dXNlcjpwdw==", "Authorization must be Bearer <token>", false},
        {"Bearer ", "empty bearer token", false},
        {"Bearer    \t ", "empty bearer token", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>"));
        auto r = bearer_token(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
        // Stops at a mismatch, because the next line reads the value or the error according to
        // c.ok.
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *r : r.error(), c.expected);
    }
}

TEST(ClientIp, Table) {
    struct Case {
        const char* name;
        bool trust;
        std::optional<std::string_view> xff, real, peer;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"untrusted ignores headers", false, "1.1.1.1", "2.2.2.2", "10.0.0.9", "10.0.0.9"},
        {"untrusted without peer", false, "1.1.1.1", std::nullopt, std::nullopt, std::nullopt},
        {"trusted takes the proxy's entry", true, "6.6.6.6, 1.1.1.1", std::nullopt, "10.0.0.9", "1.1.1.1"},
        {"trusted single entry", true, " 1.1.1.1 ", std::nullopt, "10.0.0.9", "1.1.1.1"},
        {"trusted skips empty items", true, "1.1.1.1, ,", std::nullopt, "10.0.0.9", "1.1.1.1"},
        {"trusted leading comma", true, ",,3.3.3.3", std::nullopt, std::nullopt, "3.3.3.3"},
        {"commas only fall back to x-real-ip", true, " , ,", " 2.2.2.2 ", "10.0.0.9", "2.2.2.2"},
        {"non-ASCII x-forwarded-for ignored", true, "1.1.1.\xC3\xA4", "2.2.2.2", "10.0.0.9", "2.2.2.2"},
        {"blank x-real-ip falls back to peer", true, std::nullopt, "   ", "10.0.0.9", "10.0.0.9"},
        {"neither header", true, std::nullopt, std::nullopt, "::1", "::1"},
        {"nothing at all", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client_ip(ClientAddressHeaders{c.xff, c.real, c.peer}, c.trust), c.expected);
    }
}

} // namespace
