/*
 * Puts the account administration behind HTTP: a handler demands an admin, calls domain::users and
 * turns the outcome into a record or an ApiError. Where there is a body, it is read before the
 * admin check, so a malformed one is refused first. Changes to a role or a block are stored before
 * open connections are touched, and a refused change leaves those connections alone.
 */
#include "api/users.hpp"

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/record_body.hpp"
#include "api/user_records.hpp"
#include "records/users.hpp"

namespace velmora::api::users {

using domain::users::UserError;

namespace {

// Gives an empty id when the matched pattern has no {user_id}; both PUT patterns in users_routes
// have one.
std::string path_user_id(const http::Request& req) {
    auto id = req.param("user_id");
    return id ? std::string(*id) : std::string();
}

} // namespace

ApiError user_error_response(const UserError& e) {
    // There is no default branch, so compilers that warn about unhandled enumerators point here
    // when a Kind is added. Until it gets a case, such a kind would leave the switch and be
    // answered as 500.
    switch (e.kind()) {
    case UserError::Kind::Forbidden: return ApiError::forbidden(e.message());
    case UserError::Kind::BadRequest:
    case UserError::Kind::Conflict: return ApiError::bad_request(e.message());
    case UserError::Kind::NotFound: return ApiError::not_found(e.message());
    case UserError::Kind::Db:
    case UserError::Kind::Auth: break;
    }
    return ApiError::internal(e.message());
}

http::Response list_users(const AppState& state, http::Request& req) {
    return respond([&]() -> std::expected<http::Response, ApiError> {
        if (auto guard = admin_auth::require_admin(state, req); !guard) return std::unexpected(guard.error());
        auto views = domain::users::list_users(*state.db);
        if (!views) return std::unexpected(user_error_response(views.error()));
        return record_response(*views);
    });
}

http::Response create_user(const AppState& state, http::Request& req) {
    // This stands outside respond because a refused body already is a finished http::Response,
    // while the lambda reports its failures as ApiError.
    auto body = read_record_body<CreateUserBody>(req);
    if (!body) return std::move(body.error());
    return respond([&]() -> std::expected<http::Response, ApiError> {
        if (auto guard = admin_auth::require_admin(state, req); !guard) return std::unexpected(guard.error());
        auto view =
            domain::users::create_account(*state.db, state.auth->passwords, body->username, body->password, body->role);
        if (!view) return std::unexpected(user_error_response(view.error()));
        return record_response(*view);
    });
}

http::Response set_user_role(const AppState& state, http::Request& req) {
    std::string user_id = path_user_id(req);
    auto body = read_record_body<SetRoleBody>(req);
    if (!body) return std::move(body.error());
    return respond([&]() -> std::expected<http::Response, ApiError> {
        // The guard's result is kept here, unlike in list_users, because the domain call takes the
        // caller's id as well as the target's.
        auto caller = admin_auth::require_admin(state, req);
        if (!caller) return std::unexpected(caller.error());
        auto view = domain::users::set_user_role(*state.db, caller->user_id, user_id, body->role);
        if (!view) return std::unexpected(user_error_response(view.error()));
        // The room sockets the new role may no longer hold end, as a new
        // upgrade would be refused.
        state.session_sync->settle_account(view->user_id);
        return record_response(*view);
    });
}

// Blocking and unblocking share this path. Unblocking skips the eviction, and a failed store
// returns before it.
http::Response set_user_blocked(const AppState& state, http::Request& req) {
    std::string user_id = path_user_id(req);
    auto body = read_record_body<SetBlockedBody>(req);
    if (!body) return std::move(body.error());
    return respond([&]() -> std::expected<http::Response, ApiError> {
        auto caller = admin_auth::require_admin(state, req);
        if (!caller) return std::unexpected(caller.error());
        auto view = domain::users::set_user_blocked(*state.db, caller->user_id, user_id, body->blocked);
        if (!view) return std::unexpected(user_error_response(view.error()));
        // A blocked account keeps no open room connection, not even one
        // whose session has expired; its sessions end when a guard next
        // meets them.
        if (body->blocked) state.presence->evict_account(view->user_id);
        return record_response(*view);
    });
}

http::Router users_routes(const AppState& state) {
    http::Router r;
    r.get("/api/admin/users", [state](http::Request& req) { return list_users(state, req); });
    // The POST gets a router of its own so that run_with moves account creation alone to the
    // password threads. Set on r, it would take the listing along, although both share one path.
    http::Router hashing;
    hashing.post("/api/admin/users", [state](http::Request& req) { return create_user(state, req); });
    r.merge(std::move(hashing.run_with(auth::on_password_threads(state))));
    r.put("/api/admin/users/{user_id}/role", [state](http::Request& req) { return set_user_role(state, req); });
    r.put("/api/admin/users/{user_id}/blocked", [state](http::Request& req) { return set_user_blocked(state, req); });
    return r;
}

} // namespace velmora::api::users
