/*
 * Signs staff in with a password and pupils with a group code, tells callers who they are and ends
 * sessions. For login and redeem the handler reads the body and passes it, with the client's
 * address, to a steps function, which asks the rate limiter first, then the accounts domain, and
 * builds the answer. The error functions map domain failures to HTTP statuses, and the access
 * guards use them as well. Only the login is put on the password threads.
 */
#include "api/auth.hpp"

#include "api/admin_auth.hpp"
#include "api/auth_records.hpp"
#include "api/groups.hpp"
#include "domain/groups.hpp"
#include "api/record_body.hpp"
#include "auth/credentials.hpp"
#include "log/log.hpp"

namespace velmora::api::auth {

namespace accounts = domain::accounts;
using velmora::auth::AuthError;

namespace {

constexpr std::string_view log_target = "velmora::api::auth";
using velmora::auth::too_many_attempts_text;

// The username comes from the caller, so it goes through log::client_text before it is logged. The
// reason is passed on as it is.
void login_rejected(std::string_view username, std::string_view reason) {
    log::warn(log_target, "login rejected", {{"username", log::client_text(username)}, {"reason", reason}});
}

// The limiter is asked before accounts::login, so a refused attempt never gets as far as the
// credentials. It is given both the address and the username from the body.
[[nodiscard]] std::expected<http::Response, ApiError> login_steps(const AppState& state, const LoginBody& body,
                                                                  const std::optional<std::string>& ip) {
    if (!state.auth->limiter.check_login(ip, body.username)) {
        login_rejected(body.username, "rate limited");
        return std::unexpected(ApiError::too_many_requests(too_many_attempts_text));
    }
    auto staff = accounts::login(*state.db, *state.auth, body.username, body.password, body.remember_me);
    if (!staff) {
        // Can be null: a failure that carries no rejection is answered without this log entry.
        if (auto* why = staff.error().rejection()) login_rejected(why->username, why->reason);
        return std::unexpected(account_error_response(staff.error()));
    }
    // The values are matched to LoginAnswer by position, and several neighbours are strings, so
    // swapping two of those could still compile and send them under the wrong names.
    return record_response(LoginAnswer{staff->expires_in_secs, "staff", body.remember_me, std::move(staff->role),
                                       std::move(staff->token), std::move(staff->user_id), std::move(staff->username)});
}

[[nodiscard]] std::expected<http::Response, ApiError> redeem_steps(const AppState& state, const RedeemBody& body,
                                                                   const std::optional<std::string>& ip) {
    // Normalised once: the limiter counts the code as it is looked up, so
    // every spelling of one code ("AB-CD EF", "abcdef") shares its allowance.
    const std::string code = domain::groups::normalize_code(body.code);
    if (!state.auth->limiter.check_redeem(ip, code)) {
        log::warn(log_target, "redeem rejected", {{"reason", "rate limited"}});
        return std::unexpected(ApiError::too_many_requests(too_many_attempts_text));
    }
    // Gets the normalised code, the same one the limiter counted, and not body.code.
    auto pupil = accounts::redeem(*state.db, *state.auth, code, body.nickname, body.avatar_id);
    if (!pupil) {
        // Null when the failure is not an auth error. Of the auth errors only the two below are
        // logged; an invalid nickname, for instance, is just answered.
        if (const auto* auth = pupil.error().auth_error()) {
            if (auth->kind() == AuthError::Kind::NoRoom)
                log::warn(log_target, "redeem rejected", {{"reason", "no room for more pupil sessions"}});
            else if (auth->kind() == AuthError::Kind::RateLimited)
                log::warn(log_target, "redeem rejected", {{"reason", "rate limited"}});
        }
        return std::unexpected(groups::group_error_response(pupil.error()));
    }
    return record_response(RedeemAnswer{std::move(pupil->session.avatar_id), std::move(pupil->group_id), "student",
                                        std::move(pupil->session.role), std::move(pupil->token),
                                        std::move(pupil->session.username)});
}

// An Internal auth error shows the difference from require_session: the guard answers it as
// unauthorized, while here it passes through account_error_response to auth_error_response and
// becomes an internal error.
[[nodiscard]] std::expected<http::Response, ApiError> me_steps(const AppState& state, const http::Request& req) {
    auto token = admin_auth::bearer_token(req);
    if (!token) return std::unexpected(std::move(token.error()));
    // Unlike the guards, a failure of the session store itself is a 500.
    auto session = accounts::current_session(*state.db, *state.auth, *token);
    if (!session) return std::unexpected(account_error_response(session.error()));
    return record_response(MeAnswer{std::move(session->avatar_id), std::move(session->group_id),
                                    session->is_student ? "student" : "staff", std::move(session->role),
                                    std::move(session->user_id), std::move(session->username)});
}

} // namespace

ApiError auth_error_response(const AuthError& e) {
    switch (e.kind()) {
    case AuthError::Kind::InvalidSession: return ApiError::unauthorized(e.message());
    case AuthError::Kind::InvalidNickname:
    case AuthError::Kind::InvalidAvatar:
    case AuthError::Kind::BadRequest: return ApiError::bad_request(e.message());
    // Full for now, not broken: the pupil may try again once sessions end.
    case AuthError::Kind::NoRoom:
    case AuthError::Kind::RateLimited: return ApiError::too_many_requests(e.message());
    case AuthError::Kind::Internal: break;
    }
    return ApiError::internal(e.message());
}

// Auth errors are handed on to auth_error_response, so their status is decided in one place. The
// Db and Auth cases rely on the error carrying the matching inner error, as the pointer is
// dereferenced.
ApiError account_error_response(const accounts::AccountError& e) {
    using Kind = accounts::AccountError::Kind;
    switch (e.kind()) {
    case Kind::WrongCredentials: return ApiError::unauthorized(e.message());
    case Kind::Blocked: return ApiError::forbidden(e.message());
    case Kind::Db: return db_error_response(*e.db_error());
    case Kind::Auth: return auth_error_response(*e.auth_error());
    }
    return ApiError::internal(e.message());
}

// The peer is set only when remote_ip is not empty, so an unknown address stays absent instead of
// passing for an empty one. The result can be absent too, and the limiter checks accept it that
// way.
std::optional<std::string> client_ip(const http::Request& req, bool trust_proxy) {
    velmora::auth::ClientAddressHeaders h;
    h.forwarded_for = req.header("x-forwarded-for");
    h.real_ip = req.header("x-real-ip");
    if (!req.remote_ip.empty()) h.peer = req.remote_ip;
    return velmora::auth::client_ip(h, trust_proxy);
}

// Captures the auth service alone, so the runner keeps no reference to the state passed in.
http::JobRunner on_password_threads(const AppState& state) {
    return [auth = state.auth](util::Job job) { auth->passwords.post(std::move(job)); };
}

http::Response login(const AppState& state, http::Request& req) {
    auto body = read_record_body<LoginBody>(req);
    if (!body) return std::move(body.error());
    return respond([&] { return login_steps(state, *body, client_ip(req, state.config->trust_proxy_headers)); });
}

http::Response redeem(const AppState& state, http::Request& req) {
    auto body = read_record_body<RedeemBody>(req);
    if (!body) return std::move(body.error());
    return respond([&] { return redeem_steps(state, *body, client_ip(req, state.config->trust_proxy_headers)); });
}

http::Response me(const AppState& state, http::Request& req) {
    return respond([&] { return me_steps(state, req); });
}

// Without a usable bearer token the accounts domain is not called at all. With one, nothing that
// accounts::logout reports reaches the answer.
http::Response logout(const AppState& state, http::Request& req) {
    // Logging out never fails: whatever the request carries, the answer is ok.
    if (auto token = velmora::auth::bearer_token(req.header("authorization")))
        accounts::logout(*state.db, *state.auth, *token);
    return record_response(OkAnswer{});
}

// Order matters: run_with has to follow the login's registration and precede the others, or it
// would no longer cover just the login.
http::Router auth_routes(const AppState& state) {
    http::Router r;
    r.post("/api/auth/login", [state](http::Request& req) { return login(state, req); });
    r.run_with(on_password_threads(state)); // the login alone
    r.post("/api/auth/redeem", [state](http::Request& req) { return redeem(state, req); });
    r.get("/api/auth/me", [state](http::Request& req) { return me(state, req); });
    r.post("/api/auth/logout", [state](http::Request& req) { return logout(state, req); });
    return r;
}

} // namespace velmora::api::auth
