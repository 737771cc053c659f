// Any bytes as a frame from the game client on the room WebSocket: no crash,
// and a message that reads writes back to text that reads as the same
// message (unless a coordinate overflowed to infinity, which JSON cannot
// write).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "presence/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = velmora::presence::read_client_message(text);
    if (!m) {
        (void)m.error().text();
        return 0;
    }
    if (const auto* pos = std::get_if<velmora::presence::client::PositionUpdate>(&*m))
        if (!std::isfinite(pos->x) || !std::isfinite(pos->y) || !std::isfinite(pos->z) || !std::isfinite(pos->rot_y))
            return 0;
    const std::string once = velmora::json::write_tagged(*m);
    auto again = velmora::presence::read_client_message(once);
    if (!again || again->index() != m->index()) std::abort();
    if (velmora::json::write_tagged(*again) != once) std::abort();
    return 0;
}
