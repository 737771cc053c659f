#pragma once
// The AI routes: whether advice is available, the admin's AI settings, and
// the advice itself.

#include "ai/provider.hpp"
#include "api/error.hpp"
#include "domain/ai_settings_store.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api::ai {

// NotConfigured 400 "KI-Beratung ist nicht konfiguriert (AI_PROVIDER/AI_API_KEY)",
// BadRequest 400 with its text, Upstream 500 (the text only in the log).
ApiError ai_error_response(const velmora::ai::AiError& error);
// BadRequest 400 with its text, Db 500.
ApiError ai_settings_error_response(const domain::ai_settings::AiSettingsError& error);

// GET /api/ai/status: any session; {"enabled": ...}.
http::Response ai_status(const AppState& state, http::Request& req);
// GET /api/admin/ai/settings: the settings in force (the row, else the
// environment), without the key.
http::Response get_ai_settings(const AppState& state, http::Request& req);
// PUT /api/admin/ai/settings: replace the settings; answers what is stored.
http::Response update_ai_settings(const AppState& state, http::Request& req);
// POST /api/ai/advise: one answer of the career persona.
http::Response advise(const AppState& state, http::Request& req);

// The four routes; the main API group gives them their body limit.
http::Router ai_routes(const AppState& state);

} // namespace velmora::api::ai
