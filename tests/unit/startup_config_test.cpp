/*
 * Checks how startup settings are read and parsed, mostly through GoogleTest case tables. In most
 * tests env_of turns a map into a lookup function, read_config builds a config from it, and that
 * config is inspected directly or handed to parse_bind_addr, allowed_web_origin or
 * run_seed_enabled. This keeps those tests independent of the variables set in the shell. The last
 * test is the exception: it changes the real process environment and has to clean up after itself.
 */
#include "startup/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <unistd.h>

namespace velmora::startup {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

// The returned lambda owns the map it was given, so it can outlive the caller's argument. A
// missing name gives nullopt while a name set to "" gives an empty string, a difference several
// tables below depend on.
Env env_of(Vars vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        // The string_view works as a key here because Vars uses std::less<>; with the default
        // comparator this lookup would not compile.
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
    // Only the ends are trimmed: the blank inside "a b" stays. Input made up wholly of white space
    // becomes empty, and a non-ASCII letter must come through with its bytes intact.
    const Case cases[] = {
        {"  a b \t\n", "a b"},  {"\u00A0\u2003x\u3000", "x"},   // no-break, em and ideographic spaces
        {"\u200Bx", "\u200Bx"},         // zero-width space is not white space
        {" \r\n\v\f ", ""},     {"\u00e4", "\u00e4"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.want) << c.in;
}

TEST(ConfigBindAddr, ParsesAddressesAndRefusesNames) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> want;  // the address's text, or nothing for an error
    };
    // Unset, empty and blank values all give the default. Accepted text comes back in normal form,
    // so 2001:DB8:0:0::1 is lower-cased and its zeros are compressed. Ports run from 0 to 65535,
    // so 65536 is refused, and host names are refused too, even localhost.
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
        // The key is added only when the row has a value, which keeps the unset case apart from
        // the empty one.
        if (c.value) vars["BIND_ADDR"] = *c.value;
        auto got = parse_bind_addr(read_config(env_of(vars)));
        const std::string label = c.value.value_or("(unset)");
        if (c.want) {
            // ASSERT leaves the test on failure, so got is not dereferenced below when it holds an
            // error; the remaining rows are then skipped.
            ASSERT_TRUE(got) << label;
            EXPECT_EQ(got->to_string(), *c.want) << label;
        } else {
            ASSERT_FALSE(got) << label;
            // The chain lists the outer message first, quoting the trimmed value, and then its
            // cause. A row that expects an error must carry a value, because it is dereferenced
            // here.
            EXPECT_EQ(got.error().chain(),
                      (std::vector<std::string>{"invalid BIND_ADDR: " + std::string(trim_unicode(*c.value)),
                                                "invalid socket address syntax"}))
                << label;
        }
    }
    // Checks the parsed parts themselves: the brackets are dropped from ip and the port is a
    // number.
    auto v6 = util::parse_socket_addr("[::1]:8080");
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
    // Blank settings fall back to their defaults, but a blank secret becomes nullopt rather than
    // an empty key.
    const std::vector<Case> cases = {
        {{}, "sqlite:velmora.db", "./data/scenes", std::nullopt},
        {{{"DATABASE_URL", "  "}, {"SCENES_DIR", ""}, {"PROGRESS_HMAC_SECRET", " \t "}},
         "sqlite:velmora.db",
         "./data/scenes",
         std::nullopt},
        {{{"DATABASE_URL", " postgres://u@h/db\n"}, {"SCENES_DIR", " /srv/scenes "}, {"PROGRESS_HMAC_SECRET", " k "}},
         "postgres://u@h/db",
         "/srv/scenes",
         "k"},
    };
    for (const auto& c : cases) {
        auto config = read_config(env_of(c.vars));
        EXPECT_EQ(config.database_url, c.database_url);
        EXPECT_EQ(config.scenes_dir, c.scenes_dir);
        EXPECT_EQ(config.progress_hmac_secret, c.secret);
    }
}

// An empty directory counts as unset, yet " web " keeps its blanks, unlike SCENES_DIR above. A
// path that does not exist is still passed through.
TEST(ConfigReaders, DirsAreUntrimmed) {
    EXPECT_EQ(read_config(env_of({})).web_dir, std::nullopt);
    EXPECT_EQ(read_config(env_of({{"WEB_DIR", ""}})).web_dir, std::nullopt);
    EXPECT_EQ(read_config(env_of({{"WEB_DIR", " web "}})).web_dir, fs::path(" web "));
    EXPECT_EQ(read_config(env_of({{"SITE_DIR", "/does/not/exist"}})).site_dir, fs::path("/does/not/exist"));
}

TEST(ConfigOrigin, AllowedWebOrigin) {
    const std::string hint = " (need an http(s) origin like https://hub.example.org)";
    struct Case {
        const char* name;
        Vars vars;
        std::optional<std::string> want;
        // This field picks the branch in the loop, so a row expecting failure must give the
        // message; its want is then ignored.
        std::string error;  // non-empty: the expected error message
    };
    // A non-blank WEB_ORIGIN decides the result alone: if it is invalid, the call fails even
    // though PUBLIC_BASE_URL is good. Paths and trailing slashes are cut off, while a port such as
    // 81 is kept.
    const std::vector<Case> cases = {
        {"neither set", {}, std::nullopt, ""},
        {"blank counts as unset", {{"WEB_ORIGIN", "  "}, {"PUBLIC_BASE_URL", ""}}, std::nullopt, ""},
        {"web origin", {{"WEB_ORIGIN", "https://hub.example.org/"}}, "https://hub.example.org", ""},
        {"public base url page",
         {{"PUBLIC_BASE_URL", "https://schule.example.de/app/index.html"}},
         "https://schule.example.de",
         ""},
        {"web origin first", {{"WEB_ORIGIN", "http://a:81"}, {"PUBLIC_BASE_URL", "https://b"}}, "http://a:81", ""},
        {"blank web origin falls back", {{"WEB_ORIGIN", " "}, {"PUBLIC_BASE_URL", "https://b"}}, "https://b", ""},
        {"bare host refused, no fall-back",
         {{"WEB_ORIGIN", " hub.example.org "}, {"PUBLIC_BASE_URL", "https://b"}},
         std::nullopt,
         "invalid WEB_ORIGIN: hub.example.org" + hint},
        {"bad public base url",
         {{"PUBLIC_BASE_URL", "ftp://x"}},
         std::nullopt,
         "invalid PUBLIC_BASE_URL: ftp://x" + hint},
    };
    for (const auto& c : cases) {
        auto got = allowed_web_origin(read_config(env_of(c.vars)));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name;
            // The result holds an optional, so success with nullopt means that no origin is
            // configured, which is distinct from an error.
            EXPECT_EQ(*got, c.want) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.error}) << c.name;
        }
    }
}

TEST(ConfigRunSeed, Values) {
    struct Case {
        std::optional<std::string> value;
        bool fallback;
        bool want;
    };
    // The fallback counts only when the variable is unset; empty or blank text means off. Each row
    // with a value uses the opposite fallback to its expected result, so code that wrongly
    // returned the fallback would fail.
    const std::vector<Case> cases = {
        {std::nullopt, true, true}, {std::nullopt, false, false}, {"TRUE", false, true}, {"Yes", false, true},
        {" 1 ", false, true},       {"true\n", false, true},      {"0", true, false},    {"no", true, false},
        {"false", true, false},     {"on", true, false},          {"", true, false},     {"  ", true, false},
        {"11", true, false},        {"y", true, false},
    };
    for (const auto& c : cases) {
        Vars vars;
        if (c.value) vars["RUN_SEED"] = *c.value;
        EXPECT_EQ(run_seed_enabled(read_config(env_of(vars)), c.fallback), c.want)
            << c.value.value_or("(unset)") << c.fallback;
    }
}

TEST(EnvFlag, Table) {
    // The whole trimmed word must match, ignoring case: "truee" and "on" are both off.
    for (const char* on : {"1", "true", "TRUE", " yes ", "Yes"}) EXPECT_TRUE(parse_env_flag(on)) << on;
    for (const char* off : {"", "0", "false", "no", "on", "2", "truee"}) EXPECT_FALSE(parse_env_flag(off)) << off;
}

TEST(ConfigReaders, BuiltinContentDir) { EXPECT_FALSE(builtin_content_dir().empty()); }

} // namespace
} // namespace velmora::startup

namespace velmora::startup {
namespace {

// The bytes ff fe are not valid UTF-8, so the lookup reports that variable as unset instead of
// returning damaged text.
TEST(ConfigProcessEnv, NonUnicodeValuesCountAsUnset) {
    ::setenv("VELMORA_T_CFG_GOOD", " ok ", 1);
    ::setenv("VELMORA_T_CFG_BAD", "\xff\xfe", 1);
    ::unsetenv("VELMORA_T_CFG_NONE");
    // process_env hands back the raw value with its blanks, whereas env_non_empty below trims it
    // to "ok".
    EXPECT_EQ(process_env()("VELMORA_T_CFG_GOOD"), " ok ");
    EXPECT_EQ(process_env()("VELMORA_T_CFG_BAD"), std::nullopt);
    EXPECT_EQ(process_env()("VELMORA_T_CFG_NONE"), std::nullopt);
    // These checks use EXPECT so that a failure still reaches the unsetenv calls; otherwise the
    // variables would stay set for later tests in the same process.
    EXPECT_EQ(env_non_empty("VELMORA_T_CFG_GOOD"), "ok");
    ::unsetenv("VELMORA_T_CFG_GOOD");
    ::unsetenv("VELMORA_T_CFG_BAD");
}

} // namespace
} // namespace velmora::startup
