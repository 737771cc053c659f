#pragma once
// The public hall list of the hub.

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api::halls {

// GET /api/halls: every hall, floor by floor, keys in the record's order.
http::Response list_halls(const AppState& state);

// GET /api/halls; the main API group gives it its body limit.
http::Router halls_routes(const AppState& state);

} // namespace velmora::api::halls
