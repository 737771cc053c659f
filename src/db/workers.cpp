#include "db/workers.hpp"

#include <exception>
#include <string>

#include "log/log.hpp"

namespace velmora::db {
namespace {

thread_local const Workers* t_current = nullptr;

} // namespace

Workers::Workers(std::size_t max_threads, std::function<void()> after_job, ThreadStarter start)
    : max_threads_(max_threads ? max_threads : 1), after_job_(std::move(after_job)),
      start_(start ? std::move(start) : [](std::function<void()> body) { return std::thread(std::move(body)); }) {
    util::MutexLock lk(mu_);
    // Asleep from the start: it waits for the first job.
    Thread* first = threads_.emplace_back(std::make_unique<Thread>()).get();
    sleeping_.push_back(first);
    try {
        first->thread = start_([this, first] { run(*first, true); });
    } catch (...) {
        sleeping_.clear();
        threads_.clear();
        throw;
    }
    started_ = 1;
}

Workers::~Workers() {
    std::vector<Thread*> sleeping;
    std::vector<std::unique_ptr<Thread>> threads;
    {
        util::MutexLock lk(mu_);
        stopping_ = true;
        sleeping.swap(sleeping_);
        // No post() runs once destruction has begun, so no thread is added.
        threads.swap(threads_);
    }
    // An empty hand-off tells a sleeping thread to end; the others end when
    // they find the queue empty.
    for (Thread* t : sleeping) t->wake.release();
    for (auto& t : threads) t->thread.join();
}

const Workers* Workers::current() noexcept { return t_current; }

std::size_t Workers::threads() const {
    util::MutexLock lk(mu_);
    return started_;
}

std::size_t Workers::sleeping() const {
    util::MutexLock lk(mu_);
    return sleeping_.size();
}

void Workers::post(Job job) {
    util::MutexLock lk(mu_);
    if (!sleeping_.empty()) {
        Thread* t = sleeping_.back();
        sleeping_.pop_back();
        t->handed = std::move(job);
        lk.unlock();
        t->wake.release();
        return;
    }
    if (started_ < max_threads_) {
        // Started under the lock: it happens at most max_threads times, and
        // the destructor then finds every thread in the list. The job goes
        // with the thread; it comes back should the system refuse the
        // thread, and waits for one of the others (all busy), which takes it
        // when done.
        Thread* t = threads_.emplace_back(std::make_unique<Thread>()).get();
        t->handed = std::move(job);
        try {
            t->thread = start_([this, t] { run(*t, false); });
            ++started_;
            return;
        } catch (const std::exception& e) {
            log::warn("velmora::db::workers", "cannot start another worker thread; the job waits for a busy one",
                      {{"threads", static_cast<unsigned long long>(started_)}, {"error", e.what()}});
            job = std::move(t->handed);
            threads_.pop_back();
        }
    }
    queue_.push_back(std::move(job));
}

void Workers::run_one(Job& job) noexcept {
    try {
        job();
    } catch (const std::exception& e) {
        log::error("velmora::db::workers", "job failed", {{"error", e.what()}});
    } catch (...) {
        log::error("velmora::db::workers", "job failed", {{"error", "unknown exception"}});
    }
    job = nullptr; // what the job holds goes now, on this thread
    if (after_job_) after_job_();
}

void Workers::run(Thread& self, bool asleep) {
    t_current = this;
    // The first job: handed over while asleep, or by post() before it
    // started the thread.
    if (asleep) self.wake.acquire();
    Job job = std::move(self.handed);
    self.handed = nullptr;
    if (!job) return;
    for (;;) {
        run_one(job);
        {
            util::MutexLock lk(mu_);
            if (!queue_.empty()) {
                job = std::move(queue_.front());
                queue_.pop_front();
            } else if (stopping_) {
                return;
            } else {
                sleeping_.push_back(&self);
                lk.unlock();
                self.wake.acquire();
                job = std::move(self.handed);
                self.handed = nullptr;
                if (!job) return;
            }
        }
    }
}

} // namespace velmora::db
