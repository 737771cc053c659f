/*
 * Mounts the static front ends on the API router: the client nested under /app, the landing site
 * as the router's fallback for what nothing else matched. A front end whose directory or
 * index.html is missing is skipped with a warning, and the other is still served. Their header
 * layers let the handler answer first and then write on the result, so the order of the layers
 * decides which policy stands. Font hosts enter the policies as given, so configured values have
 * to go through font_hosts beforehand.
 */
#include "api/web.hpp"

#include <memory>
#include <system_error>
#include <vector>

#include "http/middleware.hpp"
#include "http/static_files.hpp"
#include "log/log.hpp"
#include "util/ascii.hpp"
#include "util/file.hpp"

namespace velmora::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "velmora::api::web";
// A browser runs an inline script under this policy only if the hash of its exact text matches.
// Any edit to that script, even to its whitespace, needs a new digest here. The single quotes
// belong to the policy syntax.
constexpr std::string_view landing_script_digest = "'sha256-KZlRMR92FjdAfey8F+xPNgbtCYXDgj4NpR7139awzik='";

// Without the digest, script-src allows the site's own script files but no inline script. Fonts
// may come from the file host alone, since font-src does not list 'self'.
std::string policy(const FontHosts& fonts, bool with_script_digest) {
    std::string script = "script-src 'self'";
    if (with_script_digest) script += " " + std::string(landing_script_digest);
    const std::vector<std::string> directives = {
        "default-src 'self'",
        script,
        "style-src 'self' " + fonts.style_host,
        "font-src " + fonts.file_host,
        "img-src 'self'",
        "connect-src 'self'",
        "object-src 'none'",
        "base-uri 'self'",
        "form-action 'self'",
        "frame-ancestors 'none'",
    };
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

http::Middleware set_headers(std::vector<std::pair<std::string, std::string>> headers) {
    // The headers are set after next returns, so they land on whatever it answered, errors
    // included.
    return [headers = std::move(headers)](http::Request& req, const http::Handler& next) {
        http::Response res = next(req);
        for (const auto& [name, value] : headers) res.headers.set(name, value);
        return res;
    };
}

using util::is_dir;
using util::is_file;

// What a page gets when the stop refuses it: plain text, inside the site's
// layers, as the site's own answers are; not the API's JSON body.
http::Response page_unavailable() { return http::Response::text(503, "Service Unavailable"); }

// The index.html of a front end's directory, or nothing (logged) when the
// directory or its index is missing: that front end is then not mounted.
std::optional<fs::path> front_end_index(const fs::path& dir, std::string_view variable, std::string_view what) {
    // These checks run once, while the router is built. A directory that appears later is not
    // picked up until the router is built again.
    if (!is_dir(dir)) {
        log::warn(log_target, std::string(variable) + " set but missing; skipping " + std::string(what),
                  {{"path", dir.string()}});
        return std::nullopt;
    }
    fs::path index = dir / "index.html";
    if (!is_file(index)) {
        log::warn(log_target, std::string(variable) + " has no index.html; skipping " + std::string(what),
                  {{"path", index.string()}});
        return std::nullopt;
    }
    return index;
}

std::string font_host(const char* variable, const std::optional<std::string>& raw, std::string fallback) {
    if (!raw) return fallback;
    std::string value(*raw);
    while (!value.empty() && value.back() == '/') value.pop_back();
    if (is_https_origin(value)) return value;
    // An unset variable falls back silently; only a set but unusable one is logged. The raw value
    // is shown only if it is plain header text, which keeps control characters out of the log.
    log::warn(log_target, "ignoring unusable web-font host; using the default",
              {{"variable", variable},
               {"value", util::ascii::is_plain_header_text(*raw) ? std::string_view(*raw) : "(not plain text)"},
               {"default", fallback}});
    return fallback;
}

void mount_client(http::Router& router, const fs::path& dir) {
    auto found = front_end_index(dir, "WEB_DIR", "Godot client");
    if (!found) return;
    const fs::path& index = *found;
    log::info(log_target, "serving Godot Web client at /app", {{"path", dir.string()}});

    http::Router client;
    // No not_found handler is given because spa_fallback decides about misses itself, answering
    // with the index or with 404.
    client.fallback(http::serve_dir(dir, {.fallback = spa_fallback(index), .not_found = {}}));
    client.unavailable(page_unavailable);
    // Cross-origin isolation (the first two) is what the web build needs
    // for its threads; the rest keep the client from being framed or probed.
    client.layer(set_headers({
        {"cross-origin-opener-policy", "same-origin"},
        {"cross-origin-embedder-policy", "require-corp"},
        {"cross-origin-resource-policy", "same-origin"},
        {"x-content-type-options", "nosniff"},
        {"referrer-policy", "strict-origin-when-cross-origin"},
        {"permissions-policy", std::string(permissions_policy)},
        {"x-frame-options", "DENY"},
        {"content-security-policy", "frame-ancestors 'none'"},
    }));
    // The router becomes const here, so its routes and layers must be complete before this line.
    router.nest("/app", std::make_shared<const http::Router>(std::move(client)));
}

void mount_site(http::Router& router, const fs::path& dir, const FontHosts& fonts) {
    auto found = front_end_index(dir, "SITE_DIR", "landing site");
    if (!found) return;
    const fs::path& index = *found;
    log::info(log_target, "serving marketing site at /", {{"path", dir.string()}});

    http::Router site;
    // The optional pages get a path without ".html". If the file is absent, no route is added and
    // the request goes to the directory fallback below.
    if (fs::path p = dir / "impressum.html"; is_file(p)) site.any("/impressum", http::serve_file(p));
    if (fs::path p = dir / "presse.html"; is_file(p)) site.any("/presse", http::serve_file(p));
    if (fs::path p = dir / "verwaltung" / "index.html"; is_file(p)) {
        log::info(log_target, "serving staff administration at /verwaltung");
        site.any("/verwaltung", http::serve_file(p));
    }
    site.fallback(http::serve_dir(dir, {.fallback = {}, .not_found = http::serve_file(index)}));
    site.unavailable(page_unavailable);
    site.layer(set_headers({
        {"x-frame-options", "DENY"},
        {"x-content-type-options", "nosniff"},
        {"content-security-policy", landing_content_security_policy(fonts)},
        {"referrer-policy", "strict-origin-when-cross-origin"},
        {"permissions-policy", std::string(permissions_policy)},
    }));
    // This layer must be applied after the one above. The last layer applied runs outermost, so it
    // writes last and its staff policy replaces the landing policy; swapped, staff pages would end
    // up with the landing policy.
    site.layer(security_headers(staff_content_security_policy(fonts)));
    router.fallback(std::make_shared<const http::Router>(std::move(site)));
}

} // namespace

// Checks the characters, not whether the host is well formed. After the lower-case scheme,
// "fonts:8443" passes, as do the brackets of an IPv6 host. "fonts/x" and "fonts; img-src *" fail,
// so a value cannot add a path or start another directive in the policy.
bool is_https_origin(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.substr(0, scheme.size()) != scheme) return false;
    std::string_view host = text.substr(scheme.size());
    if (host.empty()) return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

FontHosts font_hosts(const std::optional<std::string>& style_host, const std::optional<std::string>& file_host) {
    // Each host falls back by itself, so one unusable value does not discard the other.
    FontHosts defaults;
    FontHosts out;
    out.style_host = font_host("VELMORA_FONT_STYLE_HOST", style_host, defaults.style_host);
    out.file_host = font_host("VELMORA_FONT_FILE_HOST", file_host, defaults.file_host);
    return out;
}

std::string landing_content_security_policy(const FontHosts& fonts) { return policy(fonts, true); }
std::string staff_content_security_policy(const FontHosts& fonts) { return policy(fonts, false); }

http::Handler spa_fallback(fs::path index_html) {
    auto index = http::serve_file(std::move(index_html));
    return [index](http::Request& req) -> http::Response {
        std::string_view path = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
        // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole path is
        // the name. "/rooms/12" gives "12" and gets the index; "/game.wasm" gets 404, as HTML in
        // place of a missing binary would only confuse the loader.
        std::string_view last = path.substr(path.find_last_of('/') + 1);
        // A name with a dot is a file that is missing, not a route of the
        // client; a hidden folder on the way is never one either.
        if (last.find('.') != std::string_view::npos || http::names_hidden_file(path))
            return http::Response::empty(404);
        return index(req);
    };
}

http::Middleware security_headers(std::string staff_policy) {
    return [staff_policy = std::move(staff_policy)](http::Request& req, const http::Handler& next) {
        const std::string_view path = req.original_path;
        // The exact name and the slash prefix are tested separately so that "/verwaltungen" does
        // not count as staff. Missing pages under the prefix get the staff headers too.
        const bool staff = path == "/verwaltung" || path.starts_with("/verwaltung/");
        http::Response res = next(req);
        if (staff) {
            res.headers.set("content-security-policy", staff_policy);
            res.headers.set("x-robots-tag", "noindex, nofollow");
        }
        return res;
    };
}

http::Router mount_static_sites(http::Router api, std::optional<fs::path> web_dir, std::optional<fs::path> site_dir,
                                const FontHosts& fonts) {
    // With neither directory given, the router comes back as it was.
    if (web_dir) mount_client(api, *web_dir);
    if (site_dir) mount_site(api, *site_dir, fonts);
    return api;
}

} // namespace velmora::api
