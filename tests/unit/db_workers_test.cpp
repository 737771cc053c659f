// The database's worker threads: the job queue on its own, then jobs posted
// to a database (one connection per job, the pool's limit, closing).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/workers.hpp"
#include "db_test_support.hpp"
#include "support/lock_probe.hpp"
#include "support/refusing_start.hpp"
#include "util/job.hpp"

namespace velmora::db {
namespace {

using namespace std::chrono_literals;
using test_support::refusing_after;
using util::JobTurn;

// Counts finished jobs; wait() until the count reaches n.
class Done {
public:
    // Notified under the lock: a waiter that sees the count may destroy this
    // object as soon as it returns, so no worker may touch it after unlocking.
    void one() {
        std::lock_guard lk(mu_);
        ++count_;
        cv_.notify_all();
    }
    bool wait(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, 30s, [&] { return count_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

TEST(Workers, OneThreadRunsJobsInTheOrderTheyCame) {
    std::vector<int> order;
    {
        Workers workers(1);
        for (int i = 0; i < 200; ++i) workers.post([&order, i](JobTurn) { order.push_back(i); });
    } // the destructor runs what is queued
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(Workers, JobsFromManyThreadsEachRunOnceOffTheCallersThread) {
    constexpr int kPosters = 8, kEach = 500;
    std::vector<std::atomic<int>> runs(kPosters * kEach);
    std::atomic<int> on_caller{0};
    Done done;
    Workers workers(4);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            const auto me = std::this_thread::get_id();
            for (int i = 0; i < kEach; ++i)
                workers.post([&, me, n = p * kEach + i](JobTurn) {
                    if (std::this_thread::get_id() == me) ++on_caller;
                    ++runs[n];
                    done.one();
                });
        });
    for (auto& t : posters) t.join();
    ASSERT_TRUE(done.wait(kPosters * kEach));
    EXPECT_EQ(on_caller.load(), 0);
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_LE(workers.threads(), 4u);
}

// Waits until every started thread sleeps.
bool all_asleep(const Workers& workers) {
    for (int i = 0; i < 30000; ++i) {
        if (workers.sleeping() == workers.threads()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(Workers, ThreadsStartOnlyWhenNoneIsFree) {
    Workers workers(4);
    Done done;
    // One job at a time: the thread that ran the last one sleeps and takes
    // the next.
    for (int i = 0; i < 20; ++i) {
        workers.post([&](JobTurn) { done.one(); });
        ASSERT_TRUE(done.wait(i + 1));
        ASSERT_TRUE(all_asleep(workers));
    }
    EXPECT_EQ(workers.threads(), 1u);

    // Jobs that wait for each other need a thread each, up to the limit;
    // the rest wait in the queue until a thread is free.
    std::latch all_started(4);
    std::latch release(1);
    for (int i = 0; i < 6; ++i)
        workers.post([&, i](JobTurn) {
            if (i < 4) {
                all_started.count_down();
                release.wait();
            }
            done.one();
        });
    all_started.wait();
    EXPECT_EQ(workers.threads(), 4u);
    EXPECT_EQ(workers.sleeping(), 0u);
    release.count_down();
    EXPECT_TRUE(done.wait(26));
    EXPECT_EQ(workers.threads(), 4u);
}

TEST(Workers, AfterJobAndCurrentAreTheWorkersOwn) {
    std::atomic<int> after{0};
    std::atomic<int> seen_self{0};
    Done done;
    EXPECT_EQ(Workers::current(), nullptr);
    {
        Workers workers(3, [&] {
            if (Workers::current() != nullptr) ++after;
        });
        for (int i = 0; i < 50; ++i)
            workers.post([&](JobTurn) {
                if (Workers::current() == &workers) ++seen_self;
                done.one();
            });
        ASSERT_TRUE(done.wait(50));
    }
    EXPECT_EQ(seen_self.load(), 50);
    EXPECT_EQ(after.load(), 50);
    EXPECT_EQ(Workers::current(), nullptr);
}

TEST(Workers, AJobThatThrowsLeavesTheThreadWorking) {
    std::atomic<int> ran{0};
    {
        Workers workers(1);
        workers.post([](JobTurn) { throw std::runtime_error("job failed on purpose"); });
        workers.post([](JobTurn) { throw 7; });
        workers.post([&](JobTurn) { ++ran; });
    }
    EXPECT_EQ(ran.load(), 1);
}

TEST(Workers, AJobThatWaitedInTheQueueKnowsIt) {
    std::mutex mu;
    std::vector<std::pair<int, JobTurn>> turns; // job, the turn it was given
    Done done;
    std::latch both_started(2);
    std::latch release(1);
    Workers workers(2);
    auto noting = [&](int n, bool hold) {
        return [&, n, hold](JobTurn turn) {
            {
                std::lock_guard lk(mu);
                turns.emplace_back(n, turn);
            }
            if (hold) {
                both_started.count_down();
                release.wait();
            }
            done.one();
        };
    };
    workers.post(noting(0, true)); // the sleeping first thread takes it
    workers.post(noting(1, true)); // a new thread starts for it
    workers.post(noting(2, false)); // none free: it waits
    both_started.wait();
    release.count_down();
    ASSERT_TRUE(done.wait(3));
    ASSERT_TRUE(all_asleep(workers));
    workers.post(noting(3, false)); // a sleeping thread takes it
    ASSERT_TRUE(done.wait(4));
    std::lock_guard lk(mu);
    std::sort(turns.begin(), turns.end());
    EXPECT_EQ(turns,
              (std::vector<std::pair<int, JobTurn>>{
                  {0, JobTurn::at_once}, {1, JobTurn::at_once}, {2, JobTurn::after_waiting}, {3, JobTurn::at_once}}));
}

TEST(Workers, AThreadThatCannotStartLeavesNoThreadAndItsJobRunsOnAnother) {
    std::atomic<int> asked{0};
    Done done;
    {
        Workers workers(4, {}, refusing_after(2, asked));
        std::latch both_started(2);
        std::latch release(1);
        for (int i = 0; i < 6; ++i)
            workers.post([&, i](JobTurn) {
                if (i < 2) {
                    both_started.count_down();
                    release.wait();
                }
                done.one();
            });
        both_started.wait();
        EXPECT_EQ(workers.threads(), 2u);
        release.count_down();
        EXPECT_TRUE(done.wait(6));
        EXPECT_EQ(workers.threads(), 2u);
    }
    std::atomic<int> none{0};
    EXPECT_THROW(Workers(4, {}, refusing_after(0, none)), std::system_error);
}

TEST(Workers, ARefusedThreadIsLoggedWithTheWorkersLetGo) {
    std::atomic<int> asked{0};
    Done done;
    std::latch release(1);
    Workers workers(4, {}, refusing_after(1, asked));
    velmora::testing::LockProbe probe("cannot start another worker thread", [&] { (void)workers.threads(); });
    workers.post([&](JobTurn) {
        release.wait();
        done.one();
    });
    workers.post([&](JobTurn) { done.one(); }); // no thread free, and the new one is refused
    release.count_down();
    ASSERT_TRUE(done.wait(2));
    EXPECT_EQ(probe.logged(), 1);
    EXPECT_EQ(probe.free(), 1) << "the workers' lock was held while the refusal was logged";
}

// ---- jobs on a database ------------------------------------------------

// A text only the connection that made it can read: a temporary table.
const Sql kMakeMark{"CREATE TEMP TABLE mark (x INTEGER)"};
const Sql kReadMark{"SELECT COUNT(*) FROM mark"};

TEST(DbPost, AJobsStatementsShareOneConnectionAndGiveItBack) {
    testing::for_each_backend([](Db& db) {
        Done done;
        std::atomic<int> failures{0};
        for (int i = 0; i < 40; ++i)
            db.post([&](JobTurn) {
                // Every job makes its mark and finds it, on the one
                // connection it holds; a connection given back with the
                // table of an earlier job would fail the creation.
                if (!db.execute(kMakeMark)) ++failures;
                if (!db.fetch_one(kReadMark)) ++failures;
                // A transaction takes the job's connection over.
                auto tx = db.begin();
                if (!tx || !tx->fetch_one(kReadMark) || !tx->execute(Sql("DROP TABLE mark")) || !tx->commit())
                    ++failures;
                done.one();
            });
        ASSERT_TRUE(done.wait(40));
        EXPECT_EQ(failures.load(), 0);
        EXPECT_LE(db.pool_size(), 10u);
    });
}

TEST(DbPost, WorkersAndOtherCallersShareThePoolFairly) {
    testing::for_each_backend([](Db& db) {
        // Jobs that each hold their connection a while keep every worker
        // busy; callers outside the workers still get connections in turn.
        constexpr int kJobs = 60;
        Done done;
        std::atomic<int> failures{0};
        for (int i = 0; i < kJobs; ++i)
            db.post([&](JobTurn) {
                if (!db.fetch_one(Sql("SELECT 1"))) ++failures;
                std::this_thread::sleep_for(2ms);
                if (!db.fetch_one(Sql("SELECT 2"))) ++failures;
                done.one();
            });
        const Sql insert{"INSERT INTO halls (slug, title, floor) VALUES (?1, 't', 0)",
                         "INSERT INTO halls (slug, title, floor) VALUES ($1, 't', 0)"};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t)
            callers.emplace_back([&, t] {
                for (int i = 0; i < 5; ++i)
                    if (!db.execute(insert, {"w" + std::to_string(t) + "-" + std::to_string(i)})) ++failures;
            });
        for (auto& c : callers) c.join();
        ASSERT_TRUE(done.wait(kJobs));
        EXPECT_EQ(failures.load(), 0);
        EXPECT_LE(db.pool_size(), 10u);
        // What the callers wrote, the next job reads.
        std::atomic<std::int64_t> halls{-1};
        db.post([&](JobTurn) {
            auto n = db.fetch_one(Sql("SELECT COUNT(*) FROM halls WHERE slug LIKE 'w%'"));
            halls = n ? n->i64(0).value_or(-2) : -3;
            done.one();
        });
        ASSERT_TRUE(done.wait(kJobs + 1));
        EXPECT_EQ(halls.load(), 20);
    });
}

TEST(DbPost, JobsAfterCloseStillRunAndTheirStatementsFail) {
    testing::for_each_backend([](Db& db) {
        db.close();
        Done done;
        std::string error;
        db.post([&](JobTurn) {
            auto r = db.fetch_one(Sql("SELECT 1"));
            if (!r) error = r.error().message();
            done.one();
        });
        ASSERT_TRUE(done.wait(1));
        EXPECT_EQ(error, "attempted to acquire a connection on a closed pool");
    });
}

} // namespace
} // namespace velmora::db
