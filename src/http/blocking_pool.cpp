#include "http/blocking_pool.hpp"

#include <optional>
#include <string>
#include <utility>

#include "log/log.hpp"

namespace velmora::http {

BlockingPool::BlockingPool(std::size_t max_threads, ThreadStarter start) : starter_(max_threads, std::move(start)) {
    util::MutexLock lock(mutex_);
    // Idle from the start: it waits for the first job.
    Worker& first = workers_.emplace_back();
    idle_.push_back(&first);
    try {
        first.thread = starter_.first([this, &first] { run(first, nullptr); });
    } catch (...) {
        idle_.clear();
        workers_.clear();
        throw;
    }
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(Job job) {
    std::optional<std::string> refused;
    std::size_t threads = 0;
    {
        util::MutexLock lock(mutex_);
        if (!idle_.empty()) {
            Worker* w = idle_.back();
            idle_.pop_back();
            w->job.emplace(std::move(job));
            w->wake.notify_one();
            return;
        }
        if (!stopping_ && !starter_.at_limit()) {
            // The job goes with the new worker; should the system refuse the
            // thread, it waits for one of the others (all busy, none idle),
            // which takes it when done.
            refused =
                starter_.another_worker(workers_, job, [this](Worker& w, Job first) { run(w, std::move(first)); });
            if (!refused) return;
            threads = workers_.size();
        }
        queue_.push_back(std::move(job));
        if (!refused) return;
    }
    log::warn("velmora::http::server", "cannot start another blocking thread; the job waits for a busy one",
              {{"threads", static_cast<unsigned long long>(threads)}, {"error", *refused}});
}

void BlockingPool::run(Worker& self, Job job) {
    util::JobTurn turn = util::JobTurn::at_once;
    util::MutexLock lock(mutex_);
    for (;;) {
        if (!job) {
            // A job handed over while idle; none: stopping.
            while (!self.job && !stopping_) self.wake.wait(mutex_);
            if (!self.job) return;
            job = std::move(*self.job);
            self.job.reset();
            turn = util::JobTurn::at_once;
        }
        lock.unlock();
        job(turn);
        job = nullptr; // what the job held goes before the thread waits
        lock.lock();
        if (!queue_.empty()) {
            job = std::move(queue_.front());
            queue_.pop_front();
            turn = util::JobTurn::after_waiting;
            continue;
        }
        if (stopping_) return;
        idle_.push_back(&self);
    }
}

void BlockingPool::join() {
    std::vector<std::thread> threads;
    {
        util::MutexLock lock(mutex_);
        stopping_ = true;
        for (Worker* w : idle_) w->wake.notify_one();
        idle_.clear();
        for (Worker& w : workers_)
            if (w.thread.joinable()) threads.push_back(std::move(w.thread));
    }
    for (auto& t : threads) t.join();
}

std::size_t BlockingPool::threads() const {
    util::MutexLock lock(mutex_);
    return workers_.size();
}

std::size_t BlockingPool::idle_threads() const {
    util::MutexLock lock(mutex_);
    return idle_.size();
}

} // namespace velmora::http
