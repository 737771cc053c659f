// The catalogue records: professions with stats, tags, booth and dialog;
// halls; career worlds. Exact shapes of both writers and the special tag
// reader from every source.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "domain/career_worlds.hpp"
#include "records/dialogs.hpp"
#include "domain/halls.hpp"
#include "domain/professions.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "json/yaml.hpp"

namespace json = velmora::json;
using namespace velmora::records;

namespace {

// Holds just the keys a profession needs. Tests add optional keys by inserting at size() - 1, the
// index of the final brace, so this text must stay a non-empty object ending in exactly one brace,
// and each inserted piece must start with a comma.
const std::string minimal =
    R"({"slug":"koch","title":"Koch","description":"Kocht.","stats":{"interest":["handwerk"],"difficulty":2}})";

// Gives the refusal text of read_body, or "<ok>" on success, so a case table can hold both
// outcomes as plain strings. Messages from this route carry the path to the field and a line and
// column.
template <class T> std::string body_error(std::string_view text) {
    auto r = json::read_body<T>(text);
    return r ? "<ok>" : r.error().text();
}

// Reads in two steps, text to value tree and tree to record. The tree has no source positions, so
// record errors end without line and column. The "parse: " prefix keeps a syntax error from
// passing for a record error.
template <class T> std::string value_error(std::string_view text) {
    auto v = json::parse_value(text);
    if (!v) return "parse: " + v.error().text();
    auto r = json::read_value<T>(*v);
    return r ? "<ok>" : r.error().text();
}

TEST(ProfessionRecord, MinimalBodyWritesSevenKeys) {
    auto p = json::read_body<Profession>(minimal).value();
    EXPECT_FALSE(p.reward || p.career_world_scene_slug || p.riasec || p.hall || p.booth || p.dialog);
    // The direct writer keeps its own fixed key order. Absent reward, scene slug and booth are
    // written as null, while absent riasec, hall and dialog are left out: four required keys plus
    // three nulls make seven.
    EXPECT_EQ(
        profession_to_json(p),
        R"({"slug":"koch","title":"Koch","description":"Kocht.","stats":{"interest":["handwerk"],"difficulty":2},)"
        R"("reward":null,"career_world_scene_slug":null,"booth":null})");
    // The value writer sorts keys at each level, so "difficulty" comes before "interest" here, the
    // reverse of the direct writer. Neither string can stand in for the other in a byte
    // comparison.
    EXPECT_EQ(json::to_json(profession_to_value(p)),
              R"({"booth":null,"career_world_scene_slug":null,"description":"Kocht.","reward":null,"slug":"koch",)"
              R"("stats":{"difficulty":2,"interest":["handwerk"]},"title":"Koch"})");
}

TEST(ProfessionRecord, BoothFloatsInBothWriters) {
    std::string body = minimal;
    // rot_y and avatar_id are left out on purpose so that their defaults, 0.0 and "a", show up in
    // the output below.
    body.insert(body.size() - 1, R"(,"booth":{"x":1.1,"y":3,"z":0.5,"logo_hash":"h"},"riasec":{"code":""})");
    auto p = json::read_body<Profession>(body).value();
    ASSERT_TRUE(p.booth);
    EXPECT_EQ(p.booth->avatar_id, "a");
    // An empty code still counts as present: riasec stays set and is written, unlike a missing
    // key.
    EXPECT_EQ(p.riasec->code, "");
    std::string direct = profession_to_json(p);
    // The direct writer prints the shortest digits that identify the 32-bit float, so 1.1 stays
    // 1.1, and a whole number such as 3 gets a fraction and becomes 3.0.
    EXPECT_NE(
        direct.find(
            R"("riasec":{"code":""},"booth":{"x":1.1,"y":3.0,"z":0.5,"rot_y":0.0,"avatar_id":"a","logo_hash":"h"})"),
        std::string::npos)
        << direct;
    std::string through = json::to_json(profession_to_value(p));
    // The value tree holds doubles. Widening the 32-bit 1.1 exposes its rounding and prints
    // 1.100000023841858, while 3.0 and 0.5 are exact in both widths and look the same in both
    // writers.
    EXPECT_NE(
        through.find(R"("booth":{"avatar_id":"a","logo_hash":"h","rot_y":0.0,"x":1.100000023841858,"y":3.0,"z":0.5})"),
        std::string::npos)
        << through;

    // A default replaces a missing key only; an explicit null is refused. Column 9 is the last
    // character of the null.
    EXPECT_EQ(body_error<BoothPlacement>(R"({"x":null})"), "x: invalid type: null, expected f32 at line 1 column 9");
    EXPECT_EQ(body_error<BoothPlacement>(R"({"x":1e39})"), "x: number out of range at line 1 column 9");
    // The same 1e39 that the body reader refuses is accepted from a value: it fits a double, then
    // narrows to infinity because a 32-bit float ends near 3.4e38. JSON has no infinity, so the
    // writer puts null. The absent logo_hash is omitted.
    auto inf = json::read_value<BoothPlacement>(json::parse_value(R"({"x":1e39})").value()).value();
    EXPECT_TRUE(std::isinf(inf.x));
    EXPECT_EQ(json::to_json(inf), R"({"x":null,"y":0.0,"z":0.0,"rot_y":0.0,"avatar_id":"a"})");
    // A given empty string wins over the default "a".
    EXPECT_EQ(json::read_body<BoothPlacement>(R"({"avatar_id":""})")->avatar_id, "");
}

TEST(ProfessionRecord, RewardKeepsAnyValue) {
    // These values look empty or false, yet each must count as a present reward. Only the last one
    // changes on the way through.
    for (std::string reward : {"0", "false", "\"\"", "[]", "{}", R"({"b":1,"a":2})"}) {
        std::string body = minimal;
        body.insert(body.size() - 1, ",\"reward\":" + reward);
        auto p = json::read_body<Profession>(body).value();
        ASSERT_TRUE(p.reward) << reward;
        // The reward is written with its object keys sorted, so {"b":1,"a":2} comes out as
        // {"a":2,"b":1}; scalars and empty containers keep their spelling.
        std::string expected = reward == R"({"b":1,"a":2})" ? R"({"a":2,"b":1})" : reward;
        // The trailing comma marks the end of the value, so a longer value that merely starts with
        // the expected text does not match.
        EXPECT_NE(profession_to_json(p).find("\"reward\":" + expected + ","), std::string::npos) << reward;
    }
}

TEST(ProfessionRecord, Refusals) {
    // Paths join fields with dots and list positions with brackets, counted from 0. A missing
    // field is reported at the closing brace, here column 30. For a u8, 256 has the right type but
    // is out of range, whereas 3.0 is the wrong type even though it is whole. In the array form
    // the length is the index of the first required element not found: stats is at index 3.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"slug":"a","description":"d"})", "missing field `title` at line 1 column 30"},
        {R"({"slug":"a","title":"t","description":"d","stats":null})",
         "stats: invalid type: null, expected struct ProfessionStats at line 1 column 54"},
        {R"({"slug":"a","title":"t","description":"d","stats":{"interest":["technik","Technik"],"difficulty":1}})",
         "stats.interest[1]: unknown variant `Technik`, expected one of `technik`, `kreativ`, `sozial`, `wirtschaft`, "
         "`natur`, `sprache`, `handwerk`, `digital` at line 1 column 82"},
        {R"({"slug":"a","title":"t","description":"d","stats":{"interest":[1],"difficulty":1}})",
         "stats.interest[0]: expected value at line 1 column 64"},
        {R"({"slug":"a","title":"t","description":"d","stats":{"interest":[],"difficulty":256}})",
         "stats.difficulty: invalid value: integer `256`, expected u8 at line 1 column 81"},
        {R"({"slug":"a","title":"t","description":"d","stats":{"interest":[],"difficulty":3.0}})",
         "stats.difficulty: invalid type: floating point `3.0`, expected u8 at line 1 column 81"},
        {R"(["a","t","d"])", "invalid length 3, expected struct Profession with 10 elements at line 1 column 13"},
    };
    for (auto& [body, text] : cases) EXPECT_EQ(body_error<Profession>(body), text) << body;
}

TEST(InterestTag, ObjectFormAndValueSource) {
    // Wraps a list in an otherwise valid stats object. The prefix {"interest": takes 12
    // characters, so the list starts at column 13 in the positions below.
    auto tags = [](std::string_view list) {
        return std::string(R"({"interest":)") + std::string(list) + R"(,"difficulty":1})";
    };
    auto s = json::read_body<ProfessionStats>(tags(R"([{"technik":null},"digital","digital"])")).value();
    // A tag may be a plain string or an object with one key and a null value. Repeated tags are
    // kept in order, and writing turns both forms into plain strings.
    EXPECT_EQ(s.interest, (std::vector{InterestTag::Technik, InterestTag::Digital, InterestTag::Digital}));
    EXPECT_EQ(json::to_json(s), R"({"interest":["technik","digital","digital"],"difficulty":1})");
    EXPECT_EQ(body_error<ProfessionStats>(tags(R"([{"technik":1}])")),
              "interest[0]: invalid type: integer `1`, expected unit at line 1 column 25");
    // After the first pair the text reader accepts only the closing brace. It stops at column 28,
    // the end of the null, and does not count the keys.
    EXPECT_EQ(body_error<ProfessionStats>(tags(R"([{"technik":null,"natur":null}])")),
              "interest[0]: expected value at line 1 column 28");

    // From a value the key count is known up front, so no keys and two keys give the same message,
    // and a number is named by its type where the text reader says just "expected value". Names
    // are not trimmed: a leading space makes the tag unknown.
    const std::vector<std::pair<std::string, std::string>> from_value = {
        {R"([{"technik":null}])", "<ok>"},
        {"[1]", "invalid type: integer `1`, expected string or map"},
        {"[{}]", "invalid value: map, expected map with a single key"},
        {R"([{"a":null,"b":null}])", "invalid value: map, expected map with a single key"},
        {R"([{"technik":true}])", "invalid type: boolean `true`, expected unit"},
        {R"([" technik"])", "unknown variant ` technik`, expected one of `technik`, `kreativ`, `sozial`, `wirtschaft`, "
                            "`natur`, `sprache`, `handwerk`, `digital`"},
    };
    for (auto& [list, text] : from_value) EXPECT_EQ(value_error<ProfessionStats>(tags(list)), text) << list;
    EXPECT_EQ(interest_tag_variant("natur"), InterestTag::Natur);
    EXPECT_FALSE(interest_tag_variant("Natur"));
}

TEST(ProfessionRecord, ContentFileScalars) {
    // Goes through the value tree, so these messages have no position. A YAML syntax error is not
    // turned into text here: value() throws and the test fails.
    auto read_yaml = [](std::string_view y) {
        auto v = json::parse_yaml(y).value();
        auto r = json::read_value<ProfessionStats>(v);
        return r ? std::string("<ok>") : r.error().text();
    };
    EXPECT_EQ(read_yaml("interest: [technik]\ndifficulty: 3\n"), "<ok>");
    // Leading zeros make 007 a string, not the number 7, and strings are not converted.
    EXPECT_EQ(read_yaml("interest: [technik]\ndifficulty: 007\n"), "invalid type: string \"007\", expected u8");
    EXPECT_EQ(read_yaml("interest: [technik]\ndifficulty: 3.0\n"), "invalid type: floating point `3.0`, expected u8");
    // Infinity reaches the record reader as null, so the message names null, not a floating point
    // number.
    EXPECT_EQ(read_yaml("interest: [technik]\ndifficulty: .inf\n"), "invalid type: null, expected u8");
}

TEST(StoredColumns, WhitespaceAndTrailing) {
    // A stored column may have whitespace around its one document. A second document is refused at
    // its first character: the object takes 30 columns, the space is 31 and the next brace is 32.
    EXPECT_TRUE(profession_stats_from_text(" {\"interest\":[],\"difficulty\":1}\n").has_value());
    EXPECT_EQ(profession_stats_from_text(R"({"interest":[],"difficulty":1} {})").error().text(),
              "trailing characters at line 1 column 32");
    EXPECT_EQ(json::to_json(profession_stats_to_value({{InterestTag::Technik, InterestTag::Digital}, 3})),
              R"({"difficulty":3,"interest":["technik","digital"]})");
    EXPECT_EQ(json::to_json(profession_riasec_to_value({"RIC"})), R"({"code":"RIC"})");
}

TEST(DialogRecords, OrderGotoAndShapes) {
    // The ids are out of order, "a" appears twice, and the three choices have a missing, a null
    // and a set goto, so one body covers ordering, duplicates and all goto states.
    std::string body =
        R"({"slug":"s","start":"b","nodes":{"b":{"text":"B","choices":[{"text":"x"},{"text":"y","goto":null},)"
        R"({"text":"z","goto":"a"}]},"a":{"text":"A","choices":[]},"9":{"text":"n","choices":[]},)"
        R"("10":{"text":"t","choices":[]},"a":{"text":"A2","choices":[]}}})";
    auto t = json::read_body<DialogTree>(body).value();
    EXPECT_EQ(t.nodes.at("a").text, "A2"); // a repeated id keeps the later node
    // Nodes are written in text order of their ids, not by number or input order: "10" precedes
    // "9" because '1' sorts before '9'. A missing and a null goto are both written as null.
    EXPECT_EQ(dialog_tree_to_json(t),
              R"({"slug":"s","start":"b","nodes":{"10":{"text":"t","choices":[]},"9":{"text":"n","choices":[]},)"
              R"("a":{"text":"A2","choices":[]},"b":{"text":"B","choices":[{"text":"x","goto":null},)"
              R"({"text":"y","goto":null},{"text":"z","goto":"a"}]}}})");
    EXPECT_EQ(json::to_json(dialog_tree_to_value(t)).substr(0, 40), R"({"nodes":{"10":{"choices":[],"text":"t"})");
    // Equality holds after a round trip because a missing goto and a null one read as the same
    // empty state.
    EXPECT_EQ(dialog_tree_from_text(dialog_tree_to_json(t)).value(), t);

    // When the tree is an array, the path names an element by index, so nodes becomes [2]. A
    // choice in array form needs its goto element, although the object form may omit it. Keys are
    // case-sensitive: "Text" does not fill text.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"(["s","a",{"n":{"text":"x","choices":[["only"]]}}])",
         "[2].n.choices[0]: invalid length 1, expected struct DialogChoice with 2 elements at line 1 column 45"},
        {R"({"slug":"s","start":"a","nodes":{"n":{"Text":"x","choices":[]}}})",
         "nodes.n: missing field `text` at line 1 column 62"},
        {R"({"slug":"s","start":"a","nodes":[]})", "nodes: invalid type: sequence, expected a map at line 1 column 32"},
        {R"({"slug":"s","start":"a","nodes":{"n":{"text":"x","choices":{}}}})",
         "nodes.n.choices: invalid type: map, expected a sequence at line 1 column 59"},
    };
    for (auto& [b, text] : refusals) EXPECT_EQ(body_error<DialogTree>(b), text) << b;
    for (std::string_view col : {"   ", "null", R"({"slug":"s","start":"a","nodes":{}}x)"})
        EXPECT_FALSE(dialog_tree_from_text(col).has_value()) << col;
    // Reading does not check that start names an existing node: "a" is accepted with no nodes at
    // all.
    EXPECT_TRUE(dialog_tree_from_text(" {\"slug\":\"s\",\"start\":\"a\",\"nodes\":{}} ").has_value());
}

TEST(HallRecord, ReadAndWrite) {
    auto h =
        json::read_value<Hall>(json::parse_yaml("slug: h\ntitle: T\nfloor: -1\nmax_booths: 4\ncolour: red\n").value())
            .value();
    // The unknown colour key is dropped, and the missing description is written as an empty
    // string, not null.
    EXPECT_EQ(json::to_json(h), R"({"slug":"h","title":"T","floor":-1,"max_booths":4,"description":""})");
    // Only the last element, description, may be left out of the array form. Four elements pass;
    // with three, max_booths at index 3 is missing, and the message still names the full count of
    // 5.
    EXPECT_EQ(value_error<Hall>(R"(["h","T",1])"), "invalid length 3, expected struct Hall with 5 elements");
    EXPECT_EQ(value_error<Hall>(R"(["h","T",1,2])"), "<ok>");
    // The value is one above the largest i32, 2147483647.
    EXPECT_EQ(value_error<Hall>(R"({"slug":"h","title":"T","floor":2147483648,"max_booths":1})"),
              "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(value_error<Hall>(R"({"slug":"h","title":"T","floor":2.5,"max_booths":1})"),
              "invalid type: floating point `2.5`, expected i32");
    EXPECT_EQ(value_error<Hall>(R"({"slug":"h","title":"T","floor":1,"max_booths":1,"description":null})"),
              "invalid type: null, expected a string");
    EXPECT_EQ(value_error<Hall>(R"("h")"), "invalid type: string \"h\", expected struct Hall");
}

TEST(CareerWorldRecords, UploadMetaAndRow) {
    // Required fields are checked in order, so an empty object is refused for slug before version.
    // Unknown keys are ignored.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"slug":"s","version":"1","extra":1})", "<ok>"},
        {R"(["s","1"])", "<ok>"},
        {R"({"slug":"s"})", "missing field `version` at line 1 column 12"},
        {R"({})", "missing field `slug` at line 1 column 2"},
        {R"({"slug":"s","version":"1"}{})", "trailing characters at line 1 column 27"},
        {R"({"slug":null,"version":"1"})", "invalid type: null, expected a string at line 1 column 12"},
    };
    for (auto& [text, err] : cases) {
        // The messages from read_text have a position but no field path: the null slug is refused
        // without a leading "slug: ".
        auto r = json::read_text<CareerWorldUploadMeta>(text);
        EXPECT_EQ(r ? std::string("<ok>") : r.error().text(), err) << text;
    }
    // The five texts are filled by position, so swapping two fields of the row would still
    // compile; the expected JSON below catches it.
    velmora::records::CareerWorldRow row{"s", "1", "ab", "ab.pck", "2025-01-01T00:00:00+00:00"};
    EXPECT_EQ(
        json::to_json(std::vector{row}),
        R"([{"slug":"s","version":"1","content_hash":"ab","file_path":"ab.pck","uploaded_at":"2025-01-01T00:00:00+00:00"}])");
}

} // namespace
