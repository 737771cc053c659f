#pragma once
// Sign-in routes: staff log in with name and password, pupils redeem a class
// or seat code; both get a bearer token for an in-memory session. Plus the
// current-user and logout routes, and the conversion of the session store's
// errors into answers.

#include <optional>
#include <string>

#include "api/error.hpp"
#include "auth/error.hpp"
#include "domain/accounts.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api::auth {

// InvalidSession 401; InvalidNickname, InvalidAvatar, BadRequest 400; NoRoom and
// RateLimited 429; Internal 500.
ApiError auth_error_response(const velmora::auth::AuthError& e);
// WrongCredentials 401, Blocked 403, Db 500, Auth as auth_error_response.
ApiError account_error_response(const domain::accounts::AccountError& e);

// The client address for the per-address rate-limit keys: the peer, or
// behind a trusted proxy (`trust_proxy`, the configured TRUST_PROXY_HEADERS)
// the forwarded address.
std::optional<std::string> client_ip(const http::Request& req, bool trust_proxy);

// Where the routes that hash or check a password run: on the password
// threads of the authentication service, each request in its turn, so a
// burst of logins holds neither blocking threads nor hashing memory while it
// waits (the routes: login and account creation).
http::JobRunner on_password_threads(const AppState& state);

http::Response login(const AppState& state, http::Request& req);
http::Response redeem(const AppState& state, http::Request& req);
http::Response me(const AppState& state, http::Request& req);
http::Response logout(const AppState& state, http::Request& req);

// POST /api/auth/login, POST /api/auth/redeem, GET /api/auth/me, POST /api/auth/logout.
http::Router auth_routes(const AppState& state);

} // namespace velmora::api::auth
