// The blocking pool: a steady load one job at a time stays on one thread
// (the one idle last takes the next job, and no thread is started while one
// is idle), jobs beyond the limit wait and run in their order, and join()
// lets every posted job finish. A thread the system refuses leaves no worker
// behind, and its job runs on a thread the pool has; the refusal is logged
// with the pool's lock let go. A job knows whether it waited in the queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "http/blocking_pool.hpp"
#include "support/lock_probe.hpp"
#include "support/refusing_start.hpp"
#include "util/job.hpp"

using velmora::http::BlockingPool;
using velmora::test_support::refusing_after;
using velmora::util::JobTurn;
using namespace std::chrono_literals;

namespace {

// Jobs that note their thread and, while the gate is shut, wait for it.
struct Jobs {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int running = 0;
    int most_running = 0;
    int done = 0;
    std::vector<int> order;
    std::set<std::thread::id> threads;

    BlockingPool::Job job(int n) {
        return [this, n](JobTurn) {
            std::unique_lock lock(mutex);
            ++running;
            most_running = std::max(most_running, running);
            order.push_back(n); // in the order the jobs start
            threads.insert(std::this_thread::get_id());
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            --running;
            ++done;
            changed.notify_all();
        };
    }
    template <class Pred> bool wait(Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return pred(); });
    }
    void set_open(bool o) {
        std::lock_guard lock(mutex);
        open = o;
        changed.notify_all();
    }
};

TEST(BlockingPool, OneJobAtATimeStaysOnOneThread) {
    Jobs jobs;
    BlockingPool pool(64);
    // Two at once first: the pool has two threads, the second idle last.
    jobs.set_open(false);
    pool.post(jobs.job(0));
    pool.post(jobs.job(1));
    ASSERT_TRUE(jobs.wait([&] { return jobs.running == 2; }));
    jobs.set_open(true);
    ASSERT_TRUE(jobs.wait([&] { return jobs.done == 2; }));
    ASSERT_EQ(pool.threads(), 2u);
    std::set<std::thread::id> later;
    for (int i = 0; i < 50; ++i) {
        std::promise<std::thread::id> ran;
        auto got = ran.get_future();
        // The worker of the job before is idle again (last) when the next comes.
        for (int spin = 0; pool.idle_threads() != 2 && spin < 20000; ++spin) std::this_thread::sleep_for(1ms);
        pool.post([&ran](JobTurn) { ran.set_value(std::this_thread::get_id()); });
        ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
        later.insert(got.get());
    }
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_EQ(later.size(), 1u) << "a light load is spread over the pool's threads";
}

TEST(BlockingPool, JobsBeyondTheLimitWait) {
    Jobs jobs;
    BlockingPool pool(3);
    jobs.set_open(false);
    for (int i = 0; i < 8; ++i) pool.post(jobs.job(i));
    ASSERT_TRUE(jobs.wait([&] { return jobs.running == 3; }));
    EXPECT_EQ(pool.threads(), 3u);
    jobs.set_open(true);
    ASSERT_TRUE(jobs.wait([&] { return jobs.done == 8; }));
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(jobs.threads.size(), 3u);
    EXPECT_EQ(jobs.most_running, 3);
}

TEST(BlockingPool, WaitingJobsRunInTheirOrder) {
    Jobs jobs;
    BlockingPool pool(1);
    jobs.set_open(false);
    for (int i = 0; i < 5; ++i) pool.post(jobs.job(i));
    ASSERT_TRUE(jobs.wait([&] { return jobs.running == 1; }));
    jobs.set_open(true);
    ASSERT_TRUE(jobs.wait([&] { return jobs.done == 5; }));
    EXPECT_EQ(jobs.order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BlockingPool, JoinLetsEveryPostedJobFinish) {
    Jobs jobs;
    {
        BlockingPool pool(2);
        jobs.set_open(false);
        for (int i = 0; i < 6; ++i) pool.post(jobs.job(i));
        ASSERT_TRUE(jobs.wait([&] { return jobs.running == 2; }));
        std::thread opener([&] {
            std::this_thread::sleep_for(50ms);
            jobs.set_open(true);
        });
        pool.join();
        opener.join();
        EXPECT_EQ(jobs.done, 6);
    }
    EXPECT_EQ(jobs.done, 6);
}

TEST(BlockingPool, AJobThatWaitedInTheQueueKnowsIt) {
    Jobs jobs;
    std::mutex mu;
    std::vector<std::pair<int, JobTurn>> turns; // job, the turn it was given
    auto noting = [&](int n) {
        return [&, n, inner = jobs.job(n)](JobTurn turn) mutable {
            {
                std::lock_guard lock(mu);
                turns.emplace_back(n, turn);
            }
            inner(turn);
        };
    };
    BlockingPool pool(2);
    jobs.set_open(false);
    pool.post(noting(0)); // the idle first thread takes it
    pool.post(noting(1)); // a new thread starts for it
    pool.post(noting(2)); // none free: it waits
    ASSERT_TRUE(jobs.wait([&] { return jobs.running == 2; }));
    jobs.set_open(true);
    ASSERT_TRUE(jobs.wait([&] { return jobs.done == 3; }));
    for (int spin = 0; pool.idle_threads() != 2 && spin < 20000; ++spin) std::this_thread::sleep_for(1ms);
    pool.post(noting(3)); // an idle thread takes it
    ASSERT_TRUE(jobs.wait([&] { return jobs.done == 4; }));
    std::sort(turns.begin(), turns.end());
    EXPECT_EQ(turns,
              (std::vector<std::pair<int, JobTurn>>{
                  {0, JobTurn::at_once}, {1, JobTurn::at_once}, {2, JobTurn::after_waiting}, {3, JobTurn::at_once}}));
}

TEST(BlockingPool, AThreadThatCannotStartLeavesNoWorkerAndItsJobRunsOnAnother) {
    Jobs jobs;
    std::atomic<int> asked{0};
    {
        BlockingPool pool(8, refusing_after(2, asked));
        jobs.set_open(false);
        for (int i = 0; i < 6; ++i) pool.post(jobs.job(i));
        ASSERT_TRUE(jobs.wait([&] { return jobs.running == 2; }));
        EXPECT_EQ(pool.threads(), 2u);
        jobs.set_open(true);
        ASSERT_TRUE(jobs.wait([&] { return jobs.done == 6; }));
        EXPECT_EQ(pool.threads(), 2u);
        EXPECT_GT(asked.load(), 2);
    }
    // Not even the first thread: there is no pool.
    std::atomic<int> none{0};
    EXPECT_THROW(BlockingPool(4, refusing_after(0, none)), std::system_error);
}

TEST(BlockingPool, ARefusedThreadIsLoggedWithThePoolLetGo) {
    Jobs jobs;
    std::atomic<int> asked{0};
    BlockingPool pool(4, refusing_after(1, asked));
    velmora::testing::LockProbe probe("cannot start another blocking thread", [&] { (void)pool.threads(); });
    jobs.set_open(false);
    pool.post(jobs.job(0));
    pool.post(jobs.job(1)); // no thread idle, and the new one is refused
    jobs.set_open(true);
    ASSERT_TRUE(jobs.wait([&] { return jobs.done == 2; }));
    EXPECT_EQ(probe.logged(), 1);
    EXPECT_EQ(probe.free(), 1) << "the pool's lock was held while the refusal was logged";
}

} // namespace
