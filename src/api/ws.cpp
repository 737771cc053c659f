#include "api/ws.hpp"

#include <optional>

#include "api/admin_auth.hpp"
#include "api/auth.hpp"
#include "api/record_body.hpp"
#include "api/ws_socket.hpp"
#include "db/groups.hpp"
#include "db/users.hpp"
#include "http/server.hpp"
#include "util/unicode.hpp"
#include "presence/ws_query.hpp"
#include "util/address.hpp"

namespace velmora::api::ws {

namespace {

constexpr std::string_view room_full_text = "Dieser Raum ist voll. Bitte später erneut versuchen.";
constexpr std::string_view too_many_tickets_text = "Zu viele Verbindungsversuche. Bitte kurz warten.";
constexpr std::string_view foreign_page_text = "Diese Seite darf den Klassenraum nicht öffnen.";
constexpr std::string_view invalid_session_text = "invalid or expired session";

// Tab or 0x20 to 0x7E: what a header value must hold to be read as text.
bool is_header_text(std::string_view v) {
    for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    return true;
}

// Where a connection goes and as whom.
struct Admission {
    std::string room_key;
    std::string nickname;
    std::string avatar_id;
};

// Steps 4 to 6 of the upgrade: the session, the blocked check, the room.
std::expected<Admission, ApiError> admission(const AppState& state, const std::string& token,
                                             std::string_view room_id, const presence::WsQuery& query) {
    auto session = state.auth->session_lookup(token);
    if (!session) return std::unexpected(ApiError::unauthorized(invalid_session_text));
    if (!session->is_student && !session->user_id.empty()) {
        auto blocked = db::user_is_blocked(*state.db, session->user_id);
        if (!blocked) return std::unexpected(db_error_response(blocked.error()));
        if (*blocked) {
            state.auth->revoke_session(token);
            return std::unexpected(ApiError::forbidden("account is blocked"));
        }
    }
    if (session->is_student) {
        // A pupil always joins the class whose code it redeemed, whatever
        // the path names.
        if (!session->group_id) return std::unexpected(ApiError::unauthorized("student session missing group"));
        return Admission{*session->group_id, session->username, session->avatar_id};
    }
    std::string_view room = util::unicode::trim(room_id);
    if (room.empty() || room == "hub") return std::unexpected(ApiError::bad_request("staff must join a group room id (not hub)"));
    auto group = db::group_by_id(*state.db, room);
    if (!group) return std::unexpected(db_error_response(group.error()));
    if (!*group) return std::unexpected(ApiError::not_found("group not found"));
    auto role = db::user_role_slug(*state.db, session->user_id);
    if (!role) return std::unexpected(db_error_response(role.error()));
    if (*role != "admin" && (*group)->created_by != session->user_id)
        return std::unexpected(ApiError::forbidden("not your group"));
    std::string_view nickname = util::unicode::trim(query.nickname);
    return Admission{std::string(room), nickname.empty() ? session->username : std::string(nickname),
                     query.avatar_id};
}

// Steps 2 to 9: from the origin check to the registered player, ready for
// its socket loop.
std::expected<std::shared_ptr<RoomSocket>, ApiError> admit(const AppState& state, const http::Request& req,
                                                           std::string_view room_id,
                                                           const presence::WsQuery& query) {
    std::optional<std::string> origin;
    if (auto o = req.header("origin"); o && is_header_text(*o)) origin = std::string(*o);
    if (!util::origin_allowed(state.allowed_origin, origin)) return std::unexpected(ApiError::forbidden(foreign_page_text));

    auto token = ws_credentials(query.ticket, req, state);
    if (!token) return std::unexpected(std::move(token.error()));
    auto admitted = admission(state, *token, room_id, query);
    if (!admitted) return std::unexpected(std::move(admitted.error()));

    // An older connection of the session goes first, even when the join is
    // then refused.
    state.presence->evict_session(*token);
    auto joined = state.presence->join_room(admitted->room_key, admitted->nickname, admitted->avatar_id);
    if (!joined) return std::unexpected(presence_error_response(joined.error()));
    auto kick = state.presence->register_occupant(*token, admitted->room_key, joined->player_id);
    return std::make_shared<RoomSocket>(state, std::move(*token), std::move(admitted->room_key), std::move(*joined),
                                        std::move(kick));
}

} // namespace

ApiError presence_error_response(const presence::PresenceError& e) {
    if (e.kind() == presence::PresenceError::Kind::RoomFull) return ApiError::conflict(room_full_text);
    return ApiError::bad_request(e.message());
}

std::expected<std::string, ApiError> ws_credentials(std::string_view ticket, const http::Request& req,
                                                    const AppState& state) {
    std::string_view t = util::unicode::trim(ticket);
    if (!t.empty()) {
        // Spent whether or not it is still valid; the header is not looked at.
        auto token = state.auth->redeem_join_ticket(t);
        if (!token) return std::unexpected(ApiError::unauthorized(invalid_session_text));
        return std::move(*token);
    }
    auto header = req.header("authorization");
    if (!header || !is_header_text(*header)) return std::unexpected(ApiError::unauthorized("missing ticket or Authorization"));
    constexpr std::string_view scheme = "Bearer ";
    std::string_view token = header->starts_with(scheme) ? util::unicode::trim(header->substr(scheme.size())) : "";
    if (token.empty()) return std::unexpected(ApiError::unauthorized("Authorization must be Bearer <token>"));
    return std::string(token);
}

http::Response ws_ticket(const AppState& state, http::Request& req) {
    auto checked = admin_auth::require_session(state, req);
    if (!checked) return checked.error().into_response();
    const std::string& token = checked->first;
    if (!state.auth->limiter.check_ticket(token)) return ApiError::too_many_requests(too_many_tickets_text).into_response();
    auto ticket = state.auth->issue_join_ticket(token, join_ticket_lifetime);
    if (!ticket) return auth::auth_error_response(ticket.error()).into_response();
    return record_response(presence::TicketResponse{std::move(*ticket), static_cast<std::uint64_t>(join_ticket_lifetime.count())});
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
    r.get("/ws/room/{room_id}", [state](http::Request& req) { return ws_upgrade(state, req); });
    return r;
}

} // namespace velmora::api::ws
