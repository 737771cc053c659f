#pragma once
// The public hall list of the hub.

#include "api/kept_answer.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api::halls {

// GET /api/halls: every hall, floor by floor, keys in the record's order;
// the answer `keeper` holds while the data is as it was for it.
http::Response list_halls(const AppState& state, AnswerKeeper<>& keeper);

// GET /api/halls; the main API group gives it its body limit.
http::Router halls_routes(const AppState& state);

} // namespace velmora::api::halls
