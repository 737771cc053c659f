// The profession rules of the catalogue: what an admin's profession must look
// like, how it is normalised and stored, and the public view built from it.

#include <gtest/gtest.h>

#include "db/catalogue.hpp"
#include "db_test_support.hpp"
#include "domain/professions.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using namespace velmora;
using domain::professions::ProfessionError;
using records::Profession;

// Reads a profession through the real JSON reader. On text that cannot be read it marks the test
// failed and returns an empty profession, because a function with a return value cannot use
// ASSERT. A later failure in the same test may then only be a consequence.
Profession body(std::string_view json_text) {
    auto p = json::read_text<Profession>(json_text);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
    return p ? *p : Profession{};
}

// Creates the one hall and the one career world that the bodies below may name. put_profession
// looks both up in the database, so a test that uses them has to call this first.
void seed_world(const db::Db& db) {
    ASSERT_TRUE(db.execute(db::Sql("INSERT INTO halls (slug, title, floor, max_booths, description)"
                                   " VALUES ('werkhalle', 'Werkhalle', 0, 1, '')")));
    ASSERT_TRUE(db::upsert_career_world(
        db, {"werkstatt", "1", "bundled:werkstatt", "bundled/werkstatt", "2025-01-01T00:00:00+00:00"}));
}

// The smallest body that is accepted: no booth, hall, career world or dialogue. It must end in its
// closing brace with nothing after it, since with() cuts off the last character.
constexpr std::string_view kBase =
    R"({"slug":"tischler","title":"Tischler","description":"Holz","stats":{"interest":["handwerk"],"difficulty":3}})";

// Adds members to the base body by replacing its last brace: with("hall":"h") ends in
// ,"hall":"h"}. The extra text must be one or more whole members without a comma at either end; an
// empty text would leave a trailing comma. Keys the base already has are not replaced but appear
// twice.
std::string with(std::string_view extra) {
    std::string s(kBase);
    s.pop_back();
    s += ",";
    s += extra;
    s += "}";
    return s;
}

// Also fixes the order of the checks. A blank slug is reported as missing although it does not
// match the path either, so that check runs before the comparison with the path.
TEST(ProfessionRules, RefusalsNameTheFirstBrokenRule) {
    struct Case {
        std::string_view path;
        std::string json;
        std::string_view message;
    };
    // For the kebab-case rule the path repeats the bad slug, otherwise the mismatch would be
    // reported instead. The avatar cases name a hall that exists, so the avatar is their only
    // fault; "s" is the first letter past the range. An empty booth object passes the avatar check
    // and fails on the hall. Names of halls and career worlds appear trimmed in the message.
    const std::vector<Case> cases = {
        {"tischler", R"({"slug":"  ","title":"T","description":"D","stats":{"interest":["natur"],"difficulty":3}})",
         "slug is required"},
        {"maler", std::string(kBase), "path slug must match body slug"},
        {"Tischler",
         R"({"slug":"Tischler","title":"T","description":"D","stats":{"interest":["natur"],"difficulty":3}})",
         "slug must be lowercase kebab-case"},
        {"a--b", R"({"slug":"a--b","title":"T","description":"D","stats":{"interest":["natur"],"difficulty":3}})",
         "slug must be lowercase kebab-case"},
        {"tischler",
         R"({"slug":"tischler","title":" ","description":"D","stats":{"interest":["natur"],"difficulty":3}})",
         "title and description are required"},
        {"tischler",
         R"({"slug":"tischler","title":"T","description":"D","stats":{"interest":["natur"],"difficulty":0}})",
         "difficulty must be between 1 and 5"},
        {"tischler",
         R"({"slug":"tischler","title":"T","description":"D","stats":{"interest":["natur"],"difficulty":6}})",
         "difficulty must be between 1 and 5"},
        {"tischler", R"({"slug":"tischler","title":"T","description":"D","stats":{"interest":[],"difficulty":2}})",
         "at least one interest tag is required"},
        {"tischler", with(R"("booth":{"avatar_id":"s"},"hall":"werkhalle")"),
         "booth.avatar_id must be a letter a\u2013r"},
        {"tischler", with(R"("booth":{"avatar_id":"ab"},"hall":"werkhalle")"),
         "booth.avatar_id must be a letter a\u2013r"},
        {"tischler", with(R"("booth":{"avatar_id":""},"hall":"werkhalle")"),
         "booth.avatar_id must be a letter a\u2013r"},
        {"tischler", with(R"("booth":{})"), "hall is required when booth is set"},
        {"tischler", with(R"("booth":{},"hall":"  ")"), "hall is required when booth is set"},
        {"tischler", with(R"("booth":{},"hall":" keller ")"), "hall `keller` does not exist"},
        {"tischler", with(R"("career_world_scene_slug":" mond ")"),
         "career world `mond` does not exist \u2014 upload it first"},
        {"tischler", with(R"("dialog":{"slug":"maler","start":"a","nodes":{}})"),
         "dialog.slug must match profession slug"},
    };
    velmora::db::testing::for_each_backend([&](db::Db& db) {
        // One database serves all cases in turn, which lets the check after the loop cover every
        // refusal at once.
        seed_world(db);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.json);
            auto r = domain::professions::put_profession(db, c.path, body(c.json));
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), ProfessionError::Kind::BadRequest);
            EXPECT_EQ(r.error().message(), c.message);
        }
        // The list is read after the last case: each refusal has to come before anything is
        // written.
        auto list = domain::professions::list_professions(db);
        ASSERT_TRUE(list.has_value());
        EXPECT_TRUE(list->empty()) << "a refused profession must not be written";
    });
}

// The slug is trimmed in the path and in the body before the two are compared. References such as
// the hall and the career world are trimmed too, while the title, being free text, is not.
TEST(ProfessionRules, UpsertNormalisesWhatItStores) {
    velmora::db::testing::for_each_backend([&](db::Db& db) {
        seed_world(db);
        auto stored = domain::professions::put_profession(
            db, " tischler ",
            body(R"({"slug":" tischler ","title":" Tischler ","description":"Holz","stats":{"interest":["handwerk",)"
                 R"("handwerk"],"difficulty":5},"booth":{"x":0.1,"avatar_id":" C ","logo_hash":"feed"},)"
                 R"("hall":" werkhalle ","career_world_scene_slug":" werkstatt ","reward":{"xp":[1,2]}})"));
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
        EXPECT_EQ(stored->slug, "tischler");
        EXPECT_EQ(stored->title, " Tischler "); // titles are stored as sent
        ASSERT_TRUE(stored->booth.has_value());
        // The avatar letter is trimmed and lowered before the range check; " C " as sent would be
        // refused as more than one letter.
        EXPECT_EQ(stored->booth->avatar_id, "c");
        EXPECT_FALSE(stored->booth->logo_hash.has_value()) << "a sent logo hash must not reach the media columns";
        EXPECT_EQ(stored->hall, "werkhalle");
        EXPECT_EQ(stored->career_world_scene_slug, "werkstatt");
        // The tag was sent twice and both entries are kept: interests are not made unique.
        EXPECT_EQ(stored->stats.interest.size(), 2u);

        // Without a booth the hall is dropped; a blank career world is none.
        auto plain = domain::professions::put_profession(
            db, "tischler", body(with(R"("hall":"werkhalle","career_world_scene_slug":"   ")")));
        ASSERT_TRUE(plain.has_value()) << plain.error().message();
        EXPECT_FALSE(plain->booth.has_value());
        EXPECT_FALSE(plain->hall.has_value());
        EXPECT_FALSE(plain->career_world_scene_slug.has_value());
    });
}

// A body without a dialogue means "leave it as it is", not "delete it". The same goes for the
// picture columns, which a body cannot set at all.
TEST(ProfessionRules, DialogueAndPicturesSurviveAnUpsertWithoutThem) {
    velmora::db::testing::for_each_backend([&](db::Db& db) {
        seed_world(db);
        auto first = domain::professions::put_profession(
            db, "tischler",
            body(with(
                R"("dialog":{"slug":"tischler","start":"hi","nodes":{"hi":{"text":"Hallo","choices":[{"text":"Tschüss"}]}}})")));
        ASSERT_TRUE(first.has_value()) << first.error().message();
        ASSERT_TRUE(first->dialog.has_value());
        // Written by SQL because put_profession drops a logo hash found in the body. There is no
        // WHERE clause, as the table holds a single row.
        ASSERT_TRUE(
            db.execute(db::Sql("UPDATE professions SET logo_content_hash = 'abc', logo_content_type = 'image/png',"
                               " logo_file_path = 'media/abc.png'")));

        // The second body leaves out the dialogue but brings a booth. The booth is needed to see
        // the logo, since its hash is returned as a part of the booth.
        auto second =
            domain::professions::put_profession(db, "tischler", body(with(R"("booth":{},"hall":"werkhalle")")));
        ASSERT_TRUE(second.has_value()) << second.error().message();
        ASSERT_TRUE(second->dialog.has_value());
        EXPECT_EQ(second->dialog->nodes.at("hi").text, "Hallo");
        ASSERT_TRUE(second->booth.has_value());
        EXPECT_EQ(second->booth->logo_hash, "abc");
        // The booth was sent as an empty object, so the avatar is the default letter.
        EXPECT_EQ(second->booth->avatar_id, "a");

        auto list = domain::professions::list_professions(db);
        ASSERT_TRUE(list.has_value());
        ASSERT_EQ(list->size(), 1u);
        EXPECT_FALSE((*list)[0].dialog.has_value()) << "the list never carries the dialogue";
    });
}

// put_profession trims a slug, but reading and deleting do not: a stray blank or a capital letter
// means another, unknown profession.
TEST(ProfessionRules, DetailAndDeleteUseTheSlugExactly) {
    velmora::db::testing::for_each_backend([&](db::Db& db) {
        // No hall or career world is set up, because the base body refers to neither.
        ASSERT_TRUE(domain::professions::put_profession(db, "tischler", body(kBase)));
        for (std::string_view wrong : {" tischler", "Tischler", "tischler "}) {
            auto d = domain::professions::profession_detail(db, wrong);
            ASSERT_FALSE(d.has_value());
            // The message repeats the slug as it was asked for, blanks included.
            EXPECT_EQ(d.error().message(), "Diesen Beruf gibt es nicht: " + std::string(wrong));
            auto del = domain::professions::delete_profession(db, wrong);
            ASSERT_FALSE(del.has_value());
            EXPECT_EQ(del.error().kind(), ProfessionError::Kind::NotFound);
        }
        // Succeeds only if the failed deletes above left the row alone.
        EXPECT_TRUE(domain::professions::delete_profession(db, "tischler").has_value());
        // Deleting twice is an error and not a silent success, so a caller can tell whether a row
        // was there.
        auto again = domain::professions::delete_profession(db, "tischler");
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind(), ProfessionError::Kind::NotFound);
    });
}

TEST(ProfessionRules, ListIsOrderedBySlugAndFailsOnABrokenRow) {
    velmora::db::testing::for_each_backend([&](db::Db& db) {
        // The insertion order is neither the sorted one nor its reverse, so a list that merely
        // keeps or flips that order fails.
        for (std::string slug : {"zimmerer", "baecker", "maler"}) {
            std::string j = R"({"slug":")" + slug +
                            R"(","title":"T","description":"D","stats":{"interest":["natur"],"difficulty":1}})";
            ASSERT_TRUE(domain::professions::put_profession(db, slug, body(j))) << slug;
        }
        auto list = domain::professions::list_professions(db);
        ASSERT_TRUE(list.has_value());
        ASSERT_EQ(list->size(), 3u);
        EXPECT_EQ((*list)[0].slug, "baecker");
        EXPECT_EQ((*list)[2].slug, "zimmerer");

        if (db.is_sqlite()) {
            // Removes the interest list from one row, so its stats can no longer be read as a
            // profession needs them.
            ASSERT_TRUE(
                db.execute(db::Sql("UPDATE professions SET stats = '{\"difficulty\":1}' WHERE slug = 'maler'")));
            // One unreadable row fails the whole list; it is not skipped, and the two good rows
            // are not returned. The kind is Db, because the fault lies in stored data and not in a
            // request.
            auto broken = domain::professions::list_professions(db);
            ASSERT_FALSE(broken.has_value());
            EXPECT_EQ(broken.error().kind(), ProfessionError::Kind::Db);
        }
    });
}

// Keys are sorted on every level, also inside booth and stats. A missing career world or reward is
// written as null, while dialogue and riasec, which are not set here either, do not appear at all.
TEST(ProfessionView, KeysAreSortedAndFromContentIsAddedOnlyWhenTrue) {
    // Built by the reader alone, without put_profession. That is why the hall need not exist and
    // the hashes from the text are kept.
    Profession p = body(with(R"("booth":{"x":0.1,"advertisement_hash":"ad","logo_hash":"lo"},"hall":"h")"));
    std::string plain = json::to_json(domain::professions::profession_json(p, false));
    // The float 0.1 is widened to double before it is written, hence 0.10000000149011612. Unset
    // coordinates appear as 0.0.
    EXPECT_EQ(
        plain,
        R"({"booth":{"advertisement_hash":"ad","avatar_id":"a","logo_hash":"lo","rot_y":0.0,"x":0.10000000149011612,)"
        R"("y":0.0,"z":0.0},"career_world_scene_slug":null,"description":"Holz","hall":"h","reward":null,)"
        R"("slug":"tischler","stats":{"difficulty":3,"interest":["handwerk"]},"title":"Tischler"})");
    // The new key has to land between description and hall, where sorting puts it. With false it
    // is left out rather than written as false.
    std::string marked = json::to_json(domain::professions::profession_json(p, true));
    EXPECT_NE(marked.find(R"("description":"Holz","from_content":true,"hall":"h")"), std::string::npos) << marked;

    Profession no_booth = body(kBase);
    EXPECT_NE(json::to_json(domain::professions::profession_json(no_booth, false)).find(R"("booth":null)"),
              std::string::npos);
}

// There are two ways to the same text: building a JSON value and printing it, or writing straight
// into a Writer. They must agree byte for byte, so a change to a key, its place or a number format
// in one has to be made in the other too.
TEST(ProfessionView, WrittenDirectlyAsTheValueIs) {
    // Picked for where the two ways could drift apart: whole, negative and very small numbers in
    // the booth, a free-form reward whose keys come unsorted and hold an escaped letter, and a
    // dialogue with nested nodes and a choice with and without a target.
    const std::string cases[] = {
        std::string(kBase),
        with(R"("booth":{"x":-6,"y":0.1,"z":1e-7,"rot_y":3.14159,"avatar_id":"q","logo_hash":"l"},"hall":"h")"),
        with(
            R"("reward":{"z":[1,2.5,"\u00fc"],"a":null},"career_world_scene_slug":"werkstatt","riasec":{"code":"RIC"})"),
        with(
            R"("dialog":{"slug":"tischler","start":"s","nodes":{"s":{"text":"Hallo","choices":[{"text":"Ja","goto":"e"}]},)"
            R"("e":{"text":"Tsch\u00fcss","choices":[{"text":"Ende"}]}}})"),
    };
    for (const std::string& text : cases) {
        Profession p = body(text);
        // Both flags are tried because the extra key sits in the middle of the object, where the
        // direct writer has to place it itself.
        for (bool from_content : {false, true}) {
            // A new writer for each pass, since its text is compared as a whole.
            json::Writer w;
            domain::professions::write_profession_json(w, p, from_content);
            EXPECT_EQ(w.str(), json::to_json(domain::professions::profession_json(p, from_content))) << text;
        }
    }
}

} // namespace
