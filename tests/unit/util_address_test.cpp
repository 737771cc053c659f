// Network addresses of the configuration: browser origins and their check;
// and the block of addresses a client address counts as in the rate limits.
#include "util/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::util {
namespace {

TEST(ConfigOrigin, Normalize) {
    struct Case {
        const char* in;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"https://hub.example.org", "https://hub.example.org"},
        {"https://hub.example.org/some/page?x=1#top", "https://hub.example.org"},
        {" https://hub.example.org/ ", "https://hub.example.org"},
        {"https://hub.example.org:443", "https://hub.example.org"},
        {"http://hub.example.org:80/", "http://hub.example.org"},
        {"https://hub.example.org:8443", "https://hub.example.org:8443"},
        {"http://hub.example.org:443", "http://hub.example.org:443"},
        {"https://hub.example.org:80", "https://hub.example.org:80"},
        {"HTTPS://Hub.Example.ORG", "https://hub.example.org"},
        {"http://user:pw@host:8080/x", "http://host:8080"},
        {"http://a@b@host", "http://host"},
        {"http://[::1]:3000", "http://[::1]:3000"},
        {"https://[2001:DB8::1]", "https://[2001:db8::1]"},
        {"http://192.168.1.10:8080", "http://192.168.1.10:8080"},
        {"http://host:", "http://host"},
        {"http://host?q", "http://host"},
        {"hub.example.org", std::nullopt},
        {"hub.example.org:8080", std::nullopt},
        {"ftp://hub.example.org", std::nullopt},
        {"ws://hub.example.org", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://:443", std::nullopt},
        {"https://user@", std::nullopt},
        {"https://host:99999", std::nullopt},
        {"https://host:8o", std::nullopt},
        {"https://a:1:2", std::nullopt},
        {"https://ho st", std::nullopt},
        {"https://h\xc3\xb6st", std::nullopt},
        {"https://h<o>st", std::nullopt},
        {"https://[::1", std::nullopt},
        {"https://[zz]", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_origin(c.in), c.want) << c.in;
}

TEST(ConfigOrigin, OriginAllowed) {
    const std::optional<std::string> cfg = "https://hub.example.org";
    struct Case {
        std::optional<std::string> configured;
        std::optional<std::string> header;
        bool want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "https://evil.example", true},
        {std::nullopt, "null", true},
        {cfg, std::nullopt, true},
        {cfg, "   ", true},
        {cfg, "", true},
        {cfg, "null", false},
        {cfg, "NuLL", false},
        {cfg, "https://hub.example.org", true},
        {cfg, " https://hub.example.org:443 ", true},
        {cfg, "https://HUB.example.org", true},
        {cfg, "http://hub.example.org", false},
        {cfg, "https://hub.example.org:8443", false},
        {cfg, "https://evil.example", false},
        {cfg, "hub.example.org", false},
        {cfg, "https://hub.example.org.evil.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(origin_allowed(c.configured, c.header), c.want)
            << c.configured.value_or("(none)") << " / " << c.header.value_or("(none)");
    }
}

// A client address as the per-address rate limits count it: in the forms a
// peer address is written (asio: zone by name or number) and a proxy may
// forward it.
TEST(ClientAddressBlock, Ipv6CountsByItsSlash64AndIpv4AsItIs) {
    struct Case {
        const char* in;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", "10.0.0.1"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2:FFFF:FFFF:FFFF:FFFF", "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:0000:0000:0000:0001", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::", "2001:db8:1:2::/64"},
        {"2001:db8:0:0:1::", "2001:db8::/64"},
        {"2001:db8:1:2::10.0.0.1", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"::", "::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"fe80::2%2", "fe80::/64"},
        {"[2001:db8:1:2::1]", "2001:db8:1:2::/64"},
        {"[fe80::1%eth0]", "fe80::/64"},
        // IPv4-mapped: the IPv4 address, however written.
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"::FFFF:10.0.0.1", "10.0.0.1"},
        {"::ffff:a00:1", "10.0.0.1"},
        {"0:0:0:0:0:ffff:10.0.0.1", "10.0.0.1"},
        {"::ffff:10.0.0.1%lo", "10.0.0.1"},
        // 6to4: the IPv4 host whose /48 it is, whatever the rest.
        {"2002:c000:227::1", "192.0.2.39"},
        {"2002:C000:0227:ffff:1:2:3:4", "192.0.2.39"},
        {"2002:c000:227::c000:227", "192.0.2.39"},
        // Teredo: the client's public address, inverted in the last 32
        // bits; the relay's /64 (here 65.54.227.120's) is no one's.
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", "192.0.2.45"},
        {"2001::4136:e378:8000:63bf:3fff:fdd2", "192.0.2.45"},
        {"2001:0:4136:e378:8000:63bf:3f57:fdd2", "192.168.2.45"},
        // Next to them, but neither: an IPv6 block like any other.
        {"2001:1::1", "2001:1::/64"},
        {"2001:db8::1", "2001:db8::/64"},
        {"2003::1", "2003::/64"},
        // Not IPv4-mapped, so an IPv6 block like any other.
        {"::ffff:0:10.0.0.1", "::/64"},
        {"64:ff9b::10.0.0.1", "64:ff9b::/64"},
        // Not an address: kept as it is, IPv4 forms included.
        {"010.0.0.1", "010.0.0.1"},
        {"10.0.0.1:8080", "10.0.0.1:8080"},
        {"[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"2001:db8::/64", "2001:db8::/64"},
        {"2001:db8::1::2", "2001:db8::1::2"},
        {"2001:db8::g", "2001:db8::g"},
        {" 2001:db8::1", " 2001:db8::1"},
        {"[]", "[]"},
        {"%", "%"},
        {"unknown", "unknown"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_block(c.in), c.want) << c.in;
        // What it gives counts as itself.
        EXPECT_EQ(address_block(address_block(c.in)), address_block(c.in)) << c.in;
    }
    const std::string long_text = "2001:db8::" + std::string(100'000, '1');
    EXPECT_EQ(address_block(long_text), long_text);
}

} // namespace
} // namespace velmora::util
