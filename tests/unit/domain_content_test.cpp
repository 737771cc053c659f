// The content directory loaders on small directories built per test, and the
// slug and dialogue rules of the profession administration.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "domain/content.hpp"

namespace fs = std::filesystem;
using namespace velmora::domain::content;
using velmora::records::BoothPlacement;
using velmora::records::DialogChoice;
using velmora::records::DialogNode;
using velmora::records::Hall;

namespace {

// Gives each test its own content directory under root_. The helpers take paths relative to it,
// and a test creates just the files its case needs before it calls a loader.
class ContentDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Two random draws in the name keep tests that run at the same time in separate processes
        // apart. create_directories accepts a directory that already exists, so a collision would
        // go unnoticed.
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("velmora-content-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
    }
    void TearDown() override {
        // The error_code overload reports a failed removal through ec, so clean-up does not throw
        // out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Writes a file below the content directory, creating its parents.
    fs::path write(const std::string& rel, const std::string& text) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // Binary mode and a std::string keep every byte as given, including NUL and invalid UTF-8.
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before a loader opens it.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    void mkdir(const std::string& rel) { fs::create_directories(root_ / rel); }
    // Empties the content directory for the next case of a table.
    void reset() {
        // The directory comes back under the same name, so expected messages built with path()
        // before a loop still match after a reset.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }

    // A directory with an accept-all profession schema and an empty booths
    // folder: the smallest one that loads.
    void minimal() {
        write("schema.json", "{}");
        mkdir("booths");
    }
    // `extra` is appended directly after the indented stats block, so it must start with a
    // top-level key at column zero, as in "hall: h\n". With `file` set to another name the same
    // text goes into that file.
    fs::path booth(const std::string& slug, const std::string& extra = "",
                   const std::string& file = "profession.yaml") {
        return write("booths/" + slug + "/" + file, profession_yaml(slug) + extra);
    }
    // Holds the fields a profession needs to load under an accept-all schema, without booth or
    // hall. It ends in a newline so that callers can append further keys.
    static std::string profession_yaml(const std::string& slug) {
        return "slug: " + slug + "\ntitle: T\ndescription: D\nstats:\n  interest: [technik]\n  difficulty: 2\n";
    }
    static std::string hall_yaml(const std::string& slug, int floor, int max = 10) {
        return "slug: " + slug + "\ntitle: H\nfloor: " + std::to_string(floor) +
               "\nmax_booths: " + std::to_string(max) + "\n";
    }

    // Builds the path text from the same root_ that the loaders receive, because the tests compare
    // whole messages with the path in them.
    std::string path(const std::string& rel) const { return (root_ / rel).string(); }

    fs::path root_;
};

// Lets a test print or compare the outcome without reading the error of a successful result: a
// success turns into the text `<success>`, which matches no expected message.
template <class T> std::string error_text(const Result<T>& r) {
    return r ? std::string("<success>") : r.error().message();
}

// Searching backwards from position 0 can match at index 0 alone, so the rest of the string is not
// scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

// ---------------------------------------------------------------- booths

TEST_F(ContentDir, MissingBoothsDirectoryNamesIt) {
    // SetUp has created root_ and nothing in it, so booths is missing here.
    auto r = list_booth_dirs(root_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ContentError::Kind::MissingDir);
    EXPECT_EQ(r.error().message(), "content directory not found: " + path("booths"));
    EXPECT_TRUE(r.error().causes().empty());

    // A regular file called booths gives the same error as no booths at all.
    write("booths", "a file, not a directory");
    EXPECT_EQ(error_text(list_booth_dirs(root_)), "content directory not found: " + path("booths"));
}

TEST_F(ContentDir, BoothDirectoriesByteOrderSkippingDotsAndFiles) {
    // "\xc3\xa4" (a-umlaut) sorts after every ASCII name: bytes compare unsigned.
    for (auto d : {"b", "ab", "a-b", "a", "Z", ".hidden", "\xc3\xa4", "\xff-not-utf8"})
        mkdir(std::string("booths/") + d);
    write("booths/readme.txt", "not a booth");
    // A link to a directory is listed under the name of the link, here `linked`, while a dangling
    // link is left out without an error.
    fs::create_directory_symlink(root_ / "booths/a", root_ / "booths/linked");
    fs::create_directory_symlink(root_ / "nowhere", root_ / "booths/dangling");

    auto r = list_booth_dirs(root_);
    ASSERT_TRUE(r) << error_text(r);
    std::vector<std::string> slugs;
    for (const auto& b : *r) slugs.push_back(b.slug);
    // `Z` (0x5A) comes before `a` (0x61), and `a-b` before `ab` because `-` (0x2D) is less than
    // `b` (0x62). The hidden folder, the plain file, the dangling link and the name starting with
    // the byte 0xff are all absent.
    EXPECT_EQ(slugs, (std::vector<std::string>{"Z", "a", "a-b", "ab", "b", "linked", "\xc3\xa4"}));
    EXPECT_EQ(r->front().path, root_ / "booths" / "Z");
}

// ---------------------------------------------------------------- professions

TEST_F(ContentDir, ProfessionFileChoiceAndMissingFile) {
    minimal();
    // The .yml name is accepted when a booth has no profession.yaml.
    write("booths/only-yml/profession.yml", profession_yaml("only-yml"));
    booth("both", "");
    // The unclosed bracket would make the load fail if this file were parsed, so success below
    // proves that profession.yaml wins when both exist.
    write("booths/both/profession.yml", "this: [is not read");

    auto r = load_professions(root_);
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].slug, "both");
    EXPECT_EQ((*r)[1].slug, "only-yml");

    // One booth folder without a profession file fails the whole load, although the other two are
    // still valid. The message names the .yaml path even though .yml would have been accepted too.
    mkdir("booths/empty");
    auto missing = load_professions(root_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ContentError::Kind::MissingProfession);
    EXPECT_EQ(missing.error().message(),
              "booth `empty` missing profession.yaml at " + path("booths/empty/profession.yaml"));
}

TEST_F(ContentDir, BoothAndCatalogueProfessionsSortedBySlug) {
    minimal();
    // The booths are written out of order and the catalogue adds two more slugs, so the expected
    // order can only come from sorting the merged list.
    booth("zimmerer", "booth:\n  x: 1.5\nhall: h\n");
    booth("baecker");
    write("catalog/arzt.yaml", profession_yaml("arzt"));
    write("catalog/maler.yml", profession_yaml("maler"));
    write("catalog/notes.txt", "ignored");
    // This text is no valid profession, so the load would fail if the upper-case extension were
    // matched.
    write("catalog/upper.YAML", "ignored: the extension is compared exactly");

    auto r = load_professions(root_);
    ASSERT_TRUE(r) << error_text(r);
    std::vector<std::string> slugs;
    for (const auto& p : *r) slugs.push_back(p.slug);
    EXPECT_EQ(slugs, (std::vector<std::string>{"arzt", "baecker", "maler", "zimmerer"}));
    ASSERT_TRUE(r->back().booth);
    // 1.5 has an exact binary form, so comparing the floats for equality is reliable.
    EXPECT_EQ(r->back().booth->x, 1.5f);
    // The file does not give an avatar_id, so this is the default value.
    EXPECT_EQ(r->back().booth->avatar_id, "a");
    EXPECT_EQ(r->back().hall, "h");
}

TEST_F(ContentDir, SchemaFileFailures) {
    // The booths folder exists from the start, which leaves the schema as the one thing that can
    // fail.
    mkdir("booths");
    struct Case {
        const char* schema; // nullptr: no file
        ContentError::Kind kind;
        std::string prefix;
    };
    const std::string p = path("schema.json");
    // The cases follow the stages of loading a schema: reading the file, parsing it as JSON and
    // compiling it. The last two are valid JSON but unusable as schemas, one because `type` is a
    // number and the other because its pattern has an unclosed group.
    const std::vector<Case> cases = {
        {nullptr, ContentError::Kind::SchemaIo,
         "failed to read schema at " + p + ": No such file or directory (os error 2)"},
        {"{not json", ContentError::Kind::SchemaParse, "failed to parse schema at " + p + ": "},
        {"{\"type\": 5}", ContentError::Kind::SchemaCompile, "invalid JSON Schema at " + p + ": "},
        {"{\"pattern\": \"(\"}", ContentError::Kind::SchemaCompile, "invalid JSON Schema at " + p + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema ? c.schema : "<missing>");
        // fs::remove returns false for a file that is not there and does not throw, so the first
        // pass, with no schema written yet, is fine.
        fs::remove(root_ / "schema.json");
        if (c.schema) write("schema.json", c.schema);
        auto r = load_professions(root_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_TRUE(starts_with(r.error().message(), c.prefix)) << r.error().message();
        // Read and parse failures carry the underlying error as their single cause. A compile
        // failure has its detail in the message alone.
        EXPECT_EQ(r.error().causes().size(), c.kind == ContentError::Kind::SchemaCompile ? 0u : 1u);
    }
}

TEST_F(ContentDir, ProfessionFileFailures) {
    // profession_yaml writes no riasec key, so an otherwise valid profession breaks this schema.
    const std::string strict_schema = R"({"type": "object", "required": ["riasec"]})";
    struct Case {
        std::string name;
        std::string schema;
        std::string file;    // under booths/x/ or catalog/
        std::string content; // empty: written as given
        ContentError::Kind kind;
        std::string expected; // full text, or a prefix when it ends in ": "
    };
    const std::string valid = profession_yaml("x");
    // Some cases also fix the order of the checks. The NUL case has no stats either, yet it
    // reports the NUL and not the missing field, so the text check runs before decoding. Its `\\0`
    // reaches the file as the YAML escape `\0`, which becomes a NUL only when parsed. A difficulty
    // of 300 is above 255, the largest value of an unsigned byte.
    const std::vector<Case> cases = {
        {"yaml syntax", "{}", "booths/x/profession.yaml", "slug: [unclosed\n", ContentError::Kind::YamlParse,
         "failed to parse YAML at " + path("booths/x/profession.yaml") + ": "},
        {"schema violation", strict_schema, "booths/x/profession.yaml", valid, ContentError::Kind::SchemaValidation,
         "schema validation failed for " + path("booths/x/profession.yaml") + ": "},
        {"missing field", "{}", "booths/x/profession.yaml", "slug: x\ntitle: T\ndescription: D\n",
         ContentError::Kind::Decode,
         "failed to decode profession at " + path("booths/x/profession.yaml") + ": missing field `stats`"},
        {"difficulty above u8", "{}", "booths/x/profession.yaml",
         "slug: x\ntitle: T\ndescription: D\nstats: {interest: [natur], difficulty: 300}\n", ContentError::Kind::Decode,
         "failed to decode profession at " + path("booths/x/profession.yaml") + ": "},
        {"booth slug mismatch", "{}", "booths/x/profession.yaml", profession_yaml("y"),
         ContentError::Kind::SlugMismatch,
         "slug `y` does not match booth directory `x` in " + path("booths/x/profession.yaml")},
        {"slug case differs", "{}", "booths/x/profession.yaml", profession_yaml("X"), ContentError::Kind::SlugMismatch,
         "slug `X` does not match booth directory `x` in " + path("booths/x/profession.yaml")},
        {"not utf-8", "{}", "booths/x/profession.yaml", "slug: x\ntitle: \xff\xfe\n", ContentError::Kind::ProfessionIo,
         "failed to read profession file " + path("booths/x/profession.yaml") + ": stream did not contain valid UTF-8"},
        {"catalogue stem mismatch", "{}", "catalog/arzt.yaml", profession_yaml("doktor"),
         ContentError::Kind::SlugMismatch,
         "slug `doktor` does not match booth directory `arzt` in " + path("catalog/arzt.yaml")},
        {"catalogue with booth", "{}", "catalog/arzt.yaml", profession_yaml("arzt") + "booth: {x: 1}\nhall: h\n",
         ContentError::Kind::SchemaValidation,
         "schema validation failed for " + path("catalog/arzt.yaml") +
             ": catalog professions must omit booth (Hub booths live under booths/)"},
        {"catalogue reuses booth slug", "{}", "catalog/x.yaml", valid, ContentError::Kind::SchemaValidation,
         "schema validation failed for " + path("catalog/x.yaml") + ": duplicate profession slug `x`"},
        {"text with NUL", "{}", "booths/x/profession.yaml", "slug: x\ntitle: \"T\\0T\"\ndescription: D\n",
         ContentError::Kind::SchemaValidation,
         "schema validation failed for " + path("booths/x/profession.yaml") + ": title must not contain NUL (U+0000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        write("schema.json", c.schema);
        mkdir("booths");
        // Catalogue cases get a valid booth `x` next to them. For catalog/x.yaml this is the entry
        // that makes its slug a duplicate.
        if (starts_with(c.file, "catalog/")) booth("x");
        write(c.file, c.content);
        auto r = load_professions(root_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        const std::string text = r.error().message();
        // An expected text ending in ": " stops where the detail of the parser, schema check or
        // decoder begins, so that detail can change without breaking the test. Other texts must
        // match in full.
        if (c.expected.ends_with(": ")) EXPECT_TRUE(starts_with(text, c.expected)) << text;
        else EXPECT_EQ(text, c.expected);
    }
}

TEST_F(ContentDir, DirectoryNamedLikeYamlFailsWhenRead) {
    minimal();
    // The name passes the extension filter of the catalogue. The entry is not skipped for being a
    // directory, so the failure comes from reading it.
    mkdir("catalog/folder.yaml");
    auto r = load_professions(root_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to read profession file " + path("catalog/folder.yaml") + ": Is a directory (os error 21)");
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{"Is a directory (os error 21)"});
}

// Whatever a content file holds, the loader answers with an error naming
// the file, never with a crash.
TEST_F(ContentDir, MalformedProfessionFilesAreErrors) {
    // Five thousand open brackets with no closing one test how the parser copes with deep nesting.
    std::string deep(5000, '[');
    std::string billion = "a: &a [x, x, x, x, x, x, x, x, x]\n";
    // Builds ten levels, `b` to `k`, each naming the level before it six times. With nine items in
    // `a`, a full expansion of `k` would hold 9 * 6^10, about 544 million items, from a file of
    // well under a kilobyte.
    for (char c = 'b'; c <= 'k'; ++c)
        billion += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) +
                   ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
    // The entry with a raw NUL passes its length of 17 (7 bytes, the NUL, then 9 more), because a
    // string built from the bare literal would end at the NUL. Other entries cover empty and
    // non-map documents, several documents in one file, duplicate keys, tabs, wrong types and an
    // alias that is not defined.
    const std::vector<std::string> contents = {
        "",
        "~",
        "- a\n- b\n",
        "just text",
        deep,
        billion,
        "slug: x\n---\nslug: x\n",
        "slug: x\nslug: x\n",
        "\t- tab\n",
        std::string("slug: x\0title: T\n", 17),
        "slug: x\ntitle: T\ndescription: D\nstats: {interest: [raketen], difficulty: 1}\n",
        "slug: x\ntitle: T\ndescription: D\nstats: {interest: technik, difficulty: -1}\n",
        "slug: 12\ntitle: T\ndescription: D\nstats: {interest: [], difficulty: 1}\n",
        "slug: x\ntitle: T\ndescription: D\nstats: {interest: [], difficulty: 1}\nbooth: {x: huge}\n",
        "slug: x\ntitle: T\ndescription: D\nstats: {interest: [], difficulty: 1}\ndialog: {slug: x}\n",
        "? [complex, key]\n: value\n",
        "*undefined_alias\n",
    };
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // The trace shows the index, since some contents are thousands of characters long or not
        // printable.
        SCOPED_TRACE("case " + std::to_string(i));
        reset();
        minimal();
        write("booths/x/profession.yaml", contents[i]);
        auto r = load_professions(root_);
        ASSERT_FALSE(r);
        // The wording differs from case to case, so the test asks just for the path of the file in
        // the message.
        EXPECT_NE(r.error().message().find(path("booths/x/profession.yaml")), std::string::npos) << r.error().message();
    }
}

// ---------------------------------------------------------------- halls

TEST_F(ContentDir, NoHallsDirectoryMeansNoHalls) {
    // A missing halls folder is a valid empty result, whereas a missing booths folder is an error.
    auto r = load_halls(root_);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_TRUE(r->empty());
}

TEST_F(ContentDir, HallsByFloorThenSlug) {
    write("halls/oben.yaml", hall_yaml("oben", 1));
    write("halls/keller.yaml", hall_yaml("keller", -1));
    write("halls/b-halle.yml", hall_yaml("b-halle", 0));
    // Written out by hand so that title and max_booths differ from the values of hall_yaml and the
    // comparison of the whole record below means something.
    write("halls/a-halle.yaml", "slug: a-halle\ntitle: A\nfloor: 0\nmax_booths: 5\n");
    // The schema lies in the same folder as the halls but is not loaded as one of them.
    write("halls/hall_schema.json", R"({"type": "object", "required": ["slug", "floor"]})");

    auto r = load_halls(root_);
    ASSERT_TRUE(r) << error_text(r);
    std::vector<std::string> slugs;
    for (const auto& h : *r) slugs.push_back(h.slug);
    // The floor decides first (-1, 0, 0, 1). The slug only settles the tie on floor 0, where
    // a-halle comes before b-halle.
    EXPECT_EQ(slugs, (std::vector<std::string>{"keller", "a-halle", "b-halle", "oben"}));
    // The last member is not in the file and comes out as an empty string.
    EXPECT_EQ((*r)[1], (Hall{"a-halle", "A", 0, 5, ""}));
}

TEST_F(ContentDir, HallFileFailures) {
    struct Case {
        std::string name;
        // Path and text of each file, relative to the content directory. A case can bring its own
        // hall schema this way.
        std::vector<std::pair<std::string, std::string>> files;
        std::string expected; // a prefix when it ends in ": "
    };
    // h.yaml is taken before h.yml, so the duplicate is reported for the .yml file, and different
    // floors do not make the two halls distinct. 3000000000 is above 2147483647, the largest
    // signed 32-bit value. Halls share the message texts of professions, which is why these speak
    // of a profession and a booth directory. In the last case 0x28 cannot follow 0xc3 in UTF-8.
    const std::vector<Case> cases = {
        {"same stem twice",
         {{"halls/h.yaml", hall_yaml("h", 0)}, {"halls/h.yml", hall_yaml("h", 1)}},
         "schema validation failed for " + path("halls/h.yml") + ": duplicate hall slug `h`"},
        {"stem mismatch",
         {{"halls/h.yaml", hall_yaml("g", 0)}},
         "slug `g` does not match booth directory `h` in " + path("halls/h.yaml")},
        {"decode",
         {{"halls/h.yaml", "slug: h\ntitle: H\nfloor: high\nmax_booths: 1\n"}},
         "failed to decode profession at " + path("halls/h.yaml") + ": "},
        {"floor beyond 32 bits",
         {{"halls/h.yaml", "slug: h\ntitle: H\nfloor: 3000000000\nmax_booths: 1\n"}},
         "failed to decode profession at " + path("halls/h.yaml") + ": "},
        {"schema violation",
         {{"halls/hall_schema.json", R"({"properties": {"floor": {"minimum": 0}}})"},
          {"halls/h.yaml", hall_yaml("h", -1)}},
         "schema validation failed for " + path("halls/h.yaml") + ": "},
        {"broken hall schema",
         {{"halls/hall_schema.json", "["}, {"halls/h.yaml", hall_yaml("h", 0)}},
         "failed to parse schema at " + path("halls/hall_schema.json") + ": "},
        {"stem not utf-8 expects the empty slug",
         {{"halls/h\xff.yaml", hall_yaml("h", 0)}},
         "slug `h` does not match booth directory `` in " + path("halls/h\xff.yaml")},
        {"not utf-8",
         {{"halls/h.yaml", "slug: \xc3\x28\n"}},
         "failed to read profession file " + path("halls/h.yaml") + ": stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Cases that write no hall_schema.json still get as far as the checks on the hall files,
        // so that schema is optional.
        for (const auto& [rel, text] : c.files) write(rel, text);
        auto r = load_halls(root_);
        ASSERT_FALSE(r);
        const std::string text = r.error().message();
        if (c.expected.ends_with(": ")) EXPECT_TRUE(starts_with(text, c.expected)) << text;
        else EXPECT_EQ(text, c.expected);
    }
}

// ---------------------------------------------------------------- dialogues

namespace {
// Builds a dialogue of two nodes, `start` and `ende`. The `start` argument changes the start field
// and not the node name, so any other value points to a missing node. goto_target is inserted
// without quotes, so a caller has to quote it where blanks matter, as in "'ende '".
std::string dialog_yaml(const std::string& slug, const std::string& start = "start",
                        const std::string& goto_target = "ende") {
    return "slug: " + slug + "\nstart: " + start +
           "\nnodes:\n  start:\n    text: Hallo\n    choices:\n      - text: Weiter\n        goto: " + goto_target +
           "\n  ende:\n    text: Tschuess\n    choices:\n      - text: Bye\n";
}
} // namespace

TEST_F(ContentDir, DialogsOnlyWithTheirSchema) {
    minimal();
    // Without dialog_schema.json this dialogue is left out and the load still succeeds with an
    // empty list.
    write("booths/b/dialog.yaml", dialog_yaml("b"));
    auto without = load_dialogs(root_);
    ASSERT_TRUE(without) << error_text(without);
    EXPECT_TRUE(without->empty());

    write("dialog_schema.json", "{}");
    write("booths/a/dialog.yml", dialog_yaml("a"));
    // A booth without a dialogue file is skipped, unlike one without a profession file. None of
    // these booths has a profession.yaml, so load_dialogs does not depend on it.
    mkdir("booths/c");
    auto with = load_dialogs(root_);
    ASSERT_TRUE(with) << error_text(with);
    ASSERT_EQ(with->size(), 2u);
    EXPECT_EQ((*with)[0].slug, "a");
    EXPECT_EQ((*with)[1].slug, "b");
    EXPECT_EQ((*with)[1].nodes.at("start").choices.at(0).goto_, "ende");
    // The choice in `ende` has no goto key, which leaves the optional empty.
    EXPECT_FALSE((*with)[1].nodes.at("ende").choices.at(0).goto_);
}

TEST_F(ContentDir, DialogFailures) {
    struct Case {
        std::string name;
        std::string content;
        std::string expected; // a prefix when it ends in ": "
    };
    const std::string p = path("booths/b/dialog.yaml");
    // The first three cases pass the schema and fail the checks on references between nodes. `ende
    // ` is not trimmed to match `ende`. In the decode case `nodes` is a list where a map is
    // needed.
    const std::vector<Case> cases = {
        {"start missing", dialog_yaml("b", "anfang"),
         "schema validation failed for " + p + ": start node `anfang` missing from nodes"},
        {"goto missing", dialog_yaml("b", "start", "nirgends"),
         "schema validation failed for " + p + ": node `start` choice goto `nirgends` not found"},
        {"goto with trailing blank", dialog_yaml("b", "start", "'ende '"),
         "schema validation failed for " + p + ": node `start` choice goto `ende ` not found"},
        {"decode", "slug: b\nstart: s\nnodes: [1]\n", "failed to decode dialog at " + p + ": "},
        {"slug mismatch", dialog_yaml("c"), "slug `c` does not match booth directory `b` in " + p},
        {"schema", dialog_yaml("b") + "extra: 1\n", "schema validation failed for " + p + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        minimal();
        // Each known key accepts any value and other keys are refused. That way `extra` fails at
        // the schema, while the wrongly typed `nodes` gets through to the decoder.
        write("dialog_schema.json", R"({"type": "object", "additionalProperties": false,
            "properties": {"slug": {}, "start": {}, "nodes": {}}})");
        write("booths/b/dialog.yaml", c.content);
        auto r = load_dialogs(root_);
        ASSERT_FALSE(r);
        const std::string text = r.error().message();
        if (c.expected.ends_with(": ")) EXPECT_TRUE(starts_with(text, c.expected)) << text;
        else EXPECT_EQ(text, c.expected);
    }
}

// ---------------------------------------------------------------- hall assignments

namespace {
// A default placement is enough for the profession to count as having a booth. The hall stays
// optional so that a case can tell no hall from an empty name.
velmora::records::Profession with_booth(std::string slug, std::optional<std::string> hall) {
    velmora::records::Profession p;
    p.slug = std::move(slug);
    p.hall = std::move(hall);
    p.booth = BoothPlacement{};
    return p;
}
// Puts n booths with the distinct slugs p0, p1 and so on into one hall, for the capacity cases.
std::vector<velmora::records::Profession> booths_in(const std::string& hall, int n) {
    std::vector<velmora::records::Profession> ps;
    for (int i = 0; i < n; ++i) ps.push_back(with_booth("p" + std::to_string(i), hall));
    return ps;
}
} // namespace

TEST(HallAssignments, Rules) {
    // Has neither booth nor hall, so it takes no place even in a hall with max_booths 0.
    velmora::records::Profession catalogue;
    catalogue.slug = "katalog";
    struct Case {
        std::string name;
        std::vector<velmora::records::Profession> professions;
        std::vector<Hall> halls;
        std::string expected; // empty: success
    };
    // The limit is the smaller of max_booths and 50: with 80, fifty booths fit and the fifty-first
    // gives "max_booths is 50". Zero and negative values are kept as they are, so one booth is
    // already too many and the message shows -3. An empty hall name is looked up like any other
    // and reported as unknown, not as missing.
    const std::vector<Case> cases = {
        {"booth without hall",
         {with_booth("koch", std::nullopt)},
         {{"h", "H", 0, 10, ""}},
         "profession `koch` has a booth but no hall"},
        {"empty hall text",
         {with_booth("koch", "")},
         {{"h", "H", 0, 10, ""}},
         "profession `koch` references unknown hall ``"},
        {"hall differs in case",
         {with_booth("koch", "H")},
         {{"h", "H", 0, 10, ""}},
         "profession `koch` references unknown hall `H`"},
        {"no halls at all", {with_booth("koch", "h")}, {}, "profession `koch` references unknown hall `h`"},
        {"max 0 refuses the first booth",
         booths_in("h", 1),
         {{"h", "H", 0, 0, ""}},
         "hall `h` has 1 booths but max_booths is 0"},
        {"negative max", booths_in("h", 1), {{"h", "H", 0, -3, ""}}, "hall `h` has 1 booths but max_booths is -3"},
        {"capped at 50", booths_in("h", 51), {{"h", "H", 0, 80, ""}}, "hall `h` has 51 booths but max_booths is 50"},
        {"50 fit under a cap of 80", booths_in("h", 50), {{"h", "H", 0, 80, ""}}, ""},
        {"exactly full", booths_in("h", 3), {{"h", "H", 0, 3, ""}}, ""},
        {"one over", booths_in("h", 4), {{"h", "H", 0, 3, ""}}, "hall `h` has 4 booths but max_booths is 3"},
        {"catalogue professions need no hall", {catalogue}, {{"h", "H", 0, 0, ""}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = validate_hall_assignments(c.professions, c.halls);
        // gtest evaluates the streamed text only when the expectation fails, so error() is not
        // called on a success.
        if (c.expected.empty()) EXPECT_TRUE(r) << r.error().message();
        else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.expected);
            EXPECT_TRUE(r.error().causes().empty());
        }
    }
}

// ---------------------------------------------------------------- slug rule

TEST(SlugRule, Table) {
    // Valid slugs consist of lower-case ASCII letters and digits, with single hyphens between
    // them, and 500 characters are still accepted. The whole text must match, so a trailing
    // newline is refused. The umlaut literal is split in two because the `c` after it would
    // otherwise be read as part of the hex escape.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a", true},
        {"7", true},
        {"a-b-c", true},
        {"3d-model", true},
        {std::string(500, 'x'), true},
        {"", false},
        {"-a", false},
        {"a-", false},
        {"a--b", false},
        {"A", false},
        {"kfz_mechatroniker", false},
        {"a b", false},
        {"b\xc3\xa4"
         "cker",
         false},
        {" a", false},
        {"a\n", false},
        {"-", false},
    };
    // The quotes make blanks and line breaks in a failing slug visible.
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_slug(text), valid) << "'" << text << "'";
}

// ---------------------------------------------------------------- dialogue rule

namespace {
DialogNode node(std::string text, std::vector<DialogChoice> choices) {
    return DialogNode{std::move(text), std::move(choices)};
}
// Without a target the choice has no goto, so there is no reference to check.
DialogChoice choice(std::string text, std::optional<std::string> target = std::nullopt) {
    return DialogChoice{std::move(text), std::move(target)};
}
// The map keeps nodes sorted by id, so the order in which a case lists them has no effect.
velmora::records::DialogTree tree(std::string slug, std::string start, std::map<std::string, DialogNode> nodes) {
    return velmora::records::DialogTree{std::move(slug), std::move(start), std::move(nodes)};
}
// Repeats a whole string, which the fill constructor of std::string cannot do for a character of
// several bytes.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
} // namespace

TEST(DialogRule, FirstBrokenRuleIsReported) {
    const DialogNode ok = node("Hallo", {choice("Weiter")});
    // Eight choices is the most a node may have, so these two lists lie on either side of the
    // limit.
    const std::vector<DialogChoice> eight(8, choice("x"));
    const std::vector<DialogChoice> nine(9, choice("x"));
    struct Case {
        std::string name;
        velmora::records::DialogTree tree;
        std::string expected; // empty: valid
    };
    // The order of checks is slug, at least one node, start node, then the nodes by ascending id,
    // each with its text before its choices. So `a` is reported although the start node `b` has an
    // empty text. Lengths count characters: 2000 umlauts are 4000 bytes and still pass. A text of
    // blanks counts as empty, the ideographic space U+3000 included. The slug is compared without
    // its surrounding blanks, but start and goto must match a node id exactly.
    const std::vector<Case> cases = {
        {"valid", tree("koch", "a", {{"a", ok}}), ""},
        {"slug with blanks around", tree("  koch\t", "a", {{"a", ok}}), ""},
        {"slug in other case", tree("Koch", "a", {{"a", ok}}), "dialog.slug must match profession slug"},
        {"wrong slug beats everything", tree("baecker", "x", {}), "dialog.slug must match profession slug"},
        {"no nodes before start", tree("koch", "x", {}), "dialog must contain at least one node"},
        {"start missing", tree("koch", "b", {{"a", ok}}), "dialog start node `b` missing from nodes"},
        {"start with blank", tree("koch", "a ", {{"a", ok}}), "dialog start node `a ` missing from nodes"},
        {"2000 multi-byte characters", tree("koch", "a", {{"a", node(repeat("\xc3\xa4", 2000), {choice("x")})}}), ""},
        {"2001 characters", tree("koch", "a", {{"a", node(std::string(2001, 'x'), {choice("x")})}}),
         "dialog node `a` text must be 1\u20132000 characters"},
        {"blank text", tree("koch", "a", {{"a", node(" \t\u3000", {choice("x")})}}),
         "dialog node `a` text must be 1\u20132000 characters"},
        {"eight choices", tree("koch", "a", {{"a", node("t", eight)}}), ""},
        {"nine choices", tree("koch", "a", {{"a", node("t", nine)}}), "dialog node `a` must have 1\u20138 choices"},
        {"no choice", tree("koch", "a", {{"a", node("t", {})}}), "dialog node `a` must have 1\u20138 choices"},
        {"choice text 200", tree("koch", "a", {{"a", node("t", {choice(std::string(200, 'c'))})}}), ""},
        {"choice text 201", tree("koch", "a", {{"a", node("t", {choice(std::string(201, 'c'))})}}),
         "dialog node `a` choice text must be 1\u2013200 characters"},
        {"goto to itself", tree("koch", "a", {{"a", node("t", {choice("c", "a")})}}), ""},
        {"goto with trailing blank", tree("koch", "a", {{"a", node("t", {choice("c", "a ")})}}),
         "dialog node `a` choice goto `a ` not found"},
        {"lowest id first", tree("koch", "b", {{"b", node("", {choice("x")})}, {"a", node("t", {})}}),
         "dialog node `a` must have 1\u20138 choices"},
        {"text rule before choice rule in a node", tree("koch", "a", {{"a", node("", {})}}),
         "dialog node `a` text must be 1\u20132000 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the slug of the profession that the dialogue has to belong to.
        auto r = validate_dialog(c.tree, "koch");
        if (c.expected.empty()) EXPECT_TRUE(r) << r.error().message();
        else {
            ASSERT_FALSE(r);
            // A broken dialogue rule is reported as a ProfessionError, not as the ContentError
            // that the loaders return.
            EXPECT_EQ(r.error().kind(), velmora::domain::professions::ProfessionError::Kind::BadRequest);
            EXPECT_EQ(r.error().message(), c.expected);
        }
    }
}

// ---------------------------------------------------------------- sample content

// The shipped content loads, and what it holds also passes the stricter rules
// of the administration, so an admin can save any sample profession back
// unchanged.
TEST(SampleContent, LoadsAndMeetsTheAdministrationRules) {
    // VELMORA_SOURCE_DIR must be defined when this is compiled. The test reads the real content
    // folder and writes nothing to it.
    const fs::path content = fs::path(VELMORA_SOURCE_DIR) / "content";
    auto halls = load_halls(content);
    // This has to stop the test on failure, because the halls are dereferenced further down. The
    // same goes for the professions and dialogues.
    ASSERT_TRUE(halls) << halls.error().message();
    auto professions = load_professions(content);
    ASSERT_TRUE(professions) << professions.error().message();
    // Checked apart from loading, since it needs both lists: every booth must name a known hall,
    // and no hall may be over its limit.
    auto assigned = validate_hall_assignments(*professions, *halls);
    EXPECT_TRUE(assigned) << assigned.error().message();
    auto dialogs = load_dialogs(content);
    ASSERT_TRUE(dialogs) << dialogs.error().message();
    // load_dialogs also succeeds with an empty list when its schema file is missing. Without this
    // line the loop over the dialogues could then pass without checking a single one.
    EXPECT_FALSE(dialogs->empty());

    for (const auto& p : *professions) EXPECT_TRUE(is_valid_slug(p.slug)) << p.slug;
    for (const auto& h : *halls) EXPECT_TRUE(is_valid_slug(h.slug)) << h.slug;
    for (const auto& d : *dialogs) {
        // Passing the dialogue's own slug settles the slug comparison, so what is tested here are
        // the rules for start, nodes, texts, choices and gotos.
        auto r = validate_dialog(d, d.slug);
        EXPECT_TRUE(r) << d.slug << ": " << r.error().message();
    }
}
