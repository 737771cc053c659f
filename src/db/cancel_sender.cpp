#include "db/cancel_sender.hpp"

#include <map>
#include <utility>

#include "util/thread_safety.hpp"

namespace velmora::db {

using clock = std::chrono::steady_clock;

struct CancelSender::Shared {
    Shared(std::size_t max_threads, util::ThreadStarter::Start start) : starter(max_threads, std::move(start)) {}

    util::Mutex mu;
    util::CondVar cv; // an attempt came, or the sender ends
    util::ThreadStarter starter GUARDED_BY(mu);
    // By when each is due: a new one at once, one tried again a pause later.
    std::multimap<clock::time_point, Attempt> queue GUARDED_BY(mu);
    std::size_t running GUARDED_BY(mu) = 0; // threads started and not ended
    bool ending GUARDED_BY(mu) = false;
};

CancelSender::CancelSender(std::size_t max_threads, util::ThreadStarter::Start start)
    : shared_(std::make_shared<Shared>(max_threads, std::move(start))) {}

CancelSender::~CancelSender() {
    std::multimap<clock::time_point, Attempt> dropped;
    {
        util::MutexLock lk(shared_->mu);
        shared_->ending = true;
        dropped.swap(shared_->queue);
    }
    shared_->cv.notify_all();
}

std::optional<std::string> CancelSender::reserve(std::size_t threads) {
    Shared& s = *shared_;
    util::MutexLock lk(s.mu);
    while (!s.ending && s.starter.started() < threads && !s.starter.at_limit()) {
        // The starter hands a pool's job to the thread it starts; here the
        // thread takes its attempts from the queue, so it is given none.
        util::Job none;
        auto started = s.starter.another(none, [shared = shared_](util::Job) { run(shared); });
        if (!started) return std::move(started.error());
        ++s.running;
        // Nobody joins it: it may block in an attempt for minutes.
        started->detach();
    }
    return std::nullopt;
}

bool CancelSender::post(Attempt attempt) {
    Shared& s = *shared_;
    {
        util::MutexLock lk(s.mu);
        if (s.ending || s.running == 0) return false;
        s.queue.emplace(clock::now(), std::move(attempt));
    }
    s.cv.notify_one();
    return true;
}

void CancelSender::run(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    util::MutexLock lk(s.mu);
    for (;;) {
        if (s.ending) break;
        if (s.queue.empty()) {
            s.cv.wait(s.mu);
            continue;
        }
        if (const clock::time_point due = s.queue.begin()->first; due > clock::now()) {
            // A copy: another thread may take that attempt meanwhile.
            (void)s.cv.wait_until(s.mu, due);
            continue;
        }
        Attempt attempt = std::move(s.queue.begin()->second);
        s.queue.erase(s.queue.begin());
        lk.unlock();
        const bool again = attempt();
        if (!again) attempt = nullptr; // what it holds goes now, outside the lock
        lk.lock();
        if (again && !s.ending) s.queue.emplace(clock::now() + kAgainAfter, std::move(attempt));
    }
    --s.running;
}

} // namespace velmora::db
