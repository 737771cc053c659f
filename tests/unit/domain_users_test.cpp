/*
 * Checks the account rules of domain::users: creating accounts, blocking, changing roles,
 * bootstrapping an admin, wrapping errors and printing timestamps. Most tests hand a lambda to
 * for_each_backend, fill the given database through staff or the domain calls, then run a table of
 * inputs and compare the error kind, the message or the returned view. The rows of a table share
 * one database, so later rows build on what earlier ones stored. Results are often read back
 * through the db functions, so that stored state is checked as well as the return value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "auth/password.hpp"
#include "db/db.hpp"
#include "db/users.hpp"
#include "db_test_support.hpp"
#include "domain/users.hpp"

using namespace velmora;
using domain::users::UserError;
using velmora::db::testing::for_each_backend;

namespace {

using Kind = UserError::Kind;

// Stores an account directly through the db layer, past the domain rules, so a test can start from
// states such as a blocked admin. The id doubles as the username, and the hash is filler that no
// test here verifies. It returns void because the ASSERT macros need that; a failed assertion
// leaves only staff, and the calling test goes on.
void staff(const db::Db& db, const std::string& id, const std::string& role, bool blocked = false) {
    ASSERT_TRUE(db::insert_user(db, id, id, "$argon2id$unused", "2025-01-01T00:00:00+00:00"));
    ASSERT_TRUE(db::grant_user_role(db, id, role));
    if (blocked) {
        ASSERT_TRUE(db::update_user_blocked(db, id, true));
    }
}

// The count is in copies, not bytes: many("ü", 65) is 65 characters but 130 bytes in UTF-8. Zero
// or a negative n gives an empty string.
std::string many(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(DomainUsers, CreateAccountRules) {
    auth::PasswordHasher hasher(2);
    for_each_backend([&hasher](db::Db& db) {
        struct Case {
            std::string name, password, role;
            // nullopt means the call must succeed; text is compared only when an error is
            // expected.
            std::optional<Kind> error;
            std::string text;
        };
        // Row order matters: "FRAU KURZ" conflicts only because the row before it stored "Frau
        // Kurz", which also shows that names are trimmed and compared without case. Lengths are
        // counted in characters: 64 "ü" (128 bytes) pass and 65 fail, while the seven umlauts of
        // "äöüäöüä" are too short for a password despite their 14 bytes. Roles are trimmed and
        // lower-cased, but "student" is refused here although set_user_role accepts it.
        const Case cases[] = {
            {"", "password1", "teacher", Kind::BadRequest, "username must be 1–64 characters"},
            {"   ", "password1", "teacher", Kind::BadRequest, "username must be 1–64 characters"},
            {many("ü", 65), "password1", "teacher", Kind::BadRequest, "username must be 1–64 characters"},
            {"kurz", "äöüäöüä", "teacher", Kind::BadRequest, "password must be at least 8 characters"},
            {"rolle", "password1", "student", Kind::BadRequest, "role must be teacher or admin"},
            {"rolle", "password1", "", Kind::BadRequest, "role must be teacher or admin"},
            {"  Frau Kurz  ", "password1", " Teacher ", std::nullopt, ""},
            {"FRAU KURZ", "password1", "admin", Kind::Conflict, "username already taken"},
            {many("ü", 64), "        ", "ADMIN", std::nullopt, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + "/" + c.role);
            auto r = domain::users::create_account(db, hasher, c.name, c.password, c.role);
            if (c.error) {
                // A fatal assertion returns from the lambda, so error() is not read on a result
                // that holds a value.
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind(), *c.error);
                EXPECT_EQ(r.error().message(), c.text);
            } else {
                ASSERT_TRUE(r) << r.error().message();
            }
        }
        // Two levels to test: the outer result says whether the query worked, the inner one
        // whether a user was found. The lower-case lookup still returns the name as typed, without
        // its outer blanks.
        auto found = db::find_user_by_username(db, "frau kurz");
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->username, "Frau Kurz");
        auto view = domain::users::get_user(db, (*found)->user_id);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->role, "teacher");
        EXPECT_FALSE(view->blocked);
        EXPECT_EQ(view->created_at, view->last_login_at);
        // The id must be a lower-case version 4 UUID: the third group starts with 4, the fourth
        // with 8, 9, a or b.
        static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
        EXPECT_TRUE(std::regex_match(view->user_id, uuid)) << view->user_id;
        // The fraction is absent or has exactly 3, 6 or 9 digits, and the offset is written
        // +00:00, not Z. regex_match needs the whole string to fit.
        static const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
        EXPECT_TRUE(std::regex_match(view->created_at, stamp)) << view->created_at;
        EXPECT_EQ(hasher.verify_password("password1", (*found)->password_hash), true);
        // The blanks password was hashed unchanged.
        auto blanks = db::find_user_by_username(db, many("ü", 64));
        ASSERT_TRUE(blanks && *blanks);
        EXPECT_EQ(hasher.verify_password("        ", (*blanks)->password_hash), true);
    });
}

// An account and its role are made together or not at all: a name left
// taken by an account without a role could never be made again.
TEST(DomainUsers, CreateAccountLeavesNothingWhenItsRoleFails) {
    auth::PasswordHasher hasher(2);
    for_each_backend([&hasher](db::Db& db) {
        // Each pair holds the SQLite text first and the PostgreSQL text second. PostgreSQL needs
        // the function to exist before the trigger that runs it, hence two steps; SQLite does it
        // all in the first, so its second is an empty SELECT 1.
        static constexpr db::Sql refuse_roles[] = {
            {"CREATE TRIGGER no_roles BEFORE INSERT ON user_roles BEGIN SELECT RAISE(ABORT, 'no roles today'); END",
             "CREATE FUNCTION no_roles() RETURNS trigger LANGUAGE plpgsql AS "
             "$$ BEGIN RAISE EXCEPTION 'no roles today'; END $$"},
            {"SELECT 1",
             "CREATE TRIGGER no_roles BEFORE INSERT ON user_roles FOR EACH ROW EXECUTE FUNCTION no_roles()"},
        };
        for (const auto& statement : refuse_roles) ASSERT_TRUE(db.execute(statement));
        auto r = domain::users::create_account(db, hasher, "ohne.rolle", "password1", "teacher");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::Db);
        // The role insert fails after the trigger is in place, so the name is free only if the
        // user row was undone with it.
        EXPECT_EQ(db::username_exists(db, "ohne.rolle"), false);
        // PostgreSQL names the table when dropping a trigger. Its function stays behind but
        // nothing fires it any more, so the second attempt can succeed.
        static constexpr db::Sql allow_roles{"DROP TRIGGER no_roles", "DROP TRIGGER no_roles ON user_roles"};
        ASSERT_TRUE(db.execute(allow_roles));
        auto again = domain::users::create_account(db, hasher, "ohne.rolle", "password1", "teacher");
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->role, "teacher");
    });
}

TEST(DomainUsers, SetBlockedRules) {
    for_each_backend([](db::Db& db) {
        staff(db, "me", "admin");
        staff(db, "t1", "teacher");
        struct Case {
            std::string target;
            bool blocked;
            std::optional<Kind> error;
            std::string text;
        };
        // Blocking "me" must report the self rule, although "me" is also the only admin here.
        // Unblocking oneself is allowed, ids are trimmed, and blocking a blocked user succeeds
        // again, so the call can be repeated.
        const Case cases[] = {
            {"  ", true, Kind::BadRequest, "missing user_id"},
            {"ghost", true, Kind::NotFound, "user not found"},
            {"me", true, Kind::Forbidden, "cannot block yourself"},
            {"me", false, std::nullopt, ""},
            {" t1 ", true, std::nullopt, ""},
            {"t1", true, std::nullopt, ""}, // already blocked
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.target);
            auto r = domain::users::set_user_blocked(db, "me", c.target, c.blocked);
            if (c.error) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind(), *c.error);
                EXPECT_EQ(r.error().message(), c.text);
            } else {
                ASSERT_TRUE(r) << r.error().message();
                EXPECT_EQ(r->blocked, c.blocked);
            }
        }
    });
}

TEST(DomainUsers, LastUnblockedAdminIsKept) {
    for_each_backend([](db::Db& db) {
        // Caller "me" has lost its own admin row meanwhile; "solo" is the only admin.
        staff(db, "me", "teacher");
        staff(db, "solo", "admin");
        staff(db, "parked", "admin", /*blocked=*/true);
        // "solo" is the only unblocked admin, since "parked" does not count. The refusal comes
        // from that count, not from the caller being a teacher: the same caller succeeds with
        // "parked" below.
        auto block = domain::users::set_user_blocked(db, "me", "solo", true);
        ASSERT_FALSE(block);
        EXPECT_EQ(block.error().message(), "cannot block the last remaining admin");
        auto demote = domain::users::set_user_role(db, "me", "solo", "teacher");
        ASSERT_FALSE(demote);
        EXPECT_EQ(demote.error().message(), "cannot demote the last remaining admin");
        // A blocked admin is never the last one: it may be re-blocked or demoted.
        EXPECT_TRUE(domain::users::set_user_blocked(db, "me", "parked", true));
        auto d = domain::users::set_user_role(db, "me", "parked", "student");
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->role, "student");
        // With a second unblocked admin the first may go.
        ASSERT_TRUE(domain::users::set_user_role(db, "solo", "me", "admin"));
        // "me" and "solo" are now both unblocked admins, so blocking one takes the count from 2 to
        // 1, which is allowed.
        EXPECT_TRUE(domain::users::set_user_blocked(db, "me", "solo", true));
    });
}

TEST(DomainUsers, SetRoleRules) {
    for_each_backend([](db::Db& db) {
        staff(db, "me", "admin");
        staff(db, "other", "admin");
        staff(db, "t1", "teacher");
        struct Case {
            std::string target, role;
            std::optional<Kind> error;
            std::string text;
            std::string result_role;
        };
        // The first two rows fix the order of checks: an unknown role is reported before an
        // unknown user. "me" may not drop its own admin role even while "other" is still an admin,
        // but setting it to admin again is accepted. The last row takes the unblocked admins from
        // two to one, so it has to come after nothing else has demoted "other".
        const Case cases[] = {
            {"ghost", "owner", Kind::BadRequest, "role must be student, teacher, or admin", ""},
            {"ghost", "teacher", Kind::NotFound, "user not found", ""},
            {"", "teacher", Kind::BadRequest, "missing user_id", ""},
            {"me", "teacher", Kind::Forbidden, "cannot demote your own admin role", ""},
            {"me", " ADMIN ", std::nullopt, "", "admin"},
            {"t1", "Student", std::nullopt, "", "student"},
            {"t1", "teacher", std::nullopt, "", "teacher"},
            {"other", "teacher", std::nullopt, "", "teacher"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.target + "/" + c.role);
            auto r = domain::users::set_user_role(db, "me", c.target, c.role);
            if (c.error) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind(), *c.error);
                EXPECT_EQ(r.error().message(), c.text);
            } else {
                ASSERT_TRUE(r) << r.error().message();
                EXPECT_EQ(r->role, c.result_role);
            }
        }
    });
}

TEST(DomainUsers, ConcurrentDemotionsKeepOneAdmin) {
    // Two admins demoting each other at the same moment: exactly one wins.
    auto t = velmora::db::testing::TestDatabase::create("sqlite");
    ASSERT_TRUE(t) << t.error();
    db::Db& db = t->db();
    for (int round = 0; round < 10; ++round) {
        std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
        staff(db, a, "admin");
        staff(db, b, "admin");
        if (round > 0) { // only this round's pair is admin
            // The new admin a demotes both accounts of the previous round, whichever of them won.
            // That leaves exactly two unblocked admins, a and b, when the race starts; a leftover
            // third would let both calls succeed.
            for (const char* who : {"a", "b"}) {
                auto r = domain::users::set_user_role(db, a, who + std::to_string(round - 1), "teacher");
                ASSERT_TRUE(r) << r.error().message();
            }
        }
        std::atomic<int> ok{0};
        // Both threads spin on this flag, so neither starts its call while the other is still
        // being created.
        std::atomic<bool> go{false};
        // The names are copied into each thread, while db, ok and go are captured by reference;
        // the joins below keep those alive long enough.
        auto run = [&](std::string caller, std::string target, bool block) {
            while (!go) std::this_thread::yield();
            auto r = block ? domain::users::set_user_blocked(db, caller, target, true)
                           : domain::users::set_user_role(db, caller, target, "teacher");
            if (r) ++ok;
        };
        // Even rounds race a block against a demotion, odd rounds two demotions, so both paths
        // must guard the same count. If a0 blocks b0 first, a0 is the last unblocked admin and
        // b0's demotion of it must fail.
        std::thread t1(run, a, b, round % 2 == 0);
        std::thread t2(run, b, a, false);
        go = true;
        t1.join();
        t2.join();
        // Two successes would leave no unblocked admin and two failures would leave both, so the
        // sum and the stored count are checked together.
        EXPECT_EQ(ok.load(), 1) << "round " << round;
        EXPECT_EQ(db::count_unblocked_admins(db), 1) << "round " << round;
    }
}

TEST(DomainUsers, UserErrorTextsAndCauses) {
    // Wrapping a lower-layer error sets the kind by its source and carries over the message; a
    // database error also keeps its list of causes.
    auto dbe = UserError(db::DbError::driver("connection refused", {"os error 111"}));
    EXPECT_EQ(dbe.kind(), Kind::Db);
    EXPECT_EQ(dbe.message(), "connection refused");
    EXPECT_EQ(dbe.causes(), std::vector<std::string>{"os error 111"});
    auto ae = UserError(auth::AuthError::internal("hash failed"));
    EXPECT_EQ(ae.kind(), Kind::Auth);
    EXPECT_EQ(ae.message(), "hash failed");
    EXPECT_TRUE(ae.causes().empty());
}

TEST(DomainUsers, BootstrapAdmin) {
    auth::PasswordHasher hasher(2);
    for_each_backend([&hasher](db::Db& db) {
        using domain::users::bootstrap_admin;
        // A missing or blank name, or a missing or empty password, means there is nothing to set
        // up: the call succeeds and stores no row.
        EXPECT_TRUE(bootstrap_admin(db, hasher, std::nullopt, std::nullopt));
        EXPECT_TRUE(bootstrap_admin(db, hasher, "   ", "password1"));
        EXPECT_TRUE(bootstrap_admin(db, hasher, "root", std::nullopt));
        EXPECT_TRUE(bootstrap_admin(db, hasher, "root", ""));
        EXPECT_TRUE(db::list_user_rows(db)->empty());

        // Once both values are given, creating a new account follows the usual limits: seven
        // characters are one too few, and a 65-character name is too long.
        auto short_pw = bootstrap_admin(db, hasher, "root", "1234567");
        ASSERT_FALSE(short_pw);
        EXPECT_EQ(short_pw.error().message(), "password must be at least 8 characters");
        auto long_name = bootstrap_admin(db, hasher, many("x", 65), "password1");
        ASSERT_FALSE(long_name);
        EXPECT_EQ(long_name.error().kind(), Kind::BadRequest);

        ASSERT_TRUE(bootstrap_admin(db, hasher, "  Root  ", "password1"));
        auto list = db::list_user_rows(db);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().username, "Root");
        EXPECT_EQ(list->front().role, "admin");
        EXPECT_EQ(list->front().created_at, list->front().last_login_at);
        // A second start: nothing new, the password is not applied.
        ASSERT_TRUE(bootstrap_admin(db, hasher, "ROOT", "another-password"));
        EXPECT_EQ(db::list_user_rows(db)->size(), 1u);
        auto creds = db::find_user_by_username(db, "root");
        // The first password must still verify, so a restart with other settings cannot replace
        // it.
        EXPECT_EQ(hasher.verify_password("password1", (*creds)->password_hash), true);

        // An existing blocked teacher gains admin, keeps teacher and stays blocked;
        // its password only has to be non-empty.
        staff(db, "lehrer", "teacher", /*blocked=*/true);
        ASSERT_TRUE(bootstrap_admin(db, hasher, "Lehrer", "x"));
        auto view = domain::users::get_user(db, "lehrer");
        ASSERT_TRUE(view);
        // The account now holds both teacher and admin, and the view reports admin, the higher of
        // the two.
        EXPECT_EQ(view->role, "admin");
        EXPECT_TRUE(view->blocked);
        EXPECT_EQ(db::user_role_slug(db, "lehrer"), "admin");
    });
}

} // namespace

namespace {

TEST(Timestamps, FormatRfc3339) {
    using namespace std::chrono;
    const sys_days day = 2025y / March / 1;
    struct Case {
        nanoseconds since_midnight;
        const char* expected;
    };
    // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 120 ms gives
    // .120, 450 µs gives .000450, and 123456700 ns needs all nine, trailing zeros kept.
    const Case cases[] = {
        {8h + 5min + 9s, "2025-03-01T08:05:09+00:00"},
        {8h + 5min + 9s + 120ms, "2025-03-01T08:05:09.120+00:00"},
        {8h + 5min + 9s + 5ms, "2025-03-01T08:05:09.005+00:00"},
        {8h + 5min + 9s + 450us, "2025-03-01T08:05:09.000450+00:00"},
        {8h + 5min + 9s + 1us, "2025-03-01T08:05:09.000001+00:00"},
        {8h + 5min + 9s + 1ns, "2025-03-01T08:05:09.000000001+00:00"},
        {8h + 5min + 9s + 123456700ns, "2025-03-01T08:05:09.123456700+00:00"},
        {0s, "2025-03-01T00:00:00+00:00"},
        {23h + 59min + 59s, "2025-03-01T23:59:59+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(domain::users::format_rfc3339(sys_time<nanoseconds>(day) + c.since_midnight), c.expected);
    // Byte order is time order, fractions included.
    auto t = sys_time<nanoseconds>(day) + 10s;
    // The varying length still sorts correctly because '+' comes before '.' and before the digits
    // in ASCII: "10+00:00" precedes "10.000000001+00:00", and ".001+00:00" precedes
    // ".001500+00:00".
    std::vector<std::string> texts;
    for (auto d : {0ns, 1ns, 1000ns, 1000000ns, 1500000ns, 999999999ns})
        texts.push_back(domain::users::format_rfc3339(t + d));
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
}

} // namespace
