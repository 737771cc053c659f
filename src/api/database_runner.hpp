#pragma once
// The database's worker threads as the place where the routes that read the
// database run: the handler runs where its statements run, on a thread that
// holds a pooled connection for the handler's whole answer.

#include "app_state/app_state.hpp"
#include "http/router.hpp"

namespace velmora::api {

// For Router::run_with: the handlers run on state.db's worker threads. Meant
// for handlers whose work is their reads (and the odd short write); work
// that waits on anything else (hashing, uploads, other services) belongs on
// the blocking pool, where it holds no database thread.
http::JobRunner database_runner(const AppState& state);

} // namespace velmora::api
