#pragma once
// The static web front ends: the game client under /app (WEB_DIR) and the
// landing site at / with /impressum, /presse and the staff pages under
// /verwaltung (SITE_DIR), each with its fixed security headers. A front end
// is mounted only when its directory and its index.html exist.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace velmora::api {

inline constexpr std::string_view permissions_policy =
    "camera=(), microphone=(), geolocation=(), payment=(), usb=(), bluetooth=(), display-capture=(), "
    "midi=(), serial=(), hid=(), xr-spatial-tracking=(), browsing-topics=()";

// The web-font service the landing and staff pages load their fonts from:
// VELMORA_FONT_STYLE_HOST (stylesheets) and VELMORA_FONT_FILE_HOST (font
// files), each an https origin.
struct FontHosts {
    std::string style_host = "https://fonts.googleapis.com";
    std::string file_host = "https://fonts.gstatic.com";
};
// The hosts from the two configured values (exactly as set); an unset value
// keeps its default, an unusable one (not a plain https origin) is logged
// and replaced by the default.
FontHosts font_hosts(const std::optional<std::string>& style_host, const std::optional<std::string>& file_host);
bool is_https_origin(std::string_view text);

std::string landing_content_security_policy(const FontHosts& fonts);
std::string staff_content_security_policy(const FontHosts& fonts);

// The game client's answer for a path whose file does not exist: 404 for
// anything that looks like a file (a point in the last segment) or lies in
// a hidden folder, otherwise the client's index.html, so client-side routes
// load the client.
http::Handler spa_fallback(std::filesystem::path index_html);

// Adds the staff policy and "x-robots-tag" to answers for /verwaltung and
// everything below it.
http::Middleware security_headers(std::string staff_policy);

http::Router mount_static_sites(http::Router api, std::optional<std::filesystem::path> web_dir,
                                std::optional<std::filesystem::path> site_dir, const FontHosts& fonts);

} // namespace velmora::api
