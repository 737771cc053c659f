#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/rate_limiter.hpp"
#include "support/manual_clock.hpp"

using namespace std::chrono_literals;
using velmora::auth::RateLimiter;

namespace {

using velmora::test_support::ManualClock;

class RateLimiterTest : public ::testing::Test {
protected:
    ManualClock clock;
    RateLimiter limiter{clock.fn()};
};

TEST_F(RateLimiterTest, LoginAllowsTenPerWindowAndSlides) {
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(limiter.check_login(std::nullopt, "alice")) << i;
        clock.advance(1s);
    }
    EXPECT_FALSE(limiter.check_login(std::nullopt, "alice"));
    // The first accepted attempt was at t0; at exactly t0 + 900 s it no longer counts.
    clock.advance(900s - 10s - 1ns);
    EXPECT_FALSE(limiter.check_login(std::nullopt, "alice"));
    clock.advance(1ns);
    EXPECT_TRUE(limiter.check_login(std::nullopt, "alice"));
    EXPECT_FALSE(limiter.check_login(std::nullopt, "alice"));
}

TEST_F(RateLimiterTest, RefusedAttemptsAreNotRecorded) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check_login(std::nullopt, "bob"));
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(limiter.check_login(std::nullopt, "bob"));
    clock.advance(900s);
    // All ten accepted attempts left the window together; the refusals left nothing behind.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.check_login(std::nullopt, "bob")) << i;
}

TEST_F(RateLimiterTest, LoginNameKeyIgnoresCaseAndBlanks) {
    const char* spellings[] = {"Carol", "  carol ", "CAROL", "\tcArOl\n", "carol"};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check_login(std::nullopt, spellings[i % 5]));
    EXPECT_FALSE(limiter.check_login(std::nullopt, "carol"));
    // Non-ASCII letters fold too.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check_login(std::nullopt, i % 2 ? "ÄRGER" : "ärger"));
    EXPECT_FALSE(limiter.check_login(std::nullopt, "Ärger"));
}

TEST_F(RateLimiterTest, BlankLoginNameUsesDashKey) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check_login(std::nullopt, i % 2 ? "" : "   "));
    EXPECT_FALSE(limiter.rate_limit_check("login:user:-", 10, 900s));
}

TEST_F(RateLimiterTest, AddressRefusalDoesNotCountNameKey) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check_login("10.0.0.1", "user" + std::to_string(i)));
    EXPECT_FALSE(limiter.check_login("10.0.0.1", "dave"));
    // "dave" was not counted: from another address it still has ten attempts.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.check_login("10.0.0.2", "dave")) << i;
    EXPECT_FALSE(limiter.check_login("10.0.0.3", "dave"));
    // ...but the name refusal at 10.0.0.3 still counted on that address key.
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(limiter.check_login("10.0.0.3", "other" + std::to_string(i)));
    EXPECT_FALSE(limiter.check_login("10.0.0.3", "fresh"));
}

TEST_F(RateLimiterTest, RedeemCodeKeyIsTrimmedAndUpperCased) {
    for (int i = 0; i < 90; ++i) ASSERT_TRUE(limiter.check_redeem(std::nullopt, i % 2 ? " abc-12 " : "ABC-12"));
    EXPECT_FALSE(limiter.check_redeem(std::nullopt, "abc-12"));
    // Without the dash it is another code key.
    EXPECT_TRUE(limiter.check_redeem(std::nullopt, "abc12"));
    EXPECT_FALSE(limiter.rate_limit_check("redeem:code:ABC-12", 90, 900s));
}

TEST_F(RateLimiterTest, SessionBuildersUseTheirLimitsAndWindows) {
    struct Case {
        const char* name;
        bool (RateLimiter::*check)(std::string_view);
        int limit;
        std::chrono::seconds window;
    };
    const Case cases[] = {
        {"advise", &RateLimiter::check_advise, 40, 900s},
        {"matching", &RateLimiter::check_matching, 40, 900s},
        {"assessment", &RateLimiter::check_assessment, 20, 900s},
        {"progress", &RateLimiter::check_progress, 20, 900s},
        {"ticket", &RateLimiter::check_ticket, 30, 60s},
        {"media-upload", &RateLimiter::check_media_upload, 30, 900s},
        {"upload", &RateLimiter::check_upload, 10, 900s},
        {"download", &RateLimiter::check_download, 20, 900s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clk;
        RateLimiter l{clk.fn()};
        for (int i = 0; i < c.limit; ++i) ASSERT_TRUE((l.*c.check)(" vm_token "));
        EXPECT_FALSE((l.*c.check)("vm_token"));
        EXPECT_TRUE((l.*c.check)("vm_other"));
        // The key form is "<purpose>:session:<trimmed token>".
        EXPECT_FALSE(l.rate_limit_check(std::string(c.name) + ":session:vm_token", c.limit, c.window));
        clk.advance(c.window);
        EXPECT_TRUE((l.*c.check)("vm_token"));
    }
}

TEST_F(RateLimiterTest, BlankSessionTokenIsRefusedWithoutTouchingTheMap) {
    EXPECT_FALSE(limiter.check_ticket("   "));
    EXPECT_FALSE(limiter.check_advise(""));
    EXPECT_EQ(limiter.key_count(), 0u);
}

TEST(RateLimiterCapacity, FullMapRefusesNewAndExistingKeys) {
    ManualClock clock;
    RateLimiter limiter{clock.fn(), 5};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.rate_limit_check("k" + std::to_string(i), 10, 900s));
    EXPECT_FALSE(limiter.rate_limit_check("new", 10, 900s));
    EXPECT_FALSE(limiter.rate_limit_check("k0", 10, 900s));
    // Once the windows have passed, the prune makes room again.
    clock.advance(900s);
    EXPECT_TRUE(limiter.rate_limit_check("new", 10, 900s));
    EXPECT_EQ(limiter.key_count(), 1u);
}

TEST(RateLimiterCapacity, PruneKeepsLongWindowsOfOtherKeys) {
    ManualClock clock;
    RateLimiter limiter{clock.fn(), 3};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check_login(std::nullopt, "erin"));
    ASSERT_TRUE(limiter.check_ticket("vm_a"));
    ASSERT_TRUE(limiter.check_ticket("vm_b"));
    clock.advance(120s);
    // The map is full; this 60-second check prunes the two ticket keys but
    // must leave the login history (900 s window) intact.
    EXPECT_TRUE(limiter.check_ticket("vm_c"));
    EXPECT_FALSE(limiter.check_login(std::nullopt, "erin"));
    clock.advance(780s);
    EXPECT_TRUE(limiter.check_login(std::nullopt, "erin"));
}

TEST(RateLimiterCapacity, KeysAddedAfterAPruneCanBePrunedAgain) {
    ManualClock clock;
    RateLimiter limiter{clock.fn(), 3};
    ASSERT_TRUE(limiter.check_login(std::nullopt, "long")); // 900 s window
    ASSERT_TRUE(limiter.check_ticket("vm_b"));
    ASSERT_TRUE(limiter.check_ticket("vm_c"));
    clock.advance(100s);
    ASSERT_TRUE(limiter.check_ticket("vm_d")); // prunes b and c
    clock.advance(10s);
    ASSERT_TRUE(limiter.check_ticket("vm_e")); // full again
    EXPECT_FALSE(limiter.check_ticket("vm_f"));
    clock.advance(90s);
    // d and e have left their 60-second windows, although "long" has not.
    EXPECT_TRUE(limiter.check_ticket("vm_f"));
    EXPECT_EQ(limiter.key_count(), 2u);
}

TEST(RateLimiterCapacity, KeysPastTheirWindowsAreSweptOutBeforeTheMapIsFull) {
    ManualClock clock;
    RateLimiter limiter{clock.fn()};
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(limiter.check_login("10.0.0." + std::to_string(i), "name-" + std::to_string(i)));
    ASSERT_TRUE(limiter.check_ticket("vm_a"));
    EXPECT_EQ(limiter.key_count(), 101u);
    // The ticket key has left its minute; the logins are still in theirs.
    clock.advance(120s);
    ASSERT_TRUE(limiter.check_ticket("vm_b"));
    EXPECT_EQ(limiter.key_count(), 101u);
    // Once the quarter hour has passed, the next check sweeps them all out.
    clock.advance(900s);
    ASSERT_TRUE(limiter.check_ticket("vm_c"));
    EXPECT_EQ(limiter.key_count(), 1u);
}

} // namespace

// Request threads checking the same keys at once (the ThreadSanitizer build
// runs this too): a key admits exactly its allowance, however the checks
// interleave, and every distinct key is counted once.
TEST(RateLimiterThreads, ConcurrentChecksAdmitExactlyTheAllowance) {
    RateLimiter limiter;
    constexpr int threads = 4, rounds = 100;
    std::vector<int> allowed(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if (limiter.rate_limit_check("shared", 50, 900s)) ++allowed[t];
                EXPECT_TRUE(limiter.rate_limit_check("own:" + std::to_string(t) + ":" + std::to_string(i), 1, 900s));
            }
        });
    for (auto& w : workers) w.join();
    int total = 0;
    for (int n : allowed) total += n;
    EXPECT_EQ(total, 50);
    EXPECT_EQ(limiter.key_count(), 1u + threads * rounds);
}
