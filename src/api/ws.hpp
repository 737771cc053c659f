#pragma once
// Live presence over HTTP: the join-ticket route and the upgrade of the room
// WebSocket. A client with a session token asks POST /api/ws/ticket for a
// single-use ticket and opens GET /ws/room/{room_id}?ticket=...; the upgrade
// decides the room, the nickname and the figure, evicts an older connection
// of the same session, joins the player and hands the connection to its
// socket loop (api/ws_socket.hpp).

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "api/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "app_state/app_state.hpp"
#include "presence/presence.hpp"

namespace velmora::api::ws {

inline constexpr std::chrono::seconds join_ticket_lifetime{30};
// The largest message, and so the largest frame, a client may send.
inline constexpr std::size_t max_client_message_bytes = 8192;

// InvalidNickname, InvalidAvatar and UnknownPhrase 400 with the error's
// text; RoomFull 409 "Dieser Raum ist voll. Bitte später erneut versuchen.".
ApiError presence_error_response(const presence::PresenceError& e);

// The session token of an upgrade request, and whether a ticket named it.
struct WsCredentials {
    std::string token;
    bool by_ticket = false;
};

// The session token of an upgrade request: the ticket's (spent, valid or
// not), else the bearer token of the Authorization header; or one of the
// three 401 refusals.
[[nodiscard]] std::expected<WsCredentials, ApiError> ws_credentials(std::string_view ticket, const http::Request& req,
                                                                    const AppState& state);

http::Response ws_ticket(const AppState& state, http::Request& req);
http::Response ws_upgrade(const AppState& state, http::Request& req);

// POST /api/ws/ticket and GET /ws/room/{room_id}.
http::Router ws_routes(const AppState& state);

} // namespace velmora::api::ws
