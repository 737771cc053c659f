// The heap trimmer: one trim follows a request, requests that come while a
// trim is on its way or running are one more trim at most, and no trim
// comes sooner than the interval after the last.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "support/refusing_start.hpp"
#include "util/heap_trimmer.hpp"

using velmora::util::HeapTrimmer;
using namespace std::chrono_literals;

namespace {

// Counts the trims; the first one can be held until the test lets it end.
struct Trims {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::shared_future<void> first_may_end;

    HeapTrimmer::Trim trim() {
        return [this] {
            int n = 0;
            {
                std::lock_guard lock(mutex);
                n = ++started;
            }
            changed.notify_all();
            if (n == 1 && first_may_end.valid()) first_may_end.wait();
        };
    }
    bool wait_for(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return started >= n; });
    }
};

TEST(HeapTrimmer, RequestsWhileATrimRunsAreOneMore) {
    Trims trims;
    std::promise<void> release;
    trims.first_may_end = release.get_future().share();
    {
        auto trimmer = HeapTrimmer::start({.settle = 0ms, .min_interval = 0ms}, trims.trim());
        ASSERT_TRUE(trimmer) << trimmer.error();
        (*trimmer)->request();
        ASSERT_TRUE(trims.wait_for(1));
        for (int i = 0; i < 5; ++i) (*trimmer)->request();
        release.set_value();
        ASSERT_TRUE(trims.wait_for(2));
        // Nothing more was asked for: the trimmer ends without a third.
    }
    EXPECT_EQ(trims.started, 2);
}

TEST(HeapTrimmer, NoTrimBeforeTheIntervalHasPassed) {
    Trims trims;
    {
        auto trimmer = HeapTrimmer::start({.settle = 0ms, .min_interval = std::chrono::hours(1)}, trims.trim());
        ASSERT_TRUE(trimmer) << trimmer.error();
        (*trimmer)->request();
        ASSERT_TRUE(trims.wait_for(1));
        (*trimmer)->request();
        (*trimmer)->request();
        // The second trim would be due in an hour: dropped with the trimmer.
    }
    EXPECT_EQ(trims.started, 1);
}

TEST(HeapTrimmer, NoTrimmerWhenItsThreadIsRefused) {
    std::atomic<int> asked{0};
    auto trimmer = HeapTrimmer::start(velmora::test_support::refusing_after(0, asked));
    ASSERT_FALSE(trimmer);
    EXPECT_EQ(trimmer.error(), "cannot start the heap trimmer's thread: Resource temporarily unavailable");
}

} // namespace
