#pragma once
// The in-memory presence registry: rooms keyed by group id, each with its
// players, and the occupants (which room a session token is in).
// Lock order: the rooms lock first, then one room's players lock.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmora::presence {

struct Player {
    std::string player_id;
    std::string nickname;
    std::string avatar_id;
};

struct Room {
    mutable std::mutex players_mutex;
    std::unordered_map<std::string, Player> players;
};

class Presence {
public:
    Presence() = default;
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    // Total number of players over all rooms.
    std::size_t online_count() const;

private:
    mutable std::mutex rooms_mutex_;
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;
    mutable std::mutex occupants_mutex_;
    std::unordered_map<std::string, std::string> occupants_;
};

} // namespace velmora::presence
