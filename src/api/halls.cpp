#include "api/halls.hpp"

#include "api/error.hpp"
#include "domain/halls.hpp"
#include "json/writer.hpp"

namespace velmora::api::halls {

http::Response list_halls(const AppState& state) {
    auto halls = domain::halls::list_halls(*state.db);
    if (!halls) return db_error_response(halls.error()).into_response();
    std::string out = "[";
    for (std::size_t i = 0; i < halls->size(); ++i) {
        if (i) out.push_back(',');
        out += json::to_json((*halls)[i]);
    }
    out.push_back(']');
    return http::Response::json(200, std::move(out));
}

http::Router halls_routes(const AppState& state) {
    http::Router r;
    r.get("/api/halls", [state](http::Request&) { return list_halls(state); });
    return r;
}

} // namespace velmora::api::halls
