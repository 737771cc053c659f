/*
 * Hands out the interest questionnaire, lets admins replace it and scores a caller's answers
 * against it. Both reading routes share one helper and differ only in the guard they pass. Reading
 * and scoring go through load_or_seed_questionnaire, which gets the content directory to seed a
 * missing row from. Scoring loads the questionnaire for each request, so no copy is held here that
 * a replacement would have to refresh.
 */
#include "api/assessment.hpp"

#include <utility>

#include "api/admin_auth.hpp"
#include "api/database_runner.hpp"
#include "api/record_body.hpp"
#include "domain/content_dir.hpp"
#include "domain/questionnaire.hpp"
#include "domain/riasec_scoring.hpp"

namespace velmora::api::assessment {

namespace {

using domain::assessment::AssessmentError;

constexpr std::string_view kTooMany = "Zu viele Fragebogen-Auswertungen. Bitte in ein paar Minuten erneut versuchen.";

// Where a questionnaire row that has gone is seeded from again.
std::filesystem::path seed_content_dir(const AppState& state) {
    return domain::content::default_content_dir(state.config->content_dir);
}

// A template because the guards return different types: require_session yields the token with the
// session, require_admin the session alone. Only the success or the refusal is used here, so the
// session itself is dropped.
template <class Guard> http::Response questionnaire_answer(const AppState& state, http::Request& req, Guard guard) {
    return respond([&]() -> std::expected<http::Response, ApiError> {
        if (auto ok = guard(state, req); !ok) return std::unexpected(std::move(ok.error()));
        auto q = domain::assessment::load_or_seed_questionnaire(*state.db, seed_content_dir(state));
        if (!q) return std::unexpected(assessment_error_response(q.error()));
        return record_response(*q);
    });
}

} // namespace

ApiError assessment_error_response(const AssessmentError& error) {
    switch (error.kind()) {
    case AssessmentError::Kind::BadRequest:
    case AssessmentError::Kind::Load: return ApiError::bad_request(error.text());
    case AssessmentError::Kind::NotFound: return ApiError::not_found(error.text());
    case AssessmentError::Kind::Db: return db_error_response(*error.db_error());
    }
    return ApiError::internal(error.message());
}

http::Response get_questionnaire(const AppState& state, http::Request& req) {
    return questionnaire_answer(state, req, admin_auth::require_session);
}

http::Response admin_get_questionnaire(const AppState& state, http::Request& req) {
    return questionnaire_answer(state, req, admin_auth::require_admin);
}

// Admin rights are checked after the body is read but before anything is written. The body is
// echoed only once replace_questionnaire has accepted and stored it.
http::Response put_questionnaire(const AppState& state, http::Request& req) {
    auto body = read_record_body<records::AssessmentQuestionnaire>(req);
    if (!body) return std::move(body.error());
    return respond([&]() -> std::expected<http::Response, ApiError> {
        if (auto admin = admin_auth::require_admin(state, req); !admin)
            return std::unexpected(std::move(admin.error()));
        if (auto stored = domain::assessment::replace_questionnaire(*state.db, *body); !stored)
            return std::unexpected(assessment_error_response(stored.error()));
        return record_response(*body);
    });
}

http::Response score_assessment(const AppState& state, http::Request& req) {
    auto body = read_record_body<records::ScoreRequest>(req);
    if (!body) return std::move(body.error());
    return respond([&]() -> std::expected<http::Response, ApiError> {
        auto session = admin_auth::require_session(state, req);
        if (!session) return std::unexpected(std::move(session.error()));
        // Keyed by the session token, so two sessions behind one address have separate allowances.
        // It stands before the load and the scoring, so a refused request reaches neither, while a
        // request with a wrong version has already passed through the limiter.
        if (!state.auth->limiter.check_assessment(session->first))
            return std::unexpected(ApiError::too_many_requests(kTooMany));
        auto q = domain::assessment::load_or_seed_questionnaire(*state.db, seed_content_dir(state));
        if (!q) return std::unexpected(assessment_error_response(q.error()));
        // Exactly the stored version: no trimming, case counts.
        if (body->version && *body->version != q->version)
            return std::unexpected(assessment_error_response(AssessmentError::not_found(*body->version)));
        // A body without a version is scored against whatever is stored. With "v2" stored, a body
        // asking for "V2" has already been answered as not found.
        auto profile = domain::assessment::score_riasec(*q, body->answers);
        if (!profile) return std::unexpected(assessment_error_response(profile.error()));
        return record_response(*profile);
    });
}

http::Router assessment_routes(const AppState& state) {
    http::Router r;
    r.get("/api/assessment/questionnaire", [state](http::Request& req) { return get_questionnaire(state, req); });
    r.get("/api/admin/assessment/questionnaire",
          [state](http::Request& req) { return admin_get_questionnaire(state, req); });
    // The position counts: run_with applies to registration that precedes it, so moving this line
    // changes which handlers go through the database runner.
    r.run_with(database_runner(state));
    r.post("/api/assessment/score", [state](http::Request& req) { return score_assessment(state, req); });
    r.put("/api/admin/assessment/questionnaire", [state](http::Request& req) { return put_questionnaire(state, req); });
    return r;
}

} // namespace velmora::api::assessment
