/*
 * Answers the routes for groups and their codes by handing each request to domain::groups. The
 * handlers follow one path: copy the path value, read the body if the route takes one, require a
 * staff session, call the domain, and let `answer` write the record or the error. They check only
 * that the caller is staff; who may touch which group is left to the domain, which gets the user
 * and role from caller_of.
 */
#include "api/groups.hpp"

#include <string>
#include <string_view>

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/record_body.hpp"

namespace velmora::api::groups {

using domain::groups::GroupError;

namespace {

// A missing parameter becomes an empty string and goes on to the domain like any other value.
std::string path_param(const http::Request& req, std::string_view name) {
    return std::string(req.param(name).value_or(""));
}

// Passes on only the id and the role, the two values the domain gets to judge the caller by.
domain::groups::Caller caller_of(const velmora::auth::Session& staff) {
    return domain::groups::Caller{staff.user_id, staff.role};
}

// The domain's answer as 200 with the record, or its error.
template <class T> http::Response answer(const std::expected<T, GroupError>& result) {
    if (!result) return group_error_response(result.error()).into_response();
    return record_response(*result);
}

} // namespace

ApiError group_error_response(const GroupError& e) {
    // Auth errors take the mapping of the sign-in routes, so a RateLimited is a 429 here too. The
    // database and auth pointers are followed only under their own kind.
    switch (e.kind()) {
    case GroupError::Kind::Forbidden: return ApiError::forbidden(e.message());
    case GroupError::Kind::BadRequest: return ApiError::bad_request(e.message());
    case GroupError::Kind::NotFound: return ApiError::not_found(e.message());
    case GroupError::Kind::Db: return db_error_response(*e.db_error());
    case GroupError::Kind::Auth: return auth::auth_error_response(*e.auth_error());
    }
    return ApiError::internal(e.message());
}

http::Response list_groups(const AppState& state, http::Request& req) {
    auto staff = admin_auth::require_staff(state, req);
    if (!staff) return staff.error().into_response();
    return answer(domain::groups::list_groups(*state.db, caller_of(*staff)));
}

http::Response create_group(const AppState& state, http::Request& req) {
    // The body is read before the session is checked, so an unreadable body is answered as such
    // even when the session is missing. Its error is returned as the answer itself, without
    // into_response, unlike the ApiError of the staff check.
    auto body = read_record_body<domain::groups::CreateGroupBody>(req);
    if (!body) return std::move(body.error());
    auto staff = admin_auth::require_staff(state, req);
    if (!staff) return staff.error().into_response();
    return answer(domain::groups::create_group(*state.db, caller_of(*staff), body->name));
}

http::Response regenerate_class_code(const AppState& state, http::Request& req) {
    std::string group_id = path_param(req, "group_id");
    auto staff = admin_auth::require_staff(state, req);
    if (!staff) return staff.error().into_response();
    // Gets the auth service besides the database, as do the listing, the revocation and the
    // relabelling; the three creating handlers pass only the database.
    return answer(domain::groups::regenerate_class_code(*state.db, *state.auth, caller_of(*staff), group_id));
}

http::Response list_invite_codes(const AppState& state, http::Request& req) {
    std::string group_id = path_param(req, "group_id");
    auto staff = admin_auth::require_staff(state, req);
    if (!staff) return staff.error().into_response();
    return answer(domain::groups::list_invite_codes(*state.db, *state.auth, caller_of(*staff), group_id));
}

http::Response create_invite_code(const AppState& state, http::Request& req) {
    std::string group_id = path_param(req, "group_id");
    auto body = read_record_body<domain::groups::CreateInviteBody>(req);
    if (!body) return std::move(body.error());
    auto staff = admin_auth::require_staff(state, req);
    if (!staff) return staff.error().into_response();
    // The body goes on whole and its values are not checked here, so a bad value comes back as a
    // GroupError.
    return answer(domain::groups::create_invite_code(*state.db, caller_of(*staff), group_id, *body));
}

http::Response create_invite_batch(const AppState& state, http::Request& req) {
    std::string group_id = path_param(req, "group_id");
    auto body = read_record_body<domain::groups::BatchInviteBody>(req);
    if (!body) return std::move(body.error());
    auto staff = admin_auth::require_staff(state, req);
    if (!staff) return staff.error().into_response();
    return answer(domain::groups::create_invite_batch(*state.db, caller_of(*staff), group_id, *body));
}

http::Response revoke_invite(const AppState& state, http::Request& req) {
    // The route names the code but not its group, so the domain has only the code and the caller
    // to decide by.
    std::string code = path_param(req, "code");
    auto staff = admin_auth::require_staff(state, req);
    if (!staff) return staff.error().into_response();
    return answer(domain::groups::revoke_invite(*state.db, *state.auth, caller_of(*staff), code));
}

http::Response patch_invite(const AppState& state, http::Request& req) {
    std::string code = path_param(req, "code");
    auto body = read_record_body<domain::groups::PatchInviteBody>(req);
    if (!body) return std::move(body.error());
    auto staff = admin_auth::require_staff(state, req);
    if (!staff) return staff.error().into_response();
    // Only the label is passed on, so this route changes nothing else about an invite.
    return answer(domain::groups::patch_invite(*state.db, *state.auth, caller_of(*staff), code, body->label));
}

http::Router group_routes(const AppState& state) {
    // Each handler captures `state` by value, because the router outlives this call and a captured
    // reference could dangle.
    http::Router r;
    r.get("/api/groups", [state](http::Request& req) { return list_groups(state, req); });
    r.post("/api/groups", [state](http::Request& req) { return create_group(state, req); });
    r.post("/api/groups/{group_id}/class-code/regenerate",
           [state](http::Request& req) { return regenerate_class_code(state, req); });
    r.get("/api/groups/{group_id}/invite-codes", [state](http::Request& req) { return list_invite_codes(state, req); });
    r.post("/api/groups/{group_id}/invite-codes",
           [state](http::Request& req) { return create_invite_code(state, req); });
    r.post("/api/groups/{group_id}/invite-codes/batch",
           [state](http::Request& req) { return create_invite_batch(state, req); });
    r.post("/api/invite-codes/{code}/revoke", [state](http::Request& req) { return revoke_invite(state, req); });
    r.patch("/api/invite-codes/{code}", [state](http::Request& req) { return patch_invite(state, req); });
    return r;
}

} // namespace velmora::api::groups
