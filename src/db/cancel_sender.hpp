#pragma once
// Threads for requests that may block for as long as the network lets them
// and that nothing may wait for (internal to src/db): PostgreSQL's cancel
// requests at a stop, and the stop's look at whether the database answers
// (postgres_connection.cpp).
//
// libpq 15 sends a cancel request only in a blocking way (PQcancel: a
// connect to the server, the request, a wait until the server closes), and
// on a network that went silent that takes as long as the system's own
// time-outs, minutes. So each attempt runs on a thread of this sender, and
// nobody waits for it: not the stop, not an I/O thread, not the destructor.
// A thread still in an attempt when the sender is destroyed ends after it
// (or with the process); what it uses it holds itself.
//
// The threads are held in reserve: reserve() starts them before they are
// needed (the first with the pool, one more as each connection opens, up to
// the limit: one per connection that may be cut at once), because at a stop
// the system may refuse a new one, and a cancel that cannot be sent leaves
// a statement running in the server. post() never starts a thread: an
// attempt waits for one of the threads there are, and is refused only when
// there is none. An attempt that asks to be tried again goes back to the
// queue behind the others, due a pause later.
//
// Locks: one mutex guards the queue and the thread counts; it is never held
// while an attempt runs or while anything is logged.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/thread_starter.hpp"

namespace velmora::db {

class CancelSender {
public:
    // One request; true when it is to be tried again after a pause.
    using Attempt = std::function<bool()>;

    explicit CancelSender(std::size_t max_threads, util::ThreadStarter::Start start = {});
    // Drops the attempts not begun and ends the idle threads; waits for none.
    ~CancelSender();
    CancelSender(const CancelSender&) = delete;
    CancelSender& operator=(const CancelSender&) = delete;

    // Start threads until `threads` of them (at most the limit) have been
    // started. When the system refuses one, its reason: the attempts then
    // share the threads there are.
    [[nodiscard]] std::optional<std::string> reserve(std::size_t threads);

    // Queue the attempt for a thread of the reserve; returns at once, and
    // starts no thread. False when no thread can take it: none was ever
    // started, or the sender ends.
    [[nodiscard]] bool post(Attempt attempt);

    // The pause before an attempt is tried again.
    static constexpr auto kAgainAfter = std::chrono::milliseconds(200);

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
};

} // namespace velmora::db
