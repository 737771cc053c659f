#include "startup/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <unistd.h>

namespace velmora::startup {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

Env env_of(Vars vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ConfigTrim, UnicodeWhiteSpace) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"  a b \t\n", "a b"},
        {"\u00A0\u2003x\u3000", "x"},   // no-break, em and ideographic spaces
        {"\u200Bx", "\u200Bx"},         // zero-width space is not white space
        {" \r\n\v\f ", ""},
        {"\u00e4", "\u00e4"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.want) << c.in;
}

TEST(ConfigBindAddr, ParsesAddressesAndRefusesNames) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> want;  // the address's text, or nothing for an error
    };
    const std::vector<Case> cases = {
        {std::nullopt, "0.0.0.0:8080"},
        {"", "0.0.0.0:8080"},
        {"   ", "0.0.0.0:8080"},
        {" 127.0.0.1:9000 ", "127.0.0.1:9000"},
        {"[::1]:8080", "[::1]:8080"},
        {"[::]:80", "[::]:80"},
        {"[2001:DB8:0:0::1]:443", "[2001:db8::1]:443"},
        {"[fe80::1%2]:80", "[fe80::1%2]:80"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"10.0.0.1:65535", "10.0.0.1:65535"},
        {"localhost:8080", std::nullopt},
        {"example.org:80", std::nullopt},
        {"::1:8080", std::nullopt},
        {"[::1]", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:80x", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.1:80", std::nullopt},
        {"256.0.0.1:80", std::nullopt},
        {"[::1]:8080 x", std::nullopt},
        {":8080", std::nullopt},
    };
    for (const auto& c : cases) {
        Vars vars;
        if (c.value) vars["BIND_ADDR"] = *c.value;
        auto got = env_bind_addr(env_of(vars));
        const std::string label = c.value.value_or("(unset)");
        if (c.want) {
            ASSERT_TRUE(got) << label;
            EXPECT_EQ(got->to_string(), *c.want) << label;
        } else {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error().chain(), (std::vector<std::string>{"invalid BIND_ADDR: " +
                                                                     std::string(trim_unicode(*c.value)),
                                                                     "invalid socket address syntax"}))
                << label;
        }
    }
    auto v6 = parse_socket_addr("[::1]:8080");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->v6);
    EXPECT_EQ(v6->ip, "::1");
    EXPECT_EQ(v6->port, 8080);
}

TEST(ConfigReaders, DefaultsAndTrimming) {
    struct Case {
        Vars vars;
        std::string database_url;
        std::string scenes_dir;
        std::optional<std::string> secret;
    };
    const std::vector<Case> cases = {
        {{}, "sqlite:velmora.db", "./data/scenes", std::nullopt},
        {{{"DATABASE_URL", "  "}, {"SCENES_DIR", ""}, {"PROGRESS_HMAC_SECRET", " \t "}},
         "sqlite:velmora.db", "./data/scenes", std::nullopt},
        {{{"DATABASE_URL", " postgres://u@h/db\n"}, {"SCENES_DIR", " /srv/scenes "}, {"PROGRESS_HMAC_SECRET", " k "}},
         "postgres://u@h/db", "/srv/scenes", "k"},
    };
    for (const auto& c : cases) {
        auto env = env_of(c.vars);
        EXPECT_EQ(env_database_url(env), c.database_url);
        EXPECT_EQ(env_scenes_dir(env), c.scenes_dir);
        EXPECT_EQ(env_progress_hmac_secret(env), c.secret);
    }
}

TEST(ConfigReaders, DirsAreUntrimmed) {
    EXPECT_EQ(env_dir("WEB_DIR", env_of({})), std::nullopt);
    EXPECT_EQ(env_dir("WEB_DIR", env_of({{"WEB_DIR", ""}})), std::nullopt);
    EXPECT_EQ(env_dir("WEB_DIR", env_of({{"WEB_DIR", " web "}})), fs::path(" web "));
    EXPECT_EQ(env_dir("SITE_DIR", env_of({{"SITE_DIR", "/does/not/exist"}})), fs::path("/does/not/exist"));
}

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

TEST(ConfigOrigin, AllowedWebOrigin) {
    const std::string hint = " (need an http(s) origin like https://hub.example.org)";
    struct Case {
        const char* name;
        Vars vars;
        std::optional<std::string> want;
        std::string error;  // non-empty: the expected error message
    };
    const std::vector<Case> cases = {
        {"neither set", {}, std::nullopt, ""},
        {"blank counts as unset", {{"WEB_ORIGIN", "  "}, {"PUBLIC_BASE_URL", ""}}, std::nullopt, ""},
        {"web origin", {{"WEB_ORIGIN", "https://hub.example.org/"}}, "https://hub.example.org", ""},
        {"public base url page", {{"PUBLIC_BASE_URL", "https://schule.example.de/app/index.html"}},
         "https://schule.example.de", ""},
        {"web origin first", {{"WEB_ORIGIN", "http://a:81"}, {"PUBLIC_BASE_URL", "https://b"}}, "http://a:81", ""},
        {"blank web origin falls back", {{"WEB_ORIGIN", " "}, {"PUBLIC_BASE_URL", "https://b"}}, "https://b", ""},
        {"bare host refused, no fall-back", {{"WEB_ORIGIN", " hub.example.org "}, {"PUBLIC_BASE_URL", "https://b"}},
         std::nullopt, "invalid WEB_ORIGIN: hub.example.org" + hint},
        {"bad public base url", {{"PUBLIC_BASE_URL", "ftp://x"}}, std::nullopt, "invalid PUBLIC_BASE_URL: ftp://x" + hint},
    };
    for (const auto& c : cases) {
        auto got = allowed_web_origin(env_of(c.vars));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, c.want) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.error}) << c.name;
        }
    }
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

TEST(ConfigRunSeed, Values) {
    struct Case {
        std::optional<std::string> value;
        bool fallback;
        bool want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, true}, {std::nullopt, false, false}, {"TRUE", false, true}, {"Yes", false, true},
        {" 1 ", false, true},       {"true\n", false, true},     {"0", true, false},    {"no", true, false},
        {"false", true, false},     {"on", true, false},         {"", true, false},     {"  ", true, false},
        {"11", true, false},        {"y", true, false},
    };
    for (const auto& c : cases) {
        Vars vars;
        if (c.value) vars["RUN_SEED"] = *c.value;
        EXPECT_EQ(run_seed_enabled(c.fallback, env_of(vars)), c.want) << c.value.value_or("(unset)") << c.fallback;
    }
}

class ContentDirs : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root / "content" / "booths" / "tischler-in");
        std::ofstream(root / "content" / "booths" / "tischler-in" / "profession.yaml") << "slug: tischler-in\n";
        fs::create_directories(root / "content" / "booths" / "dir-only" / "profession.yaml");
        fs::create_directories(root / "src");
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(ContentDirs, ResolveContentDir) {
    // Set values are used exactly as written, even empty or missing ones.
    EXPECT_EQ(resolve_content_dir(env_of({{"CONTENT_DIR", ""}}), root / "nope").value(), fs::path(""));
    EXPECT_EQ(resolve_content_dir(env_of({{"CONTENT_DIR", " /missing "}}), root).value(), fs::path(" /missing "));
    // Unset: the built-in directory, canonical.
    EXPECT_EQ(resolve_content_dir(env_of({}), root / "src" / ".." / "content").value(),
              fs::canonical(root / "content"));
    auto missing = resolve_content_dir(env_of({}), root / "src" / ".." / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(),
              (std::vector<std::string>{"CONTENT_DIR not set and default missing: " + (root / "src/../gone").string(),
                                        "No such file or directory (os error 2)"}));
    // default_content_dir never resolves or fails.
    EXPECT_EQ(default_content_dir(env_of({}), root / "src/../gone"), root / "src/../gone");
    EXPECT_EQ(default_content_dir(env_of({{"CONTENT_DIR", "x"}}), root), fs::path("x"));
    EXPECT_FALSE(builtin_content_dir().empty());
}

TEST_F(ContentDirs, BoothExists) {
    auto env = env_of({{"CONTENT_DIR", (root / "content").string()}});
    struct Case {
        std::string slug;
        bool want;
    };
    const std::vector<Case> cases = {
        {"tischler-in", true},
        {" tischler-in ", true},
        {"unknown", false},
        {"dir-only", false},
        {"Tischler-in", false},
        {"../booths/tischler-in", false},
        {"tischler.in", false},
        {"tischler in", false},
        {"", false},
        {std::string(81, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(booth_exists(c.slug, env), c.want) << c.slug;
    // An unresolvable default content directory gives false, not an error.
    EXPECT_FALSE(booth_exists("tischler-in", env_of({}), root / "gone"));
    EXPECT_TRUE(booth_exists("tischler-in", env_of({}), root / "content"));
}

} // namespace
} // namespace velmora::startup

namespace velmora::startup {
namespace {

TEST(ConfigProcessEnv, NonUnicodeValuesCountAsUnset) {
    ::setenv("VELMORA_T_CFG_GOOD", " ok ", 1);
    ::setenv("VELMORA_T_CFG_BAD", "\xff\xfe", 1);
    ::unsetenv("VELMORA_T_CFG_NONE");
    EXPECT_EQ(process_env()("VELMORA_T_CFG_GOOD"), " ok ");
    EXPECT_EQ(process_env()("VELMORA_T_CFG_BAD"), std::nullopt);
    EXPECT_EQ(process_env()("VELMORA_T_CFG_NONE"), std::nullopt);
    EXPECT_EQ(env_non_empty("VELMORA_T_CFG_GOOD"), "ok");
    ::unsetenv("VELMORA_T_CFG_GOOD");
    ::unsetenv("VELMORA_T_CFG_BAD");
}

} // namespace
} // namespace velmora::startup
