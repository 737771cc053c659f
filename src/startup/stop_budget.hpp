#pragma once
// How long a stop (SIGTERM, Ctrl-C) may take. systemd gives it
// TimeoutStopSec=30s (deploy/velmora.service and deploy/velmora@.service)
// before it kills the server; a stop ends on its own well before that.

#include <chrono>

#include "http/client.hpp"
#include "http/server.hpp"

namespace velmora::startup {

// Within this budget the work under way on a database that answers
// finishes, however long it waits behind other work, and so does a call to
// the AI provider; what is still under way when it is spent fails as on a
// database that went away, or a provider that failed, and is answered.
inline constexpr std::chrono::seconds kStopBudget{20};
// How long a stop waits on a database that answers nothing at all before
// it gives up on it (a statement of a second is a slow one already).
inline constexpr std::chrono::seconds kDatabaseGrace{2};
// How long a stop waits on a client: for the rest of a request that is
// still arriving, and for an answer to be taken (one of which a client on a
// school's network takes nothing for several seconds has stalled). An
// answer that its client takes goes on until the budget is spent, and
// this long after it at most.
inline constexpr std::chrono::seconds kClientGrace{2};

// The longest a stop can take, whatever the database, the provider and
// the clients do: the budget and the grace of the last answers, then the
// end of the server (the room sockets' close, the I/O threads), then a name
// look-up of the provider's host still under way. About 23 s in practice.
inline constexpr auto kLongestStop =
    kStopBudget + kClientGrace + http::kWebSocketsCloseWait + http::kIoThreadsEndWait + http::kClientEndWait;

} // namespace velmora::startup
