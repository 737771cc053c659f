#include "presence/presence.hpp"

namespace velmora::presence {

std::size_t Presence::online_count() const {
    std::lock_guard rooms(rooms_mutex_);
    std::size_t total = 0;
    for (const auto& [id, room] : rooms_) {
        std::lock_guard players(room->players_mutex);
        total += room->players.size();
    }
    return total;
}

} // namespace velmora::presence
