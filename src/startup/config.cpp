/*
 * Turns environment variables into one Config value and interprets the few settings that need
 * parsing or a fallback. Lookups go through an Env function: read_config wraps the one it is given
 * in a UTF-8 filter and picks for each variable the raw, filtered or trimmed form. The later
 * functions work on the finished Config alone, so a malformed address or origin shows up as an
 * error there and not while reading.
 */
#include "startup/config.hpp"

#include <cstdlib>

#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace velmora::startup {

namespace {

constexpr std::string_view kOriginExample = "https://hub.example.org";

} // namespace

const Env& raw_env() {
    static const Env env = [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the
        // temporary copy. The value is copied too, so the result does not depend on the
        // environment's own storage.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
    return env;
}

const Env& process_env() {
    static const Env env = [](std::string_view name) -> std::optional<std::string> {
        auto v = raw_env()(name);
        if (!v || !util::unicode::is_valid_utf8(*v)) return std::nullopt;
        return v;
    };
    return env;
}

std::string_view trim_unicode(std::string_view text) { return util::unicode::trim(text); }

std::optional<std::string> env_non_empty(std::string_view name, const Env& env) {
    auto v = env(name);
    if (!v) return std::nullopt;
    // The trimmed view points into v, so the return below copies it before v goes away. A value of
    // blanks alone counts as unset.
    std::string_view t = trim_unicode(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool parse_env_flag(std::string_view value) {
    // " YES " becomes "yes" and is on; "on" and an empty value are off.
    std::string v = util::ascii::lower(trim_unicode(value));
    return v == "true" || v == "yes" || v == "1";
}

std::filesystem::path builtin_content_dir() { return std::filesystem::path(VELMORA_DEFAULT_CONTENT_DIR); }

Config read_config(const Env& raw) {
    const Env text = [&raw](std::string_view name) -> std::optional<std::string> {
        auto v = raw(name);
        if (!v || !util::unicode::is_valid_utf8(*v)) return std::nullopt;
        return v;
    };
    // WEB_DIR and SITE_DIR: the untrimmed value when set and non-empty.
    auto dir = [&text](std::string_view name) -> std::optional<std::filesystem::path> {
        auto v = text(name);
        if (!v || v->empty()) return std::nullopt;
        return std::filesystem::path(*v);
    };

    Config c;
    c.log_filter = raw("VELMORA_LOG");
    c.no_color = raw("NO_COLOR");
    // The fallback is the value c already holds from its construction, so a blank variable leaves
    // the default in place.
    c.bind_addr = env_non_empty("BIND_ADDR", text).value_or(c.bind_addr);
    c.database_url = env_non_empty("DATABASE_URL", text).value_or(c.database_url);
    c.progress_hmac_secret = env_non_empty("PROGRESS_HMAC_SECRET", text);
    c.scenes_dir = env_non_empty("SCENES_DIR", text).value_or(c.scenes_dir);
    // These four are neither trimmed nor dropped when empty, unlike the settings read through
    // env_non_empty.
    c.ai = {text("AI_PROVIDER"), text("AI_BASE_URL"), text("AI_MODEL"), text("AI_API_KEY")};
    c.web_origin = env_non_empty("WEB_ORIGIN", text);
    c.public_base_url = env_non_empty("PUBLIC_BASE_URL", text);
    c.bootstrap_admin_username = text("BOOTSTRAP_ADMIN_USERNAME");
    c.bootstrap_admin_password = text("BOOTSTRAP_ADMIN_PASSWORD");
    // An empty CONTENT_DIR still counts as configured, with an empty path; only an unset or
    // non-UTF-8 one leaves the field alone.
    if (auto v = text("CONTENT_DIR")) c.content_dir.configured = std::filesystem::path(*v);
    c.content_dir.builtin = builtin_content_dir();
    // Three states matter here: on, off and unset. RUN_SEED set to an empty value means off, and
    // only the unset state lets run_seed_enabled use its fallback.
    if (auto v = text("RUN_SEED")) c.run_seed = parse_env_flag(*v);
    c.web_dir = dir("WEB_DIR");
    c.site_dir = dir("SITE_DIR");
    auto trust = raw("TRUST_PROXY_HEADERS");
    c.trust_proxy_headers = trust && parse_env_flag(*trust);
    c.font_style_host = raw("VELMORA_FONT_STYLE_HOST");
    c.font_file_host = raw("VELMORA_FONT_FILE_HOST");
    c.notify_socket = raw("NOTIFY_SOCKET");
    return c;
}

std::expected<util::SocketAddr, Report> parse_bind_addr(const Config& config) {
    auto addr = util::parse_socket_addr(config.bind_addr);
    if (!addr)
        return std::unexpected(Report("invalid BIND_ADDR: " + config.bind_addr, {"invalid socket address syntax"}));
    return *addr;
}

std::expected<std::optional<std::string>, Report> allowed_web_origin(const Config& config) {
    std::string_view name = "WEB_ORIGIN";
    // Name and value change together, so the error below names the variable that supplied the bad
    // origin.
    const std::optional<std::string>* value = &config.web_origin;
    if (!*value) {
        name = "PUBLIC_BASE_URL";
        value = &config.public_base_url;
    }
    // Having neither variable is a success without an origin, distinct from the error for an
    // invalid one.
    if (!*value) return std::optional<std::string>{};
    auto origin = util::normalize_origin(**value);
    if (!origin) {
        return std::unexpected(Report("invalid " + std::string(name) + ": " + **value +
                                      " (need an http(s) origin like " + std::string(kOriginExample) + ")"));
    }
    return origin;
}

bool run_seed_enabled(const Config& config, bool fallback) { return config.run_seed.value_or(fallback); }

} // namespace velmora::startup
