#pragma once
// The kick signal of a room connection: a one-shot signal without a value.
// The occupant entry holds the sending end; the connection holds the
// receiving end and ends when the signal fires or the sending end is
// dropped (its entry was replaced or removed). Either end may be used from
// any thread; the connection's callback runs on its own thread.

#include <functional>
#include <memory>
#include <utility>

#include "util/executor.hpp"

namespace velmora::presence {

namespace detail {
struct KickState;
}

class KickSender {
public:
    KickSender() = default;
    explicit KickSender(std::shared_ptr<detail::KickState> state) : state_(std::move(state)) {}
    KickSender(KickSender&&) noexcept = default;
    KickSender& operator=(KickSender&& other) noexcept;
    KickSender(const KickSender&) = delete;
    KickSender& operator=(const KickSender&) = delete;
    // Dropping the sending end counts as firing it.
    ~KickSender() { fire(); }

    // Fires once; later calls, and a receiving end that is gone, change nothing.
    void fire();

private:
    std::shared_ptr<detail::KickState> state_;
};

class KickReceiver {
public:
    KickReceiver() = default;
    explicit KickReceiver(std::shared_ptr<detail::KickState> state) : state_(std::move(state)) {}

    // Runs `kicked` once, posted to the executor, when the signal fires or
    // its sending end goes; at once (posted) when that has happened already.
    void on_kick(std::shared_ptr<util::Executor> executor, std::function<void()> kicked);
    bool kicked() const;

private:
    std::shared_ptr<detail::KickState> state_;
};

std::pair<KickSender, KickReceiver> make_kick_signal();

} // namespace velmora::presence
