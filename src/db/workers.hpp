#pragma once
// Threads that run jobs handed to them from other threads (internal to
// src/db; Db::post is the way in).
//
// Jobs wait in one queue, in the order they came. A thread that finishes a
// job takes the next one at once, without sleeping, so a busy thread drains
// the queue at the cost of a lock per job; only a thread with nothing to do
// sleeps, and a job that arrives while one sleeps is handed straight to the
// thread that went to sleep last (its caches are the warmest), which alone is
// woken. Threads are started as jobs need them, up to the limit; the first
// starts with the Workers, so there is always one: a job for which the
// system refuses a new thread waits in the queue for a busy one
// (util/thread_starter.hpp), and no job is ever refused. A job is told
// whether it waited in the queue (util::JobTurn).
//
// after_job runs on the worker thread after every job (the database gives
// back the connection the job used). A job that throws is logged; the
// thread goes on with the next.
//
// Locks: mu_ guards the queue, the sleeping list and the thread list; it is
// never held while a job or after_job runs, while a thread is woken, nor
// while anything is logged.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "util/job.hpp"
#include "util/thread_safety.hpp"
#include "util/thread_starter.hpp"

namespace velmora::db {

class Workers {
public:
    using Job = util::Job;
    // Starts a thread running the body; throws when the system refuses, as
    // std::thread does (tests make it refuse).
    using ThreadStarter = util::ThreadStarter::Start;

    // Throws std::system_error when not even the first thread can start.
    Workers(std::size_t max_threads, std::function<void()> after_job = {}, ThreadStarter start = {});
    // Runs every job already queued, then ends the threads. No job may be
    // posted once destruction has begun.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Queue the job; it runs on one of the threads, never on the caller's.
    // Never blocks for longer than the lock.
    void post(Job job);

    // The Workers whose thread the caller is, or nullptr.
    static const Workers* current() noexcept;

    // Threads started so far, and those of them asleep (for tests).
    std::size_t threads() const;
    std::size_t sleeping() const;

private:
    struct Thread {
        std::binary_semaphore wake{0};
        Job handed; // given to this thread while it slept; empty: stop
        std::thread thread;
    };

    // `job`: the first job of a thread started for it; none for the first
    // thread, which starts on the sleeping list.
    void run(Thread& self, Job job);
    void run_one(Job& job, util::JobTurn turn) noexcept;

    const std::function<void()> after_job_;

    mutable util::Mutex mu_;
    util::ThreadStarter starter_ GUARDED_BY(mu_);
    std::deque<Job> queue_ GUARDED_BY(mu_);
    std::vector<Thread*> sleeping_ GUARDED_BY(mu_); // the last went to sleep last
    std::vector<std::unique_ptr<Thread>> threads_ GUARDED_BY(mu_);
    bool stopping_ GUARDED_BY(mu_) = false;
};

} // namespace velmora::db
