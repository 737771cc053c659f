// Seeding: the real content directory into fresh databases (twice, the second
// run changing nothing that matters), the booth steps on small directories,
// and the error chains a failing seed hands to the start-up.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "content_store/content_store.hpp"
#include "db/catalogue.hpp"
#include "db_test_support.hpp"
#include "log/log.hpp"
#include "seed/seed.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using db::testing::for_each_backend;

namespace {

// ---------------------------------------------------------------- helpers

struct TempDir {
    fs::path path;
    // Two random numbers in the name keep test processes that run at the same time out of each
    // other's directories.
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("velmora-seed-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path);
    }
    // The error_code overload reports failures without throwing, as an exception leaving a
    // destructor would end the program. remove_all also copes with a test that has put a plain
    // file in place of the directory.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Creates the missing parent directories first, so tests can name nested paths directly. The
// stream is a temporary that closes at the end of its statement, so the bytes are written out
// before the path is returned. Binary mode keeps them unchanged, which matters wherever a test
// hashes them.
fs::path write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

// Reads in binary mode so that hashes and comparisons see the exact bytes. A file that cannot be
// opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

content_store::ContentStore open_store(const fs::path& root) {
    auto store = content_store::ContentStore::open(root);
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
}

// Captures the lines logged while it lives, through the filter given (the
// default "info" of a start without VELMORA_LOG).
class LogCapture {
public:
    // The sink captures `this`, so the object has to stay where it is while installed; the mutex
    // member already rules out copying and moving. Each line is copied, because the view is only
    // handed over for the call.
    explicit LogCapture(log::Filter filter = log::Filter()) {
        log::install(std::move(filter), false, [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    // Installs a default filter without this sink, so that no later line reaches a destroyed
    // object.
    ~LogCapture() { log::install(log::Filter(), false); }
    // Looks for the text inside single lines. A needle may include the level in front and the
    // newline at the end to pin that part of the line, but one that runs over two lines is never
    // found.
    bool has(const std::string& needle) const {
        std::lock_guard lock(mu_);
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    // Mutable because has() is const and still has to lock against a line arriving while it
    // searches.
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Returns nullopt both when there is no row and when the column is NULL, so a comparison with
// nullopt alone does not prove that the row exists. A query or column error gives nullopt too, but
// is recorded as a test failure first.
std::optional<std::string> text_at(const db::Db& db, const db::Sql& sql, const db::Params& params, const char* column) {
    auto row = db.fetch_optional(sql, params);
    EXPECT_TRUE(row) << row.error().message();
    if (!row || !*row) return std::nullopt;
    auto v = (*row)->opt_text(column);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : std::nullopt;
}

// A table name cannot be bound as a parameter, so it is joined into the statement; pass only fixed
// names. A failed query gives -1, which no expected row count equals.
std::int64_t count(const db::Db& db, std::string_view table) {
    const std::string text = "SELECT COUNT(*) AS n FROM " + std::string(table);
    auto row = db.fetch_one(db::Sql(text));
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->i64("n").value_or(-1) : -1;
}

// Each statement is written twice, with SQLite's ?1 and with PostgreSQL's $1 placeholder. The
// ::text cast makes the timestamp readable as text, which is how text_at fetches every column.
const db::Sql kCareerWorld{
    "SELECT slug, version, content_hash, file_path, uploaded_at FROM career_worlds WHERE slug = ?1",
    "SELECT slug, version, content_hash, file_path, uploaded_at::text AS uploaded_at FROM career_worlds WHERE slug = "
    "$1"};
// The selected columns must include each name that tests pass to text_at. Dialog is cast in the
// second form for the same reason as the timestamp above.
const db::Sql kMedia{
    "SELECT logo_content_hash, logo_content_type, logo_file_path, ad_content_hash, ad_content_type, ad_file_path,"
    " dialog FROM professions WHERE slug = ?1",
    "SELECT logo_content_hash, logo_content_type, logo_file_path, ad_content_hash, ad_content_type, ad_file_path,"
    " dialog::text AS dialog FROM professions WHERE slug = $1"};

// The extra text follows the indented stats block and is meant to start at the left margin, so its
// keys belong to the profession itself. For instance "hall: h\n" adds a hall; each added line
// needs its own newline.
std::string profession_yaml(const std::string& slug, const std::string& extra = "") {
    return "slug: " + slug + "\ntitle: T " + slug +
           "\ndescription: D\nstats:\n  interest: [technik]\n  difficulty: 2\n" + extra;
}

// A small content directory: an accept-all profession schema and one hall.
struct SmallContent {
    // Owns the directory, so the files disappear together with this object; paths taken from it
    // are valid only while it lives.
    TempDir dir;
    fs::path root() const { return dir.path; }
    // The booths directory is created even though it is empty, because seeding without one is an
    // error, as the first case of FailureChains shows. There is no dialog_schema.json; tests with
    // dialogues add it themselves.
    SmallContent() {
        write(root() / "schema.json", "{}");
        write(root() / "halls/h.yaml", "slug: h\ntitle: Halle\nfloor: 0\nmax_booths: 10\n");
        fs::create_directories(root() / "booths");
    }
    // Writes only the profession file. Package, description and images are added through file(),
    // so a test lists exactly the files its booth has.
    fs::path booth(const std::string& slug, const std::string& extra = "") {
        return write(root() / "booths" / slug / "profession.yaml", profession_yaml(slug, extra));
    }
    fs::path file(const std::string& rel, const std::string& bytes) { return write(root() / rel, bytes); }
};

// ---------------------------------------------------------------- the real content

struct Expected {
    // Holds the totals seeding should report, next to two things the summary lacks: the number of
    // halls and the names of the booths.
    seed::SeedSummary summary;
    std::size_t halls = 0;
    std::vector<std::string> booths;
};

// What the real content directory holds, counted from its files.
Expected count_content(const fs::path& content) {
    Expected e;
    // The counts come from file names alone and not from the loaders under test, so an error in
    // loading cannot hide in both numbers.
    for (const auto& entry : fs::directory_iterator(content / "booths")) {
        const std::string name = entry.path().filename().string();
        // Plain files and directories whose names start with a dot are not counted as booths.
        if (!entry.is_directory() || name.starts_with(".")) continue;
        e.booths.push_back(name);
        const fs::path b = entry.path();
        // The description counts as the pack, whether or not a career-world.pck lies beside it, so
        // client scenes are included. Each check is a bool and adds 0 or 1.
        e.summary.packs += fs::is_regular_file(b / "career-world.json");
        e.summary.media += fs::is_regular_file(b / "logo.png") + fs::is_regular_file(b / "advertisement.png");
        // A booth has at most one dialogue, so the two spellings are joined with "or" and not
        // added like the two images above.
        e.summary.dialogs += fs::is_regular_file(b / "dialog.yaml") || fs::is_regular_file(b / "dialog.yml");
    }
    // Each booth stands for one profession; the catalogue files, where that directory exists, are
    // added below.
    e.summary.professions = e.booths.size();
    if (fs::is_directory(content / "catalog"))
        for (const auto& entry : fs::directory_iterator(content / "catalog")) {
            auto ext = entry.path().extension();
            e.summary.professions += ext == ".yaml" || ext == ".yml";
        }
    for (const auto& entry : fs::directory_iterator(content / "halls")) {
        auto ext = entry.path().extension();
        e.halls += ext == ".yaml" || ext == ".yml";
    }
    return e;
}

TEST(SeedContent, RealContentDirectorySeedsAndReseedsUnchanged) {
    const fs::path content = fs::path(VELMORA_SOURCE_DIR) / "content";
    const Expected expected = count_content(content);
    // Without booths the loops below would check nothing and the test would pass without meaning.
    ASSERT_FALSE(expected.booths.empty());

    for_each_backend([&](db::Db& db) {
        TempDir scenes;
        auto store = open_store(scenes.path);
        LogCapture logs;

        auto first = seed::seed_content(db, store, content);
        ASSERT_TRUE(first) << first.error().render();
        EXPECT_EQ(*first, expected.summary);
        EXPECT_TRUE(logs.has("velmora::seed: seed complete packs=" + std::to_string(expected.summary.packs) +
                             " professions=" + std::to_string(expected.summary.professions) +
                             " media=" + std::to_string(expected.summary.media) +
                             " dialogs=" + std::to_string(expected.summary.dialogs)));
        EXPECT_EQ(count(db, "halls"), static_cast<std::int64_t>(expected.halls));
        EXPECT_EQ(count(db, "professions"), static_cast<std::int64_t>(expected.summary.professions));

        // Every booth's files ended up in the store under their hash and
        // its row points at them.
        std::map<fs::path, fs::file_time_type> stored;
        // Besides checking each booth, this loop fills `stored` with the files the store should
        // contain and their modification times. The check for leftovers and the comparison after
        // the second run both rely on it.
        for (const auto& slug : expected.booths) {
            SCOPED_TRACE("booth " + slug);
            const fs::path b = content / "booths" / slug;
            auto p = db::fetch_profession(db, slug);
            ASSERT_TRUE(p) << p.error().message();
            ASSERT_TRUE(*p);
            EXPECT_EQ((*p)->dialog.has_value(), fs::is_regular_file(b / "dialog.yaml"));
            for (auto [file, hash_col, type_col, path_col] :
                 {std::tuple{"logo.png", "logo_content_hash", "logo_content_type", "logo_file_path"},
                  std::tuple{"advertisement.png", "ad_content_hash", "ad_content_type", "ad_file_path"}}) {
                if (!fs::is_regular_file(b / file)) continue;
                // The hash is computed from the source file, so the column, the file name and the
                // stored bytes are each checked against the original.
                const std::string hash = content_store::sha256_hex(read(b / file));
                EXPECT_EQ(text_at(db, kMedia, {slug}, hash_col), hash);
                EXPECT_EQ(text_at(db, kMedia, {slug}, type_col), "image/png");
                // The row keeps a path relative to the store's root. Images lie under media/,
                // while packages, checked below, lie directly in the root.
                EXPECT_EQ(text_at(db, kMedia, {slug}, path_col), "media/" + hash + ".png");
                const fs::path on_disk = scenes.path / "media" / (hash + ".png");
                EXPECT_EQ(read(on_disk), read(b / file));
                stored[on_disk] = fs::last_write_time(on_disk);
            }
            if (fs::is_regular_file(b / "career-world.json")) {
                auto meta = json::read_text<seed::PackMeta>(read(b / "career-world.json"));
                ASSERT_TRUE(meta);
                // The row is looked up by the slug inside the description, which need not equal
                // the name of the booth's directory.
                EXPECT_EQ(text_at(db, kCareerWorld, {meta->slug}, "version"), meta->version);
                if (fs::is_regular_file(b / "career-world.pck")) {
                    const std::string hash = content_store::sha256_hex(read(b / "career-world.pck"));
                    EXPECT_EQ(text_at(db, kCareerWorld, {meta->slug}, "content_hash"), hash);
                    EXPECT_EQ(text_at(db, kCareerWorld, {meta->slug}, "file_path"), hash + ".pck");
                    const fs::path on_disk = scenes.path / (hash + ".pck");
                    EXPECT_EQ(read(on_disk), read(b / "career-world.pck"));
                    stored[on_disk] = fs::last_write_time(on_disk);
                } else {
                    // With no package there are no bytes to hash, so the hash and path columns
                    // hold markers made from the slug, and nothing is added to `stored`.
                    EXPECT_EQ(text_at(db, kCareerWorld, {meta->slug}, "content_hash"), "bundled:" + meta->slug);
                    EXPECT_EQ(text_at(db, kCareerWorld, {meta->slug}, "file_path"), "bundled/" + meta->slug);
                }
            }
        }
        // Nothing but the hash-named files: no temporary file stays behind.
        for (const auto& entry : fs::recursive_directory_iterator(scenes.path)) {
            if (entry.is_regular_file()) {
                EXPECT_TRUE(stored.contains(entry.path())) << entry.path();
            }
        }
        // Makes sure that the comparison of modification times at the end has at least one file to
        // look at.
        EXPECT_FALSE(stored.empty());

        // A second start: the same counts, no file rewritten, the rows as
        // before.
        auto halls_before = db::fetch_halls(db);
        ASSERT_TRUE(halls_before);
        auto second = seed::seed_content(db, store, content);
        ASSERT_TRUE(second) << second.error().render();
        // The summary counts what was processed and not what changed, so a run that alters nothing
        // reports the same numbers.
        EXPECT_EQ(*second, *first);
        EXPECT_EQ(count(db, "professions"), static_cast<std::int64_t>(expected.summary.professions));
        // If the second fetch fails, value_or supplies an empty list, which differs from the halls
        // seen before and so fails the comparison.
        EXPECT_EQ(db::fetch_halls(db).value_or(std::vector<records::Hall>{}), *halls_before);
        // An unchanged modification time serves as the sign that the file was not written again.
        for (const auto& [path, mtime] : stored) EXPECT_EQ(fs::last_write_time(path), mtime) << path;
    });
}

// ---------------------------------------------------------------- booth steps

TEST(SeedContent, PackagesClientScenesStubsAndMedia) {
    for_each_backend([&](db::Db& db) {
        SmallContent c;
        // a: a package, extra keys in its description, only an advertisement.
        c.booth("a", "hall: h\nbooth: {x: 1}\ncareer_world_scene_slug: welt-a\n");
        // "extra" is not a field of the description; seeding has to ignore unknown keys here.
        c.file("booths/a/career-world.json", R"({"slug": "welt-a", "version": "2", "extra": [1]})");
        c.file("booths/a/career-world.pck", "PCK-SAME");
        c.file("booths/a/advertisement.png", "\xff\xd8\xff jpeg bytes under a png name");
        // b: the same package bytes under another slug; `bundled` is not
        // consulted when a package is there. No booth placement.
        c.booth("b");
        c.file("booths/b/career-world.json", R"({"slug": "welt-b", "version": "1", "bundled": true})");
        c.file("booths/b/career-world.pck", "PCK-SAME");
        // k: a client scene without package; a package without description
        // is ignored.
        c.booth("k");
        // The description is given as an array, read by position as slug, version and bundled.
        c.file("booths/k/career-world.json", R"(["welt-k", "3", true])");
        c.file("booths/o/career-world.pck", "orphan");
        c.booth("o");
        // Catalogue professions: two name one scene without a row (one
        // stub), one names a scene an admin uploaded.
        c.file("catalog/c.yaml", profession_yaml("c", "career_world_scene_slug: stub-welt\n"));
        c.file("catalog/d.yaml", profession_yaml("d", "career_world_scene_slug: stub-welt\n"));
        c.file("catalog/e.yaml", profession_yaml("e", "career_world_scene_slug: hochgeladen\n"));
        // This row exists before seeding and carries values no seed step would produce, so a later
        // check can tell whether it was overwritten.
        ASSERT_TRUE(db::upsert_career_world(db, {"hochgeladen", "9", "abc", "abc.pck", "2026-01-02T03:04:05+00:00"}));

        TempDir scenes;
        auto store = open_store(scenes.path);
        // The lines for single rows are logged at debug level, which the default filter leaves
        // out.
        LogCapture logs(*log::Filter::parse("debug"));
        auto first = seed::seed_content(db, store, c.root());
        ASSERT_TRUE(first) << first.error().render();
        // Three descriptions (a, b and k; o has none), seven professions (booths a, b, k and o,
        // catalogue c, d and e), one image and no dialogue. Stubs do not count as packs.
        EXPECT_EQ(*first, (seed::SeedSummary{3, 7, 1, 0}));

        const std::string pck_hash = content_store::sha256_hex("PCK-SAME");
        // Equal bytes have an equal hash, so the two rows share a single file in the store while
        // keeping their own slugs and versions.
        for (const char* slug : {"welt-a", "welt-b"}) {
            EXPECT_EQ(text_at(db, kCareerWorld, {slug}, "content_hash"), pck_hash);
            EXPECT_EQ(text_at(db, kCareerWorld, {slug}, "file_path"), pck_hash + ".pck");
        }
        EXPECT_EQ(text_at(db, kCareerWorld, {"welt-a"}, "version"), "2");
        EXPECT_EQ(text_at(db, kCareerWorld, {"welt-k"}, "content_hash"), "bundled:welt-k");
        EXPECT_EQ(text_at(db, kCareerWorld, {"welt-k"}, "file_path"), "bundled/welt-k");
        // A stub comes from a profession that names a scene without a row. No description supplies
        // a version, so the word "bundled" stands in that column.
        EXPECT_EQ(text_at(db, kCareerWorld, {"stub-welt"}, "version"), "bundled");
        EXPECT_EQ(text_at(db, kCareerWorld, {"stub-welt"}, "content_hash"), "bundled:stub-welt");
        EXPECT_EQ(text_at(db, kCareerWorld, {"stub-welt"}, "file_path"), "bundled/stub-welt");
        // Catalogue profession e names this scene, but its row already existed, so no stub
        // replaced the uploaded values.
        EXPECT_EQ(text_at(db, kCareerWorld, {"hochgeladen"}, "content_hash"), "abc");
        // The five rows are welt-a, welt-b, welt-k, the one stub shared by c and d, and the
        // uploaded scene.
        EXPECT_EQ(count(db, "career_worlds"), 5);
        EXPECT_TRUE(fs::exists(scenes.path / (pck_hash + ".pck")));
        // Booth o has a package but no description, so its bytes must not have reached the store.
        EXPECT_FALSE(fs::exists(scenes.path / (content_store::sha256_hex("orphan") + ".pck")));

        const std::string ad_hash = content_store::sha256_hex("\xff\xd8\xff jpeg bytes under a png name");
        EXPECT_EQ(text_at(db, kMedia, {"a"}, "ad_content_hash"), ad_hash);
        // The bytes begin like a JPEG, yet the type and the stored extension are PNG: they follow
        // the file's name and not its content.
        EXPECT_EQ(text_at(db, kMedia, {"a"}, "ad_content_type"), "image/png");
        EXPECT_EQ(text_at(db, kMedia, {"a"}, "ad_file_path"), "media/" + ad_hash + ".png");
        EXPECT_EQ(text_at(db, kMedia, {"a"}, "logo_content_hash"), std::nullopt);

        EXPECT_TRUE(logs.has("DEBUG velmora::seed: upserted bundled career world stub slug=stub-welt"));
        EXPECT_TRUE(logs.has("DEBUG velmora::seed: upserted career world pack slug=welt-a booth=a"));
        EXPECT_TRUE(logs.has("DEBUG velmora::seed: upserted bundled career world slug=welt-k booth=k"));
        EXPECT_TRUE(logs.has("DEBUG velmora::seed: upserted profession slug=a has_booth=true"));
        // has_booth follows the placement given in the profession and not the existence of a booth
        // directory: b has a directory but no "booth" key.
        EXPECT_TRUE(logs.has("DEBUG velmora::seed: upserted profession slug=b has_booth=false"));
        EXPECT_TRUE(logs.has("DEBUG velmora::seed: upserted catalog profession slug=c has_booth=false"));
        EXPECT_TRUE(logs.has("DEBUG velmora::seed: upserted booth media slug=a kind=advertisement"));
        EXPECT_TRUE(logs.has("DEBUG velmora::seed: upserted hall slug=h floor=0"));

        // Second start: the stub stays as written; an image removed from the
        // booth keeps its columns.
        auto stub_time = text_at(db, kCareerWorld, {"stub-welt"}, "uploaded_at");
        fs::remove(c.root() / "booths/a/advertisement.png");
        auto second = seed::seed_content(db, store, c.root());
        ASSERT_TRUE(second) << second.error().render();
        // Only the image count changes, from 1 to 0, because the file is gone. Packs and
        // professions are processed again and counted as before.
        EXPECT_EQ(*second, (seed::SeedSummary{3, 7, 0, 0}));
        EXPECT_EQ(text_at(db, kCareerWorld, {"stub-welt"}, "uploaded_at"), stub_time);
        EXPECT_EQ(text_at(db, kMedia, {"a"}, "ad_content_hash"), ad_hash);
    });
}

// An empty booths directory is a valid state, unlike a missing one: the run succeeds with all
// counts at zero, and the hall, which the summary does not count, is still written.
TEST(SeedContent, HallsWithoutBoothsSeedNothingElse) {
    for_each_backend([&](db::Db& db) {
        SmallContent c;
        TempDir scenes;
        auto store = open_store(scenes.path);
        auto r = seed::seed_content(db, store, c.root());
        ASSERT_TRUE(r) << r.error().render();
        EXPECT_EQ(*r, (seed::SeedSummary{0, 0, 0, 0}));
        EXPECT_EQ(count(db, "halls"), 1);
        EXPECT_EQ(count(db, "career_worlds"), 0);
    });
}

TEST(SeedContent, DialogueIsStoredAndKeptByLaterUpserts) {
    for_each_backend([&](db::Db& db) {
        SmallContent c;
        c.booth("a");
        // An empty schema accepts any dialogue, so here only the loader's own checks apply.
        c.file("dialog_schema.json", "{}");
        c.file("booths/a/dialog.yaml",
               "slug: a\nstart: s\nnodes:\n  s:\n    text: Hallo\n    choices:\n      - text: Tschuess\n");
        TempDir scenes;
        auto store = open_store(scenes.path);
        LogCapture logs;
        auto r = seed::seed_content(db, store, c.root());
        ASSERT_TRUE(r) << r.error().render();
        EXPECT_EQ(r->dialogs, 1u);
        // The needle runs from the padded level to the newline, so extra fields at the end of the
        // line would be noticed as well.
        EXPECT_TRUE(logs.has(" INFO velmora::seed: seeding booths backend=" + std::string(db.backend_name()) +
                             " content_dir=" + c.root().string() + "\n"));
        EXPECT_TRUE(logs.has(" INFO velmora::seed: seed complete packs=0 professions=1 media=0 dialogs=1\n"));
        // A row's line is for debugging: at the default level the start
        // shows the two lines above and none per row.
        EXPECT_FALSE(logs.has("upserted"));
        // The exact stored text is compared on SQLite only; the checks after this block read the
        // dialogue back as an object on every backend. The choice had no goto in the YAML, and it
        // is stored as an explicit null.
        if (db.is_sqlite()) {
            EXPECT_EQ(
                text_at(db, kMedia, {"a"}, "dialog"),
                R"({"slug":"a","start":"s","nodes":{"s":{"text":"Hallo","choices":[{"text":"Tschuess","goto":null}]}}})");
        }
        auto p = db::fetch_profession(db, "a");
        // Two levels are tested: the query succeeded, and it found a row.
        ASSERT_TRUE(p && *p);
        ASSERT_TRUE((*p)->dialog);
        EXPECT_EQ((*p)->dialog->nodes.at("s").text, "Hallo");
    });
}

// ---------------------------------------------------------------- failures

TEST(SeedContent, FailureChains) {
    struct Case {
        std::string name;
        // Runs on a fresh SmallContent before the store is opened, and makes the one change that
        // the case is about.
        std::function<void(SmallContent&)> setup;
        // Given the content root because the messages contain paths that are known only once the
        // temporary directory exists. An empty list means that seeding must succeed.
        std::function<std::vector<std::string>(const fs::path&)> chain; // a last element ending in "*" is a prefix
        std::function<void(const fs::path&)> break_store = {};          // given the store's root, after opening
    };
    // Chains are listed from the outermost context to the innermost cause. Where a loader repeats
    // the cause in its own message, as for the missing schema, the text appears twice: once at the
    // end of that message and once as a link of its own. A description with "bundled": null
    // behaves as if the key were absent, so it still demands a package.
    const std::vector<Case> cases = {
        {"no booths directory", [](SmallContent& c) { fs::remove_all(c.root() / "booths"); },
         [](const fs::path& r) {
             return std::vector<std::string>{"list booth directories",
                                             "content directory not found: " + (r / "booths").string()};
         }},
        {"no profession schema", [](SmallContent& c) { fs::remove(c.root() / "schema.json"); },
         [](const fs::path& r) {
             return std::vector<std::string>{"failed to load profession content",
                                             "failed to read schema at " + (r / "schema.json").string() +
                                                 ": No such file or directory (os error 2)",
                                             "No such file or directory (os error 2)"};
         }},
        {"broken hall", [](SmallContent& c) { c.file("halls/h.yaml", "slug: [h"); },
         [](const fs::path& r) {
             return std::vector<std::string>{"failed to load hall content",
                                             "failed to parse YAML at " + (r / "halls/h.yaml").string() + ": *"};
         }},
        {"booth without hall", [](SmallContent& c) { c.booth("a", "booth: {x: 1}\n"); },
         [](const fs::path&) {
             return std::vector<std::string>{"hall assignment validation failed",
                                             "profession `a` has a booth but no hall"};
         }},
        {"broken dialogue",
         [](SmallContent& c) {
             c.booth("a");
             c.file("dialog_schema.json", "{}");
             c.file("booths/a/dialog.yaml", "slug: a\nstart: s\nnodes: {}\n");
         },
         [](const fs::path& r) {
             return std::vector<std::string>{"failed to load dialog content",
                                             "schema validation failed for " + (r / "booths/a/dialog.yaml").string() +
                                                 ": start node `s` missing from nodes"};
         }},
        {"client scene without bundled",
         [](SmallContent& c) {
             c.booth("a");
             c.file("booths/a/career-world.json", R"({"slug": "w", "version": "1", "bundled": null})");
         },
         [](const fs::path& r) {
             return std::vector<std::string>{
                 "seed career world for booth `a`",
                 "booth `a` has " + (r / "booths/a/career-world.json").string() +
                     " but no matching career-world.pck (set bundled: true for client scenes)"};
         }},
        {"bundled as text",
         [](SmallContent& c) {
             c.booth("a");
             c.file("booths/a/career-world.json", R"({"slug": "w", "version": "1", "bundled": "yes"})");
         },
         [](const fs::path& r) {
             return std::vector<std::string>{"seed career world for booth `a`",
                                             "parse " + (r / "booths/a/career-world.json").string(), "invalid type*"};
         }},
        {"description not UTF-8",
         [](SmallContent& c) {
             c.booth("a");
             c.file("booths/a/career-world.json", "{\"slug\": \"\xff\"}");
         },
         [](const fs::path& r) {
             return std::vector<std::string>{"seed career world for booth `a`",
                                             "read " + (r / "booths/a/career-world.json").string(),
                                             "stream did not contain valid UTF-8"};
         }},
        {"empty package",
         [](SmallContent& c) {
             c.booth("a");
             c.file("booths/a/career-world.json", R"({"slug": "w", "version": "1"})");
             c.file("booths/a/career-world.pck", "");
         },
         [](const fs::path& r) {
             return std::vector<std::string>{"seed career world for booth `a`",
                                             "pack " + (r / "booths/a/career-world.pck").string() + " is empty"};
         }},
        {"empty logo",
         [](SmallContent& c) {
             c.booth("a");
             c.file("booths/a/logo.png", "");
         },
         [](const fs::path& r) {
             return std::vector<std::string>{"seed media for booth `a`",
                                             "booth media " + (r / "booths/a/logo.png").string() + " is empty"};
         }},
        {"advertisement that is a directory is skipped",
         [](SmallContent& c) {
             c.booth("a");
             fs::create_directories(c.root() / "booths/a/advertisement.png");
             c.file("booths/a/logo.png", "x");
         },
         [](const fs::path&) { return std::vector<std::string>{}; }}, // a directory is no image: skipped
        {"store cannot take the package",
         [](SmallContent& c) {
             c.booth("a");
             c.file("booths/a/career-world.json", R"({"slug": "welt", "version": "1"})");
             c.file("booths/a/career-world.pck", "PCK");
         },
         [](const fs::path&) {
             return std::vector<std::string>{"seed career world for booth `a`", "store pack welt", "*"};
         },
         [](const fs::path& scenes) {
             fs::remove_all(scenes);
             write(scenes, "a file where the store's root was");
         }},
        {"store cannot take the image",
         [](SmallContent& c) {
             c.booth("a");
             c.file("booths/a/logo.png", "logo");
         },
         [](const fs::path& r) {
             return std::vector<std::string>{"seed media for booth `a`",
                                             "store booth media " + (r / "booths/a/logo.png").string(), "*"};
         },
         [](const fs::path& scenes) {
             fs::remove_all(scenes / "media");
             write(scenes / "media", "a file where the media directory was");
         }},
        {"catalogue hall that does not exist",
         [](SmallContent& c) { c.file("catalog/c.yaml", profession_yaml("c", "hall: nirgends\n")); },
         [](const fs::path&) {
             return std::vector<std::string>{"failed to upsert catalog profession `c`", "*"};
         }},
        {"booth profession without booth in an unknown hall", [](SmallContent& c) { c.booth("a", "hall: nirgends\n"); },
         [](const fs::path&) {
             return std::vector<std::string>{"failed to upsert profession `a`", "*"};
         }},
    };
    for_each_backend([&](db::Db& db) {
        // Content and store are new for each case, but the database is shared by all cases of a
        // backend. Rows from earlier cases remain, so a new case must not count on empty tables.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SmallContent content;
            c.setup(content);
            TempDir scenes;
            auto store = open_store(scenes.path);
            // The store has to open normally first, so that the failure comes from the step that
            // writes the file and carries that step's context.
            if (c.break_store) c.break_store(scenes.path);
            auto r = seed::seed_content(db, store, content.root());
            const auto expected = c.chain(content.root());
            if (expected.empty()) {
                EXPECT_TRUE(r) << r.error().render();
                continue;
            }
            ASSERT_FALSE(r);
            const auto& chain = r.error().chain();
            // Fatal, because the loop below reads one link for each expected entry and would
            // otherwise index past the end of the chain.
            ASSERT_EQ(chain.size() >= expected.size(), true) << r.error().render();
            for (std::size_t i = 0; i < expected.size(); ++i) {
                // The star is cut off and the rest compared as a prefix: "invalid type*" accepts
                // any text starting with "invalid type". A lone "*" leaves an empty prefix, so it
                // only demands that a link exists at that depth, which suits messages that come
                // from the system or the database.
                if (expected[i].ends_with("*"))
                    EXPECT_TRUE(chain[i].starts_with(expected[i].substr(0, expected[i].size() - 1))) << chain[i];
                else EXPECT_EQ(chain[i], expected[i]);
            }
            // When the last entry is exact, the chain must end there too, with no further cause.
            // After a prefix, more links may follow.
            if (!expected.back().ends_with("*")) {
                EXPECT_EQ(chain.size(), expected.size()) << r.error().render();
            }
        }
    });
}

// Seeding is not undone as a whole when it fails. Booth c fails on its empty advertisement after
// the halls, all three booth professions and the earlier images were written, and that work stays
// for the next start to build on.
TEST(SeedContent, FailureInThirdBoothKeepsEarlierWork) {
    for_each_backend([&](db::Db& db) {
        SmallContent c;
        c.booth("a", "hall: h\nbooth: {x: 1}\n");
        c.file("booths/a/logo.png", "logo-a");
        c.booth("b");
        c.booth("c");
        c.file("booths/c/logo.png", "logo-c");
        c.file("booths/c/advertisement.png", "");
        c.file("catalog/z.yaml", profession_yaml("z"));
        TempDir scenes;
        auto store = open_store(scenes.path);
        auto r = seed::seed_content(db, store, c.root());
        ASSERT_FALSE(r);
        // message() gives only the outermost context, which names the booth; the empty file would
        // be found further down the chain.
        EXPECT_EQ(r.error().message(), "seed media for booth `c`");
        EXPECT_EQ(count(db, "halls"), 1);
        EXPECT_EQ(count(db, "professions"), 3); // a, b, c; the catalogue never ran
        // Even within the failing booth the logo, handled before the advertisement, keeps its
        // columns.
        EXPECT_EQ(text_at(db, kMedia, {"c"}, "logo_content_hash"), content_store::sha256_hex("logo-c"));
        EXPECT_TRUE(fs::exists(scenes.path / "media" / (content_store::sha256_hex("logo-a") + ".png")));
    });
}

// ---------------------------------------------------------------- career-world.json

TEST(PackMeta, Reading) {
    struct Case {
        std::string text;
        std::string error; // empty: read
        // Compared only in cases that expect success; the failing ones leave it empty.
        seed::PackMeta meta;
    };
    // The rows fix the reader's rules. Unknown keys are skipped, empty strings are accepted, and
    // null for "bundled" equals leaving it out. The array form may omit the third element, yet the
    // error for a too short array still speaks of three. A repeated key is an error and does not
    // let the last value win. The 100000 opening brackets must end in an error and not exhaust the
    // stack.
    const std::vector<Case> cases = {
        {R"({"slug": "w", "version": "1"})", "", {"w", "1", std::nullopt}},
        {R"({"slug": "", "version": "", "bundled": null, "other": {}})", "", {"", "", std::nullopt}},
        {R"({"slug": "w", "version": "1", "bundled": false})", "", {"w", "1", false}},
        {R"(["w", "1"])", "", {"w", "1", std::nullopt}},
        {R"(["w", "1", true])", "", {"w", "1", true}},
        {R"(["w"])", "invalid length 1, expected struct PackMeta with 3 elements", {}},
        {R"({})", "missing field `slug`", {}},
        {R"({"version": "1"})", "missing field `slug`", {}},
        {R"({"slug": "w"})", "missing field `version`", {}},
        {R"({"slug": "w", "slug": "v", "version": "1"})", "duplicate field `slug`", {}},
        {R"({"slug": 5, "version": "1"})", "invalid type*", {}},
        {R"({"slug": "w", "version": "1"} x)", "trailing characters*", {}},
        {std::string(100000, '['), "*", {}}, // any error, but an error
        {"", "*", {}},
    };
    // The input text serves as the trace, so a failure shows which row it belongs to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::read_text<seed::PackMeta>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->slug, c.meta.slug);
            EXPECT_EQ(r->version, c.meta.version);
            // Compares optionals, so an explicit false and an absent value count as different.
            EXPECT_EQ(r->bundled, c.meta.bundled);
        } else {
            ASSERT_FALSE(r);
            // The same convention as in FailureChains: a final star turns the expected text into a
            // prefix, and a star alone accepts any message.
            if (c.error.ends_with("*"))
                EXPECT_TRUE(r.error().message.starts_with(c.error.substr(0, c.error.size() - 1))) << r.error().message;
            else EXPECT_EQ(r.error().message, c.error);
        }
    }
}

} // namespace
