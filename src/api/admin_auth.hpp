#pragma once
// The access guards every protected handler calls first. They read the
// bearer token, find its session, refuse (and end) the session of a blocked
// staff account and, for the role guards, check the role the database holds
// now, so role changes and blocks take effect without a new login.

#include <expected>
#include <string>
#include <utility>

#include "api/error.hpp"
#include "auth/service.hpp"
#include "http/request.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api::admin_auth {

// The bearer token of the request, or the 401 refusal.
[[nodiscard]] std::expected<std::string, ApiError> bearer_token(const http::Request& req);

// Any live session, pupil or staff: the trimmed token and the session.
[[nodiscard]] std::expected<std::pair<std::string, velmora::auth::Session>, ApiError> require_session(
    const AppState& state, const http::Request& req);
// A teacher or admin session; the role is the one the database holds now.
[[nodiscard]] std::expected<velmora::auth::Session, ApiError> require_staff(const AppState& state,
                                                                            const http::Request& req);
// An admin session; the role is the one the database holds now.
[[nodiscard]] std::expected<velmora::auth::Session, ApiError> require_admin(const AppState& state,
                                                                            const http::Request& req);

} // namespace velmora::api::admin_auth
