#pragma once
// What the stop's cut of a PostgreSQL connection sends to the server, and
// when (internal to src/db; postgres_connection.cpp).
//
// A cancel request names a backend, not a statement: the server cancels
// whatever that backend runs when the request reaches it. So a request is
// sent only for the call that is still under way when it goes out, and a
// call that ended meanwhile (its own answer came) is left alone, as is
// whatever the connection runs after it.

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "db/cancel_sender.hpp"
#include "util/thread_safety.hpp"

namespace velmora::db {

// What the cut of a connection needs beyond the connection itself, shared
// with its cancel requests on their way, which may outlive it.
class CancelTarget {
public:
    // `socket`: a duplicate of the connection's socket (or -1); `cancel`:
    // libpq's cancel handle for it, or null. Both are the target's own.
    CancelTarget(int socket, PGcancel* handle) : cancel(handle), socket_(socket) {}
    ~CancelTarget();
    CancelTarget(const CancelTarget&) = delete;
    CancelTarget& operator=(const CancelTarget&) = delete;

    // Through the duplicate: libpq may close its own descriptor on a
    // failure meanwhile, and its number may then belong to another file,
    // while the duplicate still names this socket until it is closed here.
    // Shut down, the socket fails every read and write at once, whichever
    // thread waits on it.
    void hang_up() noexcept;
    // As the connection closes; a request on its way hangs up on nothing.
    void close_socket() noexcept;
    // Hung up on or closed: nothing more is to be cancelled.
    bool ended() const noexcept { return hung_up.load() || closed_.load(); }

    PGcancel* const cancel; // the server's address and the backend's key
    // The number of the exchange that waits for the server (see
    // PgConnection::Exchange), 0 while none does.
    std::atomic<std::uint64_t> asking{0};
    std::atomic<bool> hung_up{false};

private:
    std::atomic<bool> closed_{false};
    util::Mutex mu_; // a hang-up never meets the closing of the socket
    int socket_ GUARDED_BY(mu_);
};

// Sends one cancel request for the target (PQcancel; a stand-in in tests).
using SendCancel = std::function<void(CancelTarget&)>;
void send_cancel(CancelTarget& target);

// The cut's requests for the connection of `target`, which found exchange
// `call` under way. Each turn (the sender's pause apart) looks at what is
// under way: the call found at the last look, still the same, is cancelled
// (the first turn's is `call`); one that ended is not, and one that began
// since is looked at again a pause later. So a request that reached the
// server before its statement (sent just before the cut, held up on its
// way) is sent again, and a statement that the connection runs after the
// cut (its request going on, see Connection::cut_short) is cancelled only
// if it still waits a pause later. When the answer is not awaited (the
// database answers nothing) the connection is hung up on once the first
// request is out: the call fails then, and the stop, which waits for the
// connection, has not ended before the request went out. The turns end
// when the connection is hung up on or closed.
CancelSender::Attempt cancel_attempt(std::shared_ptr<CancelTarget> target, std::uint64_t call, bool answer_awaited,
                                     SendCancel send = send_cancel);

} // namespace velmora::db
