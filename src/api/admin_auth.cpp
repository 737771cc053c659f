/*
 * Turns a request's authorization header into a checked session, or into the refusal the handler
 * sends back. The guards build on each other: the token is parsed first, require_session looks its
 * session up, and require_role then compares the account's role with what the guard asks for. A
 * failing step returns its ApiError at once, so the later steps can count on the earlier ones
 * having succeeded.
 */
#include "api/admin_auth.hpp"

#include "api/auth.hpp"
#include "auth/credentials.hpp"
#include "domain/accounts.hpp"

namespace velmora::api::admin_auth {

namespace {

enum class Needed { Staff, Admin };

// Pupils are refused before the database is asked for a role. A teacher passes with Needed::Staff
// and fails with Needed::Admin; an admin passes both. Missing rights are answered as unauthorized,
// just like a missing session.
[[nodiscard]] std::expected<velmora::auth::Session, ApiError> require_role(const AppState& state,
                                                                           const http::Request& req, Needed needed) {
    auto checked = require_session(state, req);
    if (!checked) return std::unexpected(std::move(checked.error()));
    velmora::auth::Session session = std::move(checked->second);
    if (session.is_student) {
        return std::unexpected(ApiError::unauthorized(
            needed == Needed::Staff ? "Dieser Bereich ist nur für angemeldete Lehrkräfte und Admins."
                                    : "Dieser Bereich ist nur für angemeldete Admins."));
    }
    auto role = domain::accounts::current_role(*state.db, session.user_id);
    if (!role) return std::unexpected(db_error_response(role.error()));
    bool ok = needed == Needed::Staff ? (*role == "admin" || *role == "teacher") : *role == "admin";
    if (!ok) {
        return std::unexpected(ApiError::unauthorized(
            needed == Needed::Staff
                ? "Für diesen Bereich sind Lehrkraft- oder Admin-Rechte nötig. Dieses Konto hat sie nicht."
                : "Für diesen Bereich sind Admin-Rechte nötig. Dieses Konto hat sie nicht."));
    }
    // The role just read replaces the one kept in the session, so a handler that looks at
    // session.role sees the value that was checked here.
    session.role = std::move(*role);
    return session;
}

} // namespace

std::expected<std::string, ApiError> bearer_token(const http::Request& req) {
    // Fully qualified because plain auth would name velmora::api::auth from here.
    auto token = velmora::auth::bearer_token(req.header("authorization"));
    if (!token) return std::unexpected(ApiError::unauthorized(token.error()));
    return std::move(*token);
}

std::expected<std::pair<std::string, velmora::auth::Session>, ApiError> require_session(const AppState& state,
                                                                                        const http::Request& req) {
    auto token = bearer_token(req);
    if (!token) return std::unexpected(std::move(token.error()));
    auto session = domain::accounts::current_session(*state.db, *state.auth, *token);
    if (!session) {
        // Whatever the store's own failure, the caller is told to sign in again.
        if (session.error().kind() == domain::accounts::AccountError::Kind::Auth)
            return std::unexpected(ApiError::unauthorized(velmora::auth::AuthError::invalid_session().message()));
        // Other account errors keep their own status: a blocked account, for instance, gets a
        // forbidden answer, not an unauthorized one.
        return std::unexpected(auth::account_error_response(session.error()));
    }
    return std::pair{std::move(*token), std::move(*session)};
}

std::expected<velmora::auth::Session, ApiError> require_staff(const AppState& state, const http::Request& req) {
    return require_role(state, req, Needed::Staff);
}

std::expected<velmora::auth::Session, ApiError> require_admin(const AppState& state, const http::Request& req) {
    return require_role(state, req, Needed::Admin);
}

} // namespace velmora::api::admin_auth
