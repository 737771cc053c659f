/*
 * Fills the route tables that build_router mounts, handing the application state to each
 * subsystem. Health, matching and progress have a single path each and are bound here; the other
 * tables come ready-made. A member left unassigned stays an empty table, and its paths under /api
 * or /ws then end in the JSON 404 of the catch-all.
 */
#include "api/routes.hpp"

#include "api/ai.hpp"
#include "api/assessment.hpp"
#include "api/auth.hpp"
#include "api/career_worlds.hpp"
#include "api/groups.hpp"
#include "api/halls.hpp"
#include "api/health.hpp"
#include "api/matching.hpp"
#include "api/professions.hpp"
#include "api/progress.hpp"
#include "api/users.hpp"
#include "api/ws.hpp"

namespace velmora::api {

ApiRoutes api_routes(const AppState& state) {
    ApiRoutes routes;
    // The lambda captures the state by value, so the handler does not depend on the caller's
    // reference staying alive.
    routes.health.get("/api/health", [state](http::Request& req) { return health::health(state, req); });
    // Without a bearer token the report needs nothing that blocks.
    routes.health.on_io_thread([](const http::Request& req) { return !req.headers.contains("authorization"); });
    routes.auth = auth::auth_routes(state);
    routes.assessment = assessment::assessment_routes(state);
    routes.matching.post("/api/matching/recommend",
                         [state](http::Request& req) { return matching::recommend(state, req); });
    routes.ai = ai::ai_routes(state);
    routes.progress.post("/api/progress/submit",
                         [state](http::Request& req) { return progress::submit_progress(state, req); });
    routes.users = users::users_routes(state);
    routes.halls = halls::halls_routes(state);
    routes.professions = professions::profession_routes(state);
    routes.career_worlds = career_worlds::career_world_routes(state);
    routes.groups = groups::group_routes(state);
    routes.ws = ws::ws_routes(state);
    return routes;
}

} // namespace velmora::api
