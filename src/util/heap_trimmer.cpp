/*
 * Runs one background thread that sleeps until a request is recorded, waits for its due time and
 * then trims. request() and the destructor only change state under the mutex and wake the thread;
 * run() makes every decision.
 */
#include "util/heap_trimmer.hpp"

#include <algorithm>
#include <utility>

#include <malloc.h>

namespace velmora::util {

std::expected<std::unique_ptr<HeapTrimmer>, std::string> HeapTrimmer::start(ThreadStarter::Start start) {
    return HeapTrimmer::start(Timing{}, {}, std::move(start));
}

std::expected<std::unique_ptr<HeapTrimmer>, std::string> HeapTrimmer::start(Timing timing, Trim trim,
                                                                            ThreadStarter::Start start) {
    std::unique_ptr<HeapTrimmer> trimmer(new HeapTrimmer(timing, std::move(trim)));
    // The thread holds a plain pointer, which stays valid because the destructor joins before the
    // members go. If no thread started, thread_ is not joinable and the destructor skips the join.
    auto thread = start_thread(start, [t = trimmer.get()] { t->run(); });
    if (!thread) return std::unexpected("cannot start the heap trimmer's thread: " + thread.error());
    trimmer->thread_ = std::move(*thread);
    return trimmer;
}

HeapTrimmer::HeapTrimmer(Timing timing, Trim trim)
    : timing_(timing), trim_(trim ? std::move(trim) : Trim([] { malloc_trim(0); })) {}

HeapTrimmer::~HeapTrimmer() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HeapTrimmer::request() {
    {
        MutexLock lock(mutex_);
        if (requested_) return; // the trim on its way is this one's too
        requested_ = Clock::now();
    }
    wake_.notify_all();
}

std::size_t HeapTrimmer::trims() const {
    MutexLock lock(mutex_);
    return trims_;
}

void HeapTrimmer::run() {
    MutexLock lock(mutex_);
    for (;;) {
        while (!stopping_ && !requested_) wake_.wait(mutex_);
        if (stopping_) return;
        Clock::time_point due = *requested_ + timing_.settle;
        // With the default timing, a trim begun at 0 s and a request at 2 s give max(3 s, 5 s), so
        // the next trim is due at 5 s.
        if (last_trim_) due = std::max(due, *last_trim_ + timing_.min_interval);
        if (Clock::now() < due) {
            wake_.wait_until(mutex_, due);
            continue; // woken early, or by the stop: look again
        }
        // Requests from here on are freed after this trim has begun: they
        // wait for the next one.
        requested_.reset();
        last_trim_ = Clock::now();
        // Unlocked, so that request() and trims() need not wait for a slow trim.
        lock.unlock();
        trim_();
        lock.lock();
        ++trims_;
    }
}

} // namespace velmora::util
