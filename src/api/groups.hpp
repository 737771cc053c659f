#pragma once
// The class administration for teachers and admins: classes with their
// class code, and the class codes and seat codes pupils redeem. Every route
// is for staff; the rules live in domain::groups.

#include "api/error.hpp"
#include "domain/groups.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api::groups {

// Forbidden 403, BadRequest 400, NotFound 404, each with its text; Db 500;
// Auth as the session store's errors answer.
ApiError group_error_response(const domain::groups::GroupError& e);

http::Response list_groups(const AppState& state, http::Request& req);
http::Response create_group(const AppState& state, http::Request& req);
http::Response regenerate_class_code(const AppState& state, http::Request& req);
http::Response list_invite_codes(const AppState& state, http::Request& req);
http::Response create_invite_code(const AppState& state, http::Request& req);
http::Response create_invite_batch(const AppState& state, http::Request& req);
http::Response revoke_invite(const AppState& state, http::Request& req);
http::Response patch_invite(const AppState& state, http::Request& req);

// GET and POST /api/groups, POST /api/groups/{group_id}/class-code/regenerate,
// GET and POST /api/groups/{group_id}/invite-codes,
// POST /api/groups/{group_id}/invite-codes/batch,
// POST /api/invite-codes/{code}/revoke and PATCH /api/invite-codes/{code}.
http::Router group_routes(const AppState& state);

} // namespace velmora::api::groups
