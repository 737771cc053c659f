#include "api/routes.hpp"

#include "api/health.hpp"

namespace velmora::api {

ApiRoutes api_routes(const AppState& state) {
    ApiRoutes routes;
    routes.health.get("/api/health", [state](http::Request& req) { return health::health(state, req); });
    return routes;
}

} // namespace velmora::api
