// Network addresses of the configuration: browser origins and their check.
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

} // namespace
} // namespace velmora::util
