#pragma once
// Reading the configuration: the one place where the process environment is
// read. After the .env file is loaded, read_config takes every variable once
// into the Config value that AppState holds (app_state/config.hpp says what each
// field means); the functions below judge those values at the start-up step
// that needs them.
//
// Each reader takes the environment as a lookup function so that it can be
// tested without touching the process environment.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/config.hpp"
#include "util/address.hpp"
#include "util/report.hpp"

namespace velmora::startup {

// Looks a variable up: its value, or nothing when unset.
using Env = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment exactly as it holds its values (getenv).
const Env& raw_env();
// The process environment where a value that is not UTF-8 counts as unset.
const Env& process_env();

// Unicode white space removed from both ends.
std::string_view trim_unicode(std::string_view text);

// The trimmed reader: the value without surrounding white space, nothing when
// that is empty.
std::optional<std::string> env_non_empty(std::string_view name, const Env& env = process_env());

// The boolean form of a variable's value: "true", "yes" (any ASCII case) or
// "1", after trimming, is on; anything else is off.
bool parse_env_flag(std::string_view value);

// The content directory compiled in (the repository's content/ folder).
std::filesystem::path builtin_content_dir();

// Every variable the server uses, read from `raw` (a value that is not
// UTF-8 counts as unset, except where Config keeps the value as set).
Config read_config(const Env& raw = raw_env());

// BIND_ADDR parsed. Error: "invalid BIND_ADDR: <value>" with the parser's
// complaint as cause.
[[nodiscard]] std::expected<util::SocketAddr, Report> parse_bind_addr(const Config& config);

// The browser origin the WebSocket upgrade accepts: WEB_ORIGIN, else
// PUBLIC_BASE_URL, normalised; nothing when neither is set. An invalid value
// is an error (no fall-back from a bad WEB_ORIGIN to PUBLIC_BASE_URL).
[[nodiscard]] std::expected<std::optional<std::string>, Report> allowed_web_origin(const Config& config);

// Whether the sample content is seeded: RUN_SEED when set, else `fallback`.
bool run_seed_enabled(const Config& config, bool fallback);

} // namespace velmora::startup
