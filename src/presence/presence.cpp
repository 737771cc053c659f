/*
 * Keeps the live rooms with their players, and the record of which connection each session token
 * holds. A change to a room serialises its message before the players lock is taken, then changes
 * the player map and sends under that lock, so messages follow the order of the changes. Wake-ups
 * are collected in an object declared before the lock, so it outlives the lock. Ending a
 * connection first takes its entry out under the occupants lock, and only then fires the kick and
 * leaves the room.
 */
#include "presence/presence.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <cstring>

#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace velmora::presence {

namespace {

constexpr std::array<std::string_view, 6> chat_phrases{"wow",      "hallo",       "hilfe",
                                                       "tschuess", "gut_gemacht", "komme_gleich"};

// Player ids are shown to the whole room and never used as a credential;
// they only need to be unique.
PlayerKey new_player_key() { return util::non_secret_uuid_v4(); }

// Accepts 1 to 64 bytes of lower-case ASCII letters, digits and single inner hyphens: "hall-2"
// passes, while "-hall", "hall--2" and "Hall" fail.
bool valid_hall_id(std::string_view id) {
    if (id.empty() || id.size() > max_hall_id_bytes) return false;
    if (id.front() == '-' || id.back() == '-') return false;
    char prev = 0;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok || (c == '-' && prev == '-')) return false;
        prev = c;
    }
    return true;
}

// Both bounds are included, so 512 and -512 pass and 512.5 does not. NaN and the infinities fail
// the isfinite test.
bool valid_coordinate(float v) { return std::isfinite(v) && std::fabs(v) <= max_coordinate; }

// Serialises the message once for all receivers. The roster is left unset: join and leave fill it
// in under the players lock, while moves and chat bubbles change nobody's presence and carry none.
std::shared_ptr<Broadcast> broadcast(Broadcast::Kind kind, const PlayerKey& player, const ServerMessage& message) {
    auto b = std::make_shared<Broadcast>();
    b->kind = kind;
    b->player = player;
    b->text = server_message_to_json(message);
    return b;
}

} // namespace

std::string PresenceError::message() const {
    switch (kind_) {
    case Kind::InvalidNickname: return "invalid nickname";
    case Kind::InvalidAvatar: return "invalid avatar_id";
    case Kind::UnknownPhrase: return "unknown phrase_id: " + phrase_id_;
    case Kind::RoomFull: return "room is full";
    }
    return "room is full";
}

bool chat_phrase_allowed(std::string_view phrase_id) {
    return std::find(chat_phrases.begin(), chat_phrases.end(), phrase_id) != chat_phrases.end();
}

// The caller must hold the players lock. join_room calls this before it adds the joiner, so a
// joiner is not in its own snapshot.
std::vector<server::Join> Presence::room_snapshot(const Room& room) {
    std::vector<server::Join> out;
    out.reserve(room.players_.size());
    for (const auto& [key, p] : room.players_)
        out.push_back({player_id_text(key), p.nickname, p.avatar_id, p.x, p.y, p.z, p.rot_y, p.posed, p.hall_id});
    return out;
}

// Validates before it touches the registry, so a refused nickname or avatar creates no room. The
// player, the roster, the counter, the subscription and the Join then all change under one hold of
// the players lock.
std::expected<Joined, PresenceError> Presence::join_room(std::string_view room_key, std::string_view nickname,
                                                         std::string_view avatar_id) {
    const std::string_view nick = util::unicode::trim(nickname);
    if (nick.empty() || util::unicode::char_count(nick) > max_nickname_chars)
        return std::unexpected(PresenceError::invalid_nickname());
    // Trimmed and lowered before the test, so " C " is stored as "c"; "s" and "ab" are refused.
    std::string avatar = util::ascii::lower(util::unicode::trim(avatar_id));
    if (avatar.size() != 1 || avatar[0] < 'a' || avatar[0] > 'r')
        return std::unexpected(PresenceError::invalid_avatar());

    Joined joined;
    joined.player = new_player_key();
    joined.player_id = player_id_text(joined.player);
    joined.nickname = std::string(nick);
    joined.avatar_id = std::move(avatar);
    auto own_join = broadcast(Broadcast::Kind::Join, joined.player,
                              server::Join{joined.player_id, joined.nickname, joined.avatar_id, 0, 0, 0, 0, false, {}});

    Wakeups wakeups; // posted once the locks below are released
    std::shared_ptr<Room> room;
    {
        util::MutexLock rooms(rooms_mutex_);
        auto it = rooms_.find(room_key);
        if (it == rooms_.end())
            it = rooms_.emplace(std::string(room_key), std::make_shared<Room>(std::string(room_key))).first;
        room = it->second;
        // Taken before the rooms lock goes, so the last other player's leave
        // cannot remove the room from the registry in between.
        room->players_mutex_.lock();
    }
    util::MutexLock players(room->players_mutex_, std::adopt_lock);
    // With 499 players present the joiner becomes the 500th; with 500 it is refused, and the
    // return releases the adopted lock.
    if (room->players_.size() >= max_players_per_room) return std::unexpected(PresenceError::room_full());

    joined.snapshot = room_snapshot(*room);
    room->players_.emplace(joined.player, Player{joined.nickname, joined.avatar_id, 0, 0, 0, 0, false, {}});
    room->roster_ = room->roster_.with(joined.player);
    own_join->roster = room->roster_;
    online_.fetch_add(1, std::memory_order_relaxed);
    // Subscribed before the joiner's own Join is sent, under the lock of
    // the snapshot: nothing sent in between is lost or seen twice.
    joined.receiver = std::make_unique<Receiver>(room, room->head_locked(), room->roster_);
    // With head at 7 the receiver starts at cursor 7, this Join goes into position 7, and the
    // joiner's first poll returns it.
    room->send_locked(std::move(own_join), wakeups);
    players.unlock();
    return joined;
}

// Works in two steps, because the rooms lock must not be taken while a players lock is held. The
// first removes the player under the players lock; the second takes both locks in order and closes
// an empty room.
void Presence::leave_room(std::string_view room_key, std::string_view player_id) {
    if (auto room = find_room(room_key)) {
        if (auto key = player_key(player_id)) {
            auto leave = broadcast(Broadcast::Kind::Leave, *key, server::Leave{std::string(player_id)});
            Wakeups wakeups;
            util::MutexLock players(room->players_mutex_);
            // erase returns 0 for a player who has already gone, so a second leave neither lowers
            // the count again nor sends another Leave.
            if (room->players_.erase(*key)) {
                online_.fetch_sub(1, std::memory_order_relaxed);
                room->roster_ = room->roster_.without(*key);
                leave->roster = room->roster_;
                room->send_locked(std::move(leave), wakeups);
            }
        }
    } else {
        return;
    }
    // An empty room goes, whether or not the player was found.
    Wakeups wakeups;
    std::shared_ptr<Room> removed;
    util::MutexLock rooms(rooms_mutex_);
    // Looked up again, since no lock was held in between: the room may have gone, another may
    // stand under the same key, or a player may have joined, in which case it stays.
    auto it = rooms_.find(room_key);
    if (it == rooms_.end()) return;
    std::shared_ptr<Room> room = it->second;
    util::MutexLock players(room->players_mutex_);
    if (!room->players_.empty()) return;
    // Closed before it leaves the map, so receivers still holding the room are woken and can learn
    // that no more messages come.
    room->close_locked(wakeups);
    removed = std::move(it->second); // destroyed after the locks are released
    rooms_.erase(it);
}

// Ignored input also returns success, so the result does not tell whether the move was applied.
// Position and message change under one lock, so the snapshot of a join agrees with the moves sent
// before it.
std::expected<void, PresenceError> Presence::move_player(Room& room, std::string_view player_id, float x, float y,
                                                         float z, float rot_y, std::string_view hall_id) {
    if (!valid_coordinate(x) || !valid_coordinate(y) || !valid_coordinate(z) || !std::isfinite(rot_y)) return {};
    auto key = player_key(player_id);
    if (!key) return {};
    std::string_view trimmed = util::unicode::trim(hall_id);
    // An invalid or absent hall does not stop the move: it is stored and sent as an empty string,
    // which also clears the player's earlier hall.
    std::string hall = valid_hall_id(trimmed) ? std::string(trimmed) : std::string();
    auto update =
        broadcast(Broadcast::Kind::Other, *key, server::PositionUpdate{std::string(player_id), x, y, z, rot_y, hall});
    Wakeups wakeups;
    util::MutexLock players(room.players_mutex_);
    auto it = room.players_.find(*key);
    if (it == room.players_.end()) return {};
    Player& p = it->second;
    p.x = x;
    p.y = y;
    p.z = z;
    p.rot_y = rot_y;
    // Not set back by later moves, so snapshots show that the coordinates came from the player and
    // are not the zeros of the join.
    p.posed = true;
    p.hall_id = std::move(hall);
    room.send_locked(std::move(update), wakeups);
    return {};
}

std::expected<void, PresenceError> Presence::move_player(std::string_view room_key, std::string_view player_id, float x,
                                                         float y, float z, float rot_y, std::string_view hall_id) {
    auto room = find_room(room_key);
    if (!room) return {};
    return move_player(*room, player_id, x, y, z, rot_y, hall_id);
}

std::expected<void, PresenceError> Presence::chat_bubble(Room& room, std::string_view player_id,
                                                         std::string_view phrase_id) {
    if (!chat_phrase_allowed(phrase_id)) return std::unexpected(PresenceError::unknown_phrase(std::string(phrase_id)));
    auto key = player_key(player_id);
    if (!key) return {};
    auto bubble =
        broadcast(Broadcast::Kind::Other, *key, server::ChatBubble{std::string(player_id), std::string(phrase_id)});
    Wakeups wakeups;
    util::MutexLock players(room.players_mutex_);
    if (room.players_.contains(*key)) room.send_locked(std::move(bubble), wakeups);
    return {};
}

std::expected<void, PresenceError> Presence::chat_bubble(std::string_view room_key, std::string_view player_id,
                                                         std::string_view phrase_id) {
    // Tested here too, so an unknown phrase is reported even when the room does not exist.
    if (!chat_phrase_allowed(phrase_id)) return std::unexpected(PresenceError::unknown_phrase(std::string(phrase_id)));
    auto room = find_room(room_key);
    if (!room) return {};
    return chat_bubble(*room, player_id, phrase_id);
}

std::expected<void, PresenceError> Presence::apply_client_message(Room& room, std::string_view player_id,
                                                                  ClientMessage message) {
    // ClientMessage has two alternatives, so what is not a position is a chat bubble; a third
    // would make the std::get below throw.
    if (auto* m = std::get_if<client::PositionUpdate>(&message))
        return move_player(room, player_id, m->x, m->y, m->z, m->rot_y, m->hall_id);
    return chat_bubble(room, player_id, std::get<client::ChatBubble>(message).phrase_id);
}

std::expected<void, PresenceError> Presence::apply_client_message(std::string_view room_key, std::string_view player_id,
                                                                  ClientMessage message) {
    if (auto* m = std::get_if<client::PositionUpdate>(&message))
        return move_player(room_key, player_id, m->x, m->y, m->z, m->rot_y, m->hall_id);
    return chat_bubble(room_key, player_id, std::get<client::ChatBubble>(message).phrase_id);
}

// The shared pointer keeps the room alive after it leaves the registry; a late move through it
// finds no player and is ignored.
std::shared_ptr<Room> Presence::find_room(std::string_view room_key) const {
    util::MutexLock rooms(rooms_mutex_);
    auto it = rooms_.find(room_key);
    return it == rooms_.end() ? nullptr : it->second;
}

// The entry is moved out before the erase destroys it. The digest is then read from the moved-out
// value, as the iterator is no longer valid.
Presence::Occupant Presence::take_occupant(Map<Occupant>::iterator it) {
    Occupant taken = std::move(it->second);
    occupants_.erase(it);
    if (!taken.holder.digest.empty()) tokens_by_digest_.erase(taken.holder.digest);
    return taken;
}

KickReceiver Presence::register_occupant(std::string token, std::string room_key, std::string player_id,
                                         Holder holder) {
    auto [sender, receiver] = make_kick_signal();
    const std::string new_player = player_id;
    std::optional<Occupant> old;
    {
        util::MutexLock occupants(occupants_mutex_);
        // A token has one digest: the entry it replaces had the same one.
        if (!holder.digest.empty()) tokens_by_digest_.insert_or_assign(holder.digest, token);
        Occupant entry{std::move(room_key), std::move(player_id), std::move(sender), std::move(holder)};
        auto it = occupants_.find(token);
        if (it != occupants_.end()) {
            old = std::move(it->second);
            it->second = std::move(entry);
        } else {
            occupants_.emplace(std::move(token), std::move(entry));
        }
    }
    if (old) {
        old->kick.fire();
        // When the player is the same, the new connection is using it, so only the old signal
        // fires. This runs outside the occupants lock, as leave_room takes the rooms lock.
        if (old->player_id != new_player) leave_room(old->room_key, old->player_id);
    }
    return receiver;
}

void Presence::release_occupant(std::string_view token, std::string_view player_id) {
    std::optional<Occupant> released; // its kick signal is dropped outside the lock
    util::MutexLock occupants(occupants_mutex_);
    auto it = occupants_.find(token);
    if (it == occupants_.end() || it->second.player_id != player_id) return;
    released = take_occupant(it);
}

void Presence::end(Occupant taken) {
    taken.kick.fire();
    leave_room(taken.room_key, taken.player_id);
}

void Presence::evict_session(std::string_view token) {
    std::optional<Occupant> evicted;
    {
        util::MutexLock occupants(occupants_mutex_);
        auto it = occupants_.find(token);
        if (it == occupants_.end()) return;
        evicted = take_occupant(it);
    }
    end(std::move(*evicted));
}

std::optional<std::string> Presence::room_of(std::string_view token) const {
    util::MutexLock occupants(occupants_mutex_);
    auto it = occupants_.find(token);
    if (it == occupants_.end()) return std::nullopt;
    return it->second.room_key;
}

std::optional<std::string> Presence::token_with_digest(std::string_view digest) const {
    if (digest.empty()) return std::nullopt;
    util::MutexLock occupants(occupants_mutex_);
    auto it = tokens_by_digest_.find(digest);
    if (it == tokens_by_digest_.end()) return std::nullopt;
    return it->second;
}

std::vector<Connection> Presence::connections_to_judge(const std::unordered_set<std::string_view>& known) const {
    std::vector<Connection> out;
    util::MutexLock occupants(occupants_mutex_);
    for (const auto& [token, entry] : occupants_) {
        const Holder& h = entry.holder;
        // A pupil counts only with a seat code and a token outside known; a staff account counts
        // whenever it has a user id, even if known contains its token.
        if (h.pupil ? h.seat_code.has_value() && !known.contains(token) : !h.user_id.empty())
            out.push_back({token, entry.room_key, entry.player_id, h});
    }
    return out;
}

std::vector<Connection> Presence::connections_of_account(std::string_view user_id) const {
    std::vector<Connection> out;
    if (user_id.empty()) return out;
    util::MutexLock occupants(occupants_mutex_);
    for (const auto& [token, entry] : occupants_)
        if (!entry.holder.pupil && entry.holder.user_id == user_id)
            out.push_back({token, entry.room_key, entry.player_id, entry.holder});
    return out;
}

// The decision was made from a copy, without the lock, so the entry is compared again. If it was
// judged with role A and has since been given role B, the call does nothing, even when allowed is
// false.
void Presence::judge_role(const Connection& seen, std::string_view role, bool allowed) {
    std::optional<Occupant> ended;
    {
        util::MutexLock occupants(occupants_mutex_);
        auto it = occupants_.find(seen.token);
        if (it == occupants_.end() || it->second.player_id != seen.player_id ||
            it->second.holder.role != seen.holder.role)
            return;
        if (allowed) {
            it->second.holder.role = std::string(role);
            return;
        }
        ended = take_occupant(it);
    }
    end(std::move(*ended));
}

void Presence::evict_account(std::string_view user_id) {
    // One at a time by token: an entry replaced meanwhile by a newer
    // connection of the same session goes too, as it belongs to the account.
    for (const Connection& c : connections_of_account(user_id)) evict_session(c.token);
}

} // namespace velmora::presence
