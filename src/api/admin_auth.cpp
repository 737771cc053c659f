#include "api/admin_auth.hpp"

#include "auth/credentials.hpp"
#include "db/users.hpp"

namespace velmora::api::admin_auth {

namespace {

constexpr std::string_view blocked_text = "Dieses Konto ist gesperrt. Bitte an die Administration wenden.";

enum class Needed { Staff, Admin };

std::expected<velmora::auth::Session, ApiError> require_role(const AppState& state, const http::Request& req, Needed needed) {
    auto checked = require_session(state, req);
    if (!checked) return std::unexpected(std::move(checked.error()));
    velmora::auth::Session session = std::move(checked->second);
    if (session.is_student) {
        return std::unexpected(ApiError::unauthorized(needed == Needed::Staff
                                                          ? "Dieser Bereich ist nur für angemeldete Lehrkräfte und Admins."
                                                          : "Dieser Bereich ist nur für angemeldete Admins."));
    }
    auto role = db::user_role_slugs(*state.db, session.user_id);
    if (!role) return std::unexpected(db_error_response(role.error()));
    bool ok = needed == Needed::Staff ? (*role == "admin" || *role == "teacher") : *role == "admin";
    if (!ok) {
        return std::unexpected(ApiError::unauthorized(
            needed == Needed::Staff ? "Für diesen Bereich sind Lehrkraft- oder Admin-Rechte nötig. Dieses Konto hat sie nicht."
                                    : "Für diesen Bereich sind Admin-Rechte nötig. Dieses Konto hat sie nicht."));
    }
    session.role = std::move(*role);
    return session;
}

} // namespace

std::expected<std::string, ApiError> bearer_token(const http::Request& req) {
    auto token = velmora::auth::bearer_token(req.header("authorization"));
    if (!token) return std::unexpected(ApiError::unauthorized(token.error()));
    return std::move(*token);
}

std::expected<velmora::auth::Session, ApiError> checked_session(
    const AppState& state, const std::string& token, ApiError (*lookup_refusal)(const velmora::auth::AuthError&)) {
    auto session = state.auth->session_lookup(token);
    if (!session) return std::unexpected(lookup_refusal(session.error()));
    if (!session->is_student && !session->user_id.empty()) {
        auto blocked = db::user_is_blocked(*state.db, session->user_id);
        if (!blocked) return std::unexpected(db_error_response(blocked.error()));
        if (*blocked) {
            state.auth->revoke_session(token);
            return std::unexpected(ApiError::forbidden(blocked_text));
        }
    }
    return std::move(*session);
}

std::expected<std::pair<std::string, velmora::auth::Session>, ApiError> require_session(const AppState& state,
                                                                               const http::Request& req) {
    auto token = bearer_token(req);
    if (!token) return std::unexpected(std::move(token.error()));
    // Whatever the store's own failure, the caller is told to sign in again.
    auto session = checked_session(state, *token, [](const velmora::auth::AuthError&) {
        return ApiError::unauthorized(velmora::auth::AuthError::invalid_session().message());
    });
    if (!session) return std::unexpected(std::move(session.error()));
    return std::pair{std::move(*token), std::move(*session)};
}

std::expected<velmora::auth::Session, ApiError> require_staff(const AppState& state, const http::Request& req) {
    return require_role(state, req, Needed::Staff);
}

std::expected<velmora::auth::Session, ApiError> require_admin(const AppState& state, const http::Request& req) {
    return require_role(state, req, Needed::Admin);
}

} // namespace velmora::api::admin_auth
