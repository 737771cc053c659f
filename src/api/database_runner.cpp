/*
 * Builds a runner that keeps its own copy of the db handle, not the AppState reference.
 */
#include "api/database_runner.hpp"

#include <utility>

#include "domain/database_work.hpp"

namespace velmora::api {

http::JobRunner database_runner(const AppState& state) {
    return [db = state.db](util::Job job) { domain::post_database_work(*db, std::move(job)); };
}

} // namespace velmora::api
