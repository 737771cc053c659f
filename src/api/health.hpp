#pragma once
// GET /api/health: that the server runs, its database dialect and uptime;
// staff also see the live session and presence counts.

#include <cstdint>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api::health {

struct HealthReport {
    std::string status;
    std::string backend;
    std::uint64_t uptime_secs = 0;
    std::optional<std::uint64_t> sessions;
    std::optional<std::uint64_t> presence_players;
};

// Does the bearer token name a live staff session (admin or teacher) of an
// account that is not blocked? Every failure is a plain no.
bool is_staff_request(const AppState& state, const http::Request& req);

HealthReport health_report(const AppState& state, const http::Request& req);

http::Response health(const AppState& state, http::Request& req);

} // namespace velmora::api::health
