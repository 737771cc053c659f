/*
 * Ranks the profession catalogue for the profile in the request body. Body, session, rate limit
 * and database are taken in that order, and the first to fail makes the answer.
 */
#include "api/matching.hpp"

#include <utility>

#include "api/admin_auth.hpp"
#include "api/catalogue_errors.hpp"
#include "api/record_body.hpp"
#include "domain/profession_matching.hpp"
#include "domain/professions.hpp"

namespace velmora::api::matching {

namespace {
constexpr std::string_view kTooMany = "Zu viele Empfehlungsanfragen. Bitte in ein paar Minuten erneut versuchen.";
} // namespace

http::Response recommend(const AppState& state, http::Request& req) {
    auto body = read_record_body<domain::matching::RecommendRequest>(req);
    // The reader's refusal goes out as it is; the ApiErrors below are turned into responses by
    // respond.
    if (!body) return std::move(body.error());
    return respond([&]() -> std::expected<http::Response, ApiError> {
        auto session = admin_auth::require_session(state, req);
        if (!session) return std::unexpected(std::move(session.error()));
        // Asked before the catalogue is read, so a call over the limit costs no query for it.
        if (!state.auth->limiter.check_matching(session->first))
            return std::unexpected(ApiError::too_many_requests(kTooMany));
        auto professions = domain::professions::list_professions(*state.db);
        if (!professions) return std::unexpected(profession_error_response(professions.error()));
        return record_response(domain::matching::recommend_professions(*professions, *body));
    });
}

} // namespace velmora::api::matching
