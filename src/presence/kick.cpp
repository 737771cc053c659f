/*
 * Joins a sending and a receiving end through one shared state, so that firing and registering a
 * callback may come in either order. Both check the fired flag under the state's lock: fire()
 * posts a callback registered before it, and on_kick() posts its own when the signal has already
 * fired.
 */
#include "presence/kick.hpp"

#include "util/thread_safety.hpp"

namespace velmora::presence {

namespace detail {
struct KickState {
    util::Mutex mutex;
    bool fired GUARDED_BY(mutex) = false;
    std::shared_ptr<util::Executor> executor GUARDED_BY(mutex);
    std::function<void()> kicked GUARDED_BY(mutex);
};
} // namespace detail

KickSender& KickSender::operator=(KickSender&& other) noexcept {
    if (this != &other) {
        // The signal held so far loses its sender here, which counts as firing it.
        fire();
        state_ = std::move(other.state_);
    }
    return *this;
}

void KickSender::fire() {
    if (!state_) return;
    std::shared_ptr<util::Executor> executor;
    std::function<void()> kicked;
    {
        util::MutexLock lock(state_->mutex);
        if (!state_->fired) {
            state_->fired = true;
            // Moved out, so the state no longer keeps alive the executor or what the callback
            // captured.
            executor = std::move(state_->executor);
            kicked = std::move(state_->kicked);
        }
    }
    state_.reset();
    // Posted outside the lock: the receiver may be taking it on its thread.
    if (executor && kicked) executor->post(std::move(kicked));
}

void KickReceiver::on_kick(std::shared_ptr<util::Executor> executor, std::function<void()> kicked) {
    if (!state_ || !executor) return;
    {
        util::MutexLock lock(state_->mutex);
        if (!state_->fired) {
            // Registering again before the signal fires replaces the earlier callback, which then
            // never runs.
            state_->executor = std::move(executor);
            state_->kicked = std::move(kicked);
            return;
        }
    }
    executor->post(std::move(kicked));
}

bool KickReceiver::kicked() const {
    if (!state_) return false;
    util::MutexLock lock(state_->mutex);
    return state_->fired;
}

std::pair<KickSender, KickReceiver> make_kick_signal() {
    auto state = std::make_shared<detail::KickState>();
    return {KickSender(state), KickReceiver(state)};
}

} // namespace velmora::presence
