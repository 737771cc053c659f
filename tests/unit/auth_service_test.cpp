/*
 * Drives the auth service through the life of a session: a create call yields a token, and that
 * token is what lookup, revocation, ticket issue and the digest functions work on. A join ticket
 * is traded once for the token it was issued for, so the caller still has to look the token up.
 * Expiry is checked by moving a hand-driven clock to one nanosecond before the end and then onto
 * it. Separate tests shrink the store limits to reach the refusals, let threads race on one
 * service, and check the form of random codes and ids.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/random.hpp"
#include "auth/service.hpp"
#include "support/manual_clock.hpp"

using namespace std::chrono_literals;
using velmora::auth::AuthError;
using velmora::auth::AuthService;
using velmora::auth::Instant;
using velmora::auth::Session;

namespace {

using velmora::test_support::ManualClock;

// GoogleTest builds a new fixture for each test, so every test starts with an empty store and its
// own clock.
class AuthServiceTest : public ::testing::Test {
protected:
    // Must stay declared before auth: members are initialised in this order, and auth's
    // initialiser calls clock.fn().
    ManualClock clock;
    AuthService auth{clock.fn()};

    // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A
    // failed creation is recorded and yields an empty string, so the test runs on with a token
    // that lookup refuses.
    std::string pupil(std::string_view nick = "Mia", std::optional<std::string_view> code = std::nullopt) {
        auto t = auth.create_student_session(nick, "b", "group-1", code);
        EXPECT_TRUE(t.has_value());
        return t.value_or("");
    }
};

// The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID; hex
// digits must be lower case.
const std::regex token_form("vm_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
const std::regex ticket_form("jt_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(AuthServiceTest, StaffSessionLifetimesAndRoles) {
    struct Case {
        const char* role;
        bool remember;
        const char* stored_role;
        std::uint64_t lifetime;
    };
    // 28800 s is 8 hours and 2592000 s is 30 days, the lifetime with remember set. Roles are
    // matched after trimming and without regard to case; a blank or unknown one such as "owner" is
    // stored as "student", the role with the least standing here, rather than being refused.
    const Case cases[] = {
        {"admin", false, "admin", 28800},     {" Admin ", true, "admin", 2592000}, {"TEACHER", false, "teacher", 28800},
        {"student", false, "student", 28800}, {"", false, "student", 28800},       {"owner", false, "student", 28800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        auto grant = auth.create_staff_session(" u-1 ", "Frau Schmidt", c.role, c.remember);
        ASSERT_TRUE(grant);
        EXPECT_TRUE(std::regex_match(grant->token, token_form)) << grant->token;
        EXPECT_EQ(grant->expires_in_secs, c.lifetime);
        auto s = auth.session_lookup(grant->token);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->role, c.stored_role);
        EXPECT_EQ(s->user_id, "u-1");
        EXPECT_EQ(s->username, "Frau Schmidt");
        // Holds for the rows stored with the role "student" too: the flag follows the way the
        // session was created, not its role.
        EXPECT_FALSE(s->is_student);
        EXPECT_EQ(s->avatar_id, "");
        EXPECT_FALSE(s->group_id.has_value());
    }
}

TEST_F(AuthServiceTest, StaffNameIsClippedTo24Characters) {
    auto grant = auth.create_staff_session("u", std::string(30, 'x'), "teacher", false);
    ASSERT_TRUE(grant);
    EXPECT_EQ(auth.session_lookup(grant->token)->username, std::string(24, 'x'));
    // Trimming comes before clipping. The 12 x and 13 y make 25 characters, so one y is lost; if
    // the leading blanks counted, two more would go.
    EXPECT_EQ(velmora::auth::clip_name("  " + std::string(12, 'x') + std::string(13, 'y') + " "),
              std::string(12, 'x') + std::string(12, 'y'));
}

TEST_F(AuthServiceTest, StudentSessionValidation) {
    // 24 letters of two bytes each in UTF-8, 48 bytes in all: accepted below, which shows that the
    // nickname limit counts characters and not bytes.
    const std::string two_byte_24 = [] {
        std::string s;
        for (int i = 0; i < 24; ++i) s += "ä";
        return s;
    }();
    struct Case {
        std::string nickname;
        std::string avatar;
        std::string group;
        std::optional<AuthError::Kind> error;
    };
    // The pairs sit on both sides of each limit: 24 characters pass and 25 fail, avatar "r" passes
    // and "s" fails. Blanks around a nickname do not count towards its length. In the last row all
    // three fields are bad and the nickname is the one reported.
    const Case cases[] = {
        {"Mia", "a", "g", std::nullopt},
        {std::string(24, 'n'), "r", "g", std::nullopt},
        {two_byte_24, "A", "g", std::nullopt},
        {"  " + std::string(24, 'n') + "  ", "a", "g", std::nullopt},
        {std::string(25, 'n'), "a", "g", AuthError::Kind::InvalidNickname},
        {"   ", "a", "g", AuthError::Kind::InvalidNickname},
        {"", "a", "g", AuthError::Kind::InvalidNickname},
        {"Mia", "s", "g", AuthError::Kind::InvalidAvatar},
        {"Mia", "ab", "g", AuthError::Kind::InvalidAvatar},
        {"Mia", "", "g", AuthError::Kind::InvalidAvatar},
        {"Mia", "a", "  ", AuthError::Kind::BadRequest},
        {std::string(25, 'n'), "s", "", AuthError::Kind::InvalidNickname}, // order of checks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nickname + "/" + c.avatar + "/" + c.group);
        auto t = auth.create_student_session(c.nickname, c.avatar, c.group, std::nullopt);
        if (c.error) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().kind(), *c.error);
        } else {
            // The message is evaluated only if the assertion fails, so error() is not called on a
            // result that holds a token.
            ASSERT_TRUE(t) << t.error().message();
        }
    }
}

TEST_F(AuthServiceTest, StudentSessionStoresNormalisedFields) {
    auto t = auth.create_student_session("  Mia  ", " R ", " g-7 ", std::optional<std::string_view>(" ab12cd "));
    ASSERT_TRUE(t);
    auto s = auth.session_lookup(*t);
    ASSERT_TRUE(s);
    // Compares the whole session at once: the user id is empty for a pupil, blanks are trimmed,
    // the avatar " R " is stored as "r" and the code " ab12cd " as "AB12CD".
    EXPECT_EQ(*s, (Session{"", "Mia", "student", "r", "g-7", "AB12CD", true}));
    auto blank_code = auth.create_student_session("Mia", "a", "g", std::optional<std::string_view>("   "));
    ASSERT_TRUE(blank_code);
    // A code of blanks is stored as no code at all, not as an empty string.
    EXPECT_FALSE(auth.session_lookup(*blank_code)->invite_code.has_value());
}

TEST_F(AuthServiceTest, ErrorTexts) {
    EXPECT_EQ(AuthError::invalid_session().message(), "Die Sitzung ist abgelaufen. Bitte neu anmelden.");
    EXPECT_EQ(AuthError::invalid_nickname().message(), "Bitte einen Spitznamen mit 1 bis 24 Zeichen wählen.");
    EXPECT_EQ(AuthError::invalid_avatar().message(), "Diese Spielfigur gibt es nicht.");
    // This kind and the internal one carry the text the caller passes in; the others have a fixed
    // text.
    EXPECT_EQ(AuthError::bad_request("missing group_id").message(), "missing group_id");
    EXPECT_EQ(AuthError::internal("session store full").message(), "session store full");
    EXPECT_EQ(AuthError::no_room().message(),
              "Der Server nimmt gerade keine weiteren Anmeldungen an. Bitte in ein paar Minuten erneut versuchen.");
}

TEST_F(AuthServiceTest, LookupTrimsAndRefusesBlankOrUnknown) {
    std::string t = pupil();
    EXPECT_TRUE(auth.session_lookup("  " + t + "\t"));
    // Blank and unknown tokens get the same error kind, so a caller cannot tell them apart by it.
    for (std::string_view bad : {"", "   ", "vm_unknown"}) {
        auto r = auth.session_lookup(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AuthError::Kind::InvalidSession);
    }
}

TEST_F(AuthServiceTest, SessionExpiresExactlyAtItsInstant) {
    std::string t = pupil();
    // The end instant itself is outside the lifetime: the session is found at 28800 s minus 1 ns
    // and gone at 28800 s, when it also stops counting towards session_count.
    clock.advance(28800s - 1ns);
    EXPECT_TRUE(auth.session_lookup(t));
    EXPECT_EQ(auth.session_count(), 1u);
    clock.advance(1ns);
    EXPECT_FALSE(auth.session_lookup(t));
    EXPECT_EQ(auth.session_count(), 0u);
}

TEST_F(AuthServiceTest, RevokeEndsOnlyThatSession) {
    std::string a = pupil("A"), b = pupil("B");
    auth.revoke_session(" " + a + " ");
    // A blank or unknown token is ignored without an error; the count of 1 below shows that
    // neither touched the other session.
    auth.revoke_session("");
    auth.revoke_session("vm_unknown");
    EXPECT_FALSE(auth.session_lookup(a));
    EXPECT_TRUE(auth.session_lookup(b));
    EXPECT_EQ(auth.session_count(), 1u);
}

TEST_F(AuthServiceTest, EndingASessionEndsItsConnection) {
    std::vector<std::string> ended;
    // The callback keeps a reference to the local vector, so revocations that are meant to be
    // recorded must happen within this test.
    auth.set_connection_ender([&](std::string_view token) { ended.emplace_back(token); });
    auto pupil = auth.create_student_session("Mia", "b", "g1", std::nullopt);
    ASSERT_TRUE(pupil);

    // A revocation ends the connection too, even of a session already gone:
    // a connection opened while it lived must not outlast it.
    auth.revoke_session(" " + *pupil + " ");
    // The second call finds no session but still reports the token, and the blank one reports
    // nothing, hence exactly two entries. Both are equal to the token without blanks, so the
    // callback gets it trimmed.
    auth.revoke_session(*pupil);
    auth.revoke_session("  ");
    EXPECT_EQ(ended, (std::vector<std::string>{*pupil, *pupil}));
}

TEST_F(AuthServiceTest, AnotherServerNamesASessionByItsDigest) {
    using velmora::auth::token_digest;
    // Ben has no invite code, so he serves as the pupil that seat_sessions must leave out and
    // whose digest must survive the revocation of the other.
    std::string seat = pupil("Mia", "SEAT1"), other = pupil("Ben");
    auto staff = auth.create_staff_session("u1", "anna", "teacher", false);
    ASSERT_TRUE(staff);

    // What a seat's row can end: the seat's pupil, not a pupil of a class
    // code nor the staff.
    EXPECT_EQ(auth.seat_sessions(), (std::vector<std::pair<std::string, std::string>>{{seat, "SEAT1"}}));

    EXPECT_EQ(auth.token_with_digest(token_digest("vm_unknown")), std::nullopt);
    EXPECT_EQ(auth.token_with_digest(seat), std::nullopt); // the token itself is no digest
    EXPECT_EQ(auth.token_with_digest(token_digest(seat)), seat);
    EXPECT_EQ(auth.token_with_digest(token_digest(staff->token)), staff->token);
    // Revocation removes the digest along with the session, while Ben's digest still resolves.
    auth.revoke_session(seat);
    EXPECT_EQ(auth.token_with_digest(token_digest(seat)), std::nullopt);
    EXPECT_EQ(auth.token_with_digest(token_digest(other)), other);

    // An expired session, once dropped, leaves no digest behind.
    std::string gone = pupil("Kai", "SEAT2");
    // Moves to the exact end of the 8 hours for Kai, whose session was created at the current
    // instant.
    clock.advance(28800s);
    EXPECT_TRUE(auth.seat_sessions().empty());
    EXPECT_EQ(auth.token_with_digest(token_digest(gone)), std::nullopt);
}

TEST(AuthServiceLimits, FullStoreRefusesUntilOneExpires) {
    ManualClock clock;
    // Three places are few enough to fill by hand.
    AuthService auth{clock.fn(), AuthService::Limits{.max_sessions = 3, .max_tickets = 2}};
    std::vector<std::string> tokens;
    for (int i = 0; i < 3; ++i) {
        auto t = auth.create_student_session("P", "a", "g", std::nullopt);
        ASSERT_TRUE(t);
        tokens.push_back(*t);
        // Staggers the ends: the sessions expire 28800, 28801 and 28802 s after the start, so that
        // later one can lapse alone.
        clock.advance(1s);
    }
    auto full = auth.create_staff_session("u", "n", "admin", false);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind(), AuthError::Kind::Internal);
    EXPECT_EQ(full.error().message(), "session store full");
    // A full store refuses the newcomer and evicts nobody.
    for (auto& t : tokens) EXPECT_TRUE(auth.session_lookup(t));
    // The loop has already used 3 s, so this lands on 28800 s: the first session ends, the other
    // two have 1 and 2 s left, and one place is free.
    clock.advance(28800s - 3s); // the first session has just expired
    EXPECT_TRUE(auth.create_staff_session("u", "n", "admin", false));
}

// Pupils fill all but the staff's twentieth; staff fill the rest.
TEST(AuthServiceLimits, PupilsLeaveTheStaffsShare) {
    ManualClock clock;
    AuthService auth{clock.fn(), AuthService::Limits{.max_sessions = 40}};
    // A twentieth of 40 is 2, which leaves 38.
    EXPECT_EQ(auth.max_pupil_sessions(), 38u);
    ASSERT_TRUE(auth.create_staff_session("u0", "n", "teacher", false));
    // One staff session and 37 pupils make 38. The next pupil is refused although there are fewer
    // than 38 pupils, so the limit is held against all sessions, staff included.
    for (int i = 0; i < 37; ++i) ASSERT_TRUE(auth.create_student_session("P", "a", "g", std::nullopt)) << i;
    auto refused = auth.create_student_session("P", "a", "g", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AuthError::Kind::NoRoom);
    // Staff may take places 39 and 40. After that they are refused as well, with the store's own
    // error instead of the NoRoom that pupils get.
    ASSERT_TRUE(auth.create_staff_session("u1", "n", "admin", false));
    ASSERT_TRUE(auth.create_staff_session("u2", "n", "admin", true));
    auto full = auth.create_staff_session("u3", "n", "admin", false);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "session store full");
    EXPECT_EQ(auth.session_count(), 40u);
}

TEST_F(AuthServiceTest, TicketsAreSingleUseAndOnePerSession) {
    std::string s = pupil();
    auto first = auth.issue_join_ticket(s, 30s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(*first, ticket_form)) << *first;
    // Issuing again for the same session makes the earlier ticket worthless, even though its 30 s
    // have not passed.
    auto second = auth.issue_join_ticket(s, 30s);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(auth.redeem_join_ticket(*first)); // replaced by the newer one
    EXPECT_EQ(auth.redeem_join_ticket(" " + *second + " "), s);
    EXPECT_FALSE(auth.redeem_join_ticket(*second));
    EXPECT_FALSE(auth.redeem_join_ticket("  "));
}

TEST_F(AuthServiceTest, TicketExpiresExactlyAtItsInstant) {
    std::string s = pupil();
    auto a = auth.issue_join_ticket(s, 30s);
    ASSERT_TRUE(a);
    clock.advance(30s - 1ns);
    EXPECT_EQ(auth.redeem_join_ticket(*a), s);
    // Issued 1 ns before the first ticket's end, with a full 30 s of its own; at exactly 30 s it
    // is refused.
    auto b = auth.issue_join_ticket(s, 30s);
    ASSERT_TRUE(b);
    clock.advance(30s);
    EXPECT_FALSE(auth.redeem_join_ticket(*b));
}

TEST_F(AuthServiceTest, TicketNeedsALiveSessionAndSurvivesRevocation) {
    // Issuing checks the session, but redeeming does not, as the revoked session below shows. Code
    // that redeems a ticket must therefore look the token up before relying on it.
    auto none = auth.issue_join_ticket("vm_unknown", 30s);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), AuthError::Kind::InvalidSession);
    std::string s = pupil();
    auto t = auth.issue_join_ticket(s, 30s);
    ASSERT_TRUE(t);
    auth.revoke_session(s);
    // The ticket still yields the token; the caller's lookup then fails.
    auto token = auth.redeem_join_ticket(*t);
    ASSERT_TRUE(token);
    EXPECT_FALSE(auth.session_lookup(*token));
}

TEST(AuthServiceLimits, FullTicketStore) {
    ManualClock clock;
    AuthService auth{clock.fn(), AuthService::Limits{.max_sessions = 10, .max_tickets = 2}};
    std::vector<std::string> sessions;
    for (int i = 0; i < 3; ++i) sessions.push_back(*auth.create_student_session("P", "a", "g", std::nullopt));
    ASSERT_TRUE(auth.issue_join_ticket(sessions[0], 30s));
    // The longer life keeps this ticket valid when the clock moves on by 30 s, so just one of the
    // two places is freed then.
    ASSERT_TRUE(auth.issue_join_ticket(sessions[1], 60s));
    auto full = auth.issue_join_ticket(sessions[2], 30s);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "join ticket store full");
    // A session re-issuing replaces its own ticket even when the store is full.
    EXPECT_TRUE(auth.issue_join_ticket(sessions[0], 30s));
    // The reissued ticket of the first session has now lapsed and the 60-second one has 30 s left,
    // so the third session gets the free place.
    clock.advance(30s);
    EXPECT_TRUE(auth.issue_join_ticket(sessions[2], 30s));
}

// Several request threads on one store (the ThreadSanitizer build runs this
// too): every session created is found, and of the threads racing to redeem
// the same ticket exactly one gets it.
TEST(AuthServiceThreads, SessionsAndTicketsUnderConcurrentCallers) {
    AuthService auth;
    constexpr int threads = 4, rounds = 100;
    std::vector<std::string> tickets;
    // These 100 sessions are never revoked, and their tickets are the ones the threads compete
    // for. The tickets must still be valid when the threads reach them, or the total below falls
    // short.
    for (int i = 0; i < rounds; ++i)
        tickets.push_back(*auth.issue_join_ticket(*auth.create_student_session("P", "a", "g", std::nullopt), 60s));

    // Each thread writes to its own element, and the sum is taken after the joins, so the counters
    // need no lock.
    std::vector<int> redeemed(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                auto s = auth.create_student_session("Mia", "b", "group-1", std::nullopt);
                ASSERT_TRUE(s);
                EXPECT_TRUE(auth.session_lookup(*s));
                auto own = auth.issue_join_ticket(*s, 30s);
                ASSERT_TRUE(own);
                EXPECT_EQ(auth.redeem_join_ticket(*own), *s);
                if (i % 2 == 0) auth.revoke_session(*s);
                // Thread t starts 7 tickets further on than the one before it: 0, 7, 14 and 21 in
                // the first round. Over 100 rounds the modulo takes each thread past every ticket
                // once, so each ticket is tried four times.
                if (auth.redeem_join_ticket(tickets[(i + t * 7) % rounds])) ++redeemed[t];
                (void)auth.limiter.check_login(std::nullopt, "mia");
            }
        });
    for (auto& w : workers) w.join();
    // The 100 sessions made up front remain, and each thread revokes its 50 even rounds and keeps
    // the 50 odd ones: 100 + 4 * 100 / 2 = 300.
    EXPECT_EQ(auth.session_count(), rounds + threads * rounds / 2);
    int total = 0;
    for (int n : redeemed) total += n;
    // A sum above 100 would mean that a ticket was redeemed twice, a sum below it that one was
    // lost.
    EXPECT_EQ(total, rounds);
}

TEST(AuthRandom, JoinCodesAndUuids) {
    // The alphabet has 32 characters and omits I, O, 0 and 1, which are easily confused when read
    // or typed.
    const std::regex code_form("[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto c = velmora::auth::generate_join_code();
        ASSERT_TRUE(c);
        EXPECT_TRUE(std::regex_match(*c, code_form)) << *c;
        seen.insert(*c);
        auto u = velmora::auth::new_uuid_v4();
        ASSERT_TRUE(u);
        // The bare id gets the session prefix so that the token pattern can be used for it.
        EXPECT_TRUE(std::regex_match("vm_" + *u, token_form)) << *u;
    }
    // Tolerates up to four repeats among the 200 codes, since random codes are not guaranteed to
    // differ; a generator that repeats itself more often fails.
    EXPECT_GT(seen.size(), 195u);
}

} // namespace
