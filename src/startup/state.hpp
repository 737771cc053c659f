#pragma once
// Building the application state at start-up.

#include <expected>
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "util/report.hpp"

namespace velmora::startup {

// Connects and migrates the database, opens the content store, makes the
// shared objects, derives the allowed origin and runs the bootstrap.
// Every thread that the database and the AI provider start goes through
// `start_thread` (empty: std::thread's own).
[[nodiscard]] std::expected<AppState, Report> build_state(std::shared_ptr<const Config> config,
                                                          const auth::AuthService::Limits& auth = {},
                                                          const util::ThreadStarter::Start& start_thread = {});

// Connect to the database and bring its schema up to date.
[[nodiscard]] std::expected<std::shared_ptr<db::Db>, Report> open_database(
    const std::string& url, const util::ThreadStarter::Start& start_thread = {});

} // namespace velmora::startup
