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

// How many more checks of the key are allowed before the first refusal
// (each allowed one is recorded).
int allowance_left(RateLimiter& limiter, const std::string& key, std::size_t limit, std::chrono::seconds window) {
    int n = 0;
    while (n <= static_cast<int>(limit) && limiter.rate_limit_check(key, limit, window)) ++n;
    return n;
}

// A zone of three keys: which key a new one pushes out. A key counts as
// heavy from half its allowance on.
TEST(RateLimiterCapacity, FullZoneEvictsTheKeyWhoseLossCostsLeast) {
    struct Step {
        std::string key; // empty: only the clock advances
        int checks = 1;
        std::chrono::seconds advance{0};
    };
    struct Case {
        const char* name;
        std::size_t limit;
        std::chrono::seconds window;
        std::vector<Step> steps;
        // Measured in this order, after the steps.
        std::vector<std::pair<std::string, int>> allowance_left;
    };
    std::vector<Step> flood{{"k:target", 4}};
    for (int i = 0; i < 50; ++i) flood.push_back({"k:fresh" + std::to_string(i)});
    const Case cases[] = {
        {"a flood of fresh keys leaves a key at its limit in place", 4, 900s, flood, {{"k:target", 0}}},
        {"a zone full of keys at their limit still admits a new key by its own count",
         4,
         900s,
         {{"k:a", 4}, {"k:b", 4}, {"k:c", 4}},
         {{"k:new", 4}, {"k:b", 0}, {"k:c", 0}}},
        {"keys below half their allowance go first, least recently checked first",
         4,
         900s,
         {{"k:a"}, {"k:b"}, {"k:heavy", 2}, {"k:c"}},
         {{"k:heavy", 2}, {"k:b", 3}, {"k:a", 4}}},
        {"the last check, not the first, orders the light keys",
         10,
         900s,
         {{"k:a"}, {"k:b"}, {"k:c"}, {"k:a"}, {"k:d"}},
         {{"k:a", 8}, {"k:c", 9}, {"k:b", 10}}},
        {"a heavy key whose hits have all left the window goes before a light one",
         4,
         30s,
         {{"k:heavy", 4}, {"", 0, 30s}, {"k:a"}, {"k:b"}, {"k:c"}},
         {{"k:a", 3}, {"k:b", 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        RateLimiter limiter{clock.fn(), 3};
        for (const auto& step : c.steps) {
            clock.advance(step.advance);
            for (int i = 0; i < step.checks && !step.key.empty(); ++i)
                ASSERT_TRUE(limiter.rate_limit_check(step.key, c.limit, c.window)) << step.key;
        }
        EXPECT_LE(limiter.key_count(), 3u);
        for (const auto& [key, left] : c.allowance_left)
            EXPECT_EQ(allowance_left(limiter, key, c.limit, c.window), left) << key;
    }
}

// Each purpose has its zone: a flood of one kind of key pushes out only keys
// of its kind, and never the count of a name or code under attack.
TEST(RateLimiterCapacity, FloodsStayInTheirZone) {
    ManualClock clock;
    RateLimiter limiter{clock.fn(), 3};
    // Three sessions, each with a ticket and a recommendation: six keys in a
    // limiter of three keys per zone.
    for (const char* token : {"vm_1", "vm_2", "vm_3"}) {
        ASSERT_TRUE(limiter.check_ticket(token));
        ASSERT_TRUE(limiter.check_matching(token));
    }
    // An account under attack, then fresh names and codes from fresh
    // addresses.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check_login("10.9.0." + std::to_string(i), "Chef"));
    for (int i = 0; i < 90; ++i) ASSERT_TRUE(limiter.check_redeem("10.9.1." + std::to_string(i), "KLASSE7A"));
    for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(limiter.check_login("10.8." + n, "name" + n));
        ASSERT_TRUE(limiter.check_redeem("10.7." + n, "CODE" + n));
    }
    EXPECT_FALSE(limiter.check_login("10.6.0.1", "chef"));
    EXPECT_FALSE(limiter.check_redeem("10.6.0.2", "klasse7a"));
    // The sessions' counts are untouched: each has used one.
    for (const char* token : {"vm_1", "vm_2", "vm_3"}) {
        int tickets = 0;
        while (tickets < 31 && limiter.check_ticket(token)) ++tickets;
        EXPECT_EQ(tickets, 29) << token;
    }
    // A staff login from a fresh address with a fresh name is let in.
    EXPECT_TRUE(limiter.check_login("10.5.0.1", "lehrkraft"));
    EXPECT_LE(limiter.key_count(), 3u * 13u);
}

// The key is a digest of the whole text, not a cut of it: two megabyte names
// that differ only in their last letter have a count each, and every
// spelling of one of them shares it.
TEST(RateLimiterCapacity, LongValuesAreCountedWhole) {
    ManualClock clock;
    RateLimiter limiter{clock.fn()};
    const std::string base(1'000'000, 'a');
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check_login(std::nullopt, i % 2 ? base + "x" : " " + base + "X"));
    EXPECT_FALSE(limiter.check_login(std::nullopt, base + "x"));
    EXPECT_TRUE(limiter.check_login(std::nullopt, base + "y"));
    for (int i = 0; i < 90; ++i) ASSERT_TRUE(limiter.check_redeem(std::nullopt, base + "1"));
    EXPECT_FALSE(limiter.check_redeem(std::nullopt, base + "1"));
    EXPECT_TRUE(limiter.check_redeem(std::nullopt, base + "2"));
}

TEST(RateLimiterCapacity, PruneKeepsLongWindowsOfOtherKeys) {
    ManualClock clock;
    RateLimiter limiter{clock.fn(), 3};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check_login(std::nullopt, "erin"));
    ASSERT_TRUE(limiter.check_ticket("vm_a"));
    ASSERT_TRUE(limiter.check_ticket("vm_b"));
    clock.advance(120s);
    // This 60-second check sweeps the two ticket keys out but must leave the
    // login history (900 s window) intact.
    EXPECT_TRUE(limiter.check_ticket("vm_c"));
    EXPECT_FALSE(limiter.check_login(std::nullopt, "erin"));
    clock.advance(780s);
    EXPECT_TRUE(limiter.check_login(std::nullopt, "erin"));
}

TEST(RateLimiterCapacity, KeysAddedAfterASweepCanBeSweptAgain) {
    ManualClock clock;
    RateLimiter limiter{clock.fn(), 3};
    ASSERT_TRUE(limiter.check_login(std::nullopt, "long")); // 900 s window
    ASSERT_TRUE(limiter.check_ticket("vm_b"));
    ASSERT_TRUE(limiter.check_ticket("vm_c"));
    clock.advance(100s);
    ASSERT_TRUE(limiter.check_ticket("vm_d")); // sweeps b and c out
    EXPECT_EQ(limiter.key_count(), 2u);
    clock.advance(10s);
    ASSERT_TRUE(limiter.check_ticket("vm_e"));
    ASSERT_TRUE(limiter.check_ticket("vm_f"));
    clock.advance(90s);
    // d, e and f have left their 60-second windows, although "long" has not.
    EXPECT_TRUE(limiter.check_ticket("vm_g"));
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

// The windows of accounts and codes that exist, which the login and the
// redemption check once they found the row. Zones of three keys: every flood
// below overflows the typed zones many times over, as the floods of 20,005
// fresh names or codes overflow the server's zones of 20,000.
TEST(RateLimiterRows, AFloodOfOtherKeysCannotResetTheWindowOfARow) {
    enum class Flood { None, FreshNames, FreshCodes, OtherAccounts, OtherCodes };
    struct Case {
        const char* name;
        bool login; // attempts are logins of one account, else redemptions of one code
        std::vector<std::string> typed; // the attempts' spellings, in turn
        int per_cycle;                  // attempts on the row per cycle
        Flood flood;                    // then 60 of these, each from a fresh address
        int cycles;
        int answered; // attempts let through to the password or the row
    };
    const Case cases[] = {
        {"guesses at an account, floods of fresh names", true, {"Lehrkraft"}, 4, Flood::FreshNames, 5, 10},
        {"redemptions of a code, floods of fresh codes", false, {"KLASSE7A"}, 44, Flood::FreshCodes, 3, 90},
        {"guesses at an account, floods of other accounts", true, {"lehrkraft"}, 4, Flood::OtherAccounts, 5, 10},
        {"redemptions of a code, floods of other codes", false, {"klasse7a"}, 44, Flood::OtherCodes, 3, 90},
        // Spellings with a typed key each that the lookup finds as one
        // account (the database folds letter case by rules of its own)
        // share the account's window.
        {"every spelling of the name", true, {"ilse", "\xc4\xb0lse", "ILSE\xcc\x87"}, 30, Flood::None, 1, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        RateLimiter limiter{clock.fn(), 3};
        int address = 0, answered = 0, fresh = 0;
        auto next_address = [&] {
            const int n = address++;
            return "10." + std::to_string(n / 250) + "." + std::to_string(n % 250);
        };
        for (int cycle = 0; cycle < c.cycles; ++cycle) {
            for (int i = 0; i < c.per_cycle; ++i) {
                const std::string& typed = c.typed[static_cast<std::size_t>(i) % c.typed.size()];
                // The row is what the lookup found: the account's id, the
                // stored code.
                const bool through =
                    c.login
                        ? limiter.check_login(next_address(), typed) && limiter.check_login_account("id-of-lehrkraft")
                        : limiter.check_redeem(next_address(), typed) && limiter.check_redeem_row("KLASSE7A");
                answered += through ? 1 : 0;
            }
            for (int i = 0; c.flood != Flood::None && i < 60; ++i, ++fresh) {
                const std::string n = std::to_string(fresh);
                switch (c.flood) {
                case Flood::None: break;
                case Flood::FreshNames: ASSERT_TRUE(limiter.check_login(next_address(), "flut" + n)); break;
                case Flood::FreshCodes: ASSERT_TRUE(limiter.check_redeem(next_address(), "FLUT" + n)); break;
                case Flood::OtherAccounts:
                    ASSERT_TRUE(limiter.check_login(next_address(), "kollege" + n));
                    ASSERT_TRUE(limiter.check_login_account("id-of-kollege" + n));
                    break;
                case Flood::OtherCodes:
                    ASSERT_TRUE(limiter.check_redeem(next_address(), "CODE" + n));
                    ASSERT_TRUE(limiter.check_redeem_row("CODE" + n));
                    break;
                }
            }
            clock.advance(10s);
        }
        EXPECT_EQ(answered, c.answered);
    }
}

TEST(RateLimiterRows, ARowsWindowSlidesCountsNoRefusalAndIsSweptOnceItHasPassed) {
    ManualClock clock;
    RateLimiter limiter{clock.fn(), 3};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check_login_account("id-a"));
    for (int i = 0; i < 90; ++i) ASSERT_TRUE(limiter.check_redeem_row(i % 2 ? " klasse7a " : "KLASSE7A"));
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(limiter.check_login_account("id-a"));
        EXPECT_FALSE(limiter.check_redeem_row("klasse7a"));
        clock.advance(1s);
    }
    // Other rows have windows of their own; a user id is taken as stored.
    EXPECT_TRUE(limiter.check_login_account("ID-A"));
    EXPECT_TRUE(limiter.check_redeem_row("KLASSE7B"));
    // A row key is no typed key: the typed zones do not hold its count.
    EXPECT_TRUE(limiter.rate_limit_check("login:account:id-a", 10, 900s));
    // The refusals were not counted: once the quarter hour since the first
    // hits has passed, the whole allowance is back.
    clock.advance(900s - 20s);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.check_login_account("id-a")) << i;
    EXPECT_FALSE(limiter.check_login_account("id-a"));
    for (int i = 0; i < 90; ++i) EXPECT_TRUE(limiter.check_redeem_row("KLASSE7A")) << i;
    // Rows whose hits have all left the window are given back.
    clock.advance(900s);
    ASSERT_TRUE(limiter.check_ticket("vm_a"));
    EXPECT_EQ(limiter.key_count(), 1u);
}

// A row zone never evicts, so only the sweep gives its keys back: a row
// tried again after its allowance was used (refused, not counted) must not
// keep its lapsed key behind a row that is still live.
TEST(RateLimiterRows, ALapsedRowIsSweptEvenWhenItWasRefusedAfterALiveOne) {
    ManualClock clock;
    RateLimiter limiter{clock.fn(), 3};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check_login_account("id-a"));
    for (int i = 0; i < 90; ++i) ASSERT_TRUE(limiter.check_redeem_row("KLASSE7A"));
    // Other rows at half their allowance, in the same order of their zone.
    clock.advance(10s);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.check_login_account("id-b"));
    for (int i = 0; i < 45; ++i) ASSERT_TRUE(limiter.check_redeem_row("KLASSE7B"));
    clock.advance(10s);
    ASSERT_FALSE(limiter.check_login_account("id-a"));
    ASSERT_FALSE(limiter.check_redeem_row("KLASSE7A"));
    // Past the first rows' window, before the second ones': the next sweep
    // drops the first rows and keeps the others.
    clock.advance(900s - 15s);
    ASSERT_TRUE(limiter.check_ticket("vm_a"));
    EXPECT_EQ(limiter.key_count(), 3u);
    // The kept rows still count their hits.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.check_login_account("id-b")) << i;
    EXPECT_FALSE(limiter.check_login_account("id-b"));
}

// The per-address keys of login and redemption count an IPv6 client by its
// /64 and an IPv4-mapped address as its IPv4 address (the forms in
// util_address_test).
TEST(RateLimiterRows, AddressKeysCountAnIpv6ClientByItsSlash64) {
    struct Case {
        const char* name;
        bool (RateLimiter::*check)(std::optional<std::string_view>, std::string_view);
        int limit;
    };
    const Case cases[] = {{"login", &RateLimiter::check_login, 10}, {"redeem", &RateLimiter::check_redeem, 90}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        RateLimiter limiter{clock.fn()};
        auto from = [&](const std::string& address, int i) {
            return (limiter.*c.check)(address, "name-or-code-" + std::to_string(i));
        };
        for (int i = 0; i < c.limit; ++i) ASSERT_TRUE(from("2001:db8:1:2::" + std::to_string(i + 1), i)) << i;
        EXPECT_FALSE(from("2001:DB8:1:2:ffff:ffff:ffff:ffff", 1000));
        EXPECT_TRUE(from("2001:db8:1:3::1", 1001));
        for (int i = 0; i < c.limit; ++i) ASSERT_TRUE(from(i % 2 ? "::ffff:10.0.0.1" : "10.0.0.1", 2000 + i)) << i;
        EXPECT_FALSE(from("10.0.0.1", 3000));
        EXPECT_FALSE(from("::ffff:10.0.0.1", 3001));
        EXPECT_TRUE(from("10.0.0.2", 3002));
    }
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
