#include "http/blocking_pool.hpp"

#include <utility>

namespace velmora::http {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() { join(); }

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
        Worker& w = workers_.emplace_back();
        w.thread = std::thread([this, &w, first = std::move(job)]() mutable { run(w, std::move(first)); });
        return;
    }
    queue_.push_back(std::move(job));
}

void BlockingPool::run(Worker& self, Job first) {
    Job job = std::move(first);
    for (;;) {
        job();
        job = nullptr; // what the job held goes before the thread waits
        util::MutexLock lock(mutex_);
        if (!queue_.empty()) {
            job = std::move(queue_.front());
            queue_.pop_front();
            continue;
        }
        if (stopping_) return;
        idle_.push_back(&self);
        while (!self.job && !stopping_) self.wake.wait(mutex_);
        if (!self.job) return; // stopping, and nothing was handed over
        job = std::move(*self.job);
        self.job.reset();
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
