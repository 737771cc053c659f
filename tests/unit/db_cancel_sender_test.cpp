// The threads that send the stop's cancel requests: every attempt runs,
// again while it asks to, whatever threads the system gives; with none, the
// attempt is refused and nothing ends the process; and nothing waits for an
// attempt that blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "db/cancel_sender.hpp"
#include "support/refusing_start.hpp"

namespace velmora::db {
namespace {

using namespace std::chrono_literals;

// Waits (at most a minute, to catch a hang) until the count is reached.
bool reaches(const std::atomic<int>& count, int wanted) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (count.load() < wanted && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return count.load() >= wanted;
}

TEST(CancelSender, EveryAttemptRunsOnTheThreadsItGetsAndAgainWhileItAsks) {
    struct Case {
        const char* name;
        int threads_allowed; // by the system; the sender's limit is 4
    };
    constexpr int kAttempts = 6, kTries = 3;
    for (const Case c : {Case{"threads as needed", 100}, Case{"one thread", 1}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> asked{0}, tries{0}, done{0};
        CancelSender sender(4, test_support::refusing_after(c.threads_allowed, asked));
        // The first attempt holds its thread until every one is posted, so
        // that the others find it busy.
        std::promise<void> posted;
        std::shared_future<void> all_posted = posted.get_future().share();
        for (int i = 0; i < kAttempts; ++i)
            ASSERT_TRUE(sender.post([&, i, left = kTries]() mutable {
                if (i == 0) all_posted.wait();
                ++tries;
                if (--left > 0) return true;
                ++done;
                return false;
            }));
        posted.set_value();
        EXPECT_TRUE(reaches(done, kAttempts));
        EXPECT_EQ(tries.load(), kAttempts * kTries);
        // Never more threads than the limit (those refused ran nothing).
        EXPECT_LE(std::min(asked.load(), c.threads_allowed), 4);
    }
}

TEST(CancelSender, WithoutAnyThreadTheAttemptIsRefused) {
    std::atomic<int> asked{0};
    CancelSender sender(4, test_support::refusing_after(0, asked));
    bool ran = false;
    EXPECT_FALSE(sender.post([&] { return ran = true; }));
    EXPECT_FALSE(sender.post([&] { return ran = true; })); // asked again, refused again
    EXPECT_EQ(asked.load(), 2);
    EXPECT_FALSE(ran);
}

TEST(CancelSender, ItsEndWaitsForNoAttempt) {
    // The attempt blocks as a request to a server that stands still would;
    // what it uses it holds itself.
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::future<void> ended = finished->get_future();
    std::atomic<int> began{0};
    auto sender = std::make_unique<CancelSender>(1);
    ASSERT_TRUE(sender->post([released, finished, &began] {
        ++began;
        released.wait();
        finished->set_value();
        return true; // it would be tried again; the end drops it
    }));
    ASSERT_TRUE(reaches(began, 1));
    sender.reset(); // returns while the attempt still blocks
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
    release->set_value();
    EXPECT_EQ(ended.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(began.load(), 1);
}

} // namespace
} // namespace velmora::db
