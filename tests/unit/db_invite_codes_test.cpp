/*
 * Checks the invite code queries against real databases: lookup, revocation, the current class
 * code, counted redemptions, seat binding and group existence. Except for the last test, which
 * opens SQLite directly, the bodies run through for_each_backend. They seed one teacher and two
 * groups with setup, insert codes with raw SQL through add_code, then call the functions under
 * test and read rows back with invite_by_code. Shared codes are counted against an optional limit,
 * while individual codes are seats bound to one session token at a time.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/db.hpp"
#include "db/invite_codes.hpp"
#include "db/users.hpp"
#include "db_test_support.hpp"

using namespace velmora::db;
using velmora::db::testing::for_each_backend;

namespace {

// Each Sql holds the same statement twice, with ?N placeholders for SQLite and $N for PostgreSQL;
// keep both texts and their parameter order in step. The literal 'teacher' must match the user
// that setup inserts.
const Sql kInsertGroup{"INSERT INTO groups (id, name, created_by, created_at) VALUES (?1, ?2, 'teacher', ?3)",
                       "INSERT INTO groups (id, name, created_by, created_at) VALUES ($1, $2, 'teacher', $3)"};
// Use count, revocation, expiry and binding columns are not set here, so a new code starts with
// whatever the schema gives them. The lookup test pins how those read back.
const Sql kInsertCode{"INSERT INTO invite_codes (code, group_id, created_by, created_at, max_uses, kind, label) "
                      "VALUES (?1, ?2, 'teacher', ?3, ?4, ?5, ?6)",
                      "INSERT INTO invite_codes (code, group_id, created_by, created_at, max_uses, kind, label) "
                      "VALUES ($1, $2, 'teacher', $3, $4, $5, $6)"};

// The user goes in before the groups because both name it as their creator. Returns void, as the
// ASSERT macros require.
void setup(const Db& db) {
    ASSERT_TRUE(insert_user(db, "teacher", "Lehrerin", "h", "2025-01-01T00:00:00+00:00"));
    ASSERT_TRUE(db.execute(kInsertGroup, {"g1", "7a", "2025-01-01T00:00:00+00:00"}));
    ASSERT_TRUE(db.execute(kInsertGroup, {"g2", "7b", "2025-01-01T00:00:00+00:00"}));
}

// An empty max_uses means no limit. The label is fixed, and the lookup test compares against it.
void add_code(const Db& db, std::string code, std::string group, std::optional<std::int64_t> max_uses,
              std::string kind = "shared", std::string at = "2025-01-02T00:00:00+00:00") {
    auto r = db.execute(kInsertCode, {code, group, at, max_uses, kind, "Platz 1"});
    ASSERT_TRUE(r) << r.error().message();
}

TEST(DbInviteCodes, LookupNormalisesOnlyTrimAndAsciiCase) {
    for_each_backend([](Db& db) {
        setup(db);
        add_code(db, "AB-CD", "g1", 30);
        auto row = invite_by_code(db, "  ab-cd\t");
        ASSERT_TRUE(row) << row.error().message();
        ASSERT_TRUE(row->has_value());
        const InviteCodeRow& r = **row;
        EXPECT_EQ(r.code, "AB-CD");
        EXPECT_EQ(r.group_id, "g1");
        EXPECT_EQ(r.created_by, "teacher");
        EXPECT_FALSE(r.expires_at.has_value());
        EXPECT_EQ(r.max_uses, 30);
        EXPECT_EQ(r.use_count, 0);
        EXPECT_FALSE(r.revoked);
        EXPECT_EQ(r.kind, "shared");
        EXPECT_EQ(r.label, "Platz 1");
        EXPECT_EQ(r.active_token, "");
        // Inner characters count: dropping the hyphen or swapping it for a space finds nothing.
        // Blank input is an ordinary miss, so the call succeeds with an empty optional instead of
        // an error.
        for (std::string_view miss : {"ABCD", "AB CD", "", "   "}) {
            auto m = invite_by_code(db, miss);
            ASSERT_TRUE(m);
            EXPECT_FALSE(m->has_value()) << miss;
        }
    });
}

TEST(DbInviteCodes, RevokeClearsTheBinding) {
    for_each_backend([](Db& db) {
        setup(db);
        add_code(db, "SEAT1", "g1", std::nullopt, "individual");
        EXPECT_EQ(bind_seat_code(db, "seat1", "vm_a", "Mia", "c"), true);
        EXPECT_EQ(revoke_invite_code(db, " seat1 "), true);
        EXPECT_EQ(revoke_invite_code(db, "SEAT1"), true); // again: still a changed row
        EXPECT_EQ(revoke_invite_code(db, "NOPE"), false);
        EXPECT_EQ(revoke_invite_code(db, ""), false);
        auto row = invite_by_code(db, "SEAT1");
        ASSERT_TRUE(row && *row);
        EXPECT_TRUE((*row)->revoked);
        EXPECT_EQ((*row)->active_token, "");
        // Revoking drops only the token; the nickname and the count from the single bind stay.
        EXPECT_EQ((*row)->bound_nickname, "Mia");
        EXPECT_EQ((*row)->use_count, 1);
    });
}

TEST(DbInviteCodes, CurrentClassCode) {
    for_each_backend([](Db& db) {
        setup(db);
        // An individual code in the group must not be reported as its class code.
        add_code(db, "SEAT", "g1", std::nullopt, "individual");
        auto none = current_class_code(db, "g1");
        ASSERT_TRUE(none);
        EXPECT_FALSE(none->has_value());
        add_code(db, "OLD", "g1", std::nullopt);
        ASSERT_TRUE(revoke_invite_code(db, "OLD"));
        add_code(db, "KLASSE", "g1", std::nullopt, "shared", "2025-01-03T00:00:00+00:00");
        auto cur = current_class_code(db, " g1 ");
        ASSERT_TRUE(cur && *cur);
        EXPECT_EQ((*cur)->code, "KLASSE");
        // Group ids are trimmed but stay case-sensitive, unlike codes.
        auto other_case = current_class_code(db, "G1");
        ASSERT_TRUE(other_case);
        EXPECT_FALSE(other_case->has_value());
    });
}

TEST(DbInviteCodes, SharedRedemptionStopsAtTheLimit) {
    for_each_backend([](Db& db) {
        setup(db);
        add_code(db, "LIMIT", "g1", 2);
        add_code(db, "FREE", "g2", std::nullopt);
        EXPECT_EQ(count_shared_redemption(db, "limit"), true);
        EXPECT_EQ(count_shared_redemption(db, "LIMIT"), true);
        // With a limit of 2 the count goes 0, 1, 2; the third call is refused and leaves it at 2.
        EXPECT_EQ(count_shared_redemption(db, "LIMIT"), false);
        EXPECT_EQ((*invite_by_code(db, "LIMIT"))->use_count, 2);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(count_shared_redemption(db, "FREE"), true);
        EXPECT_EQ((*invite_by_code(db, "FREE"))->use_count, 5);
        EXPECT_EQ(count_shared_redemption(db, "GONE"), false);
    });
}

TEST(DbInviteCodes, SeatBindingAndRelease) {
    for_each_backend([](Db& db) {
        setup(db);
        add_code(db, "SEAT", "g1", std::nullopt, "individual");
        EXPECT_EQ(bind_seat_code(db, "seat", "vm_a", "Mia", "c"), true);
        // A second bind needs no release first: it replaces token, nickname and avatar, and raises
        // the count to 2.
        EXPECT_EQ(bind_seat_code(db, "SEAT", "vm_b", "Ben", "d"), true);
        // A stale logout (A's token) leaves B's binding alone.
        ASSERT_TRUE(release_seat_code(db, "SEAT", "vm_a"));
        auto row = *invite_by_code(db, "SEAT");
        EXPECT_EQ(row->active_token, "vm_b");
        EXPECT_EQ(row->bound_nickname, "Ben");
        EXPECT_EQ(row->bound_avatar_id, "d");
        EXPECT_EQ(row->use_count, 2);
        // The token matches this time, so it is cleared, while the nickname remains.
        ASSERT_TRUE(release_seat_code(db, " seat ", "vm_b"));
        row = *invite_by_code(db, "SEAT");
        EXPECT_EQ(row->active_token, "");
        EXPECT_EQ(row->bound_nickname, "Ben");
        // A revoked seat binds nobody.
        ASSERT_TRUE(revoke_invite_code(db, "SEAT"));
        EXPECT_EQ(bind_seat_code(db, "SEAT", "vm_c", "Cem", "e"), false);
        EXPECT_EQ(bind_seat_code(db, "NOSEAT", "vm_c", "Cem", "e"), false);
        // The refused bind wrote nothing: Ben's name and the count of 2 are unchanged.
        row = *invite_by_code(db, "SEAT");
        EXPECT_EQ(row->active_token, "");
        EXPECT_EQ(row->bound_nickname, "Ben");
        EXPECT_EQ(row->use_count, 2);
    });
}

TEST(DbInviteCodes, GroupExists) {
    for_each_backend([](Db& db) {
        setup(db);
        EXPECT_EQ(group_exists(db, " g1 "), true);
        EXPECT_EQ(group_exists(db, "g3"), false);
        EXPECT_EQ(group_exists(db, "  "), false);
    });
}

TEST(DbInviteCodes, SqliteRevokedIsAnyNonZeroInteger) {
    auto t = velmora::db::testing::TestDatabase::create("sqlite");
    ASSERT_TRUE(t) << t.error();
    setup(t->db());
    add_code(t->db(), "TWO", "g1", std::nullopt);
    // Stores 2 so that a reader comparing revoked with exactly 1 would fail here.
    ASSERT_TRUE(t->db().execute(Sql("UPDATE invite_codes SET revoked = 2 WHERE code = 'TWO'")));
    EXPECT_TRUE((*invite_by_code(t->db(), "TWO"))->revoked);
}

} // namespace
