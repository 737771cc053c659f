// The embedded schema migrations of both dialects and the runner's refusals.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/migrate.hpp"
#include "db_test_support.hpp"

namespace velmora::db {
namespace {

using testing::TestDatabase;

// Index i holds the description of version i + 1, so "users" at index 5 belongs to version 6. The
// embedded lists and the recorded rows are both compared with this array. A new migration
// therefore needs an entry here, in order, and the counts of 14 in the tests raised with it.
const char* kDescriptions[] = {
    "init",         "booth layout", "booth media",     "dialog",           "roles",
    "users",        "riasec",       "auth groups",     "individual codes", "drop oidc provider",
    "orientierung", "halls",        "one shared code", "career world task"};

// Every column of every table, selected by name: fails when one is missing.
const char* kSchemaProbes[] = {
    "SELECT slug, version, content_hash, file_path, uploaded_at FROM career_worlds",
    "SELECT slug, title, description, stats, reward, career_world_scene_slug, booth_x, booth_y, booth_z,"
    " booth_rot_y, booth_avatar_id, logo_content_hash, logo_content_type, logo_file_path, ad_content_hash,"
    " ad_content_type, ad_file_path, dialog, riasec, hall_slug, career_world_task FROM professions",
    "SELECT id, slug, name FROM roles",
    "SELECT user_id, role_id FROM user_roles",
    "SELECT user_id, username, blocked, created_at, last_login_at, password_hash FROM users",
    "SELECT id, name, created_by, created_at FROM groups",
    "SELECT code, group_id, created_by, created_at, expires_at, max_uses, use_count, revoked, kind, label,"
    " bound_nickname, bound_avatar_id, active_token FROM invite_codes",
    "SELECT id, version, title, description, scale, items, updated_at FROM assessment_questionnaire",
    "SELECT id, enabled, provider, base_url, model, api_key, system_prompt, updated_at FROM ai_settings",
    "SELECT slug, title, floor, max_booths, description FROM halls",
};

// A view of the leading n migrations, without copying them. The tests use it to stop the schema at
// a chosen version, put rows in, and then let migrate() apply the rest: first(d, 9) gives versions
// 1 to 9 and leaves 10 to 14 pending. n must not exceed the length of the list, since subspan does
// not check it.
std::span<const Migration> first(Dialect d, std::size_t n) { return embedded_migrations(d).subspan(0, n); }

// The SQLite text comes first, the PostgreSQL text second. Two texts are needed wherever a value
// is bound, as the placeholders are ?1 in one and $1 in the other.
Sql dialect_sql(const char* sqlite, const char* postgres) { return Sql(sqlite, postgres); }

// Compares the two lists in memory only; no database is opened.
TEST(Migrate, EmbeddedListsMatchEachOther) {
    auto s = embedded_migrations(Dialect::Sqlite);
    auto p = embedded_migrations(Dialect::Postgres);
    // These two must stop the test on failure: the loop below runs to the length of the SQLite
    // list and uses the same index for the PostgreSQL list and for kDescriptions.
    ASSERT_EQ(s.size(), 14u);
    ASSERT_EQ(p.size(), 14u);
    for (std::size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE(i);
        // Versions run from 1 without a gap, so index 2 is version 3. The helper first() counts on
        // this when its n is meant as "up to version n".
        EXPECT_EQ(s[i].version, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(p[i].version, s[i].version);
        EXPECT_EQ(s[i].description, kDescriptions[i]);
        EXPECT_EQ(p[i].description, kDescriptions[i]);
        EXPECT_FALSE(s[i].script.empty());
    }
    // Scripts 3 and 12 are one text for both engines, so their checksums agree.
    EXPECT_EQ(s[2].checksum, p[2].checksum);
    EXPECT_EQ(s[11].checksum, p[11].checksum);
    // Version and description are the same on both sides, so a different checksum here has to come
    // from something else, namely the script text.
    EXPECT_NE(s[0].checksum, p[0].checksum);
}

// The callback never calls migrate() itself: for_each_backend hands over a database whose schema
// is already complete, and the test only inspects what the run recorded and created.
TEST(Migrate, FreshDatabaseGetsTheWholeSchemaAndFourteenRecords) {
    testing::for_each_backend([](Db& db) {
        auto rows = db.fetch_all(
            Sql("SELECT version, description, success, execution_time FROM schema_migrations ORDER BY version"));
        // The message after << is built only when the assertion fails, so error() is not called on
        // a result that holds rows.
        ASSERT_TRUE(rows.has_value()) << rows.error().message();
        ASSERT_EQ(rows->size(), 14u);
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const Row& r = (*rows)[i];
            EXPECT_EQ(r.i64("version").value(), static_cast<std::int64_t>(i + 1));
            EXPECT_EQ(r.text("description").value(), kDescriptions[i]);
            EXPECT_TRUE(r.flag("success").value());
            // The duration differs from run to run, so only its sign can be checked.
            EXPECT_GE(r.i64("execution_time").value(), 0);
        }
        // The tables may be empty here. An engine rejects a SELECT that names an unknown column
        // before it looks for rows, so success alone proves that the columns exist.
        for (const char* probe : kSchemaProbes) {
            SCOPED_TRACE(probe);
            auto r = db.fetch_all(Sql(probe));
            EXPECT_TRUE(r.has_value()) << r.error().message();
        }
        // The opposite check: this column is still there at version 9, where
        // DroppingPasswordlessAccountsTakesWhatTheyOwn fills it, and must be gone after the full
        // run.
        EXPECT_FALSE(db.fetch_all(Sql("SELECT provider_id FROM users")).has_value());

        // The numeric ids matter as well as the slugs, because user_roles refers to a role by
        // number. Id 3 has to be the teacher.
        auto roles = db.fetch_all(Sql("SELECT id, slug, name FROM roles ORDER BY id"));
        ASSERT_TRUE(roles.has_value());
        ASSERT_EQ(roles->size(), 3u);
        const char* slugs[] = {"student", "admin", "teacher"};
        const char* names[] = {"Student", "Admin", "Teacher"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ((*roles)[i].i64("id").value(), i + 1);
            EXPECT_EQ((*roles)[i].text("slug").value(), slugs[i]);
            EXPECT_EQ((*roles)[i].text("name").value(), names[i]);
        }

        // Nothing else is seeded, and a profession without hall or booth is valid.
        EXPECT_EQ(db.fetch_one(Sql("SELECT COUNT(*) FROM ai_settings")).value().i64(0).value(), 0);
        EXPECT_TRUE(db.execute(Sql("INSERT INTO professions (slug, title, description, stats)"
                                   " VALUES ('p', 'P', 'd', '{}')"))
                        .has_value());
    });
}

// Compares the recorded rows before and after a second run. Row count alone would not show a
// migration that was run again and had its record rewritten, so install time and duration are
// compared too.
TEST(Migrate, SecondRunAppliesNothing) {
    for (const auto& backend : testing::test_backends()) {
        SCOPED_TRACE(backend);
        // Without a second argument the database comes fully migrated, which is why the first
        // snapshot can be read at once. Tests that pass false get it without the schema and run
        // the migrations themselves.
        auto t = TestDatabase::create(backend);
        ASSERT_TRUE(t.has_value()) << t.error();
        const Sql snapshot("SELECT version, installed_on, execution_time FROM schema_migrations ORDER BY version");
        // text() refuses a PostgreSQL timestamp, so it is cast in the query. The alias gives the
        // cast column its old name, so that one loop can read the rows of both engines.
        const Sql snapshot_pg("SELECT version, installed_on::text AS installed_on, execution_time FROM "
                              "schema_migrations ORDER BY version");
        const Sql& probe = backend == "sqlite" ? snapshot : snapshot_pg;
        auto before = t->db().fetch_all(probe);
        ASSERT_TRUE(before.has_value()) << before.error().message();
        ASSERT_TRUE(t->reconnect().has_value());
        ASSERT_TRUE(t->db().migrate().has_value());
        auto after = t->db().fetch_all(probe);
        ASSERT_TRUE(after.has_value());
        // Has to stop the test on a mismatch, as the loop reads both results with one index.
        ASSERT_EQ(after->size(), before->size());
        for (std::size_t i = 0; i < after->size(); ++i) {
            EXPECT_EQ((*after)[i].text("installed_on").value(), (*before)[i].text("installed_on").value());
            EXPECT_EQ((*after)[i].i64("execution_time").value(), (*before)[i].i64("execution_time").value());
        }
    }
}

TEST(Migrate, ConcurrentRunsApplyEachMigrationOnce) {
    // On PostgreSQL the advisory lock serialises two servers starting at
    // once; on SQLite each migration looks again under the write lock
    // whether the other has applied it meanwhile. Both starts succeed.
    for (const auto& backend : testing::test_backends()) {
        // The race exists only while the schema is still missing, so every round starts with a new
        // database. Thread timing varies, and five rounds give the two runs several chances to
        // overlap.
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(backend + " round " + std::to_string(round));
            auto t = TestDatabase::create(backend, false);
            ASSERT_TRUE(t.has_value()) << t.error();
            // Opened before either thread starts, so neither run is held back by connecting, and
            // the two threads work on separate Db objects.
            auto other = connect(t->url());
            ASSERT_TRUE(other.has_value());
            // Both start out as success. One thread writes a, the other writes b, and the main
            // thread reads them only after the joins, so no lock is needed.
            std::expected<void, DbError> a, b;
            // From here to the end of the round, first names this thread and hides the helper
            // function of the same name.
            std::thread first([&] { a = t->db().migrate(); });
            std::thread second([&] { b = other->migrate(); });
            first.join();
            second.join();
            EXPECT_TRUE(a.has_value()) << a.error().message();
            EXPECT_TRUE(b.has_value()) << b.error().message();
            // A further run must accept the history that the race left behind. The count that
            // follows would exceed 14 if a migration had been recorded twice.
            ASSERT_TRUE(t->db().migrate().has_value());
            EXPECT_EQ(t->db().fetch_one(Sql("SELECT COUNT(*) FROM schema_migrations")).value().i64(0).value(), 14);
        }
    }
}

// Records versions 1 to 9, changes one thing in the history, then asks for the full run. The
// refusal must have the right kind and the exact message, and must come before any pending
// migration is applied.
TEST(Migrate, RefusesARecordedHistoryThatDisagrees) {
    // The parameters belong to the tamper statement and stay empty when it has no placeholder. The
    // message is compared as a whole, so a change of wording in the runner has to be made here
    // too.
    struct Case {
        const char* name;
        Sql tamper;
        Params params;
        std::string message;
    };
    // Versions 2 and 3 lie among the nine recorded ones, so their rows exist to be changed.
    // Version 15 is one past the last embedded migration, which makes it a record that no script
    // stands behind.
    const Case cases[] = {
        {"modified",
         dialect_sql("UPDATE schema_migrations SET checksum = ?1 WHERE version = 3",
                     "UPDATE schema_migrations SET checksum = $1 WHERE version = 3"),
         {Param::blob(std::string(48, '\0'))},
         "migration 3 was previously applied but has been modified"},
        {"missing",
         dialect_sql("INSERT INTO schema_migrations (version, description, success, checksum, execution_time)"
                     " VALUES (15, 'future', TRUE, ?1, 0)",
                     "INSERT INTO schema_migrations (version, description, success, checksum, execution_time)"
                     " VALUES (15, 'future', TRUE, $1, 0)"),
         {Param::blob("x")},
         "migration 15 was previously applied but is missing in the resolved migrations"},
        {"partial",
         dialect_sql("UPDATE schema_migrations SET success = FALSE WHERE version = 2",
                     "UPDATE schema_migrations SET success = FALSE WHERE version = 2"),
         {},
         "migration 2 is partially applied; fix and remove row from `schema_migrations` table"},
    };
    for (const auto& backend : testing::test_backends()) {
        // The tampering stays in the database, so each case gets one of its own.
        for (const auto& c : cases) {
            SCOPED_TRACE(backend + " " + c.name);
            // Recorded up to 9, so a refusal must also keep 10..14 from running.
            auto t = TestDatabase::create(backend, false);
            ASSERT_TRUE(t.has_value()) << t.error();
            ASSERT_TRUE(run_migrations(t->db(), first(t->db().dialect(), 9)).has_value());
            ASSERT_TRUE(t->db().execute(c.tamper, c.params).has_value());
            auto r = t->db().migrate();
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), DbError::Kind::Migrate);
            EXPECT_EQ(r.error().message(), c.message);
            // The upper bound matters: the "missing" case has put in a row for version 15 itself,
            // and without AND 14 that row would be counted as 1.
            EXPECT_EQ(t->db()
                          .fetch_one(Sql("SELECT COUNT(*) FROM schema_migrations WHERE version BETWEEN 10 AND 14"))
                          .value()
                          .i64(0)
                          .value(),
                      0);
            // Looks at the schema and not just at the records. The halls table comes with a
            // migration after version 9, so selecting from it has to fail while those are held
            // back.
            EXPECT_FALSE(t->db().fetch_all(Sql("SELECT slug FROM halls")).has_value());
        }
    }
}

// Runs two real migrations and a broken third, checks that only the third is undone, and then runs
// the real list on the same database.
TEST(Migrate, AFailingScriptLeavesNoTraceAndKeepsEarlierOnes) {
    for (const auto& backend : testing::test_backends()) {
        SCOPED_TRACE(backend);
        auto t = TestDatabase::create(backend, false);
        ASSERT_TRUE(t.has_value()) << t.error();
        auto list = embedded_migrations(t->db().dialect());
        // Copies versions 1 and 2 into a vector, because the embedded list is a read-only view and
        // cannot be extended.
        std::vector<Migration> broken(list.begin(), list.begin() + 2);
        // The first statement is valid and the second is not, so the failure comes when half_done
        // has already been created. The table can be absent afterwards only if the whole script
        // was rolled back.
        broken.push_back(Migration{3, "broken", "CREATE TABLE half_done (x INTEGER);\nCREATE TABLE (;\n", {}});
        auto r = run_migrations(t->db(), broken);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), DbError::Kind::Migrate);
        // Only the start of the message is the runner's own and equal on both engines; what
        // follows depends on the engine's error.
        EXPECT_TRUE(r.error().message().starts_with("while executing migration 3: ")) << r.error().message();
        ASSERT_FALSE(r.error().causes().empty());
        // Versions 1 and 2 remain, so a migration is committed before the next one starts. One
        // transaction around the whole run would leave no version here.
        EXPECT_EQ(t->db().fetch_one(Sql("SELECT MAX(version) FROM schema_migrations")).value().i64(0).value(), 2);
        EXPECT_FALSE(t->db().fetch_all(Sql("SELECT x FROM half_done")).has_value());
        // The real list then picks up from version 3.
        ASSERT_TRUE(t->db().migrate().has_value());
        // Two kept plus twelve new ones make 14. A record left behind by the broken version 3
        // would have made this run refuse with a mismatch.
        EXPECT_EQ(t->db().fetch_one(Sql("SELECT COUNT(*) FROM schema_migrations")).value().i64(0).value(), 14);
    }
}

// Stops at version 9, where users still has provider_id, fills in one account without a password
// and one with, and lets the remaining migrations decide what stays.
TEST(Migrate, DroppingPasswordlessAccountsTakesWhatTheyOwn) {
    for (const auto& backend : testing::test_backends()) {
        SCOPED_TRACE(backend);
        auto t = TestDatabase::create(backend, false);
        ASSERT_TRUE(t.has_value()) << t.error();
        Db& db = t->db();
        ASSERT_TRUE(run_migrations(db, first(db.dialect(), 9)).has_value());
        // The account 'sso' has an empty password_hash and 'pw' has one. Both get role 3 and a
        // class of their own, so each table holds one row that should go and one that should stay.
        const char* setup[] = {
            "INSERT INTO users (user_id, provider_id, username, created_at, last_login_at, password_hash) VALUES"
            " ('sso', 'oidc|1', 'sso', 't', 't', ''), ('pw', NULL, 'pw', 't', 't', 'hash')",
            "INSERT INTO user_roles (user_id, role_id) VALUES ('sso', 3), ('pw', 3)",
            "INSERT INTO groups (id, name, created_by, created_at) VALUES ('g-sso', 'A', 'sso', 't'),"
            " ('g-pw', 'B', 'pw', 't')",
            // A code made by the remaining teacher in the removed teacher's class.
            "INSERT INTO invite_codes (code, group_id, created_by, created_at) VALUES ('C1', 'g-sso', 'sso', 't'),"
            " ('C2', 'g-sso', 'pw', 't'), ('C3', 'g-pw', 'pw', 't')",
        };
        // Runs in array order, users first, since the later rows name the users and classes put in
        // before them.
        for (const char* s : setup) ASSERT_TRUE(db.execute(Sql(s)).has_value()) << s;
        auto r = db.migrate();
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // Collects the first column of a query as text. A query that fails is reported here and
        // gives an empty list, so the comparison that follows fails as well instead of reading a
        // missing result.
        auto list = [&](const char* q) {
            std::vector<std::string> out;
            auto rows = db.fetch_all(Sql(q));
            EXPECT_TRUE(rows.has_value()) << q;
            if (rows)
                for (const auto& row : *rows) out.push_back(row.text(0).value());
            return out;
        };
        EXPECT_EQ(list("SELECT user_id FROM users ORDER BY user_id"), std::vector<std::string>{"pw"});
        EXPECT_EQ(list("SELECT user_id FROM user_roles ORDER BY user_id"), std::vector<std::string>{"pw"});
        EXPECT_EQ(list("SELECT id FROM groups ORDER BY id"), std::vector<std::string>{"g-pw"});
        // C1 goes with its maker and its class. C2 goes although 'pw' made it, because its class
        // g-sso is gone. C3 has both a remaining maker and a remaining class.
        EXPECT_EQ(list("SELECT code FROM invite_codes ORDER BY code"), std::vector<std::string>{"C3"});
    }
}

// Stops at version 12, while a group may still hold two active class codes, so that the duplicates
// can be put in at all. The later migrations must then tidy them up before the rule can hold.
TEST(Migrate, OneActiveClassCodePerGroup) {
    for (const auto& backend : testing::test_backends()) {
        SCOPED_TRACE(backend);
        auto t = TestDatabase::create(backend, false);
        ASSERT_TRUE(t.has_value()) << t.error();
        Db& db = t->db();
        ASSERT_TRUE(run_migrations(db, first(db.dialect(), 12)).has_value());
        // Group g gets two competing class codes, group h a single one that must not be touched.
        // The first three codes leave kind out and take its default; only SEAT is marked
        // 'individual', so it does not compete with them although it is in g.
        const char* setup[] = {
            "INSERT INTO users (user_id, username, created_at, last_login_at, password_hash) VALUES"
            " ('t1', 'lehrer', 't', 't', 'h')",
            "INSERT INTO groups (id, name, created_by, created_at) VALUES ('g', 'A', 't1', 't'), ('h', 'B', 't1', 't')",
            // Inserted first but created later: SQLite keeps it, PostgreSQL keeps the earlier one.
            "INSERT INTO invite_codes (code, group_id, created_by, created_at, active_token) VALUES"
            " ('LATER', 'g', 't1', '2024-02-01T00:00:00Z', 'tok1'),"
            " ('EARLY', 'g', 't1', '2024-01-01T00:00:00Z', 'tok2'),"
            " ('SOLO', 'h', 't1', '2024-03-01T00:00:00Z', 'tok3')",
            "INSERT INTO invite_codes (code, group_id, created_by, created_at, kind) VALUES"
            " ('SEAT', 'g', 't1', '2024-01-01T00:00:00Z', 'individual')",
        };
        for (const char* s : setup) ASSERT_TRUE(db.execute(Sql(s)).has_value()) << s;
        auto r = db.migrate();
        ASSERT_TRUE(r.has_value()) << r.error().message();

        // The engines settle the duplicate differently, so the expected survivor is chosen per
        // engine; exactly one of the two codes is revoked either way.
        const std::string kept = db.is_sqlite() ? "LATER" : "EARLY";
        const std::string revoked = db.is_sqlite() ? "EARLY" : "LATER";
        auto rows = db.fetch_all(Sql("SELECT code, revoked, active_token FROM invite_codes ORDER BY code"));
        ASSERT_TRUE(rows.has_value());
        // Goes over EARLY, LATER, SEAT and SOLO. On SQLite only EARLY may be revoked; a revoked
        // SOLO or SEAT fails here just as an unrevoked EARLY does.
        for (const auto& row : *rows) {
            auto code = row.text("code").value();
            bool is_revoked = row.flag("revoked").value();
            EXPECT_EQ(is_revoked, code == revoked) << code;
            // The revoked code must lose its token. It is stored as an empty text and not as NULL,
            // because text() fails on NULL.
            if (code == revoked) {
                EXPECT_EQ(row.text("active_token").value(), "");
            } else if (code != "SEAT") {
                // LATER or EARLY, whichever was kept, and SOLO still have the tokens they were
                // given. SEAT was inserted without one, so nothing is asked of it.
                EXPECT_NE(row.text("active_token").value(), "");
            }
        }

        // Now enforced: a second active class code fails, revoked ones and seats do not.
        const Sql second_shared{
            "INSERT INTO invite_codes (code, group_id, created_by, created_at) VALUES ('NEW', 'g', 't1', 't')"};
        // NEW sets neither revoked nor kind, so the defaults make it an active class code in g,
        // which already has the kept one. The error must be recognisable as a unique violation,
        // not just as some failure.
        auto dup = db.execute(second_shared);
        ASSERT_FALSE(dup.has_value());
        EXPECT_TRUE(dup.error().is_unique_violation()) << dup.error().message();
        // Revoked codes fall outside the rule, so a group can keep its old codes next to the
        // active one.
        EXPECT_TRUE(db.execute(Sql("INSERT INTO invite_codes (code, group_id, created_by, created_at, revoked)"
                                   " VALUES ('OLD', 'g', 't1', 't', TRUE)"))
                        .has_value());
        // Group g already has SEAT, so this is its second individual code: the limit of one does
        // not cover them.
        EXPECT_TRUE(db.execute(Sql("INSERT INTO invite_codes (code, group_id, created_by, created_at, kind)"
                                   " VALUES ('SEAT2', 'g', 't1', 't', 'individual')"))
                        .has_value());
    }
}

// Stops at version 7, before the migrations put in their own role 3, and takes that id first. The
// later run must neither fail on the taken id nor overwrite the row.
TEST(Migrate, ExistingRoleThreeIsLeftAlone) {
    for (const auto& backend : testing::test_backends()) {
        SCOPED_TRACE(backend);
        auto t = TestDatabase::create(backend, false);
        ASSERT_TRUE(t.has_value()) << t.error();
        Db& db = t->db();
        ASSERT_TRUE(run_migrations(db, first(db.dialect(), 7)).has_value());
        ASSERT_TRUE(
            db.execute(Sql("INSERT INTO roles (id, slug, name) VALUES (3, 'lehrkraft', 'Lehrkraft')")).has_value());
        ASSERT_TRUE(db.migrate().has_value());
        auto row = db.fetch_one(Sql("SELECT slug, name FROM roles WHERE id = 3"));
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->text("slug").value(), "lehrkraft");
        EXPECT_EQ(row->text("name").value(), "Lehrkraft");
    }
}

// The two user ids in a pair differ, so the name is the only thing that can clash.
TEST(Migrate, UsernamesAreUniqueWithoutRegardToCase) {
    testing::for_each_backend([](Db& db) {
        const Sql insert{"INSERT INTO users (user_id, username, created_at, last_login_at) VALUES (?1, ?2, 't', 't')",
                         "INSERT INTO users (user_id, username, created_at, last_login_at) VALUES ($1, $2, 't', 't')"};
        ASSERT_TRUE(db.execute(insert, {"1", "Anna"}).has_value());
        auto dup = db.execute(insert, {"2", "anna"});
        ASSERT_FALSE(dup.has_value());
        EXPECT_TRUE(dup.error().is_unique_violation());
        ASSERT_TRUE(db.execute(insert, {"3", "\xc3\x84rger"}).has_value()); // Ärger
        // SQLite folds ASCII letters only; PostgreSQL lower-cases as its locale says.
        auto other_case = db.execute(insert, {"4", "\xc3\xa4rger"});        // ärger
        // The two spellings differ in bytes outside ASCII, c3 84 against c3 a4, so SQLite keeps
        // them as two names. On PostgreSQL either outcome is accepted.
        if (db.is_sqlite()) {
            EXPECT_TRUE(other_case.has_value());
        }
    });
}

} // namespace
} // namespace velmora::db
