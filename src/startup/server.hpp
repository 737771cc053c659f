#pragma once
// The asynchronous main and the process entry.

#include <expected>

#include "util/report.hpp"

namespace velmora::startup {

// Loads .env, installs logging, builds the state, binds and serves until
// Ctrl-C, then drains, closes the database and returns.
std::expected<void, Report> run_server();

// The process entry: runs run_server and writes the error report on failure.
// Returns the exit status.
int main_entry();

} // namespace velmora::startup
