#pragma once
// The admin API's user administration: list accounts, create teacher and
// admin accounts, change roles, block and unblock. Every route is for admins
// only; the rules live in domain::users.

#include "api/error.hpp"
#include "domain/users.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api::users {

// Forbidden 403, BadRequest 400, NotFound 404, Conflict 400; Db and Auth 500.
ApiError user_error_response(const domain::users::UserError& e);

http::Response list_users(const AppState& state, http::Request& req);
http::Response create_user(const AppState& state, http::Request& req);
http::Response set_user_role(const AppState& state, http::Request& req);
http::Response set_user_blocked(const AppState& state, http::Request& req);

// GET and POST /api/admin/users, PUT /api/admin/users/{user_id}/role and
// PUT /api/admin/users/{user_id}/blocked.
http::Router users_routes(const AppState& state);

} // namespace velmora::api::users
