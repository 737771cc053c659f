// Reading result rows: the value forms of each dialect, NULL rules, missing
// columns and type mismatches, and the row records.

#include <gtest/gtest.h>

#include <cmath>

#include "db/db.hpp"
#include "db/rows.hpp"
#include "db_test_support.hpp"

namespace velmora::db {
namespace {

// One row of literal values in each dialect's natural column types.
const Sql kLiterals{
    "SELECT 'txt' AS t, NULL AS n, 42 AS i, 2 AS flag2, 0 AS flag0, 0.1 AS r, 3000000000 AS big,"
    " X'00ff' AS b, '{\"a\":1}' AS j",
    "SELECT 'txt'::text AS t, NULL::text AS n, 42 AS i, TRUE AS flag2, FALSE AS flag0, 0.1::float8 AS r,"
    " 3000000000::bigint AS big, '\\x00ff'::bytea AS b, '{\"a\": 1}'::jsonb AS j, now() AS ts"};

// Reads the literals of kLiterals through the typed getters. The names are the same in both
// dialects, so one set of checks serves both, apart from the spacing of JSON.
TEST(Row, ValueFormsAndNullRules) {
    testing::for_each_backend([](Db& db) {
        auto row = db.fetch_one(kLiterals);
        ASSERT_TRUE(row.has_value()) << row.error().message();
        EXPECT_EQ(row->text("t").value(), "txt");
        // The same NULL column is an error when read with text(), as DecodingFailuresNameTheColumn
        // checks. Only the opt_ getters accept NULL.
        EXPECT_EQ(row->opt_text("n").value(), std::nullopt);
        EXPECT_EQ(row->opt_text("t").value(), "txt");
        EXPECT_EQ(row->i64("i").value(), 42);
        EXPECT_EQ(row->i32("i").value(), 42);
        EXPECT_TRUE(row->flag("flag2").value()); // SQLite: any non-zero value
        EXPECT_FALSE(row->flag("flag0").value());
        EXPECT_DOUBLE_EQ(row->opt_f64("r").value().value(), 0.1);
        EXPECT_EQ(row->opt_f64("n").value(), std::nullopt);
        // Larger than the greatest 32-bit integer, 2147483647, so this needs i64; i32 on the same
        // column must fail.
        EXPECT_EQ(row->i64("big").value(), 3000000000LL);
        // The length is given because the first byte is zero. Without it the string would end
        // there and be empty.
        EXPECT_EQ(row->blob("b").value(), std::string("\x00\xff", 2));
        // SQLite returns the text as it was written, while JSONB is printed anew with a space
        // after the colon.
        EXPECT_EQ(row->json_text("j").value(), db.is_sqlite() ? "{\"a\":1}" : "{\"a\": 1}");
        // By position.
        EXPECT_EQ(row->text(0).value(), "txt");
        // Positions count from 0: t is 0, n is 1 and i is 2.
        EXPECT_EQ(row->i64(2).value(), 42);
    });
}

// Getters do not convert between types: a wrong type, a NULL, an unknown name or a position past
// the end gives a driver error that says which column was meant.
TEST(Row, DecodingFailuresNameTheColumn) {
    testing::for_each_backend([](Db& db) {
        auto row = db.fetch_one(kLiterals);
        ASSERT_TRUE(row.has_value()) << row.error().message();
        // The reads happen while the table below is being built, so a case holds the finished
        // result and the piece of text its message must contain.
        struct Case {
            const char* what;
            std::expected<void, DbError> result;
            const char* column;
        };
        // Throws the value away and keeps the error, so that reads of text, integers, flags and
        // floats fit into the one result type of Case.
        auto drop = [](auto r) -> std::expected<void, DbError> {
            if (!r) return std::unexpected(r.error());
            return {};
        };
        // One-letter names are searched with their quotes, as a bare n or t would be found in
        // almost any message. The last case uses std::size_t to ask for a position, so its message
        // has to contain the number 99.
        const Case cases[] = {
            {"missing column", drop(row->text("nope")), "nope"},
            {"NULL where required", drop(row->text("n")), "\"n\""},
            {"integer read as text", drop(row->text("i")), "\"i\""},
            {"text read as integer", drop(row->i64("t")), "\"t\""},
            {"text read as flag", drop(row->flag("t")), "\"t\""},
            {"big integer read as i32", drop(row->i32("big")), "\"big\""},
            {"text read as float", drop(row->opt_f64("t")), "\"t\""},
            {"position out of range", drop(row->text(std::size_t{99})), "99"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_FALSE(c.result.has_value());
            EXPECT_EQ(c.result.error().kind(), DbError::Kind::Driver);
            EXPECT_NE(c.result.error().message().find(c.column), std::string::npos) << c.result.error().message();
        }
        if (db.is_postgres()) {
            // Dialect forms are strict: a BOOLEAN is no integer, an INTEGER no
            // flag, a JSONB no text, and a TIMESTAMPTZ needs its text cast.
            EXPECT_FALSE(row->i64("flag2").has_value());
            EXPECT_FALSE(row->flag("i").has_value());
            EXPECT_FALSE(row->text("j").has_value());
            // This column exists only in the PostgreSQL text of kLiterals, so it can be read only
            // in this branch.
            auto ts = row->text("ts");
            ASSERT_FALSE(ts.has_value());
            EXPECT_NE(ts.error().message().find("TIMESTAMPTZ"), std::string::npos) << ts.error().message();
        } else {
            // SQLite is strict here too: a text value is not handed out as bytes.
            EXPECT_FALSE(row->blob("t").has_value());
        }
    });
}

// Shows how the fetch calls differ when rows are missing or more than one: fetch_all returns them
// all, fetch_optional the first or none, and fetch_one treats no row as an error.
TEST(Row, FetchModes) {
    testing::for_each_backend([](Db& db) {
        const Sql insert{"INSERT INTO halls (slug, title, floor) VALUES (?1, ?2, ?3)",
                         "INSERT INTO halls (slug, title, floor) VALUES ($1, $2, $3)"};
        // execute returns the number of rows changed. "b" goes in before "a", so the ordered
        // queries below cannot pass by insertion order.
        EXPECT_EQ(db.execute(insert, {"b", "B", 1}).value(), 1u);
        EXPECT_EQ(db.execute(insert, {"a", "A", 1}).value(), 1u);
        EXPECT_EQ(db.execute(Sql("UPDATE halls SET max_booths = 3")).value(), 2u);
        // Changing nothing is a success with the count 0. A caller that needs the row to exist has
        // to look at the count.
        EXPECT_EQ(db.execute(Sql("DELETE FROM halls WHERE slug = 'none'")).value(), 0u);

        auto all = db.fetch_all(Sql("SELECT slug FROM halls ORDER BY slug"));
        ASSERT_TRUE(all.has_value());
        ASSERT_EQ(all->size(), 2u);
        EXPECT_EQ((*all)[1].text("slug").value(), "b");

        // Two rows match, and the first in the query's order is taken without an error.
        auto first = db.fetch_optional(Sql("SELECT slug FROM halls ORDER BY slug"));
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ((*first)->text("slug").value(), "a");
        auto none = db.fetch_optional(Sql("SELECT slug FROM halls WHERE floor = 9"));
        ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());
        // The same query that gave an empty optional above is a driver error here.
        auto one = db.fetch_one(Sql("SELECT slug FROM halls WHERE floor = 9"));
        ASSERT_FALSE(one.has_value());
        EXPECT_EQ(one.error().kind(), DbError::Kind::Driver);

        // A statement that fails is a driver error with the engine's text.
        auto bad = db.fetch_all(Sql("SELECT nope FROM halls"));
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().kind(), DbError::Kind::Driver);
        EXPECT_TRUE(bad.error().message().starts_with("error returned from database: ")) << bad.error().message();
    });
}

TEST(Row, BoundParameterForms) {
    testing::for_each_backend([](Db& db) {
        const Sql insert{
            "INSERT INTO ai_settings (id, enabled, provider, base_url, model, api_key, system_prompt, updated_at)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            "INSERT INTO ai_settings (id, enabled, provider, base_url, model, api_key, system_prompt, updated_at)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"};
        // An empty optional binds as NULL, unlike the empty text given for api_key.
        std::optional<std::string> none;
        ASSERT_TRUE(db.execute(insert, {1, true, "o'pen\"ai; DROP TABLE halls", std::string_view("u"), none, "",
                                        "\xc3\xa4", "now"})
                        .has_value() == false); // model is NOT NULL: NULL binds as NULL
        // Uses id 1 again, which works only because the refused insert left no row. The quotes and
        // the SQL inside the provider text are bound as data, so they are stored and not run.
        auto ok = db.execute(
            insert, {1, true, "o'pen\"ai; DROP TABLE halls", std::string_view("u"), "m", "", "\xc3\xa4", "now"});
        ASSERT_TRUE(ok.has_value()) << ok.error().message();
        auto row = db.fetch_one(Sql("SELECT enabled, provider, system_prompt FROM ai_settings"));
        ASSERT_TRUE(row.has_value());
        EXPECT_TRUE(row->flag("enabled").value());
        EXPECT_EQ(row->text("provider").value(), "o'pen\"ai; DROP TABLE halls");
        EXPECT_EQ(row->text("system_prompt").value(), "\xc3\xa4");

        // JSON binds as TEXT on SQLite and JSONB on PostgreSQL; floats keep their bits.
        const Sql prof{
            "INSERT INTO professions (slug, title, description, stats, booth_x) VALUES ('p', 't', 'd', ?1, ?2)",
            "INSERT INTO professions (slug, title, description, stats, booth_x) VALUES ('p', 't', 'd', $1, $2)"};
        ASSERT_TRUE(db.execute(prof, {Param::json("{\"difficulty\":2}"), 0.1}).has_value());
        auto p = db.fetch_one(Sql("SELECT stats, booth_x FROM professions"));
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->json_text("stats").value(), db.is_sqlite() ? "{\"difficulty\":2}" : "{\"difficulty\": 2}");
        // Compared exactly and not within a tolerance: a float that went through a shortened text
        // form could come back slightly different.
        EXPECT_EQ(p->opt_f64("booth_x").value().value(), 0.1);

        // Too few parameters is an error, not a NULL.
        auto short_bind = db.execute(prof, {Param::json("{}")});
        EXPECT_FALSE(short_bind.has_value());
    });
}

// read_hall_row finds its columns by name, so a query may list them in another order and add
// further ones, but may not leave out one that the record needs.
TEST(RowRecords, ReadByNameWithAnyOrderAndExtraColumns) {
    testing::for_each_backend([](Db& db) {
        ASSERT_TRUE(
            db.execute(Sql("INSERT INTO halls (slug, title, floor, description) VALUES ('h', 'Halle', -1, 'x')"))
                .has_value());
        auto row = db.fetch_one(Sql("SELECT description, 'extra' AS other, max_booths, floor, title, slug FROM halls"));
        ASSERT_TRUE(row.has_value());
        auto hall = read_hall_row(*row);
        ASSERT_TRUE(hall.has_value()) << hall.error().message();
        EXPECT_EQ(hall->slug, "h");
        EXPECT_EQ(hall->floor, -1);
        // The insert gave no max_booths, so this is the table's default.
        EXPECT_EQ(hall->max_booths, 50);
        EXPECT_EQ(hall->description, "x");

        // Leaves out max_booths and description. The error is about max_booths, so the reader
        // stops at the first column it misses and does not collect them.
        auto incomplete = db.fetch_one(Sql("SELECT slug, title, floor FROM halls"));
        ASSERT_TRUE(incomplete.has_value());
        auto bad = read_hall_row(*incomplete);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().message(), "no column found for name: max_booths");
    });
}

TEST(RowRecords, CareerWorldUploadTimeNeedsTheTextCastOnPostgres) {
    testing::for_each_backend([](Db& db) {
        ASSERT_TRUE(db.execute(Sql("INSERT INTO career_worlds (slug, version, content_hash, file_path, uploaded_at)"
                                   " VALUES ('w', '1', 'h', 'f', '2024-05-01T10:00:00Z')"))
                        .has_value());
        // The alias is needed because the record is read by name, and the cast column has to be
        // called uploaded_at again.
        auto cast = db.fetch_one(Sql("SELECT slug, version, content_hash, file_path, uploaded_at FROM career_worlds",
                                     "SELECT slug, version, content_hash, file_path, uploaded_at::text AS uploaded_at"
                                     " FROM career_worlds"));
        ASSERT_TRUE(cast.has_value());
        auto w = read_career_world_row(*cast);
        ASSERT_TRUE(w.has_value()) << w.error().message();
        // SQLite returns the text that was inserted. PostgreSQL stores a point in time and prints
        // it in its own form, with a space for the T and the offset +00 for a session in UTC.
        EXPECT_EQ(w->uploaded_at, db.is_sqlite() ? "2024-05-01T10:00:00Z" : "2024-05-01 10:00:00+00");
        if (db.is_postgres()) {
            auto raw =
                db.fetch_one(Sql("SELECT slug, version, content_hash, file_path, uploaded_at FROM career_worlds"));
            // The query itself succeeds; the mismatch only appears when the record is read from
            // the row.
            ASSERT_TRUE(raw.has_value());
            auto mismatch = read_career_world_row(*raw);
            ASSERT_FALSE(mismatch.has_value());
            EXPECT_EQ(mismatch.error().kind(), DbError::Kind::Driver);
        }
    });
}

TEST(RowRecords, UserViewRoleAndBlockedRules) {
    struct Case {
        std::optional<std::string> slug;
        const char* role;
    };
    // The slug must match exactly. "ADMIN" and "admin " with a space behind it are not taken as
    // admin, and they end up as student, like a user without a role.
    const Case cases[] = {{"teacher", "teacher"}, {"admin", "admin"},    {"student", "student"},
                          {"ADMIN", "student"},   {"admin ", "student"}, {std::nullopt, "student"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug.value_or("<none>"));
        UserView v = user_view_from_row(UserRow{"u1", "anna", true, "c", "l", c.slug});
        EXPECT_EQ(v.role, c.role);
        EXPECT_TRUE(v.blocked);
        EXPECT_EQ(v.user_id, "u1");
        EXPECT_EQ(v.last_login_at, "l");
    }
    // The two ids differ only in the case of one letter, so a lookup that ignored case could
    // return x where y is expected.
    std::vector<UserView> users{user_view_from_row(UserRow{"Abc", "x", false, "c", "l", {}}),
                                user_view_from_row(UserRow{"abc", "y", false, "c", "l", {}})};
    EXPECT_EQ(find_user_by_id(users, "abc")->username, "y");
    // Matches neither "Abc" nor "abc". The next check does the same for a leading space, which is
    // not trimmed.
    EXPECT_FALSE(find_user_by_id(users, "ABC").has_value());
    EXPECT_FALSE(find_user_by_id(users, " abc").has_value());

    // The SQLite flag: any non-zero integer is true.
    testing::for_each_backend([](Db& db) {
        auto row = db.fetch_one(Sql("SELECT 'u' AS user_id, 'n' AS username, 2 AS blocked, 'c' AS created_at,"
                                    " 'l' AS last_login_at, NULL AS role_slug",
                                    "SELECT 'u'::text AS user_id, 'n'::text AS username, TRUE AS blocked,"
                                    " 'c'::text AS created_at, 'l'::text AS last_login_at, NULL::text AS role_slug"));
        ASSERT_TRUE(row.has_value()) << row.error().message();
        auto user = read_user_row(*row);
        ASSERT_TRUE(user.has_value()) << user.error().message();
        EXPECT_TRUE(user->blocked);
        // The row keeps the missing role as none. Turning it into student is left to
        // user_view_from_row.
        EXPECT_EQ(user->role_slug, std::nullopt);
    });
}

TEST(RowRecords, MediaNeedsAllThreeTexts) {
    using O = std::optional<std::string>;
    struct Case {
        O hash, type, path;
        bool present;
    };
    // Only the first case is complete. In the others a single text is NULL or empty, and one such
    // gap is enough for there to be no media at all.
    const Case cases[] = {{"h", "image/png", "media/h.png", true},
                          {"h", "", "media/h.png", false},
                          {std::nullopt, "image/png", "p", false},
                          {"h", "image/png", std::nullopt, false},
                          {"", "image/png", "p", false}};
    for (const auto& c : cases) {
        auto m = media_from_row(MediaRow{c.hash, c.type, c.path});
        EXPECT_EQ(m.has_value(), c.present);
        // Only the complete case gets here, so one fixed value can be expected.
        if (m) {
            EXPECT_EQ(*m, (MediaRef{"h", "image/png", "media/h.png"}));
        }
    }
}

} // namespace
} // namespace velmora::db
