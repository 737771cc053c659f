#pragma once
// The process configuration: every environment variable the server uses,
// read once at start by startup::read_config and held by AppState (the
// environment does not change while the server runs). Modules are handed
// the values they need, never the environment, so tests configure a module
// by passing a value.
//
// Values are kept as read; judging them (parsing the address, normalising
// the origin, the seed default that depends on the database) is left to
// the start-up step that uses them, so a bad value fails at the same point
// of the start-up as it always has. Unless noted, a value is trimmed of
// Unicode white space, an empty value counts as unset, and a value that is
// not UTF-8 counts as unset.

#include <filesystem>
#include <optional>
#include <string>

#include "domain/ai_settings.hpp"
#include "domain/content_dir.hpp"

namespace velmora {

struct Config {
    // VELMORA_LOG and NO_COLOR exactly as set; the log facility judges them.
    std::optional<std::string> log_filter;
    std::optional<std::string> no_color;

    // BIND_ADDR; parsed when the listener is bound.
    std::string bind_addr = "0.0.0.0:8080";
    // DATABASE_URL; the scheme is judged when connecting.
    std::string database_url = "sqlite:velmora.db";
    // PROGRESS_HMAC_SECRET. A secret: never logged.
    std::optional<std::string> progress_hmac_secret;
    // SCENES_DIR: the content store's root.
    std::string scenes_dir = "./data/scenes";

    // AI_PROVIDER, AI_BASE_URL, AI_MODEL, AI_API_KEY, unchanged.
    domain::ai_settings::AiVariables ai;

    // WEB_ORIGIN and PUBLIC_BASE_URL; the allowed origin is derived from them.
    std::optional<std::string> web_origin;
    std::optional<std::string> public_base_url;

    // BOOTSTRAP_ADMIN_USERNAME and BOOTSTRAP_ADMIN_PASSWORD, untrimmed. The
    // password is a secret: never logged.
    std::optional<std::string> bootstrap_admin_username;
    std::optional<std::string> bootstrap_admin_password;

    // CONTENT_DIR (untrimmed, even when empty) and the built-in directory.
    domain::content::ContentDirSetting content_dir;
    // RUN_SEED as a flag; nothing when unset (the default then depends on
    // the database).
    std::optional<bool> run_seed;

    // WEB_DIR and SITE_DIR, untrimmed; nothing when unset or empty.
    std::optional<std::filesystem::path> web_dir;
    std::optional<std::filesystem::path> site_dir;

    // TRUST_PROXY_HEADERS as a flag.
    bool trust_proxy_headers = false;

    // VELMORA_FONT_STYLE_HOST and VELMORA_FONT_FILE_HOST exactly as set; the
    // static sites judge them.
    std::optional<std::string> font_style_host;
    std::optional<std::string> font_file_host;

    // NOTIFY_SOCKET exactly as the service manager set it: where the server
    // says it is ready and that it stops.
    std::optional<std::string> notify_socket;
};

} // namespace velmora
