#pragma once
// The monotonic clock behind every expiry and rate-limit window. Tests hand
// in their own clock to step time without sleeping.

#include <chrono>
#include <functional>

namespace velmora::auth {

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

inline Clock steady_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

} // namespace velmora::auth
