#pragma once
// Internal to the http module: the threads on which handlers that block
// (on the database, the disk, a service they call) run, so that the I/O
// threads never wait; and, with one thread, the HTTP client's name look-ups.
//
// The thread that went idle last takes the next job (last in, first out),
// and a thread is started only when a job finds none idle. A steady, light
// load so runs on the few threads it needs, and the others stay asleep and
// untouched. Each thread keeps memory of its own in the allocator: glibc's
// cache of the blocks it freed, the heap it is bound to, the touched pages
// of its stack. A pool that woke its threads in turn ran a share of every
// load on each of its 64 threads, and a steady school mix left its memory
// behind in 64 of those caches, growing for hours. Under a burst the pool
// still grows to its limit; beyond the limit jobs wait in their order.
//
// The first thread starts with the pool, so there is always one: a job for
// which a new thread cannot be started (the system refuses one) waits in
// the queue for a thread that is busy, and the pool goes on with the
// threads it has (util/thread_starter.hpp).
//
// A job is told whether it waited in the queue (util::JobTurn), for the
// server to see whether its client had to wait; with its first thread
// always there, the pool never refuses one.
//
// Locking: mutex_ guards the queue, the idle stack and the threads; a job
// runs without it, and nothing is logged while it is held.

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "util/job.hpp"
#include "util/thread_safety.hpp"
#include "util/thread_starter.hpp"

namespace velmora::http {

class BlockingPool {
public:
    using Job = util::Job;
    // Starts a thread running the body; throws std::system_error when the
    // system refuses, as std::thread does (tests make it refuse).
    using ThreadStarter = util::ThreadStarter::Start;

    // Throws std::system_error when not even the first thread can start.
    explicit BlockingPool(std::size_t max_threads, ThreadStarter start = {});
    // join()
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on an idle thread, a new one while there are fewer than the
    // limit, or once a thread is free. A job must not throw.
    void post(Job job) EXCLUDES(mutex_);
    // Lets the jobs posted so far finish and ends the threads. Jobs posted
    // after it has begun run only while a thread is still at work.
    void join() EXCLUDES(mutex_);
    // The threads started so far (the first starts with the pool).
    std::size_t threads() const EXCLUDES(mutex_);
    // Those of them waiting for a job.
    std::size_t idle_threads() const EXCLUDES(mutex_);

private:
    struct Worker {
        util::CondVar wake;
        std::optional<Job> job; // handed over by post() while idle
        std::thread thread;
    };
    // `job`: the first job of a thread started for it; none for the first
    // thread, which starts idle.
    void run(Worker& self, Job job) EXCLUDES(mutex_);

    mutable util::Mutex mutex_;
    util::ThreadStarter starter_ GUARDED_BY(mutex_);
    std::list<Worker> workers_ GUARDED_BY(mutex_); // stable addresses
    std::vector<Worker*> idle_ GUARDED_BY(mutex_); // the last to go idle at the back
    std::deque<Job> queue_ GUARDED_BY(mutex_);     // jobs no thread was free for
    bool stopping_ GUARDED_BY(mutex_) = false;
};

} // namespace velmora::http
