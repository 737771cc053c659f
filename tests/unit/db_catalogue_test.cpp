// Professions, career worlds and halls: the row conversions and the
// catalogue statements on both backends.

#include <gtest/gtest.h>

#include <cmath>

#include "db/catalogue.hpp"
#include "db_test_support.hpp"

namespace velmora::db {
namespace {

using records::InterestTag;
using O = std::optional<std::string>;
using D = std::optional<double>;

// Only the three JSON columns vary between cases; nullopt stands for SQL NULL. Hall, scene and
// booth columns keep their defaults, for a test to set where it needs them.
ProfessionRow list_row(std::string stats, O reward = std::nullopt, O riasec = std::nullopt) {
    ProfessionRow r;
    r.slug = "mechatroniker";
    r.title = "Mechatroniker/in";
    r.description = "Baut und wartet Anlagen.";
    r.stats = std::move(stats);
    r.reward = std::move(reward);
    r.riasec = std::move(riasec);
    return r;
}

// A stats text that converts, so that a case using it can fail only because of another column.
const char* kStats = R"({"interest":["technik"],"difficulty":3})";

// Fills the optional parts that upsert_profession writes. Dialog and media hashes stay unset,
// since the upsert does not store them and the round trip compares whole records. The hall must
// exist in the database first: call seed_targets, or reset the hall and scene.
records::Profession sample_profession() {
    records::Profession p;
    p.slug = "mechatroniker";
    p.title = "Mechatroniker/in";
    p.description = "Baut und wartet Anlagen.";
    p.stats.interest = {InterestTag::Technik, InterestTag::Digital};
    p.stats.difficulty = 3;
    json::Object reward;
    reward["badge"] = json::Value("zahnrad");
    reward["xp"] = json::Value(50);
    p.reward = json::Value(std::move(reward));
    p.career_world_scene_slug = "werkstatt";
    p.riasec = records::ProfessionRiasec{"RIC"};
    p.hall = "technik";
    records::BoothPlacement b;
    // 0.1, 0.001 and 3.14159 have no exact binary form, so a loss of precision on the way through
    // the database would show up in the comparison.
    b.x = 0.1f;
    b.y = -2.5f;
    b.z = 1e-3f;
    b.rot_y = 3.14159f;
    b.avatar_id = "b";
    p.booth = b;
    return p;
}

// Creates the hall and the career world that sample_profession refers to, so it has to run before
// that record is stored unchanged. It returns void because the ASSERT macros leave the function
// with a plain return.
void seed_targets(const Db& db) {
    ASSERT_TRUE(db.execute(Sql("INSERT INTO halls (slug, title, floor) VALUES ('technik', 'Technik', 0)")).has_value());
    ASSERT_TRUE(
        upsert_career_world(db, records::CareerWorldRow{"werkstatt", "1.0", "abc", "abc.pck", "2024-05-01T10:00:00Z"})
            .has_value());
}

TEST(ProfessionRows, SqliteJsonColumnRules) {
    struct Case {
        const char* what;
        ProfessionRow row;
        bool ok;
        // Left empty where a case does not check the field; failing cases never reach these
        // checks.
        std::optional<bool> has_riasec;
        std::optional<bool> reward_is_null;
    };
    // The two columns follow different rules. For riasec, NULL, empty, blank and JSON null all
    // mean no value, and blank includes the Unicode em space, whose UTF-8 bytes are e2 80 83. For
    // reward, the text "null" is a value that is present and null, and an empty text is an error.
    // Blanks around a riasec object are accepted, but other text after it is not.
    const Case cases[] = {
        {"sound row", list_row(kStats, R"({"xp":5})", R"({"code":"RIC"})"), true, true, false},
        {"empty riasec", list_row(kStats, std::nullopt, ""), true, false, {}},
        {"blank riasec", list_row(kStats, std::nullopt, " \t\xe2\x80\x83"), true, false, {}},
        {"riasec null", list_row(kStats, std::nullopt, "null"), true, false, {}},
        {"riasec with blanks around", list_row(kStats, std::nullopt, " {\"code\":\"S\"} "), true, true, {}},
        {"riasec trailing garbage", list_row(kStats, std::nullopt, "{\"code\":\"S\"} x"), false, {}, {}},
        {"reward null text", list_row(kStats, "null"), true, false, true},
        {"reward empty text", list_row(kStats, ""), false, {}, {}},
        {"stats without difficulty", list_row(R"({"interest":[]})"), false, {}, {}},
        {"stats not JSON", list_row("{"), false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = profession_from_row(c.row, Dialect::Sqlite);
        // The error text is added only when the conversion failed, because a result that holds a
        // value has no error to read.
        ASSERT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().message());
        if (!c.ok) {
            EXPECT_EQ(p.error().kind(), DbError::Kind::Json);
            continue;
        }
        if (c.has_riasec) {
            EXPECT_EQ(p->riasec.has_value(), *c.has_riasec);
        }
        if (c.reward_is_null) {
            ASSERT_TRUE(p->reward.has_value());
            EXPECT_EQ(p->reward->is_null(), *c.reward_is_null);
        }
        // The list row carries no dialog column, so this conversion leaves the dialog unset; only
        // the detail row can supply one.
        EXPECT_FALSE(p->dialog.has_value());
    }
    // The error kind alone would not say what is wrong with the row, so the message has to name
    // the missing field.
    auto missing = profession_from_row(list_row(R"({"interest":[]})"), Dialect::Sqlite);
    EXPECT_NE(missing.error().message().find("missing field `difficulty`"), std::string::npos)
        << missing.error().message();
}

TEST(ProfessionRows, PostgresJsonNullMeansNone) {
    // The same JSON null ends differently in the two columns: riasec becomes no value, while
    // reward stays present and holds null.
    auto p = profession_from_row(list_row(kStats, "null", "null"), Dialect::Postgres);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_FALSE(p->riasec.has_value());
    ASSERT_TRUE(p->reward.has_value());
    EXPECT_TRUE(p->reward->is_null());

    // A detail row is a list row plus the dialog text, and a dialog of JSON null counts as none.
    ProfessionDetailRow detail{list_row(kStats), "null"};
    auto d = profession_from_detail_row(detail, Dialect::Postgres);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_FALSE(d->dialog.has_value());
}

TEST(ProfessionRows, DialogForms) {
    const std::string tree = R"({"slug":"d","start":"a","nodes":{"a":{"text":"Hallo!","choices":[]}}})";
    struct Case {
        Dialect dialect;
        O dialog;
        bool ok;
        bool present;
    };
    // SQLite cases give a missing dialog as NULL or empty text, Postgres cases as NULL or JSON
    // null. Valid JSON of the wrong shape is an error in both and is not treated as a missing
    // dialog: one case has a number for the slug, the other lacks the start and the nodes.
    const Case cases[] = {
        {Dialect::Sqlite, std::nullopt, true, false},
        {Dialect::Sqlite, "", true, false},
        {Dialect::Sqlite, tree, true, true},
        {Dialect::Sqlite, "{\"slug\":1}", false, false},
        {Dialect::Postgres, std::nullopt, true, false},
        {Dialect::Postgres, "null", true, false},
        {Dialect::Postgres, tree, true, true},
        {Dialect::Postgres, "{\"slug\":\"d\"}", false, false},
    };
    for (const auto& c : cases) {
        // Shows NULL as a word of its own, so that a failing NULL case can be told from the empty
        // text.
        SCOPED_TRACE(c.dialog.value_or("<NULL>"));
        auto p = profession_from_detail_row(ProfessionDetailRow{list_row(kStats), c.dialog}, c.dialect);
        ASSERT_EQ(p.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(p.error().kind(), DbError::Kind::Json);
            continue;
        }
        EXPECT_EQ(p->dialog.has_value(), c.present);
        if (c.present) {
            EXPECT_EQ(p->dialog->nodes.at("a").text, "Hallo!");
        }
    }
}

TEST(ProfessionRows, HallAndSceneSlugs) {
    // An empty hall slug is read as no hall, but an empty scene slug is kept as an empty string.
    // Code that handles both columns must not assume one rule.
    ProfessionRow row = list_row(kStats);
    row.hall_slug = "";
    row.career_world_scene_slug = "";
    auto p = profession_from_row(row, Dialect::Sqlite);
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->hall.has_value());
    EXPECT_EQ(p->career_world_scene_slug, std::optional<std::string>(""));
}

TEST(BoothColumns, WhenABoothExists) {
    struct Case {
        const char* what;
        D x, y, z, rot;
        O avatar, logo, ad;
        bool booth;
        float ex, ey, ez, erot;
        const char* avatar_id;
        bool has_logo, has_ad;
    };
    // A booth exists when x, y and z are all set, or when the avatar is not empty. In the first
    // case a missing rotation becomes 0 and a missing avatar becomes "a". With z missing and the
    // avatar empty there is no booth, even though a logo and an advertisement are given. An avatar
    // of one blank still counts, as it is not trimmed, and an empty media hash is read as none.
    const Case cases[] = {
        {"coordinates without avatar", 1.0, 2.0, 3.0, std::nullopt, std::nullopt, "l", "a", true, 1, 2, 3, 0, "a", true,
         true},
        {"avatar without coordinates", {}, {}, {}, {}, "c", {}, {}, true, 0, 0, 0, 0, "c", false, false},
        {"blank avatar counts", {}, {}, {}, {}, " ", {}, {}, true, 0, 0, 0, 0, " ", false, false},
        {"z missing, avatar empty", 1.0, 2.0, {}, 0.5, "", "l", "a", false, 0, 0, 0, 0, "", false, false},
        {"nothing", {}, {}, {}, {}, {}, {}, {}, false, 0, 0, 0, 0, "", false, false},
        {"empty media hashes", 1.0, 1.0, 1.0, 1.0, "d", "", "", true, 1, 1, 1, 1, "d", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = booth_from_columns(c.x, c.y, c.z, c.rot, c.avatar, c.logo, c.ad);
        ASSERT_EQ(b.has_value(), c.booth);
        // The assertion above has matched the result to the expectation, so this skips only cases
        // where no booth is wanted.
        if (!b) continue;
        EXPECT_EQ(b->x, c.ex);
        EXPECT_EQ(b->y, c.ey);
        EXPECT_EQ(b->z, c.ez);
        EXPECT_EQ(b->rot_y, c.erot);
        EXPECT_EQ(b->avatar_id, c.avatar_id);
        EXPECT_EQ(b->logo_hash.has_value(), c.has_logo);
        EXPECT_EQ(b->advertisement_hash.has_value(), c.has_ad);
    }
    // Narrowed to the nearest 32-bit value.
    EXPECT_EQ(booth_from_columns(0.1, 0.0, 0.0, {}, {}, {}, {})->x, 0.1f);

    // The way back: without a booth the position, rotation and avatar columns are all NULL, so
    // that a later read finds no booth either.
    auto none = booth_columns(std::nullopt);
    EXPECT_FALSE(none.booth_x || none.booth_y || none.booth_z || none.booth_rot_y || none.booth_avatar_id);
    records::BoothPlacement b;
    b.x = 0.1f;
    b.avatar_id = "e";
    b.logo_hash = "ignored";
    auto cols = booth_columns(b);
    // The column holds the 32-bit value widened to double, about 0.1000000015 and not 0.1.
    // Narrowing it again gives exactly 0.1f, which is what lets a stored booth compare equal after
    // reading.
    EXPECT_EQ(*cols.booth_x, static_cast<double>(0.1f));
    // Once there is a booth, a rotation that was not set is written as 0 and not as NULL.
    EXPECT_EQ(*cols.booth_rot_y, 0.0);
    EXPECT_EQ(*cols.booth_avatar_id, "e");
}

TEST(Catalogue, ProfessionRoundTrip) {
    testing::for_each_backend([](Db& db) {
        seed_targets(db);
        records::Profession p = sample_profession();
        auto up = upsert_profession(db, p);
        ASSERT_TRUE(up.has_value()) << up.error().message();
        // The result has two layers: the outer one tells whether the query and conversion worked,
        // the inner one whether the slug was found.
        auto back = fetch_profession(db, "mechatroniker");
        ASSERT_TRUE(back.has_value()) << back.error().message();
        ASSERT_TRUE(back->has_value());
        EXPECT_EQ(**back, p); // 32-bit coordinates come back bit for bit

        if (db.is_sqlite()) {
            // Reads the raw text to pin down the stored form. Object keys come out sorted, with
            // difficulty before interest although the sample sets interest first, while the array
            // keeps its order.
            auto row = db.fetch_one(Sql("SELECT stats, reward, riasec FROM professions"));
            ASSERT_TRUE(row.has_value());
            EXPECT_EQ(row->text("stats").value(), R"({"difficulty":3,"interest":["technik","digital"]})");
            EXPECT_EQ(row->text("reward").value(), R"({"badge":"zahnrad","xp":50})");
            EXPECT_EQ(row->text("riasec").value(), R"({"code":"RIC"})");
        }
    });
}

TEST(Catalogue, UpsertReplacesItsColumnsAndKeepsDialogAndMedia) {
    testing::for_each_backend([](Db& db) {
        seed_targets(db);
        ASSERT_TRUE(upsert_profession(db, sample_profession()).has_value());
        // Dialog and media columns are filled by a direct statement, since the upsert under test
        // must leave them alone.
        ASSERT_TRUE(
            db.execute(
                  Sql(R"(UPDATE professions SET dialog = '{"slug":"d","start":"a","nodes":{}}',)"
                      " logo_content_hash = 'lh', logo_content_type = 'image/png', logo_file_path = 'media/lh.png',"
                      " ad_content_hash = 'ah', ad_content_type = 'image/webp', ad_file_path = 'media/ah.webp'"))
                .has_value());
        // Every optional part that the upsert owns is cleared, to show that it overwrites old
        // values with NULL and does not keep them. The new title shows that the existing row was
        // updated.
        records::Profession bare = sample_profession();
        bare.booth.reset();
        bare.reward.reset();
        bare.riasec.reset();
        bare.hall.reset();
        bare.career_world_scene_slug.reset();
        bare.title = "Neu";
        ASSERT_TRUE(upsert_profession(db, bare).has_value());

        // The columns are read directly because fetch_profession shows media hashes only on a
        // booth, and this row no longer has one.
        auto row =
            db.fetch_one(Sql("SELECT title, booth_x, booth_y, booth_z, booth_rot_y, booth_avatar_id, reward, riasec,"
                             " hall_slug, career_world_scene_slug, logo_content_hash, logo_content_type,"
                             " logo_file_path, ad_content_hash, ad_content_type, ad_file_path FROM professions"));
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->text("title").value(), "Neu");
        for (const char* c : {"booth_x", "booth_y", "booth_z", "booth_rot_y"})
            EXPECT_EQ(row->opt_f64(c).value(), std::nullopt) << c;
        for (const char* c : {"booth_avatar_id", "hall_slug", "career_world_scene_slug"})
            EXPECT_EQ(row->opt_text(c).value(), std::nullopt) << c;
        // This must be SQL NULL: a stored JSON null would come back as a reward that is present
        // and null.
        EXPECT_EQ(row->cell("reward")->type, Cell::Type::Null);
        EXPECT_EQ(row->cell("riasec")->type, Cell::Type::Null);
        EXPECT_EQ(row->text("logo_file_path").value(), "media/lh.png");
        EXPECT_EQ(row->text("ad_content_type").value(), "image/webp");

        auto back = fetch_profession(db, "mechatroniker");
        ASSERT_TRUE(back.has_value()) << back.error().message();
        ASSERT_TRUE(back->has_value());
        EXPECT_TRUE((*back)->dialog.has_value());
        EXPECT_FALSE((*back)->booth.has_value()); // and so no media hashes either

        // With a booth again, the stored hashes show up on it.
        ASSERT_TRUE(upsert_profession(db, sample_profession()).has_value());
        auto placed = fetch_profession(db, "mechatroniker");
        ASSERT_TRUE(placed.has_value() && placed->has_value());
        // The upserted record had no hashes, so these values can only come from the columns filled
        // by the direct statement.
        EXPECT_EQ((*placed)->booth->logo_hash, std::optional<std::string>("lh"));
        EXPECT_EQ((*placed)->booth->advertisement_hash, std::optional<std::string>("ah"));
    });
}

TEST(Catalogue, UpsertWithAnUnknownHallWritesNothing) {
    testing::for_each_backend([](Db& db) {
        records::Profession p = sample_profession();
        // Nothing was seeded here, so the scene is cleared to leave the hall as the only reference
        // that cannot be resolved.
        p.career_world_scene_slug.reset();
        p.hall = "no-such-hall";
        auto r = upsert_profession(db, p);
        ASSERT_FALSE(r.has_value());
        // The database itself turns the row down, hence Driver and not Json.
        EXPECT_EQ(r.error().kind(), DbError::Kind::Driver);
        EXPECT_EQ(db.fetch_one(Sql("SELECT COUNT(*) FROM professions")).value().i64(0).value(), 0);
    });
}

TEST(Catalogue, FetchProfessionMatchesTheSlugExactly) {
    testing::for_each_backend([](Db& db) {
        records::Profession p = sample_profession();
        // Without hall and scene the profession can be stored with no seeding.
        p.hall.reset();
        p.career_world_scene_slug.reset();
        ASSERT_TRUE(upsert_profession(db, p).has_value());
        // Near misses in case and in leading or trailing blanks must not match. An unknown slug is
        // a successful result with nothing in it, not an error.
        for (const char* slug : {"unbekannt", "Mechatroniker", " mechatroniker", "mechatroniker "}) {
            auto r = fetch_profession(db, slug);
            ASSERT_TRUE(r.has_value()) << slug;
            EXPECT_FALSE(r->has_value()) << slug;
        }
        // A stored stats value without a required field is a JSON error.
        ASSERT_TRUE(db.execute(Sql(R"(UPDATE professions SET stats = '{"interest":["technik"]}')")).has_value());
        // The changed text is valid JSON, so the database accepts it and the fault appears only
        // when the row is converted. It must come back as an error and not as a missing
        // profession.
        auto bad = fetch_profession(db, "mechatroniker");
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().kind(), DbError::Kind::Json);
    });
}

TEST(Catalogue, HallsComeByFloorThenSlug) {
    testing::for_each_backend([](Db& db) {
        // An empty table is a success with an empty list.
        auto empty = fetch_halls(db);
        ASSERT_TRUE(empty.has_value()) << empty.error().message();
        EXPECT_TRUE(empty->empty());
        // Inserted out of order on purpose. Floor -1 has to come before 0, and of the two halls on
        // floor 1 "kreativ" must precede "sozial", although it is inserted after it.
        ASSERT_TRUE(db.execute(Sql("INSERT INTO halls (slug, title, floor, max_booths, description) VALUES"
                                   " ('sozial', 'Soziales', 1, 20, 'x'), ('technik', 'Technik', 0, 50, ''),"
                                   " ('kreativ', 'Kreatives', 1, 30, 'y'), ('keller', 'Keller', -1, 5, '')"))
                        .has_value());
        auto halls = fetch_halls(db);
        ASSERT_TRUE(halls.has_value());
        std::vector<std::string> order;
        for (const auto& h : *halls) order.push_back(h.slug);
        EXPECT_EQ(order, (std::vector<std::string>{"keller", "technik", "kreativ", "sozial"}));
        // Compares one whole record, so that every column is checked and not just the order.
        EXPECT_EQ((*halls)[2], (records::Hall{"kreativ", "Kreatives", 1, 30, "y"}));
    });
}

TEST(Catalogue, CareerWorldUpsert) {
    testing::for_each_backend([](Db& db) {
        // The first text is for SQLite, the second for Postgres, where the timestamp has to be
        // cast because the row is read with uploaded_at as text.
        const Sql read{
            "SELECT slug, version, content_hash, file_path, uploaded_at FROM career_worlds",
            "SELECT slug, version, content_hash, file_path, uploaded_at::text AS uploaded_at FROM career_worlds"};
        ASSERT_TRUE(
            upsert_career_world(db, records::CareerWorldRow{"werkstatt", "1.0", "h1", "h1.pck", "2024-05-01T10:00:00Z"})
                .has_value());
        // The same slug again with every other column changed: the row must be replaced, which the
        // count of one below confirms.
        auto replaced = upsert_career_world(
            db, records::CareerWorldRow{"werkstatt", "1.1", "h2", "h2.pck", "2024-06-01T08:30:00+02:00"});
        ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
        auto rows = db.fetch_all(read);
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        auto w = read_career_world_row((*rows)[0]);
        ASSERT_TRUE(w.has_value()) << w.error().message();
        EXPECT_EQ(w->version, "1.1");
        EXPECT_EQ(w->file_path, "h2.pck");
        // SQLite returns the text as it was given. Postgres stores the instant and prints it in
        // UTC here, so 08:30 at +02:00 becomes 06:30 at +00.
        EXPECT_EQ(w->uploaded_at, db.is_sqlite() ? "2024-06-01T08:30:00+02:00" : "2024-06-01 06:30:00+00");

        // "gestern" is no timestamp. SQLite keeps it as plain text, while Postgres refuses the
        // statement, so a bad time is caught by the database on one backend only.
        auto odd = upsert_career_world(db, records::CareerWorldRow{"zwei", "1", "h", "h.pck", "gestern"});
        if (db.is_sqlite()) {
            EXPECT_TRUE(odd.has_value());
        } else {
            ASSERT_FALSE(odd.has_value());
            EXPECT_EQ(odd.error().kind(), DbError::Kind::Driver);
        }
    });
}

} // namespace
} // namespace velmora::db
