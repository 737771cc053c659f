#pragma once
// Gives the allocator's free memory back to the system once a burst of work
// is over. glibc keeps what a thread frees in that thread's heap for its
// next allocations, and hands back only a heap's free top: the memory of a
// burst (a queue of logins, thousands of room sockets) stays in the middle
// of the heaps of every thread it touched, between the few blocks that
// outlive it, long after the burst. malloc_trim hands those free pages back;
// it walks every heap with its lock held, so it runs when a burst has
// drained, not after every answer, and at most once per interval.
//
// Whoever sees a burst end calls request(); the trim runs on the trimmer's
// own thread a moment later (the last answers and connections of the burst
// are freed meanwhile), and requests that arrive while one waits are the
// same trim.
//
// Locking: mutex_ guards the request state; the trim runs without it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "util/thread_safety.hpp"
#include "util/thread_starter.hpp"

namespace velmora::util {

class HeapTrimmer {
public:
    using Clock = std::chrono::steady_clock;
    struct Timing {
        // From the first request until its trim.
        std::chrono::milliseconds settle = std::chrono::seconds(1);
        // Between the start of one trim and the next.
        std::chrono::milliseconds min_interval = std::chrono::seconds(5);
    };
    using Trim = std::function<void()>;

    // A trimmer with its thread running, started through `start` (empty:
    // std::thread's own); when the system refuses the thread, its reason.
    // It trims with malloc_trim(0), timed as Timing says by default ...
    [[nodiscard]] static std::expected<std::unique_ptr<HeapTrimmer>, std::string> start(
        ThreadStarter::Start start = {});
    // ... or with `trim` when given (a test counts them).
    [[nodiscard]] static std::expected<std::unique_ptr<HeapTrimmer>, std::string> start(
        Timing timing, Trim trim, ThreadStarter::Start start = {});
    // A trim still waiting is dropped; one running is waited for.
    ~HeapTrimmer();
    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;

    // A burst is over. Returns at once, from any thread.
    void request() EXCLUDES(mutex_);
    // Trims that have run so far.
    std::size_t trims() const EXCLUDES(mutex_);

private:
    HeapTrimmer(Timing timing, Trim trim);
    void run() EXCLUDES(mutex_);

    const Timing timing_;
    const Trim trim_;
    mutable Mutex mutex_;
    CondVar wake_;
    std::optional<Clock::time_point> requested_ GUARDED_BY(mutex_); // the first request not yet trimmed for
    std::optional<Clock::time_point> last_trim_ GUARDED_BY(mutex_);
    std::size_t trims_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_; // started once the rest exists
};

} // namespace velmora::util
