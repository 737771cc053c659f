#pragma once
// The socket loop of one room connection. It first tells the new client who
// is in the room and who the client itself is, then relays both ways until
// the connection ends: the room's broadcasts go out as ServerMessage text
// frames, the client's text frames are read as ClientMessage values
// (throttled) and applied to the registry. On every way out (close frame,
// end of stream, read or write failure, a kick, the end of the room) the
// player leaves the room and the session's occupant entry is released; a
// connection ended by a kick or the end of the room gets a close frame with
// 1008 (policy violation) first, one ended by the server's shutdown 1001
// (going away).
//
// It runs on the connection's I/O thread, woken by the connection's events,
// by the room's channel and by the kick signal; it never blocks and holds no
// lock of its own. Pings are answered by the WebSocket layer itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/websocket.hpp"
#include "app_state/app_state.hpp"
#include "presence/presence.hpp"

namespace velmora::api::ws {

// The largest client text that is read at all; a longer one is dropped.
inline constexpr std::size_t max_client_text_bytes = 2048;
// Client text messages admitted per one-second window.
inline constexpr std::uint32_t client_messages_per_window = 20;

class RoomSocket final : public http::WebSocketHandler, public std::enable_shared_from_this<RoomSocket> {
public:
    RoomSocket(AppState state, std::string session_token, std::string room_key, presence::Joined joined,
               presence::KickReceiver kick);

    void on_open(http::WebSocket socket) override;
    void on_text(std::string_view text) override;
    void on_sent() override;
    void on_end(const http::WebSocketEnd& end) override;
    void on_switch_failed() override;

private:
    // Sends what the room's channel holds once the previous write is out.
    void pump();
    // Whether a text message of this size is read, by the size limit and
    // the message window.
    bool admit(std::size_t size);
    // The way out, once: the player leaves, the occupant entry goes, and
    // (when the end is ours, not the connection's) the connection closes.
    void finish(bool close_connection);

    // Of the application state only the registry: the connection lives as
    // long as the socket, so it keeps no more than it uses.
    std::shared_ptr<presence::Presence> presence_;
    std::string token_;
    std::string room_key_;
    presence::Joined joined_;
    presence::KickReceiver kick_;
    http::WebSocket socket_;
    std::vector<presence::BroadcastPtr> batch_; // kept small between wakes
    std::chrono::steady_clock::time_point window_start_;
    std::uint32_t window_count_ = 0;
    bool finished_ = false;
};

} // namespace velmora::api::ws
