#include "api/halls.hpp"

#include "api/database_runner.hpp"
#include "api/error.hpp"
#include "domain/halls.hpp"
#include "api/record_body.hpp"

namespace velmora::api::halls {

http::Response list_halls(const AppState& state) {
    auto halls = domain::halls::list_halls(*state.db);
    if (!halls) return db_error_response(halls.error()).into_response();
    return record_response(*halls);
}

http::Router halls_routes(const AppState& state) {
    http::Router r;
    r.get("/api/halls", [state](http::Request&) { return list_halls(state); });
    r.run_with(database_runner(state));
    return r;
}

} // namespace velmora::api::halls
