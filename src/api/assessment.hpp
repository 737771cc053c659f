#pragma once
// The interest questionnaire over HTTP: any session reads it and has its
// answers scored; admins read and replace it.

#include "api/error.hpp"
#include "domain/assessment_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api::assessment {

// BadRequest 400, NotFound 404 and Load 400, each with the carried text
// alone; Db 500 (the database's text only in the log).
ApiError assessment_error_response(const domain::assessment::AssessmentError& error);

// GET /api/assessment/questionnaire (any session).
http::Response get_questionnaire(const AppState& state, http::Request& req);
// POST /api/assessment/score: body, session, 20 per 900 s per session,
// version check, scoring. The profile is not stored.
http::Response score_assessment(const AppState& state, http::Request& req);
// GET /api/admin/assessment/questionnaire (admins).
http::Response admin_get_questionnaire(const AppState& state, http::Request& req);
// PUT /api/admin/assessment/questionnaire: body, admin, rules, write; the
// answer is the body as received.
http::Response put_questionnaire(const AppState& state, http::Request& req);

// The four routes; the main API group gives them their body limit.
http::Router assessment_routes(const AppState& state);

} // namespace velmora::api::assessment
