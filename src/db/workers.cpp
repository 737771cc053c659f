#include "db/workers.hpp"

#include <exception>
#include <optional>
#include <string>

#include "log/log.hpp"

namespace velmora::db {
namespace {

thread_local const Workers* t_current = nullptr;

} // namespace

Workers::Workers(std::size_t max_threads, std::function<void()> after_job, ThreadStarter start)
    : after_job_(std::move(after_job)), starter_(max_threads, std::move(start)) {
    util::MutexLock lk(mu_);
    // Asleep from the start: it waits for the first job.
    Thread* first = threads_.emplace_back(std::make_unique<Thread>()).get();
    sleeping_.push_back(first);
    try {
        first->thread = starter_.first([this, first] { run(*first, nullptr); });
    } catch (...) {
        sleeping_.clear();
        threads_.clear();
        throw;
    }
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
    return starter_.started();
}

std::size_t Workers::sleeping() const {
    util::MutexLock lk(mu_);
    return sleeping_.size();
}

void Workers::post(Job job) {
    std::optional<std::string> refused;
    std::size_t threads = 0;
    {
        util::MutexLock lk(mu_);
        if (!sleeping_.empty()) {
            Thread* t = sleeping_.back();
            sleeping_.pop_back();
            t->handed = std::move(job);
            lk.unlock();
            t->wake.release();
            return;
        }
        if (!starter_.at_limit()) {
            // Started under the lock: it happens at most max_threads times,
            // and the destructor then finds every thread in the list. The job
            // goes with the thread; should the system refuse the thread, it
            // waits for one of the others (all busy), which takes it when
            // done.
            Thread* t = threads_.emplace_back(std::make_unique<Thread>()).get();
            auto started = starter_.another(job, [this, t](Job first) { run(*t, std::move(first)); });
            if (started) {
                t->thread = std::move(*started);
                return;
            }
            threads_.pop_back();
            refused = std::move(started.error());
            threads = starter_.started();
        }
        queue_.push_back(std::move(job));
        if (!refused) return;
    }
    log::warn("velmora::db::workers", "cannot start another worker thread; the job waits for a busy one",
              {{"threads", static_cast<unsigned long long>(threads)}, {"error", *refused}});
}

void Workers::run_one(Job& job, util::JobTurn turn) noexcept {
    try {
        job(turn);
    } catch (const std::exception& e) {
        log::error("velmora::db::workers", "job failed", {{"error", e.what()}});
    } catch (...) {
        log::error("velmora::db::workers", "job failed", {{"error", "unknown exception"}});
    }
    job = nullptr; // what the job holds goes now, on this thread
    if (after_job_) after_job_();
}

void Workers::run(Thread& self, Job job) {
    t_current = this;
    util::JobTurn turn = util::JobTurn::at_once;
    for (;;) {
        if (!job) {
            // Handed over while asleep; none: stopping.
            self.wake.acquire();
            job = std::move(self.handed);
            self.handed = nullptr;
            if (!job) return;
            turn = util::JobTurn::at_once;
        }
        run_one(job, turn);
        util::MutexLock lk(mu_);
        if (!queue_.empty()) {
            job = std::move(queue_.front());
            queue_.pop_front();
            turn = util::JobTurn::after_waiting;
        } else if (stopping_) {
            return;
        } else {
            sleeping_.push_back(&self);
        }
    }
}

} // namespace velmora::db
