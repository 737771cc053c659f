// Scene packages: the slug rule of uploads, validation order, content-addressed
// storage of the streamed package and the row written for it.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "db_test_support.hpp"
#include "domain/career_worlds.hpp"

namespace {

using namespace velmora;

// Owns a temporary store directory. dir must stay declared before store, which is opened on it
// during initialisation.
struct StoreDir {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velmora-cw-" + db::testing::random_suffix());
    content_store::ContentStore store = *content_store::ContentStore::open(dir);
    ~StoreDir() {
        // Keeps a failed removal from being thrown out of the destructor, which would end the test
        // program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Counts regular files at the top level only, where the packages are stored; temporary files
    // lying there count as well, but subdirectories are not entered.
    std::size_t files() const {
        std::size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(dir))
            if (e.is_regular_file()) ++n;
        return n;
    }
};

// Builds a package from pieces of three bytes. "GDPC scene bytes" has 16 bytes and takes six
// writes, the last of a single byte because substr stops at the end. An empty text makes no write
// at all.
domain::career_worlds::ScenePackage package(const content_store::ContentStore& store, std::string_view bytes) {
    domain::career_worlds::ScenePackage p(store);
    // In pieces, the way the form reader hands them on.
    for (std::size_t i = 0; i < bytes.size(); i += 3) p.write(bytes.substr(i, 3));
    return p;
}

// Reads in binary so the bytes can be compared exactly. A file that cannot be opened gives "",
// which then fails the comparison.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CareerWorldSlug, AllowsDoubledAndTrailingHyphensButNothingElse) {
    struct Case {
        std::string_view slug;
        bool ok;
    };
    // The first character must be a lowercase letter or a digit; after it hyphens may stand
    // anywhere, even doubled or last. The "ü" takes two bytes in UTF-8, both outside ASCII, and is
    // refused.
    for (auto [slug, ok] : std::vector<Case>{{"a", true},
                                             {"my-world", true},
                                             {"a--b", true},
                                             {"a-", true},
                                             {"3d", true},
                                             {"", false},
                                             {"-a", false},
                                             {"My-World", false},
                                             {"my_world", false},
                                             {"m\u00fchle", false},
                                             {"a b", false}}) {
        EXPECT_EQ(domain::career_worlds::is_kebab_slug(slug), ok) << slug;
    }
}

TEST(CareerWorldSave, RefusalsComeInRuleOrderAndStoreNothing) {
    struct Case {
        records::CareerWorldUploadMeta meta;
        std::string scene;
        std::string_view message;
    };
    // The third case breaks two rules, a capital in the slug and an empty scene, and must report
    // the slug. Blank means empty after trimming, so " \t" is a missing version.
    const std::vector<Case> cases = {
        {{"  ", "1"}, "x", "slug and version are required"},
        {{"welt", " \t"}, "x", "slug and version are required"},
        {{"Welt", "1"}, "", "slug must be lowercase kebab-case"},
        {{"welt", "1"}, "", "scene package is empty"},
    };
    db::testing::for_each_backend([&](db::Db& db) {
        StoreDir s;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message);
            // The scene bytes are written into the package before the save judges the slug and
            // version. The package is a temporary, gone by the end of this statement, so the file
            // count below sees what its clean-up left.
            auto r = domain::career_worlds::save_career_world(db, c.meta, package(s.store, c.scene));
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), domain::career_worlds::CareerWorldError::Kind::Validation);
            EXPECT_EQ(r.error().message(), c.message);
        }
        EXPECT_EQ(s.files(), 0u) << "a refused upload leaves no file, not even a temporary one";
        auto rows = domain::career_worlds::fetch_career_worlds(db);
        ASSERT_TRUE(rows.has_value());
        // No worlds is an empty list, not an error.
        EXPECT_TRUE(rows->empty());
    });
}

TEST(CareerWorldSave, OversizedPackageIsRefusedWithoutBeingWritten) {
    // One view one byte over the limit; its pages are never touched because
    // nothing past the limit is written.
    const std::size_t n = domain::career_worlds::max_scene_bytes + 1;
    // An anonymous mapping without reserve takes address space only; pages that are never read
    // cost no memory, so half a gigabyte can be offered cheaply.
    void* mem = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    db::testing::for_each_backend([&](db::Db& db) {
        StoreDir s;
        domain::career_worlds::ScenePackage p(s.store);
        p.write("PK");
        // The view is n - 1 bytes long, and with the two bytes of "PK" the total is n + 1. For a
        // limit of 536870912 that is 536870914, two bytes over, and the crossing happens inside
        // this single write.
        p.write(std::string_view(static_cast<const char*>(mem), n - 2 + 1));
        // The size counts every byte offered, including those past the limit that were not
        // written; that lets the save recognise the excess.
        EXPECT_EQ(p.size(), n + 1);
        auto r = domain::career_worlds::save_career_world(db, {"welt", "1"}, std::move(p));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "scene package exceeds 536870912 bytes");
        // p is still in scope here, so the file must be gone through the refused save and not
        // through p's destructor.
        EXPECT_EQ(s.files(), 0u);
    });
    ::munmap(mem, n);
}

TEST(CareerWorldSave, StoresByHashAndReplacesTheRowOfTheSlug) {
    db::testing::for_each_backend([&](db::Db& db) {
        StoreDir s;
        const std::string bytes = "GDPC scene bytes";
        // The blanks around slug and version are trimmed before the slug rule is applied and the
        // row is written.
        auto first = domain::career_worlds::save_career_world(db, {" my-world ", " 2 "}, package(s.store, bytes));
        ASSERT_TRUE(first.has_value()) << first.error().message();
        EXPECT_EQ(first->slug, "my-world");
        EXPECT_EQ(first->version, "2");
        EXPECT_EQ(first->content_hash, content_store::sha256_hex(bytes));
        // The row holds a path relative to the store directory, made of the hash and the
        // extension.
        EXPECT_EQ(first->file_path, first->content_hash + ".pck");
        EXPECT_EQ(slurp(s.dir / first->file_path), bytes);
        EXPECT_NE(first->uploaded_at.find("+00:00"), std::string::npos) << first->uploaded_at;

        // The same bytes under another slug share the file.
        auto twin = domain::career_worlds::save_career_world(db, {"other", "1"}, package(s.store, bytes));
        ASSERT_TRUE(twin.has_value());
        EXPECT_EQ(twin->file_path, first->file_path);
        EXPECT_EQ(s.files(), 1u);

        // New bytes for the slug replace the row; the old file stays.
        auto second = domain::career_worlds::save_career_world(db, {"my-world", "3"}, package(s.store, "newer bytes"));
        ASSERT_TRUE(second.has_value());
        // One file for the shared bytes and one for the newer ones. The old file must stay because
        // the row of "other" still points at it.
        EXPECT_EQ(s.files(), 2u);
        auto row = domain::career_worlds::fetch_career_world(db, "my-world");
        ASSERT_TRUE(row.has_value());
        // The outer result says whether the query worked, the inner one whether there is a row.
        ASSERT_TRUE(row->has_value());
        EXPECT_EQ((*row)->version, "3");
        EXPECT_EQ((*row)->content_hash, second->content_hash);
        // Only SQLite is held to returning the timestamp as the very text the save reported.
        if (db.is_sqlite()) {
            EXPECT_EQ((*row)->uploaded_at, second->uploaded_at);
        }

        auto rows = domain::career_worlds::fetch_career_worlds(db);
        ASSERT_TRUE(rows.has_value());
        // Three saves under two slugs leave two rows.
        ASSERT_EQ(rows->size(), 2u);
        EXPECT_EQ((*rows)[0].slug, "my-world");
        EXPECT_EQ((*rows)[1].slug, "other");
        // The lookup does not lower the slug. A slug without a row is a successful, empty answer.
        auto none = domain::career_worlds::fetch_career_world(db, "My-World");
        ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());
    });
}

} // namespace
