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
[[nodiscard]] std::expected<AppState, Report> build_state(std::shared_ptr<const Config> config,
                                                          const auth::AuthService::Limits& auth = {});

// Connect to the database and bring its schema up to date.
[[nodiscard]] std::expected<std::shared_ptr<db::Db>, Report> open_database(const std::string& url);

} // namespace velmora::startup
