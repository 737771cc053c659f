#pragma once
// One live room: its players and its broadcast channel.
//
// The channel is a ring of the room's last 256 messages, numbered by a
// sequence; every receiver keeps its own cursor into it. A message is
// written to JSON once and its bytes are shared by all receivers. A send
// never waits for anyone: it stores the message over the oldest one and
// wakes each thread that has receivers of the room with one task, however
// many of them live there. A receiver that falls more than 256 messages
// behind has lost position updates and chat phrases; before it goes on,
// its client's list of players is put right (see Receiver::poll).
//
// Locks, in the order they may be taken:
// 1. the rooms lock of the registry (Presence) may be held while one
//    room's players lock is taken;
// 2. the players lock ("presence players lock") guards the players and the
//    order of the sends: every send and every subscription happens under
//    it, so a snapshot taken under it and the cursor set with it agree
//    exactly;
// 3. the ring lock guards the ring's slots and the wake groups' pending
//    flags; senders take it inside the players lock, receivers alone.
// No lock is held while a task is posted or a receiver's callback runs.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/executor.hpp"
#include "util/thread_safety.hpp"
#include "util/uuid.hpp"

namespace velmora::presence {

// A player id (a random version-4 UUID) as its 16 bytes: the key of the
// players map and what a receiver's roster records, a third of the text's
// size.
using PlayerKey = util::UuidBytes;

// The key of a player id; nothing for a text that is no UUID.
inline std::optional<PlayerKey> player_key(std::string_view player_id) { return util::parse_uuid(player_id); }
inline std::string player_id_text(const PlayerKey& key) { return util::uuid_text(key); }

struct PlayerKeyHash {
    // The ids are random, so any eight of their bytes make a good hash.
    std::size_t operator()(const PlayerKey& k) const noexcept {
        std::uint64_t h = 0;
        std::memcpy(&h, k.data(), sizeof h);
        return static_cast<std::size_t>(h);
    }
};

// A member of a room.
struct Player {
    std::string nickname;  // trimmed, 1 to 24 characters
    std::string avatar_id; // one letter a to r
    float x = 0, y = 0, z = 0, rot_y = 0;
    bool posed = false;    // true from the first accepted position update on
    std::string hall_id;   // the last reported hall, empty when none was valid
};

// A set of players (the players a client has been told of: snapshot,
// Joins, Leaves) as an immutable value. Every receiver of a room keeps one,
// and in a room of 500 they are nearly all the same set; so a set is shared,
// never copied: a change makes a new set that shares all but one of the old
// one's sixteen buckets (the ids are random, so the first byte spreads them
// evenly), and a copy is a pointer.
class Roster {
public:
    bool contains(const PlayerKey& player) const;
    std::size_t size() const;
    // This set with the player added or removed; this one stays as it is.
    [[nodiscard]] Roster with(const PlayerKey& player) const;
    [[nodiscard]] Roster without(const PlayerKey& player) const;
    template <class F> void for_each(F&& f) const {
        if (!buckets_) return;
        for (const auto& bucket : *buckets_)
            if (bucket)
                for (const PlayerKey& k : *bucket) f(k);
    }

private:
    static constexpr std::size_t bucket_count = 16;
    using Bucket = std::vector<PlayerKey>; // sorted
    using Buckets = std::array<std::shared_ptr<const Bucket>, bucket_count>;
    static std::size_t bucket_of(const PlayerKey& player) { return player[0] % bucket_count; }
    Roster changed(const PlayerKey& player, Bucket bucket) const;

    std::shared_ptr<const Buckets> buckets_; // null: empty
};

// One message of a room's channel.
struct Broadcast {
    enum class Kind : std::uint8_t { Join, Leave, Other };
    Kind kind = Kind::Other;
    PlayerKey player{};  // the player the message is about
    std::string text;    // the ServerMessage as one compact JSON text
    // For a Join or Leave of the channel: the room's players once it has been
    // sent, which is what a receiver's client knows once it has read it. Not
    // set for the messages made for one receiver alone.
    std::optional<Roster> roster;
};
using BroadcastPtr = std::shared_ptr<const Broadcast>;

class Receiver;
class Room;

namespace detail {
// The receivers of one room that live on one executor's thread.
struct WakeGroup {
    std::shared_ptr<util::Executor> executor;
    // Under the ring lock:
    bool wake_pending = false;
    std::size_t member_count = 0;
    // On the executor's thread only:
    std::vector<Receiver*> members;
    int iterating = 0;
    bool holes = false;
};
} // namespace detail

// Wake-ups queued under the locks, posted once the locks are released.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() { post(); }
    void post();

private:
    friend class Room;
    struct Wake {
        std::shared_ptr<Room> room;
        detail::WakeGroup* group;
    };
    std::vector<Wake> wakes_;
};

class Room : public std::enable_shared_from_this<Room> {
public:
    static constexpr std::size_t channel_capacity = 256;

    explicit Room(std::string key) : key_(std::move(key)) {}
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    const std::string& key() const { return key_; }

private:
    friend class Presence;
    friend class Receiver;
    friend class Wakeups;

    using WakeGroup = detail::WakeGroup;

    // Players lock held: stores the message and queues one wake-up per
    // thread whose receivers have not been woken for an earlier one yet.
    void send_locked(BroadcastPtr message, Wakeups& wakeups) REQUIRES(players_mutex_) EXCLUDES(ring_mutex_);
    // Players lock held, no players left: receivers see the end once they
    // have read what is still kept.
    void close_locked(Wakeups& wakeups) REQUIRES(players_mutex_) EXCLUDES(ring_mutex_);
    // Players lock held: the sequence number the next message will get.
    std::uint64_t head_locked() const REQUIRES(players_mutex_) { return head_.load(std::memory_order_relaxed); }
    // On the group's thread.
    void run_wake(WakeGroup* group) EXCLUDES(ring_mutex_);
    WakeGroup* group_for(const std::shared_ptr<util::Executor>& executor) REQUIRES(ring_mutex_);

    const std::string key_;

    util::Mutex players_mutex_; // "presence players lock"
    std::unordered_map<PlayerKey, Player, PlayerKeyHash> players_ GUARDED_BY(players_mutex_);
    Roster roster_ GUARDED_BY(players_mutex_); // the keys of players_, shared with the messages

    util::Mutex ring_mutex_ ACQUIRED_AFTER(players_mutex_); // "presence ring lock"
    std::array<BroadcastPtr, channel_capacity> ring_ GUARDED_BY(ring_mutex_);
    // Written under both locks; read by a receiver's thread without them to
    // decide whether it is worth waking.
    std::atomic<std::uint64_t> head_{0};
    std::atomic<bool> closed_{false};
    std::vector<std::unique_ptr<WakeGroup>> groups_ GUARDED_BY(ring_mutex_); // never shrinks
};

// A receiving end of a room's channel: a cursor into the ring and the roster
// of what its client has been told. Made by the join under the players lock;
// from attach on it belongs to one thread.
class Receiver {
public:
    Receiver(std::shared_ptr<Room> room, std::uint64_t cursor, Roster roster)
        : room_(std::move(room)), cursor_(cursor), roster_(std::move(roster)) {}
    ~Receiver() { detach(); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The room's handle, kept so that messages need no look-up by key.
    const std::shared_ptr<Room>& room() const { return room_; }
    // The players the client has been told of, up to what has been polled.
    const Roster& roster() const { return roster_; }

    // Be woken on the executor's thread: `ready` runs there whenever the
    // channel holds something this receiver has not read (a message, or the
    // end). Called on that thread; so are poll and detach from then on.
    void attach(std::shared_ptr<util::Executor> executor, std::function<void()> ready);
    void detach();

    enum class Poll { Messages, Empty, Closed };
    // Moves up to `max` unread messages into `out`, oldest first. A receiver
    // that fell behind the ring first gets, made for it alone, a Join for
    // each present player its client does not know and a Leave for each
    // known player who is gone, and goes on with the newest message. Closed
    // once the room has ended and everything kept has been read.
    Poll poll(std::vector<BroadcastPtr>& out, std::size_t max);

private:
    friend class Room;
    void resynchronise(std::vector<BroadcastPtr>& out);

    std::shared_ptr<Room> room_;
    std::uint64_t cursor_;
    Roster roster_;
    detail::WakeGroup* group_ = nullptr;
    std::function<void()> ready_;
};

} // namespace velmora::presence
