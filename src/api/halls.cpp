#include "api/halls.hpp"

#include <memory>

#include "api/database_runner.hpp"
#include "api/error.hpp"
#include "api/kept_answer.hpp"
#include "domain/halls.hpp"
#include "api/record_body.hpp"

namespace velmora::api::halls {

http::Response list_halls(const AppState& state, AnswerKeeper& keeper) {
    // Asked before the rows are read: rows read after it may be newer than
    // it says, never older.
    auto version = state.db->data_version();
    if (version)
        if (auto kept = keeper.kept_for(*version)) return http::Response::json(200, kept->body);
    auto halls = domain::halls::list_halls(*state.db);
    if (!halls) return db_error_response(halls.error()).into_response();
    auto made = std::make_shared<KeptAnswer>();
    made->body = json::to_json(*halls);
    http::Response answer = http::Response::json(200, made->body);
    if (version) {
        made->version = std::move(*version);
        keeper.keep(std::move(made));
    }
    return answer;
}

http::Router halls_routes(const AppState& state) {
    http::Router r;
    r.get("/api/halls",
          [state, keeper = std::make_shared<AnswerKeeper>()](http::Request&) { return list_halls(state, *keeper); });
    r.run_with(database_runner(state));
    return r;
}

} // namespace velmora::api::halls
