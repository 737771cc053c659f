// The questionnaire and AI-settings rows on both backends.

#include <gtest/gtest.h>

#include "db/orientation.hpp"
#include "db_test_support.hpp"

namespace velmora::db::orientation {
namespace {

using records::AssessmentItem;

// A valid questionnaire with three items, from which the tests make their variants. The
// description is the one part the caller chooses, and nullopt stands for having none.
records::AssessmentQuestionnaire questionnaire(std::optional<std::string> description) {
    records::AssessmentQuestionnaire q;
    q.version = "riasec_v1";
    q.title = "Interessen-Check";
    q.description = std::move(description);
    // Minimum, maximum and labels. The five labels match the five steps from 1 to 5.
    q.scale = {1, 5, {"gar nicht", "wenig", "teils", "ziemlich", "sehr"}};
    // The dimension is a single character here but is written to the database as a one-letter
    // string, "R" for the first item.
    q.items = {{"r1", U'R', "Ich repariere gern Fahrräder."},
               {"i1", U'I', "Ich löse gern Rätsel."},
               {"a1", U'A', "Ich male gern."}};
    return q;
}

// The loaders answer in two layers: the outer result tells whether reading worked, the inner
// optional whether there is a row. An empty table is therefore a success without a value, not an
// error.
TEST(Orientation, EmptyDatabaseHasNeitherRow) {
    testing::for_each_backend([](Db& db) {
        auto q = load_questionnaire(db);
        ASSERT_TRUE(q.has_value()) << q.error().message();
        EXPECT_FALSE(q->has_value());
        auto s = load_ai_settings(db);
        ASSERT_TRUE(s.has_value()) << s.error().message();
        EXPECT_FALSE(s->has_value());
    });
}

TEST(Orientation, QuestionnaireUpsertReplacesTheOneRow) {
    testing::for_each_backend([](Db& db) {
        ASSERT_TRUE(upsert_questionnaire(db, questionnaire("Erste Fassung"), "2024-01-01T00:00:00Z").has_value());
        // Differs from the first in version, description and one more item, so a row that was only
        // partly replaced would not compare equal below.
        records::AssessmentQuestionnaire second = questionnaire("Zweite Fassung");
        second.version = "riasec_v2";
        second.items.push_back({"s1", U'S', "Ich helfe gern."});
        auto r = upsert_questionnaire(db, second, "2024-02-01T00:00:00Z");
        ASSERT_TRUE(r.has_value()) << r.error().message();

        auto rows = db.fetch_all(Sql("SELECT id, updated_at FROM assessment_questionnaire"));
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        // The time is the one the caller passed with the second call, stored as it was given.
        EXPECT_EQ((*rows)[0].text("updated_at").value(), "2024-02-01T00:00:00Z");
        auto loaded = load_questionnaire(db);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        ASSERT_TRUE(loaded->has_value());
        // The first star opens the result, the second the optional.
        EXPECT_EQ(**loaded, second); // items keep their order

        // The exact text can be checked on SQLite only, where JSON is kept as the text that was
        // bound. PostgreSQL's JSONB prints its own spacing and key order.
        if (db.is_sqlite()) {
            auto cols = db.fetch_one(Sql("SELECT scale, items FROM assessment_questionnaire"));
            ASSERT_TRUE(cols.has_value());
            EXPECT_EQ(cols->text("scale").value(),
                      R"({"min":1,"max":5,"labels":["gar nicht","wenig","teils","ziemlich","sehr"]})");
            EXPECT_TRUE(cols->text("items").value().starts_with(R"([{"id":"r1","dimension":"R","text":)"));
        }
    });
}

TEST(Orientation, NoOrEmptyDescriptionReadsBackAsNone) {
    testing::for_each_backend([](Db& db) {
        // No description and an empty one are both stored as an empty text, since text() would
        // fail on NULL, and both load as none. A caller cannot tell the two apart after a round
        // trip.
        for (const auto& description : {std::optional<std::string>(), std::optional<std::string>("")}) {
            ASSERT_TRUE(upsert_questionnaire(db, questionnaire(description), "t").has_value());
            auto stored = db.fetch_one(Sql("SELECT description FROM assessment_questionnaire"));
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->text("description").value(), "");
            auto loaded = load_questionnaire(db);
            ASSERT_TRUE(loaded.has_value() && loaded->has_value());
            EXPECT_FALSE((*loaded)->description.has_value());
        }
    });
}

TEST(Orientation, StoredItemsThatAreNoItemListFailAsJson) {
    testing::for_each_backend([](Db& db) {
        ASSERT_TRUE(upsert_questionnaire(db, questionnaire("x"), "t").has_value());
        // All three are valid JSON, so the database takes them and the failure has to come from
        // the loader: an object in place of a list, a dimension of two letters, and a number in
        // place of an item.
        for (const char* items : {R"({"id":"r1"})", R"([{"id":"r1","dimension":"RI","text":"x"}])", "[1]"}) {
            SCOPED_TRACE(items);
            const Sql set{"UPDATE assessment_questionnaire SET items = ?1",
                          "UPDATE assessment_questionnaire SET items = $1"};
            // Writes past upsert_questionnaire, which only takes typed items. The next round
            // overwrites the whole column, so nothing has to be reset.
            ASSERT_TRUE(db.execute(set, {Param::json(items)}).has_value());
            auto loaded = load_questionnaire(db);
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error().kind(), DbError::Kind::Json);
        }
    });
}

TEST(Orientation, AiSettingsRoundTripAndFlagForms) {
    testing::for_each_backend([](Db& db) {
        // The spaces around the key are deliberate: it must come back as it went in, without
        // trimming.
        records::AiSettings s{"openai", "https://api.openai.com/v1", "gpt-4o-mini", "  sk-test  ", "Du bist ALVO.",
                              true};
        ASSERT_TRUE(upsert_ai_settings(db, s, "2024-01-01T00:00:00Z").has_value());
        auto loaded = load_ai_settings(db);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ((*loaded)->api_key, "  sk-test  ");
        EXPECT_EQ((*loaded)->system_prompt, "Du bist ALVO.");
        EXPECT_TRUE((*loaded)->enabled);

        // Both new values are "nothing" values, false and an empty text. An upsert that skipped
        // such values would leave the old key and flag in place.
        s.enabled = false;
        s.api_key = "";
        ASSERT_TRUE(upsert_ai_settings(db, s, "2024-01-02T00:00:00Z").has_value());
        loaded = load_ai_settings(db);
        ASSERT_TRUE(loaded.has_value() && loaded->has_value());
        EXPECT_FALSE((*loaded)->enabled);
        EXPECT_EQ((*loaded)->api_key, "");
        EXPECT_EQ(db.fetch_one(Sql("SELECT COUNT(*) FROM ai_settings")).value().i64(0).value(), 1);

        if (db.is_sqlite()) {
            // SQLite keeps the flag as an integer, and 7 and -1 must count as true just as 1 does.
            for (int stored : {1, 7, -1}) {
                // The PostgreSQL text is left empty because this branch runs on SQLite only.
                ASSERT_TRUE(db.execute(Sql("UPDATE ai_settings SET enabled = ?1", ""), {stored}).has_value());
                EXPECT_TRUE(load_ai_settings(db).value()->enabled) << stored;
            }
        }
    });
}

} // namespace
} // namespace velmora::db::orientation
