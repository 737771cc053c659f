#pragma once
// What travels over the room WebSocket: ServerMessage frames to the members
// of a room, ClientMessage frames from the game client, each one JSON object
// tagged by "type". The client never names a player; the server applies a
// client message to the player of the connection it came on.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "json/tagged.hpp"

namespace velmora::presence {

namespace server {
struct Join {
    std::string player_id; // UUID, lowercase with hyphens
    std::string nickname;
    std::string avatar_id;
    float x = 0, y = 0, z = 0, rot_y = 0;
    bool posed = false;
    std::string hall_id;
};
struct Leave {
    std::string player_id;
};
struct PositionUpdate {
    std::string player_id;
    float x = 0, y = 0, z = 0, rot_y = 0;
    std::string hall_id;
};
struct ChatBubble {
    std::string player_id;
    std::string phrase_id;
};
} // namespace server

namespace client {
struct PositionUpdate {
    float x = 0, y = 0, z = 0, rot_y = 0;
    std::string hall_id; // empty when absent
};
struct ChatBubble {
    std::string phrase_id;
};
} // namespace client

using ServerMessage = std::variant<server::Join, server::Leave, server::PositionUpdate, server::ChatBubble>;
using ClientMessage = std::variant<client::PositionUpdate, client::ChatBubble>;

// The answer of the ticket route.
struct TicketResponse {
    std::string ticket;
    std::uint64_t expires_in = 0; // seconds
};

} // namespace velmora::presence

namespace velmora::json {

template <> struct Record<presence::server::Join> {
    using R = presence::server::Join;
    static constexpr std::string_view name = "Join";
    static constexpr auto fields =
        std::make_tuple(field("player_id", &R::player_id), field("nickname", &R::nickname),
                        field("avatar_id", &R::avatar_id), field("x", &R::x), field("y", &R::y), field("z", &R::z),
                        field("rot_y", &R::rot_y), field("posed", &R::posed), field("hall_id", &R::hall_id));
};
template <> struct Record<presence::server::Leave> {
    using R = presence::server::Leave;
    static constexpr std::string_view name = "Leave";
    static constexpr auto fields = std::make_tuple(field("player_id", &R::player_id));
};
template <> struct Record<presence::server::PositionUpdate> {
    using R = presence::server::PositionUpdate;
    static constexpr std::string_view name = "PositionUpdate";
    static constexpr auto fields =
        std::make_tuple(field("player_id", &R::player_id), field("x", &R::x), field("y", &R::y), field("z", &R::z),
                        field("rot_y", &R::rot_y), field("hall_id", &R::hall_id));
};
template <> struct Record<presence::server::ChatBubble> {
    using R = presence::server::ChatBubble;
    static constexpr std::string_view name = "ChatBubble";
    static constexpr auto fields =
        std::make_tuple(field("player_id", &R::player_id), field("phrase_id", &R::phrase_id));
};
template <> struct Tagged<presence::ServerMessage> {
    static constexpr std::string_view name = "ServerMessage";
    static constexpr std::array<std::string_view, 4> variants{"Join", "Leave", "PositionUpdate", "ChatBubble"};
};

template <> struct Record<presence::client::PositionUpdate> {
    using R = presence::client::PositionUpdate;
    static constexpr std::string_view name = "variant ClientMessage::PositionUpdate";
    static constexpr auto fields =
        std::make_tuple(field("x", &R::x), field("y", &R::y), field("z", &R::z), field("rot_y", &R::rot_y),
                        field("hall_id", &R::hall_id, default_empty));
};
template <> struct Record<presence::client::ChatBubble> {
    using R = presence::client::ChatBubble;
    static constexpr std::string_view name = "variant ClientMessage::ChatBubble";
    static constexpr auto fields = std::make_tuple(field("phrase_id", &R::phrase_id));
};
template <> struct Tagged<presence::ClientMessage> {
    static constexpr std::string_view name = "ClientMessage";
    static constexpr std::array<std::string_view, 2> variants{"PositionUpdate", "ChatBubble"};
};

template <> struct Record<presence::TicketResponse> {
    using R = presence::TicketResponse;
    static constexpr std::string_view name = "TicketResponse";
    static constexpr auto fields = std::make_tuple(field("ticket", &R::ticket), field("expires_in", &R::expires_in));
};

} // namespace velmora::json

namespace velmora::presence {

// One text frame: {"type":"Join","player_id":...} compact, fields in order.
inline std::string server_message_to_json(const ServerMessage& m) { return json::write_tagged(m); }

// One text frame from the client. Faults of the text itself and of its
// "type" carry " at line L column C"; faults in the fields carry none. The
// socket loop logs error().text() and goes on with the next frame.
[[nodiscard]] inline std::expected<ClientMessage, json::ReadError> read_client_message(std::string_view text) {
    return json::read_tagged<ClientMessage>(text);
}

inline std::string ticket_response_to_json(const TicketResponse& t) { return json::to_json(t); }

} // namespace velmora::presence
