/*
 * Checks password hashing and verification against libargon2, and the job queue that runs them on
 * a bounded number of threads. The fixture tests pass strings through one two-thread hasher and
 * sort the answers into match, no match and error. The later tests build hashers with limits of
 * their own, post jobs that record what happened, and hold threads at a gate where a queue has to
 * form. Destroying a hasher runs what is still queued and joins its threads, so several tests end
 * its scope first and then read the jobs' results without a lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <argon2.h>

#include "auth/password.hpp"
#include "support/refusing_start.hpp"
#include "util/job.hpp"

using velmora::auth::AuthError;
using velmora::auth::PasswordHasher;
using velmora::test_support::refusing_while;
using velmora::util::JobTurn;

namespace {

// Each test with a hasher of its own, whose threads end with the test.
class Password : public ::testing::Test {
protected:
    std::expected<std::string, AuthError> hash_password(std::string_view password) {
        return hasher.hash_password(password);
    }
    std::expected<bool, AuthError> verify_password(std::string_view password, std::string_view stored) {
        return hasher.verify_password(password, stored);
    }

    PasswordHasher hasher{2};
};

// A PHC string made directly by libargon2 with the given settings.
std::string encoded(argon2_type type, std::uint32_t version, std::uint32_t t, std::uint32_t m, std::uint32_t p,
                    std::string_view password, std::size_t hash_len = 32) {
    // Sixteen bytes, which become 22 characters of unpadded base64 in the encoded string. The salt
    // is fixed, so the same settings and password give the same string on every run.
    const std::string salt = "0123456789abcdef";
    std::string out(argon2_encodedlen(t, m, p, salt.size(), hash_len, type) + 1, '\0');
    std::string raw(hash_len, '\0');
    // The size of raw sets the hash length; its contents are not used afterwards. The version is
    // passed on as well, so a version-16 string is really computed by the version-16 rules and not
    // merely labelled so.
    int rc = argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(), raw.data(), raw.size(),
                         out.data(), out.size(), type, version);
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    // The buffer is longer than the text, so the result is cut at the first NUL; otherwise
    // trailing NULs would become part of the stored string.
    return out.substr(0, out.find('\0'));
}

TEST_F(Password, HashFormAndRoundTrip) {
    auto a = hash_password("correct horse");
    auto b = hash_password("correct horse");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b); // fresh salts
    // 31 characters of settings up to and including the fourth dollar sign, 22 for a 16-byte salt,
    // one separator and 43 for a 32-byte hash: 31 + 22 + 1 + 43 = 97.
    EXPECT_EQ(a->size(), 97u);
    EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *a;
    // libargon2 itself reads the string the same way.
    EXPECT_EQ(argon2_verify(a->c_str(), "correct horse", 13, Argon2_id), ARGON2_OK);
    // An expected that holds an error equals neither true nor false, so these comparisons fail on
    // an error as well as on the wrong answer.
    EXPECT_EQ(verify_password("correct horse", *a), true);
    EXPECT_EQ(verify_password("correct horse", *b), true);
    EXPECT_EQ(verify_password("correct horse ", *a), false);
    EXPECT_EQ(verify_password("Correct horse", *a), false);
    EXPECT_EQ(verify_password("", *a), false);
}

TEST_F(Password, BlanksAreHashedUnchanged) {
    // Eight blanks are a password of their own: neither trimmed nor taken for the empty one, which
    // the last check shows does not match.
    auto h = hash_password("        ");
    ASSERT_TRUE(h);
    EXPECT_EQ(verify_password("        ", *h), true);
    EXPECT_EQ(verify_password("", *h), false);
}

TEST_F(Password, StringsWithOtherSettingsVerify) {
    struct Case {
        const char* name;
        argon2_type type;
        std::uint32_t version, t, m, p;
    };
    // No row has the settings that the hasher writes for new passwords, so a match shows that
    // type, version and costs are taken from the stored string.
    const Case cases[] = {
        {"argon2i", Argon2_i, ARGON2_VERSION_13, 3, 4096, 1},
        {"argon2d", Argon2_d, ARGON2_VERSION_13, 1, 1024, 2},
        {"version 16", Argon2_id, ARGON2_VERSION_10, 2, 2048, 1},
        {"other costs", Argon2_id, ARGON2_VERSION_13, 1, 512, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string s = encoded(c.type, c.version, c.t, c.m, c.p, "pw-123456");
        EXPECT_EQ(verify_password("pw-123456", s), true) << s;
        // One character longer than the right password, so comparing only a prefix would be
        // noticed.
        EXPECT_EQ(verify_password("pw-1234567", s), false);
    }
}

TEST_F(Password, MissingVersionMeansNineteen) {
    std::string s = encoded(Argon2_id, ARGON2_VERSION_13, 1, 1024, 1, "pw");
    std::string without = s;
    // Removes the five characters of the field with its closing dollar sign, which leaves
    // "$argon2id$m=1024,..." with its separators intact.
    without.erase(without.find("v=19$"), 5);
    EXPECT_EQ(verify_password("pw", without), true) << without;
    // A version-16 hash without its version field is read as 19: no match.
    std::string v16 = encoded(Argon2_id, ARGON2_VERSION_10, 1, 1024, 1, "pw");
    v16.erase(v16.find("v=16$"), 5);
    EXPECT_EQ(verify_password("pw", v16), false);
}

TEST_F(Password, StoredStringTable) {
    const std::string good = encoded(Argon2_id, ARGON2_VERSION_13, 1, 1024, 1, "pw");
    // Has to spell the settings of good exactly, because its length is the offset at which the
    // salt is cut out. A change to the costs above must be made here too.
    const std::string head = "$argon2id$v=19$m=1024,t=1,p=1$";
    const std::string salt = good.substr(head.size(), good.rfind('$') - head.size());
    const std::string hash = good.substr(good.rfind('$') + 1);
    // NoMatch is a successful call that returns false; Error is a call that returns no value but
    // an Internal error.
    enum Outcome { Match, NoMatch, Error };
    struct Case {
        std::string stored;
        Outcome outcome;
    };
    // Text that breaks the form is an Error: stray blanks, a repeated parameter, padding, an
    // additional field. An empty or blank string, and one in good form that cannot be used or does
    // not fit, is NoMatch. For example, m=7 is well written but lies below the 8 KiB that Argon2
    // needs for each lane, so the answer is false.
    const Case cases[] = {
        {good, Match},
        {"", NoMatch},
        {"   ", NoMatch},
        {" " + good, Error},
        {good + " ", Error},
        {"plaintext-password", Error},
        {"$", Error},
        {"$$", Error},
        {"$Argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + hash, Error}, // identifiers are lower case
        {"$argon2id$v=x$m=1024,t=1,p=1$" + salt + "$" + hash, Error},
        {"$argon2id$v=19$m=1024,m=1024,t=1,p=1$" + salt + "$" + hash, Error},
        {"$argon2id$v=19$m=1024,t=1,p=1$sa!t" + salt + "$" + hash, Error},
        {"$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + hash + "=", Error},
        {"$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + hash + "$extra", Error},
        {"$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + hash.substr(1), Error},
        {"$argon2id", NoMatch},                                // no salt, no hash
        {head + salt, NoMatch},                                // no hash
        {"$scrypt$ln=15,r=8,p=1$" + salt + "$" + hash, NoMatch}, // other algorithm
        {"$argon2id$v=18$m=1024,t=1,p=1$" + salt + "$" + hash, NoMatch},
        {"$argon2id$v=19$m=1024,t=1,p=1,x=1$" + salt + "$" + hash, NoMatch},
        {"$argon2id$v=19$m=7,t=1,p=1$" + salt + "$" + hash, NoMatch},
        {"$argon2id$v=19$m=1024,t=0,p=1$" + salt + "$" + hash, NoMatch},
        {"$argon2id$v=19$m=1024,t=1,p=0$" + salt + "$" + hash, NoMatch},
        {"$argon2id$v=19$m=1024,t=1,p=1$c2FsdA$" + hash, NoMatch},            // 4-byte salt
        {"$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$AAAAAAAAAAA", NoMatch}, // 8-byte hash
        {"$argon2id$v=19$m=1024,t=2,p=1$" + salt + "$" + hash, NoMatch},      // other cost, other hash
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto r = verify_password("pw", c.stored);
        if (c.outcome == Error) {
            // ASSERT guards the call to error(), which needs a result without a value. It also
            // ends the whole test, so rows after a failing one are not run.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), AuthError::Kind::Internal);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.outcome == Match);
        }
    }
}

TEST_F(Password, HashLengthBoundsFromTheString) {
    // The password is right in all three checks, so the false for 65 bytes comes from the length
    // and not from a mismatch. 64 is the longest accepted; the 8-byte hash in the table above is
    // too short, while 10 bytes pass.
    EXPECT_EQ(verify_password("pw", encoded(Argon2_id, ARGON2_VERSION_13, 1, 256, 1, "pw", 10)), true);
    EXPECT_EQ(verify_password("pw", encoded(Argon2_id, ARGON2_VERSION_13, 1, 256, 1, "pw", 64)), true);
    EXPECT_EQ(verify_password("pw", encoded(Argon2_id, ARGON2_VERSION_13, 1, 256, 1, "pw", 65)), false);
}

TEST(PasswordHasher, RunsAtMostItsLimitAtOnce) {
    // Declared outside the hasher's block, since jobs still running in its destructor write to
    // them.
    std::atomic<int> running{0}, most{0}, done{0};
    {
        PasswordHasher limited(3);
        for (int i = 0; i < 24; ++i)
            limited.post([&](JobTurn) {
                int now = ++running;
                // Raises the peak without a lock. With now = 3 and seen = 2 the exchange stores 3;
                // if another thread got there first, the failed exchange reloads seen and the loop
                // ends once seen is at least 3.
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
                // Keeps each job running long enough for others to overlap with it; jobs that
                // ended at once might never show more than one running.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --running;
                ++done;
            });
    } // the destructor runs what is still queued
    EXPECT_EQ(done.load(), 24);
    // Only the upper bound is checked, as how many jobs really overlap is up to the scheduler.
    EXPECT_LE(most.load(), 3);
}

TEST(PasswordHasher, JobsStartInQueueOrder) {
    std::vector<int> order;
    {
        PasswordHasher single(1);
        // The vector needs no lock: a single thread appends to it, and the test reads it after
        // that thread has been joined. The index is captured by value because the loop changes it
        // before the job runs.
        for (int i = 0; i < 10; ++i) single.post([&order, i](JobTurn) { order.push_back(i); });
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(PasswordHasher, AJobThatWaitedForAThreadKnowsIt) {
    std::mutex mu;
    std::condition_variable cv;
    bool first_running = false, release = false;
    std::vector<std::pair<int, JobTurn>> turns; // job, the turn it was given
    // Makes a job that notes its turn and then stays on its thread until release is set. A job
    // that starts after the release passes straight through the wait.
    auto noting = [&](int n) {
        return [&, n](JobTurn turn) {
            std::unique_lock lock(mu);
            turns.emplace_back(n, turn);
            first_running = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        };
    };
    // Held in an optional so that the hasher can be destroyed in mid-test, while the variables its
    // jobs refer to are still alive.
    std::optional<PasswordHasher> single(std::in_place, 1);
    single->post(noting(0)); // a thread starts for it
    {
        std::unique_lock lock(mu);
        // The test gets the mutex back here only after job 0 has given it up in its own wait, so
        // job 0 is holding the one thread when job 1 is posted.
        cv.wait(lock, [&] { return first_running; });
    }
    single->post(noting(1)); // the one thread is busy: it waits
    {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    }
    single.reset(); // runs what waits, then ends the thread
    EXPECT_EQ(turns, (std::vector<std::pair<int, JobTurn>>{{0, JobTurn::at_once}, {1, JobTurn::after_waiting}}));
}

TEST(PasswordHasher, AThreadThatCannotStartRefusesTheJobOnlyWhenThereIsNone) {
    // Flipped twice below, so that one and the same hasher goes through having no thread, gaining
    // one, and being refused a second.
    std::atomic<bool> refusing{true};
    PasswordHasher hasher(2, refusing_while(refusing));
    // No thread at all: the job is refused at once, on the caller's thread.
    std::optional<std::pair<JobTurn, std::thread::id>> seen;
    hasher.post([&](JobTurn turn) { seen.emplace(turn, std::this_thread::get_id()); });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->first, JobTurn::refused);
    EXPECT_EQ(seen->second, std::this_thread::get_id());
    // A hash or check asked for then fails; the next one asks again.
    const std::string stored = "$argon2id$v=19$m=256,t=1,p=1$MDEyMzQ1Njc4OWFiY2RlZg$c2hvcnQtYnV0LWxvbmctZW5vdWdo";
    auto hash = hasher.hash_password("pw-123456");
    ASSERT_FALSE(hash.has_value());
    EXPECT_EQ(hash.error().kind(), AuthError::Kind::Internal);
    auto check = hasher.verify_password("pw-123456", stored);
    ASSERT_FALSE(check.has_value());
    EXPECT_EQ(check.error().kind(), AuthError::Kind::Internal);

    refusing = false;
    // Succeeds only because a thread can start now; the steps after this rely on that thread
    // staying with the hasher.
    auto made = hasher.hash_password("pw-123456");
    ASSERT_TRUE(made.has_value());
    // With a thread there, a refused second one only makes the job wait for
    // the busy one.
    refusing = true;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::promise<JobTurn> second;
    hasher.post([open](JobTurn) { open.wait(); });
    hasher.post([&](JobTurn turn) { second.set_value(turn); });
    // Has to come before the get() below: the second job waits behind the one held at the gate, so
    // its turn would never arrive.
    gate.set_value();
    EXPECT_EQ(second.get_future().get(), JobTurn::after_waiting);
    EXPECT_EQ(hasher.verify_password("pw-123456", *made), true);
}

TEST(PasswordHasher, ChecksInsideAJobRunOnItsThread) {
    // With one thread, a check inside a job that waited for a thread of its
    // own could never finish.
    PasswordHasher single(1);
    auto stored = single.hash_password("pw-123456");
    ASSERT_TRUE(stored);
    std::promise<bool> matched;
    auto result = matched.get_future();
    // An error is turned into false, so the promise is fulfilled whenever the check returns.
    single.post([&](JobTurn) { matched.set_value(single.verify_password("pw-123456", *stored).value_or(false)); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(PasswordHasher, ManyCallersShareTheLimit) {
    PasswordHasher limited(2);
    auto stored = limited.hash_password("pw-123456");
    ASSERT_TRUE(stored);
    std::vector<std::future<bool>> checks;
    for (int i = 0; i < 8; ++i)
        checks.push_back(std::async(std::launch::async, [&, i] {
            return limited.verify_password(i % 2 ? "pw-123456" : "wrong", *stored).value_or(false);
        }));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(checks[i].get(), i % 2 == 1) << i;
}

// How often a hasher announced a drained burst, and a wait for the next one.
struct DrainCount {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    std::function<void()> hook() {
        return [this] {
            {
                std::lock_guard lock(mutex);
                ++count;
            }
            changed.notify_all();
        };
    }
    bool wait_for(int n) {
        std::unique_lock lock(mutex);
        // The count is tested before sleeping, so an announcement made earlier is not missed.
        // Being at least n is enough here; surplus announcements show up in the exact comparison
        // at the end of the test.
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n; });
    }
};

TEST(PasswordHasher, ADrainedBurstIsAnnouncedOnce) {
    DrainCount drains;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    {
        PasswordHasher limited(2);
        limited.on_burst_drained(drains.hook());
        // Both threads held at the gate while the rest queue up behind them.
        for (int i = 0; i < 8; ++i) limited.post([open](JobTurn) { open.wait(); });
        gate.set_value();
        // The burst must be over before the lone job is posted, or that job could join the queue
        // and be counted as part of it.
        ASSERT_TRUE(drains.wait_for(1));
        // A job on its own afterwards, with a thread free for it, is no burst.
        std::promise<void> ran;
        limited.post([&](JobTurn) { ran.set_value(); });
        ran.get_future().wait();
    } // joins the threads: nothing is announced after this
    EXPECT_EQ(drains.count, 1);
}

TEST(PasswordHasher, JobsThatNeverWaitAreNoBurst) {
    DrainCount drains;
    {
        PasswordHasher limited(2);
        limited.on_burst_drained(drains.hook());
        for (int i = 0; i < 5; ++i) {
            std::promise<void> ran;
            limited.post([&](JobTurn) { ran.set_value(); });
            // Waiting here means that no two jobs are outstanding at once. The limit of two leaves
            // a thread for the next job even if the last one's thread has not quite finished with
            // it.
            ran.get_future().wait();
        }
    }
    EXPECT_EQ(drains.count, 0);
}

} // namespace
