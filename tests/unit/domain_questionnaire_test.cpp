// The questionnaire: its rules in their order, every way the seed file can
// fail (with the exact texts), the optional schema, and the stored row with
// seeding on demand, the start-up step and the replacement on both backends.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/orientation.hpp"
#include "db_test_support.hpp"
#include "domain/questionnaire.hpp"
#include "util/unicode.hpp"

namespace velmora::domain::assessment {
namespace {

namespace fs = std::filesystem;

// The order matters: the fixture lays its items out in this sequence, and the tests below pick
// items by their index in it.
constexpr std::array<char, 6> kLetters{'R', 'I', 'A', 'S', 'E', 'C'};

// Builds a questionnaire that passes every rule, which each test then spoils in one place. The
// description stays unset, and the ids are a lowercase letter plus a round number.
records::AssessmentQuestionnaire valid_questionnaire() {
    records::AssessmentQuestionnaire q;
    q.version = "riasec-v1";
    q.title = "Dein Interessen-Check";
    q.scale = {1, 5, {"nein", "eher nein", "teils", "eher ja", "ja"}};
    // Ten rounds of six letters, so letter k of round n sits at index n * 6 + k: index 7 is i1,
    // index 9 is s1 and index 59 is c9. Adding 32 turns an ASCII capital into its small letter.
    for (int n = 0; n < 10; ++n)
        for (char l : kLetters)
            q.items.push_back(
                {std::string(1, static_cast<char>(l + 32)) + std::to_string(n), static_cast<char32_t>(l), "?"});
    return q;
}

// Turns the outcome into one comparable string. An accepted questionnaire gives a marker that no
// rule's text equals, and on a refusal the error's kind is checked as well, so each comparison
// below also covers the kind.
std::string load_text(const records::AssessmentQuestionnaire& q) {
    auto r = validate_questionnaire(q);
    if (r) return "<valid>";
    EXPECT_EQ(r.error().kind(), AssessmentError::Kind::Load);
    return r.error().text();
}

TEST(Questionnaire, RulesInTheirOrder) {
    EXPECT_EQ(load_text(valid_questionnaire()), "<valid>");

    auto q = valid_questionnaire();
    q.items.pop_back();
    q.items[0].dimension = U'X'; // the count is checked first
    EXPECT_EQ(load_text(q), "expected 60 items, got 59");
    q = valid_questionnaire();
    // The extra r0 also makes eleven R, yet the total is what gets reported.
    q.items.push_back(q.items[0]);
    EXPECT_EQ(load_text(q), "expected 60 items, got 61");

    q = valid_questionnaire();
    // Two items are wrong and the earlier one, i1, is named. Its lowercase r shows that letters
    // are matched by case.
    q.items[7].dimension = U'r';
    q.items[9].dimension = U'X';
    EXPECT_EQ(load_text(q), "invalid dimension on " + q.items[7].id);

    q = valid_questionnaire();
    q.items[1].dimension = U'R'; // eleven R, nine I
    EXPECT_EQ(load_text(q), "dimension R must have exactly 10 items");
    q = valid_questionnaire();
    q.items[2].dimension = U'I'; // ten R, eleven I, nine A
    EXPECT_EQ(load_text(q), "dimension I must have exactly 10 items");
    q = valid_questionnaire();
    // Indexes 5, 11, ... 59 are c0 to c9. The total stays 60 and every letter is a known one, so
    // only the count per dimension can object: E has twenty and is reached before the empty C.
    for (int i = 0; i < 10; ++i) q.items[i * 6 + 5].dimension = U'E'; // no C at all
    EXPECT_EQ(load_text(q), "dimension E must have exactly 10 items");

    // Nothing else is checked.
    q = valid_questionnaire();
    // All sixty ids become the same empty string, so this covers repeated ids as well as blank
    // ones. The scale below has its minimum above its maximum and no labels.
    for (auto& item : q.items) item.id.clear(), item.text.clear();
    q.scale = {5, 1, {}};
    EXPECT_EQ(load_text(q), "<valid>");
}

// A content directory of its own per test, removed afterwards.
struct ContentDir {
    // Initialised before the constructor's body runs, which needs the path. The random suffix
    // keeps tests that run at the same time out of each other's files.
    fs::path path = fs::temp_directory_path() / ("velmora-questionnaire-" + db::testing::random_suffix());
    // Creates the folder but no seed file; the "missing" case relies on that.
    ContentDir() { fs::create_directories(path / "assessment"); }
    ~ContentDir() {
        // With an error code, remove_all reports a failed removal instead of throwing, and an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path seed() const { return path / "assessment" / "riasec_v1.yaml"; }
    // Replaces whatever the file held. Binary mode keeps the bytes as given, and the temporary
    // stream is closed at the end of the statement, so a load right after it sees the full text.
    void write(const fs::path& file, std::string_view text) const { std::ofstream(file, std::ios::binary) << text; }
};

// The seed file of a questionnaire, with an empty description.
std::string seed_yaml(const records::AssessmentQuestionnaire& q) {
    // The values are pasted in without YAML escaping, so fixtures must keep to plain text. The
    // scale is fixed here and does not follow q: the file has two labels where valid_questionnaire
    // has five.
    std::string y = "version: " + q.version + "\ntitle: \"" + q.title + "\"\ndescription: \"\"\n" +
                    "scale:\n  min: 1\n  max: 5\n  labels: [\"nein\", \"ja\"]\nitems:\n";
    for (const auto& item : q.items) {
        std::string dim;
        util::unicode::append_utf8(dim, item.dimension);
        y += "  - id: " + item.id + "\n    dimension: \"" + dim + "\"\n    text: \"Aussage\"\n";
    }
    return y;
}

std::string repo_schema() {
    std::ifstream in(fs::path(VELMORA_SOURCE_DIR) / "content" / "assessment_schema.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Questionnaire, SeedFileLoadsWithAndWithoutItsSchema) {
    ContentDir dir;
    dir.write(dir.seed(), seed_yaml(valid_questionnaire()));
    // No schema file exists yet, so this load shows that the schema is optional.
    auto q = load_seed_questionnaire(dir.path);
    ASSERT_TRUE(q.has_value()) << q.error().text();
    EXPECT_EQ(q->version, "riasec-v1");
    EXPECT_EQ(q->description, ""); // kept as read; the row stores it empty
    EXPECT_EQ(q->items.size(), 60u);

    dir.write(dir.path / "assessment_schema.json", repo_schema());
    EXPECT_TRUE(load_seed_questionnaire(dir.path).has_value());

    // A schema that does not parse or compile is skipped without a word.
    for (std::string broken : {"{not json", R"({"type": 12})"}) {
        // The first text is not JSON. The second is, but a schema's "type" must be a string or an
        // array, so it fails one step later, at compiling.
        dir.write(dir.path / "assessment_schema.json", broken);
        EXPECT_TRUE(load_seed_questionnaire(dir.path).has_value()) << broken;
    }

    // The repository's own seed file passes its own schema and the rules.
    auto shipped = load_seed_questionnaire(fs::path(VELMORA_SOURCE_DIR) / "content");
    ASSERT_TRUE(shipped.has_value()) << shipped.error().text();
    EXPECT_EQ(shipped->items.size(), 60u);
}

// Every case gets a fresh directory, arranges one fault and checks which step reports it. Between
// them they cover reading, parsing, the schema check, decoding and the rules.
TEST(Questionnaire, SeedFileFailuresNameTheFile) {
    struct Case {
        const char* name;
        std::function<void(const ContentDir&)> arrange;
        std::string text; // after "<step> <seed path>: " unless it starts with '='
        const char* step;
    };
    auto q = valid_questionnaire();
    auto short_q = q;
    short_q.items.pop_back();
    auto two_letters = seed_yaml(q);
    // 14 is the length of dimension: "R" with its quotes. The first match belongs to r0, the first
    // item, which is why the schema case expects the path /items/0/dimension.
    two_letters.replace(two_letters.find("dimension: \"R\""), 14, "dimension: \"RI\"");
    // Some lambdas hold two_letters, short_q and q by reference, so those must stay alive until
    // the loop below has run.
    const std::vector<Case> cases = {
        {"missing", [](const ContentDir&) {}, "No such file or directory (os error 2)", "read"},
        {"directory", [](const ContentDir& d) { fs::create_directory(d.seed()); }, "Is a directory (os error 21)",
         "read"},
        {"not UTF-8", [](const ContentDir& d) { d.write(d.seed(), "version: \"\xff\"\n"); },
         "stream did not contain valid UTF-8", "read"},
        {"YAML", [](const ContentDir& d) { d.write(d.seed(), "version: [unclosed\n"); }, "", "parse"},
        {"two letters", [&](const ContentDir& d) { d.write(d.seed(), two_letters); },
         "invalid value: string \"RI\", expected a character", "decode"},
        {"schema first",
         [&](const ContentDir& d) {
             // The same file as in the case before, which failed at decoding. With a schema that
             // limits the dimension to one character it is refused earlier, so the schema is
             // applied before the decoding.
             d.write(d.seed(), two_letters);
             d.write(d.path / "assessment_schema.json",
                     R"({"properties":{"items":{"items":{"properties":{"dimension":{"maxLength":1}}}}}})");
         },
         "/items/0/dimension: ", "schema validation failed for"},
        {"rule", [&](const ContentDir& d) { d.write(d.seed(), seed_yaml(short_q)); }, "=expected 60 items, got 59", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContentDir dir;
        c.arrange(dir);
        auto r = load_seed_questionnaire(dir.path);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), AssessmentError::Kind::Load);
        if (c.text.starts_with("=")) {
            // A broken rule is reported by its bare text, without a step or the file's path.
            EXPECT_EQ(r.error().text(), c.text.substr(1));
            continue;
        }
        const std::string prefix = std::string(c.step) + " " + dir.seed().string() + ": ";
        EXPECT_TRUE(r.error().text().starts_with(prefix + c.text)) << r.error().text();
        // An empty text, or one ending in a space, leaves the library's own wording open:
        // something must follow the prefix, but not what. Other texts must match to the end.
        if (c.text.empty() || c.text.back() == ' ') EXPECT_GT(r.error().text().size(), (prefix + c.text).size());
        else EXPECT_EQ(r.error().text(), prefix + c.text);
        EXPECT_EQ(r.error().message(), "Der Fragebogen konnte nicht geladen werden: " + r.error().text());
    }
}

// Makes every write of the questionnaire row fail.
void refuse_questionnaire_writes(const db::Db& db) {
    // The ASSERTs leave only this helper, not the test that called it. Reads keep working, so
    // callers still find that there is no row.
    if (db.is_sqlite()) {
        // A SQLite trigger covers a single event, so inserting and updating need one each, with
        // the event in its name. PostgreSQL takes both in one trigger.
        for (const char* event : {"INSERT", "UPDATE"}) {
            const std::string text = std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event +
                                     " ON assessment_questionnaire BEGIN SELECT RAISE(ABORT, 'questionnaire is "
                                     "read-only'); END";
            auto r = db.execute(db::Sql(std::string_view(text)));
            ASSERT_TRUE(r.has_value()) << r.error().message();
        }
        return;
    }
    // The function has to exist before the trigger that names it. The $$ quoting lets its body
    // contain single quotes.
    auto f = db.execute(db::Sql("CREATE FUNCTION refuse_questionnaire() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                                "'questionnaire is read-only'; END $$ LANGUAGE plpgsql"));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    auto t = db.execute(db::Sql("CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON assessment_questionnaire FOR EACH "
                                "ROW EXECUTE FUNCTION refuse_questionnaire()"));
    ASSERT_TRUE(t.has_value()) << t.error().message();
}

// The steps build on each other: the row is seeded, overwritten, deleted and finally replaced by
// one that cannot be decoded, while the seed file is gone from the second step on.
TEST(Questionnaire, StoredRowAndSeedingOnDemand) {
    db::testing::for_each_backend([](db::Db& db) {
        ContentDir dir;
        dir.write(dir.seed(), seed_yaml(valid_questionnaire()));

        // No row: seeded from the file and written; later reads take the row.
        auto first = load_or_seed_questionnaire(db, dir.path);
        ASSERT_TRUE(first.has_value()) << first.error().message();
        EXPECT_EQ(first->description, "");
        auto stored = db::orientation::load_questionnaire(db);
        // The outer value says that the read worked, the inner one that there is a row.
        ASSERT_TRUE(stored.has_value() && stored->has_value());
        EXPECT_FALSE((*stored)->description); // an empty description reads back as none

        // With the row present the seed file is not read; a stored
        // questionnaire is not validated again.
        fs::remove(dir.seed());
        auto odd = valid_questionnaire();
        odd.items.resize(3);
        // Written through the database layer directly, since replace_questionnaire would refuse
        // three items. Getting three back rather than sixty proves that the row was used.
        ASSERT_TRUE(db::orientation::upsert_questionnaire(db, odd, "2025-01-01T00:00:00+00:00").has_value());
        auto again = load_or_seed_questionnaire(db, dir.path);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        EXPECT_EQ(again->items.size(), 3u);
        // The start-up step succeeds without a seed file too, because it looks for the row first.
        EXPECT_TRUE(seed_questionnaire_if_missing(db, dir.path).has_value());

        // Row and seed file both gone: the seed file's Load error.
        ASSERT_TRUE(db.execute(db::Sql("DELETE FROM assessment_questionnaire")).has_value());
        auto gone = load_or_seed_questionnaire(db, dir.path);
        ASSERT_FALSE(gone.has_value());
        EXPECT_EQ(gone.error().kind(), AssessmentError::Kind::Load);
        EXPECT_TRUE(gone.error().text().starts_with("read " + dir.seed().string() + ": ")) << gone.error().text();

        // A row that does not decode is a database error.
        ASSERT_TRUE(db.execute(db::Sql("INSERT INTO assessment_questionnaire (id, version, title, description, scale, "
                                       "items, updated_at) VALUES (1, 'v', 't', '', '{}', '[]', 'x')"))
                        .has_value());
        auto broken = load_or_seed_questionnaire(db, dir.path);
        ASSERT_FALSE(broken.has_value());
        // The seed file is still missing, so a Load error here would mean that the unreadable row
        // had been taken for an absent one.
        EXPECT_EQ(broken.error().kind(), AssessmentError::Kind::Db);
        EXPECT_EQ(broken.error().db_error()->kind(), db::DbError::Kind::Json);
        EXPECT_EQ(seed_questionnaire_if_missing(db, dir.path).error().kind(), AssessmentError::Kind::Db);
    });
}

TEST(Questionnaire, FailedWritesOnDemandAtStartAndOnReplacement) {
    db::testing::for_each_backend([](db::Db& db) {
        ContentDir dir;
        dir.write(dir.seed(), seed_yaml(valid_questionnaire()));
        // Must come before the first load, which would otherwise store the row and leave nothing
        // to write later.
        refuse_questionnaire_writes(db);

        // A request that seeds on demand: the server's fault.
        auto on_demand = load_or_seed_questionnaire(db, dir.path);
        ASSERT_FALSE(on_demand.has_value());
        EXPECT_EQ(on_demand.error().kind(), AssessmentError::Kind::Db);
        EXPECT_NE(on_demand.error().message().find("questionnaire is read-only"), std::string::npos)
            << on_demand.error().message();

        // The start-up: a Load error carrying the database's text.
        auto at_start = seed_questionnaire_if_missing(db, dir.path);
        ASSERT_FALSE(at_start.has_value());
        EXPECT_EQ(at_start.error().kind(), AssessmentError::Kind::Load);
        // The same database failure under another kind: what the request's error gives as its
        // message becomes the text of the Load error.
        EXPECT_EQ(at_start.error().text(), on_demand.error().message());

        // The replacement checks the rules first, then fails as the server's.
        auto short_q = valid_questionnaire();
        short_q.items.pop_back();
        // The rule's text, not the trigger's, shows that an invalid questionnaire is refused
        // before any write.
        EXPECT_EQ(replace_questionnaire(db, short_q).error().text(), "expected 60 items, got 59");
        EXPECT_EQ(replace_questionnaire(db, valid_questionnaire()).error().kind(), AssessmentError::Kind::Db);
    });
}

TEST(Questionnaire, ReplacementAndStartUpStep) {
    db::testing::for_each_backend([](db::Db& db) {
        ContentDir dir;
        dir.write(dir.seed(), seed_yaml(valid_questionnaire()));
        ASSERT_TRUE(seed_questionnaire_if_missing(db, dir.path).has_value());
        auto replacement = valid_questionnaire();
        // A version and description that differ from the seed file's, so the final comparison can
        // tell the replacement from a row seeded again.
        replacement.version = "riasec-v2";
        replacement.description = "Neu";
        ASSERT_TRUE(replace_questionnaire(db, replacement).has_value());
        // The start-up leaves a present row alone, even with a broken seed file.
        dir.write(dir.seed(), "version: [");
        ASSERT_TRUE(seed_questionnaire_if_missing(db, dir.path).has_value());
        auto now = load_or_seed_questionnaire(db, dir.path);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(*now, replacement);
    });
}

// message() puts a German sentence before the detail for not_found and load, but passes
// bad_request and database errors through as they are; text() gives the bare detail.
TEST(Questionnaire, ErrorTexts) {
    EXPECT_EQ(AssessmentError::not_found("v9").message(), "Diesen Fragebogen gibt es nicht: v9");
    EXPECT_EQ(AssessmentError::not_found("v9").text(), "v9");
    EXPECT_EQ(AssessmentError::load("x").message(), "Der Fragebogen konnte nicht geladen werden: x");
    EXPECT_EQ(AssessmentError::bad_request("too few").message(), "too few");
    // The second argument is the chain of deeper causes. It stays out of the message and is
    // reached through causes().
    auto db_error = AssessmentError::db(db::DbError::driver("gone", {"deeper"}));
    EXPECT_EQ(db_error.message(), "gone");
    EXPECT_EQ(db_error.causes(), std::vector<std::string>{"deeper"});
    EXPECT_TRUE(AssessmentError::load("x").causes().empty());
}

} // namespace
} // namespace velmora::domain::assessment
