/*
 * Checks the account and role functions against real databases: most tests run their body through
 * for_each_backend, so each backend gets a fresh migrated database, while two SQLite-specific
 * tests create theirs directly. The small helpers write accounts and role grants through the
 * functions under test, and the stored role rows are read back with a query of the test's own, so
 * a mistake in the role-reading functions cannot hide one in the writing functions. The last test
 * needs no database and checks the ranking of roles alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/users.hpp"
#include "db_test_support.hpp"

using namespace velmora::db;
using velmora::db::testing::for_each_backend;

namespace {

// The two texts differ only in the placeholder, ?1 for SQLite and $1 for PostgreSQL. Sorting by
// slug gives the tests a fixed order to compare with, whatever order the roles were granted in.
const Sql kRoleRows{
    "SELECT r.slug FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = ?1 ORDER BY r.slug",
    "SELECT r.slug FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = $1 ORDER BY r.slug"};

// Uses EXPECT, because a gtest ASSERT can only return from a void function. A failed query is
// therefore recorded and yields an empty list, so a caller that expects no roles still ends up in
// a failed test.
std::vector<std::string> role_rows(const Db& db, const std::string& id) {
    std::vector<std::string> out;
    auto rows = db.fetch_all(kRoleRows, {id});
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
        for (auto& r : *rows) out.push_back(*r.text(std::size_t{0}));
    return out;
}

// The time given ends up as both the creation and the last login time, which the list test relies
// on. An ASSERT that fails in here leaves only this helper; the calling test goes on, already
// marked as failed.
void add_user(const Db& db, const std::string& id, const std::string& name,
              const std::string& at = "2025-01-01T00:00:00+00:00") {
    auto r = insert_user(db, id, name, "$argon2id$x", at);
    ASSERT_TRUE(r) << r.error().message();
}

// Success does not mean that a role was added: a slug that names no role passes here too, and the
// id needs no users row.
void grant(const Db& db, const std::string& id, const std::string& slug) {
    auto r = grant_user_role(db, id, slug);
    ASSERT_TRUE(r) << r.error().message();
}

TEST(DbUsers, FindByNameIgnoresCaseAndBlanks) {
    for_each_backend([](Db& db) {
        add_user(db, "u1", "Admin");
        // The result has two layers: the outer one says whether the query worked, the inner one
        // whether a user matched. An empty name is thus a success without a user, not an error.
        auto found = find_user_by_username(db, "  admin \t");
        ASSERT_TRUE(found) << found.error().message();
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->user_id, "u1");
        EXPECT_EQ((*found)->username, "Admin");
        EXPECT_EQ((*found)->password_hash, "$argon2id$x");
        EXPECT_FALSE((*found)->blocked);
        EXPECT_EQ(username_exists(db, "ADMIN"), true);
        EXPECT_EQ(username_exists(db, "   "), false);
        EXPECT_EQ(username_exists(db, "admin2"), false);
        auto none = find_user_by_username(db, "");
        ASSERT_TRUE(none);
        EXPECT_FALSE(none->has_value());
    });
}

// The stored name starts with a capital Ä. "ÄRGER" matches because only its ASCII letters differ
// in case, while "ärger" does not, because ä and Ä stay different characters.
TEST(DbUsers, SqliteFoldsOnlyAsciiLetters) {
    auto t = velmora::db::testing::TestDatabase::create("sqlite");
    ASSERT_TRUE(t) << t.error();
    add_user(t->db(), "u1", "Ärger");
    EXPECT_EQ(username_exists(t->db(), "ärger"), false);
    EXPECT_EQ(username_exists(t->db(), "ÄRGER"), true);
}

TEST(DbUsers, NameIndexIsCaseInsensitive) {
    for_each_backend([](Db& db) {
        add_user(db, "u1", "Lehrer");
        auto dup = insert_user(db, "u2", "LEHRER", "h", "2025-01-01T00:00:00+00:00");
        ASSERT_FALSE(dup);
        EXPECT_TRUE(dup.error().is_unique_violation()) << dup.error().message();
        // A blank id is refused with a plain message, unlike the duplicate name above, whose error
        // comes from the unique index.
        auto missing = insert_user(db, "  ", "x", "h", "t");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind(), DbError::Kind::Message);
        EXPECT_EQ(missing.error().message(), "missing user fields");
        EXPECT_FALSE(insert_user(db, "u3", "x", "", "t"));
    });
}

TEST(DbUsers, ListShowsPrimaryRoleInLoginOrder) {
    for_each_backend([](Db& db) {
        auto empty = list_user_rows(db);
        ASSERT_TRUE(empty) << empty.error().message();
        EXPECT_TRUE(empty->empty());

        // "b" is added before "a" with the same login time, so the order of insertion cannot pass
        // for the ascending id that breaks the tie. "c" gets no role, to show that the list then
        // falls back to "student".
        add_user(db, "b", "both", "2025-01-02T00:00:00+00:00");
        grant(db, "b", "teacher");
        grant(db, "b", "admin");
        add_user(db, "a", "teach", "2025-01-02T00:00:00+00:00");
        grant(db, "a", "student");
        grant(db, "a", "teacher");
        add_user(db, "c", "none", "2025-01-03T00:00:00.5+00:00");
        add_user(db, "d", "old", "2024-12-31T00:00:00+00:00");
        grant(db, "d", "student");
        ASSERT_TRUE(update_user_blocked(db, "d", true));

        auto list = list_user_rows(db);
        ASSERT_TRUE(list) << list.error().message();
        ASSERT_EQ(list->size(), 4u);
        EXPECT_EQ((*list)[0], (UserView{"c", "none", "student", false, "2025-01-03T00:00:00.5+00:00",
                                        "2025-01-03T00:00:00.5+00:00"}));
        EXPECT_EQ((*list)[1].user_id, "a"); // equal login times: ascending id
        EXPECT_EQ((*list)[1].role, "teacher");
        EXPECT_EQ((*list)[2].user_id, "b");
        EXPECT_EQ((*list)[2].role, "admin");
        EXPECT_EQ((*list)[3].user_id, "d");
        EXPECT_TRUE((*list)[3].blocked);
    });
}

TEST(DbUsers, BlockedFlag) {
    for_each_backend([](Db& db) {
        add_user(db, "u1", "one");
        EXPECT_EQ(user_is_blocked(db, ""), false);
        EXPECT_EQ(user_is_blocked(db, "   "), false);
        EXPECT_EQ(user_is_blocked(db, "nobody"), false);
        EXPECT_EQ(user_is_blocked(db, "u1"), false);
        // The result tells whether an account matched, not whether the flag changed. The id is
        // trimmed, so " u1 " reaches u1, while a blank or unknown id matches nothing and gives
        // false.
        EXPECT_EQ(update_user_blocked(db, " u1 ", true), true);
        EXPECT_EQ(user_is_blocked(db, " u1 "), true);
        EXPECT_EQ(update_user_blocked(db, "u1", true), true); // unchanged still counts
        EXPECT_EQ(update_user_blocked(db, "nobody", true), false);
        EXPECT_EQ(update_user_blocked(db, "  ", true), false);
    });
}

TEST(DbUsers, SqliteBlockedIsAnyNonZeroInteger) {
    auto t = velmora::db::testing::TestDatabase::create("sqlite");
    ASSERT_TRUE(t) << t.error();
    add_user(t->db(), "u1", "one");
    // Written with plain SQL, since update_user_blocked takes only a bool and could not store a 2.
    // Both ways of reading the flag, by id and with the credentials, must treat it as blocked.
    ASSERT_TRUE(t->db().execute(Sql("UPDATE users SET blocked = 2 WHERE user_id = 'u1'")));
    EXPECT_EQ(user_is_blocked(t->db(), "u1"), true);
    auto creds = find_user_by_username(t->db(), "one");
    ASSERT_TRUE(creds && *creds);
    EXPECT_TRUE((*creds)->blocked);
}

TEST(DbUsers, RoleSlugsFold) {
    for_each_backend([](Db& db) {
        struct Case {
            const char* id;
            std::vector<std::string> grants;
            const char* expected;
        };
        // The highest role wins over the others granted: student with teacher gives teacher,
        // teacher with admin gives admin. With no grants the answer is "student". None of these
        // ids has a users row.
        const Case cases[] = {
            {"st", {"student", "teacher"}, "teacher"},
            {"ta", {"teacher", "admin"}, "admin"},
            {"s", {"student"}, "student"},
            {"none", {}, "student"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.id);
            for (const auto& g : c.grants) grant(db, c.id, g);
            EXPECT_EQ(user_role_slug(db, c.id), c.expected);
        }
        EXPECT_EQ(user_role_slug(db, "  "), "student");
        EXPECT_EQ(user_role_slug(db, " ta "), "admin");
    });
}

// The role statements in a transaction of their own, as the role change
// of the user administration runs them inside the last-admin rule's.
std::expected<void, DbError> replace_role_alone(const Db& db, std::string_view id, std::string_view slug) {
    // The commit is reached only when the replacement succeeded, and its own failure is passed on
    // to the caller.
    auto tx = db.begin();
    if (!tx) return std::unexpected(tx.error());
    if (auto r = replace_user_role(*tx, id, slug); !r) return r;
    return tx->commit();
}

TEST(DbUsers, ReplaceUserRole) {
    for_each_backend([](Db& db) {
        add_user(db, "u1", "one");
        grant(db, "u1", "admin");
        grant(db, "u1", "teacher");
        // A blank slug or a blank id counts as success but changes nothing, so both roles granted
        // above must still be there.
        ASSERT_TRUE(replace_role_alone(db, "u1", "  "));
        ASSERT_TRUE(replace_role_alone(db, "", "admin"));
        EXPECT_EQ(role_rows(db, "u1"), (std::vector<std::string>{"admin", "teacher"}));

        // Both earlier roles go, not just the highest, and the blanks around id and slug are
        // ignored.
        ASSERT_TRUE(replace_role_alone(db, " u1 ", "student"));
        EXPECT_EQ(role_rows(db, "u1"), std::vector<std::string>{"student"});
        ASSERT_TRUE(replace_role_alone(db, "u1", " admin "));
        EXPECT_EQ(role_rows(db, "u1"), std::vector<std::string>{"admin"});
        // A slug that names no role leaves the account without roles.
        ASSERT_TRUE(replace_role_alone(db, "u1", "Admin"));
        EXPECT_TRUE(role_rows(db, "u1").empty());
        // No role row is left here, so "student" is the fallback and not a stored role.
        EXPECT_EQ(user_role_slug(db, "u1"), "student");
        // No users row is needed.
        ASSERT_TRUE(replace_role_alone(db, "ghost", "teacher"));
        EXPECT_EQ(role_rows(db, "ghost"), std::vector<std::string>{"teacher"});
    });
}

// The second "admin" grant neither fails nor adds a row, and the unknown slug is passed over
// without an error, so exactly two rows remain.
TEST(DbUsers, GrantKeepsOtherRolesAndIsIdempotent) {
    for_each_backend([](Db& db) {
        add_user(db, "u1", "one");
        grant(db, "u1", "teacher");
        grant(db, "u1", "admin");
        grant(db, "u1", "admin");
        grant(db, "u1", "nonsense");
        EXPECT_EQ(role_rows(db, "u1"), (std::vector<std::string>{"admin", "teacher"}));
    });
}

TEST(DbUsers, CountUnblockedAdminsAndLastLogin) {
    for_each_backend([](Db& db) {
        // A freshly migrated database has no unblocked admin, so the counts below come from this
        // test's accounts alone. The teacher is not counted, and blocking a2 takes the count from
        // 2 to 1.
        EXPECT_EQ(count_unblocked_admins(db), 0);
        add_user(db, "a1", "a1");
        add_user(db, "a2", "a2");
        add_user(db, "t1", "t1");
        grant(db, "a1", "admin");
        grant(db, "a2", "admin");
        grant(db, "t1", "teacher");
        EXPECT_EQ(count_unblocked_admins(db), 2);
        ASSERT_TRUE(update_user_blocked(db, "a2", true));
        EXPECT_EQ(count_unblocked_admins(db), 1);

        ASSERT_TRUE(update_last_login(db, " t1 ", "2030-01-01T00:00:00+00:00"));
        // A blank id succeeds without touching a row. Had it updated any account, the 2031 time
        // would show up at the front of the list instead of t1's 2030.
        ASSERT_TRUE(update_last_login(db, "  ", "2031-01-01T00:00:00+00:00"));
        auto list = list_user_rows(db);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->front().user_id, "t1");
        EXPECT_EQ(list->front().last_login_at, "2030-01-01T00:00:00+00:00");
        // The login update must leave the creation time as it was.
        EXPECT_EQ(list->front().created_at, "2025-01-01T00:00:00+00:00");
    });
}

// The order of the slugs does not matter, only their rank. Slugs are compared with their case, so
// "Admin" and "TEACHER" count as unknown and the result falls back to "student", as for an empty
// list.
TEST(PrimaryRole, Table) {
    EXPECT_EQ(primary_role({}), "student");
    EXPECT_EQ(primary_role({"teacher", "admin"}), "admin");
    EXPECT_EQ(primary_role({"student", "teacher"}), "teacher");
    EXPECT_EQ(primary_role({"Admin", "TEACHER"}), "student");
}

} // namespace
