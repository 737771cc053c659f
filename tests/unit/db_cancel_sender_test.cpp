// The threads that send the stop's cancel requests: they are started ahead,
// never by an attempt; every attempt runs, again while it asks to, on
// whatever threads the system gave; with none, the attempt is refused and
// nothing ends the process; and nothing waits for an attempt that blocks.
// And which call a cancel request goes out for: only the one still under
// way, never one that began after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "db/cancel_sender.hpp"
#include "db/postgres_cancel.hpp"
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
        const auto refused = sender.reserve(10);
        EXPECT_EQ(refused.has_value(), c.threads_allowed < 4);
        const int reserved = asked.load();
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
        // Never more threads than the limit (those refused ran nothing),
        // and none asked for by an attempt.
        EXPECT_LE(std::min(asked.load(), c.threads_allowed), 4);
        EXPECT_EQ(asked.load(), reserved);
    }
}

TEST(CancelSender, WithoutAnyThreadTheAttemptIsRefused) {
    std::atomic<int> asked{0};
    CancelSender sender(4, test_support::refusing_after(0, asked));
    EXPECT_TRUE(sender.reserve(1).has_value());
    bool ran = false;
    EXPECT_FALSE(sender.post([&] { return ran = true; }));
    EXPECT_FALSE(sender.post([&] { return ran = true; }));
    EXPECT_EQ(asked.load(), 1); // the attempts asked for none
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
    ASSERT_FALSE(sender->reserve(1).has_value());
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

// Each turn of the cut's requests for one connection, as the sender runs
// them a pause apart: what is under way then, and whether a request goes
// out. The cut found call 7 under way.
TEST(CancelAttempt, OnlyTheCallStillUnderWayIsCancelled) {
    struct Turn {
        std::uint64_t asking; // the call under way at the turn, 0: none
        bool sent;
    };
    struct Case {
        const char* name;
        bool answer_awaited;
        std::vector<Turn> turns;
    };
    const Case cases[] = {
        {"still waiting: sent, and again a pause later", true, {{7, true}, {7, true}, {0, false}}},
        {"ended before the first turn (a late request)", true, {{0, false}, {0, false}}},
        // The request goes on after the cut: its next call is not the
        // one the cut found, and is cancelled only if it still waits.
        {"a later call began before the first turn", true, {{8, false}, {8, true}}},
        {"a later call that ends before the next turn", true, {{8, false}, {9, false}, {0, false}}},
        {"the database answers nothing: sent once, then hung up", false, {{7, true}}},
        {"the database answers nothing, the call ended", false, {{0, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = std::make_shared<CancelTarget>(-1, nullptr);
        int sent = 0;
        auto attempt = cancel_attempt(target, 7, c.answer_awaited, [&](CancelTarget&) { ++sent; });
        for (std::size_t i = 0; i < c.turns.size(); ++i) {
            SCOPED_TRACE(i);
            target->asking = c.turns[i].asking;
            const int before = sent;
            const bool again = attempt();
            EXPECT_EQ(sent - before, c.turns[i].sent ? 1 : 0);
            EXPECT_EQ(again, c.answer_awaited);
        }
        EXPECT_EQ(target->hung_up.load(), !c.answer_awaited);
        // Hung up on or closed, the connection needs no more requests.
        target->close_socket();
        target->asking = 7;
        EXPECT_FALSE(attempt());
    }
}

} // namespace
} // namespace velmora::db
