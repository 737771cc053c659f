#pragma once
// The route tables of every subsystem, bound to the application state.

#include "api/router.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api {

ApiRoutes api_routes(const AppState& state);

} // namespace velmora::api
