#include "http/blocking_pool.hpp"

#include <exception>
#include <utility>

#include "log/log.hpp"

namespace velmora::http {

BlockingPool::BlockingPool(std::size_t max_threads, ThreadStarter start)
    : max_threads_(max_threads ? max_threads : 1),
      start_(start ? std::move(start) : [](std::function<void()> body) { return std::thread(std::move(body)); }) {
    util::MutexLock lock(mutex_);
    // Idle from the start: it waits for the first job.
    Worker& first = workers_.emplace_back();
    idle_.push_back(&first);
    try {
        first.thread = start_([this, &first] { run(first); });
    } catch (...) {
        idle_.clear();
        workers_.clear();
        throw;
    }
}

BlockingPool::~BlockingPool() { join(); }

bool BlockingPool::start(Worker& w) {
    try {
        w.thread = start_([this, &w] { run(w); });
        return true;
    } catch (const std::exception& e) {
        log::warn("velmora::http::server", "cannot start another blocking thread; the job waits for a busy one",
                  {{"threads", static_cast<unsigned long long>(workers_.size() - 1)}, {"error", e.what()}});
        return false;
    }
}

void BlockingPool::post(Job job) {
    util::MutexLock lock(mutex_);
    if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->job.emplace(std::move(job));
        w->wake.notify_one();
        return;
    }
    if (!stopping_ && workers_.size() < max_threads_) {
        // The job goes with the new worker; it comes back should the
        // system refuse the thread, and waits for one of the others (all
        // busy, none idle), which takes it when done.
        Worker& w = workers_.emplace_back();
        w.job.emplace(std::move(job));
        if (start(w)) return;
        job = std::move(*w.job);
        workers_.pop_back();
    }
    queue_.push_back(std::move(job));
}

void BlockingPool::run(Worker& self) {
    util::MutexLock lock(mutex_);
    for (;;) {
        // A job handed over before the start or while idle; none: stopping.
        while (!self.job && !stopping_) self.wake.wait(mutex_);
        if (!self.job) return;
        Job job = std::move(*self.job);
        self.job.reset();
        lock.unlock();
        job();
        job = nullptr; // what the job held goes before the thread waits
        lock.lock();
        if (!queue_.empty()) {
            self.job.emplace(std::move(queue_.front()));
            queue_.pop_front();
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
