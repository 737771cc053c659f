#pragma once
// Bringing a shared bound forward (a deadline, a grace), however many
// threads do so at once: the value only ever goes down.

#include <atomic>

namespace velmora::util {

// Lowers the value to `to`, never raises it, whatever other threads store.
template <class T> void lower(std::atomic<T>& value, T to) {
    for (T now = value.load(); to < now && !value.compare_exchange_weak(now, to);) {}
}

} // namespace velmora::util
