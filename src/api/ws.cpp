#include "api/ws.hpp"

#include <optional>
#include <variant>

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/database_runner.hpp"
#include "api/record_body.hpp"
#include "api/ws_socket.hpp"
#include "auth/credentials.hpp"
#include "domain/rooms.hpp"
#include "http/server.hpp"
#include "presence/ws_query.hpp"
#include "util/address.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace velmora::api::ws {

namespace {

constexpr std::string_view room_full_text = "Dieser Raum ist voll. Bitte später erneut versuchen.";
constexpr std::string_view too_many_tickets_text = "Zu viele Verbindungsversuche. Bitte kurz warten.";
constexpr std::string_view foreign_page_text = "Diese Seite darf den Klassenraum nicht öffnen.";
using domain::rooms::invalid_session_text;

ApiError room_error_response(const domain::rooms::RoomError& e) {
    using Kind = domain::rooms::RoomError::Kind;
    switch (e.kind()) {
    case Kind::Unauthorized: return ApiError::unauthorized(e.message());
    case Kind::Forbidden: return ApiError::forbidden(e.message());
    case Kind::BadRequest: return ApiError::bad_request(e.message());
    case Kind::NotFound: return ApiError::not_found(e.message());
    case Kind::Db: return db_error_response(*e.db_error());
    case Kind::Auth: break;
    }
    return ApiError::unauthorized(invalid_session_text);
}

// The whole admission, cheapest refusal first: a page of a foreign origin
// costs no ticket, and a refused session or room never reaches the
// registry. Only then is the player registered, so every refusal leaves the
// registry as it was (but for the older connection of the same session, and
// a player that joined and left again because the admission, judged once
// more after its registration, refuses it now).
[[nodiscard]] std::expected<std::shared_ptr<RoomSocket>, ApiError> admit(const AppState& state,
                                                                         const http::Request& req,
                                                                         std::string_view room_id,
                                                                         const presence::WsQuery& query) {
    std::optional<std::string> origin;
    if (auto o = req.header("origin"); o && util::ascii::is_plain_header_text(*o)) origin = std::string(*o);
    if (!util::origin_allowed(state.allowed_origin, origin))
        return std::unexpected(ApiError::forbidden(foreign_page_text));

    auto credentials = ws_credentials(query.ticket, req, state);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    std::string& token = credentials->token;
    const domain::rooms::Request request{token, room_id, query.nickname, query.avatar_id};
    auto admitted = domain::rooms::admit(*state.db, *state.auth, request);
    if (!admitted) return std::unexpected(room_error_response(admitted.error()));
    // An upgrade by bearer header is a reconnect that costs no ticket: it
    // counts against the session's ticket allowance all the same, or a
    // client in a loop would make every other player of the room read a
    // Join and a Leave per turn. Refused here, before the older connection
    // is evicted or anything reaches the room.
    if (!credentials->by_ticket && !state.auth->limiter.check_ticket(token))
        return std::unexpected(ApiError::too_many_requests(too_many_tickets_text));

    auto entered = domain::rooms::enter(*state.db, *state.auth, *state.presence, request, std::move(*admitted));
    if (!entered) {
        if (auto* join = std::get_if<presence::PresenceError>(&entered.error()))
            return std::unexpected(presence_error_response(*join));
        return std::unexpected(room_error_response(std::get<domain::rooms::RoomError>(entered.error())));
    }
    return std::make_shared<RoomSocket>(state, std::move(token), std::move(entered->room_key),
                                        std::move(entered->joined), std::move(entered->kick));
}

} // namespace

ApiError presence_error_response(const presence::PresenceError& e) {
    if (e.kind() == presence::PresenceError::Kind::RoomFull) return ApiError::conflict(room_full_text);
    return ApiError::bad_request(e.message());
}

std::expected<WsCredentials, ApiError> ws_credentials(std::string_view ticket, const http::Request& req,
                                                      const AppState& state) {
    std::string_view t = util::unicode::trim(ticket);
    if (!t.empty()) {
        // Spent whether or not it is still valid; the header is not looked at.
        auto token = state.auth->redeem_join_ticket(t);
        if (!token) return std::unexpected(ApiError::unauthorized(invalid_session_text));
        return WsCredentials{std::move(*token), true};
    }
    auto token = velmora::auth::read_bearer(req.header("authorization"));
    if (!token && token.error() == velmora::auth::BearerRefusal::Missing)
        return std::unexpected(ApiError::unauthorized("missing ticket or Authorization"));
    if (!token) return std::unexpected(ApiError::unauthorized("Authorization must be Bearer <token>"));
    return WsCredentials{std::string(*token), false};
}

http::Response ws_ticket(const AppState& state, http::Request& req) {
    auto checked = admin_auth::require_session(state, req);
    if (!checked) return checked.error().into_response();
    const std::string& token = checked->first;
    if (!state.auth->limiter.check_ticket(token))
        return ApiError::too_many_requests(too_many_tickets_text).into_response();
    auto ticket = state.auth->issue_join_ticket(token, join_ticket_lifetime);
    if (!ticket) return auth::auth_error_response(ticket.error()).into_response();
    return record_response(
        presence::TicketResponse{std::move(*ticket), static_cast<std::uint64_t>(join_ticket_lifetime.count())});
}

http::Response ws_upgrade(const AppState& state, http::Request& req) {
    // The handshake is judged before any ticket is spent or the registry
    // is touched: a plain GET leaves both alone.
    if (auto refusal = http::websocket_handshake_refusal(req)) return std::move(*refusal);
    auto query = read_record_query<presence::WsQuery>(req.query);
    if (!query) return std::move(query.error());
    auto socket = admit(state, req, req.param("room_id").value_or(""), *query);
    if (!socket) return socket.error().into_response();
    return http::Response::websocket({.max_message_size = max_client_message_bytes}, std::move(*socket));
}

http::Router ws_routes(const AppState& state) {
    http::Router r;
    r.post("/api/ws/ticket", [state](http::Request& req) { return ws_ticket(state, req); });
    // A join's work is its reads and the registry's own map operations, so
    // it runs where the reads run, on the database's few worker threads. On
    // the blocking pool a crowd of joins would leave what each of them
    // allocated (its snapshot of the room, above all) in the heaps and
    // caches of every one of that pool's threads, long after the room has
    // emptied.
    http::Router joining;
    joining.get("/ws/room/{room_id}", [state](http::Request& req) { return ws_upgrade(state, req); });
    r.merge(std::move(joining.run_with(database_runner(state))));
    return r;
}

} // namespace velmora::api::ws
