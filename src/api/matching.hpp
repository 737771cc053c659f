#pragma once
// The recommendation route: the catalogue ranked for the profile a client
// sends back (its RIASEC result and, optionally, self-assessed strengths).

#include "http/request.hpp"
#include "http/response.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api::matching {

// POST /api/matching/recommend: body, session, 40 per 900 s per session,
// the whole catalogue by slug, the ranking. Writes nothing.
http::Response recommend(const AppState& state, http::Request& req);

} // namespace velmora::api::matching
