/*
 * Answers the hall list from a kept copy while the database's data version is unchanged, and
 * otherwise reads the halls and writes them as JSON anew.
 */
#include "api/halls.hpp"

#include <memory>

#include "api/database_runner.hpp"
#include "api/error.hpp"
#include "api/kept_answer.hpp"
#include "domain/halls.hpp"
#include "api/record_body.hpp"

namespace velmora::api::halls {

http::Response list_halls(const AppState& state, AnswerKeeper<>& keeper) {
    // The list tells nothing beyond the database, so the data version alone decides.
    return keeper.answer(
        state, [](const NoFacts&) { return true; },
        [&]() -> std::expected<AnswerKeeper<>::Made, http::Response> {
            auto halls = domain::halls::list_halls(*state.db);
            // A refusal is not kept, so the next request reads again.
            if (!halls) return std::unexpected(db_error_response(halls.error()).into_response());
            return AnswerKeeper<>::Made{json::to_json(*halls)};
        });
}

http::Router halls_routes(const AppState& state) {
    http::Router r;
    // Copies of the handler share this one keeper.
    r.get("/api/halls",
          [state, keeper = std::make_shared<AnswerKeeper<>>()](http::Request&) { return list_halls(state, *keeper); });
    r.run_with(database_runner(state));
    return r;
}

} // namespace velmora::api::halls
