#pragma once
// The asynchronous main and the process entry.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>

#include "util/report.hpp"
#include "util/thread_starter.hpp"

namespace velmora::startup {

// HTTP deadlines, the session store's size and the rate limiter's zone size
// in place of the server's own. The server's process entry passes none: no setting changes them. The
// end-to-end tests of clients that trickle a body or stop reading, and of a
// full session store, start the server through an entry of their own that
// passes smaller ones, since they cannot wait minutes for the server's
// deadlines to pass or make 20,000 sessions or limiter keys.
struct Overrides {
    std::optional<std::chrono::milliseconds> write_timeout;
    // A body's whole deadline, read before the handler or streamed to it.
    std::optional<std::chrono::milliseconds> body_deadline;
    std::optional<std::size_t> max_sessions;
    // Keys per zone of the rate limiter.
    std::optional<std::size_t> max_rate_keys;
    // How long a stop gives the database before it judges whether it answers.
    std::optional<std::chrono::milliseconds> database_grace;
    // How long a stop lets the work under way go on.
    std::optional<std::chrono::milliseconds> stop_budget;
    // Starts every thread of the server in place of std::thread, as the
    // system would, refusing some (the end-to-end tests of a thread
    // allowance used up).
    util::ThreadStarter::Start start_thread;
};

// Loads .env, installs logging, builds the state, binds and serves until
// Ctrl-C, then drains, closes the database and returns.
[[nodiscard]] std::expected<void, Report> run_server(const Overrides& overrides = {});

// The process entry: runs run_server; on failure logs the error at ERROR and
// writes the error report. Returns the exit status.
int main_entry(const Overrides& overrides = {});

} // namespace velmora::startup
