#pragma once
// Configuration from the environment. Every reader looks the environment up
// afresh on each call (nothing is cached), so a reader called at request time
// sees the same values the start-up saw.
//
// Reading rules: an absent variable, or one whose value is not valid UTF-8,
// is unset. Trimmed readers drop leading and trailing Unicode white space and
// treat an empty result as unset. CONTENT_DIR, WEB_DIR and SITE_DIR are used
// exactly as written.
//
// Each reader takes the environment as a lookup function so that it can be
// tested without touching the process environment; the default is getenv.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/report.hpp"

namespace velmora::startup {

// Looks a variable up: its value, or nothing when unset or not UTF-8.
using Env = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
const Env& process_env();

// A socket address to listen on, as parsed from BIND_ADDR: a numeric IPv4
// or IPv6 address (never a host name) and a port.
struct SocketAddr {
    std::string ip;            // canonical text, IPv6 without brackets
    std::uint16_t port = 0;
    bool v6 = false;
    std::uint32_t scope_id = 0;  // IPv6 zone, 0 when none

    // "0.0.0.0:8080", "[::1]:8080", "[fe80::1%2]:80".
    std::string to_string() const;
    bool operator==(const SocketAddr&) const = default;
};

// Parse "a.b.c.d:port" or "[v6]:port"; nothing for anything else.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// Unicode white space removed from both ends.
std::string_view trim_unicode(std::string_view text);

// The trimmed reader: the value without surrounding white space, nothing when
// that is empty.
std::optional<std::string> env_non_empty(std::string_view name, const Env& env = process_env());

// BIND_ADDR, default "0.0.0.0:8080". Error: "invalid BIND_ADDR: <value>"
// with the parser's complaint as cause.
std::expected<SocketAddr, Report> env_bind_addr(const Env& env = process_env());

// DATABASE_URL, default "sqlite:velmora.db". The scheme is judged when
// connecting.
std::string env_database_url(const Env& env = process_env());

// PROGRESS_HMAC_SECRET; no default. The value is a secret: never log it.
std::optional<std::string> env_progress_hmac_secret(const Env& env = process_env());

// SCENES_DIR, default "./data/scenes": the content store's root.
std::string env_scenes_dir(const Env& env = process_env());

// WEB_DIR / SITE_DIR: the untrimmed value when set and non-empty. Whether
// the directory exists is for the static sites to find out.
std::optional<std::filesystem::path> env_dir(std::string_view name, const Env& env = process_env());

// An http(s) URI reduced to its origin: lower-case scheme and host, the
// port only when it is not the scheme's default, no path and no trailing
// slash. Nothing when the text is no absolute http(s) URI with a host.
std::optional<std::string> normalize_origin(std::string_view text);

// The browser origin the WebSocket upgrade accepts: WEB_ORIGIN, else
// PUBLIC_BASE_URL, normalised; nothing when neither is set. An invalid value
// is an error (no fall-back from a bad WEB_ORIGIN to PUBLIC_BASE_URL).
std::expected<std::optional<std::string>, Report> allowed_web_origin(const Env& env = process_env());

// May a request with this Origin header pass, given the configured origin?
// No configured origin, no header or a blank header pass; "null" and
// anything that is no origin are refused; otherwise the normalised header
// must equal the configured origin.
bool origin_allowed(const std::optional<std::string>& configured, const std::optional<std::string>& header);

// RUN_SEED: on for "true"/"yes" (any case) or "1" after trimming, off for any
// other value, `fallback` when unset.
bool run_seed_enabled(bool fallback, const Env& env = process_env());

// The content directory compiled in (the repository's content/ folder).
std::filesystem::path builtin_content_dir();

// The error of an unresolvable built-in content directory:
// "CONTENT_DIR not set and default missing: <path>", with the file-system
// error as its cause.
Report content_dir_default_error(const std::filesystem::path& joined, const std::error_code& ec);

// CONTENT_DIR as written (even when empty), else the built-in directory in
// canonical form, which must exist.
std::expected<std::filesystem::path, Report> resolve_content_dir(
    const Env& env = process_env(), const std::filesystem::path& builtin = builtin_content_dir());

// As resolve_content_dir, but the built-in directory is returned as it is,
// unresolved and unchecked; never fails.
std::filesystem::path default_content_dir(const Env& env = process_env(),
                                          const std::filesystem::path& builtin = builtin_content_dir());

// Whether the content directory has a booth with this slug
// (booths/<slug>/profession.yaml is a regular file). A slug that is not 1
// to 80 of "-", "0"-"9", "a"-"z" is refused without touching the disk.
bool booth_exists(std::string_view slug, const Env& env = process_env(),
                  const std::filesystem::path& builtin = builtin_content_dir());

} // namespace velmora::startup
