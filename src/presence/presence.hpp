#pragma once
// The in-memory presence registry: the live rooms, keyed by the id of the
// class whose room they are, with their players; and the occupants, which
// live connection each session token holds. Nothing is persisted.
//
// Locks: the rooms lock ("presence rooms lock") guards the rooms map and
// may be held while one room's players lock is taken (see room.hpp), never
// the other way round; the occupants lock ("presence occupants lock")
// guards the occupants map and its index by digest and is never held
// together with another. Every lock is held for a map operation (or one
// pass over the occupants) only: messages are posted and kick signals
// fired after it is released.
//
// For one connection the calls come in this order: evict_session,
// join_room, register_occupant, then apply_client_message for each client
// message, and at the end leave_room and release_occupant.

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/keyed_hash.hpp"
#include "presence/kick.hpp"
#include "presence/messages.hpp"
#include "presence/room.hpp"
#include "util/thread_safety.hpp"

namespace velmora::presence {

inline constexpr std::size_t max_players_per_room = 500;
inline constexpr std::size_t max_nickname_chars = 24;
inline constexpr float max_coordinate = 512.0f;
inline constexpr std::size_t max_hall_id_bytes = 64;

// Why the registry refused a join, a move or a chat bubble.
class PresenceError {
public:
    enum class Kind { InvalidNickname, InvalidAvatar, UnknownPhrase, RoomFull };

    static PresenceError invalid_nickname() { return PresenceError(Kind::InvalidNickname, {}); }
    static PresenceError invalid_avatar() { return PresenceError(Kind::InvalidAvatar, {}); }
    static PresenceError unknown_phrase(std::string phrase_id) {
        return PresenceError(Kind::UnknownPhrase, std::move(phrase_id));
    }
    static PresenceError room_full() { return PresenceError(Kind::RoomFull, {}); }

    Kind kind() const noexcept { return kind_; }
    // The refused phrase id, as received (UnknownPhrase).
    const std::string& phrase_id() const noexcept { return phrase_id_; }

    // "invalid nickname", "invalid avatar_id", "unknown phrase_id: <id>",
    // "room is full".
    std::string message() const;

private:
    PresenceError(Kind kind, std::string phrase_id) : kind_(kind), phrase_id_(std::move(phrase_id)) {}
    Kind kind_;
    std::string phrase_id_;
};

// A successful join.
struct Joined {
    std::string player_id;
    std::string nickname;  // as stored (trimmed)
    std::string avatar_id; // as stored (trimmed, lower case)
    // One Join for each player that was in the room before, in no order.
    std::vector<server::Join> snapshot;
    // Subscribed during the join, under the same lock as the snapshot, so
    // every message after the snapshot reaches it, the joiner's own Join
    // included. It also holds the room's handle.
    std::unique_ptr<Receiver> receiver;
    // The joiner's id as a key, to recognise its own Join.
    PlayerKey player{};
};

// Is this one of the six chat phrases? Byte for byte, no trimming.
bool chat_phrase_allowed(std::string_view phrase_id);

// Who holds a live connection, as far as what may end it. Kept with the
// connection because the connection may outlive its session: a session
// that expires here leaves its connection open, and a change on another
// server must still end it.
struct Holder {
    std::string digest;                   // of the session token: how other servers name it
    bool pupil = false;
    std::string user_id;                  // a staff account's; empty for a pupil
    std::string role;                     // as the connection was admitted
    std::optional<std::string> seat_code; // a pupil's seat, if it redeemed one
};

// One live connection, as copied for a judgment.
struct Connection {
    std::string token;
    std::string room_key;
    std::string player_id;
    Holder holder;
};

class Presence {
public:
    Presence() = default;
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    [[nodiscard]] std::expected<Joined, PresenceError> join_room(std::string_view room_key, std::string_view nickname,
                                                                 std::string_view avatar_id);
    void leave_room(std::string_view room_key, std::string_view player_id) EXCLUDES(rooms_mutex_);

    // Through the room's handle (what a connection holds) or its key. A
    // position that is not finite or out of bounds, a player who is not in
    // the room and a room that does not exist are ignored.
    [[nodiscard]] std::expected<void, PresenceError> move_player(Room& room, std::string_view player_id, float x,
                                                                 float y, float z, float rot_y,
                                                                 std::string_view hall_id);
    [[nodiscard]] std::expected<void, PresenceError> move_player(std::string_view room_key, std::string_view player_id,
                                                                 float x, float y, float z, float rot_y,
                                                                 std::string_view hall_id);
    [[nodiscard]] std::expected<void, PresenceError> chat_bubble(Room& room, std::string_view player_id,
                                                                 std::string_view phrase_id);
    [[nodiscard]] std::expected<void, PresenceError> chat_bubble(std::string_view room_key, std::string_view player_id,
                                                                 std::string_view phrase_id);
    [[nodiscard]] std::expected<void, PresenceError> apply_client_message(Room& room, std::string_view player_id,
                                                                          ClientMessage message);
    [[nodiscard]] std::expected<void, PresenceError> apply_client_message(std::string_view room_key,
                                                                          std::string_view player_id,
                                                                          ClientMessage message);

    std::shared_ptr<Room> find_room(std::string_view room_key) const EXCLUDES(rooms_mutex_);
    // Players in all rooms.
    std::size_t online_count() const { return online_.load(std::memory_order_relaxed); }

    // Records the session's live connection and who holds it: the holder is
    // what every later judgment of the connection goes by. An older entry of
    // the token is replaced: its kick signal fires and, when it names
    // another player, that player leaves.
    KickReceiver register_occupant(std::string token, std::string room_key, std::string player_id, Holder holder)
        EXCLUDES(occupants_mutex_, rooms_mutex_);
    // Removes the token's entry if it still names this player (not a newer
    // connection of the same session). Does not leave the room.
    void release_occupant(std::string_view token, std::string_view player_id) EXCLUDES(occupants_mutex_);
    // Ends the session's live connection, if any: its kick signal fires and
    // its player leaves.
    void evict_session(std::string_view token) EXCLUDES(occupants_mutex_, rooms_mutex_);
    // The room the session's live connection is in, if it has one.
    std::optional<std::string> room_of(std::string_view token) const EXCLUDES(occupants_mutex_);

    // The token of the live connection whose holder's digest this is.
    std::optional<std::string> token_with_digest(std::string_view digest) const EXCLUDES(occupants_mutex_);
    // The live connections that a change of the rows may end: every staff
    // account's, and those of pupils on a seat code whose token is not one
    // of `known` (what the caller judges through their sessions). One pass
    // under the occupants lock, copying only those.
    std::vector<Connection> connections_to_judge(const std::unordered_set<std::string_view>& known) const
        EXCLUDES(occupants_mutex_);
    // The live connections of a staff account.
    std::vector<Connection> connections_of_account(std::string_view user_id) const EXCLUDES(occupants_mutex_);
    // A staff connection judged by the role its account holds now, from what
    // was copied of it (`seen`): allowed, it holds its room with that role
    // from now on; refused, it ends. Nothing happens when the token's entry
    // is no longer that connection or no longer held with the role it was
    // judged against, so that a newer connection of the session, or the
    // judgment of a later read, is not undone.
    void judge_role(const Connection& seen, std::string_view role, bool allowed)
        EXCLUDES(occupants_mutex_, rooms_mutex_);
    // Ends every live connection of a staff account (it has been blocked).
    void evict_account(std::string_view user_id) EXCLUDES(occupants_mutex_, rooms_mutex_);

private:
    struct Occupant {
        std::string room_key;
        std::string player_id;
        KickSender kick;
        Holder holder;
    };
    template <class V> using Map = std::unordered_map<std::string, V, util::KeyedHash, std::equal_to<>>;

    static std::vector<server::Join> room_snapshot(const Room& room) REQUIRES(room.players_mutex_);
    // The connection taken out of the registry leaves its room; its kick
    // fires first.
    void end(Occupant taken) EXCLUDES(occupants_mutex_, rooms_mutex_);
    // Removes an entry and its digest; its kick is the caller's to fire,
    // once the lock is released.
    Occupant take_occupant(Map<Occupant>::iterator it) REQUIRES(occupants_mutex_);

    mutable util::Mutex rooms_mutex_; // "presence rooms lock"
    Map<std::shared_ptr<Room>> rooms_ GUARDED_BY(rooms_mutex_);
    mutable util::Mutex occupants_mutex_; // "presence occupants lock"
    Map<Occupant> occupants_ GUARDED_BY(occupants_mutex_);
    // The tokens of the entries by their holders' digests (those that have one).
    Map<std::string> tokens_by_digest_ GUARDED_BY(occupants_mutex_);
    std::atomic<std::size_t> online_{0};
};

} // namespace velmora::presence
