#include "api/ws_socket.hpp"

#include "log/log.hpp"

namespace velmora::api::ws {

namespace {

constexpr std::string_view log_target = "velmora::api::ws";
// Messages taken from the room's channel for one write.
constexpr std::size_t batch_limit = presence::Room::channel_capacity;
// What the batch keeps between wakes: a wake usually brings a message or two.
constexpr std::size_t kept_batch_entries = 16;

} // namespace

RoomSocket::RoomSocket(AppState state, std::string session_token, std::string room_key, presence::Joined joined,
                       presence::KickReceiver kick)
    : presence_(std::move(state.presence)), token_(std::move(session_token)), room_key_(std::move(room_key)),
      joined_(std::move(joined)), kick_(std::move(kick)) {}

void RoomSocket::on_open(http::WebSocket socket) {
    socket_ = socket;
    // Who is here, then who the client is; the registry's broadcast of the
    // client's own Join is left out below.
    for (const auto& join : joined_.snapshot) socket_.queue_text(presence::server_message_to_json(join));
    joined_.snapshot.clear();
    joined_.snapshot.shrink_to_fit();
    socket_.queue_text(presence::server_message_to_json(
        presence::server::Join{joined_.player_id, joined_.nickname, joined_.avatar_id, 0, 0, 0, 0, false, {}}));
    socket_.flush();
    window_start_ = std::chrono::steady_clock::now();

    std::weak_ptr<RoomSocket> weak = weak_from_this();
    kick_.on_kick(socket_.executor(), [weak] {
        if (auto self = weak.lock()) self->finish(true);
    });
    // What the room sent since the join waits in the channel; the first
    // pump comes when the lines above have been written.
    joined_.receiver->attach(socket_.executor(), [weak] {
        if (auto self = weak.lock()) self->pump();
    });
}

void RoomSocket::pump() {
    if (finished_ || socket_.sending()) return;
    batch_.clear();
    auto polled = joined_.receiver->poll(batch_, batch_limit);
    if (polled == presence::Receiver::Poll::Closed) {
        finish(true);
        return;
    }
    for (const auto& m : batch_) {
        if (m->kind == presence::Broadcast::Kind::Join && m->player == joined_.player) continue;
        socket_.queue_text(m->text);
    }
    // The bytes are in the connection's buffer now; a batch grown large for
    // a burst is not kept for the next.
    batch_.clear();
    if (batch_.capacity() > kept_batch_entries) std::vector<presence::BroadcastPtr>().swap(batch_);
    socket_.flush();
}

void RoomSocket::on_sent() { pump(); }

bool RoomSocket::admit(std::size_t size) {
    if (size > max_client_text_bytes) return false; // not counted either
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration_cast<std::chrono::seconds>(now - window_start_).count() != 0) {
        window_start_ = now;
        window_count_ = 0;
    } else if (window_count_ >= client_messages_per_window) {
        return false;
    }
    ++window_count_;
    return true;
}

void RoomSocket::on_text(std::string_view text) {
    if (finished_ || !admit(text.size())) return;
    auto message = presence::read_client_message(text);
    if (!message) {
        log::debug(log_target, "invalid presence client message",
                   {{"error", log::client_text(message.error().text())}});
        return;
    }
    auto applied = presence_->apply_client_message(*joined_.receiver->room(), joined_.player_id, std::move(*message));
    if (!applied) log::debug(log_target, "presence client message rejected", {{"error", applied.error().message()}});
}

void RoomSocket::on_end(const http::WebSocketEnd& end) {
    if (end.kind == http::WebSocketEnd::Kind::ReadError)
        log::debug(log_target, "presence websocket error", {{"error", end.message}});
    finish(false);
}

void RoomSocket::on_switch_failed() {
    // The socket loop never ran: undo the join and the registration.
    finish(false);
}

void RoomSocket::finish(bool close_connection) {
    if (finished_) return;
    finished_ = true;
    presence_->leave_room(room_key_, joined_.player_id);
    presence_->release_occupant(token_, joined_.player_id);
    joined_.receiver->detach();
    // Ended from our side (a kick, the room gone): the session or its
    // rights are over, and the close frame says so, so that the client
    // does not take it for a network fault and reconnect.
    if (close_connection && socket_) socket_.close(http::CloseCode::PolicyViolation);
}

} // namespace velmora::api::ws
