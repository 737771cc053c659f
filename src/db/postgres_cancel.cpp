#include "db/postgres_cancel.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace velmora::db {

CancelTarget::~CancelTarget() {
    close_socket();
    PQfreeCancel(cancel);
}

void CancelTarget::hang_up() noexcept {
    hung_up.store(true);
    util::MutexLock lk(mu_);
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void CancelTarget::close_socket() noexcept {
    closed_.store(true);
    util::MutexLock lk(mu_);
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

void send_cancel(CancelTarget& target) {
    // libpq's message of a request that failed; the call still waiting is
    // asked again, or hung up on, and the pool's hang-up ends it at the
    // latest.
    char message[256];
    (void)PQcancel(target.cancel, message, sizeof message);
}

CancelSender::Attempt cancel_attempt(std::shared_ptr<CancelTarget> target, std::uint64_t call, bool answer_awaited,
                                     SendCancel send) {
    return [target = std::move(target), seen = call, answer_awaited, send = std::move(send)]() mutable {
        if (target->ended()) return false;
        const std::uint64_t now = target->asking.load();
        if (now != 0 && now == seen) send(*target);
        if (!answer_awaited) {
            target->hang_up();
            return false;
        }
        seen = now;
        return true;
    };
}

} // namespace velmora::db
