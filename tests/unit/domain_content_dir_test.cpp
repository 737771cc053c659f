// Where the content directory is, and the booth-file test of the profession
// views.
#include "domain/content_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmora::domain::content {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary tree holding one booth with a regular profession.yaml, one
// booth where that name is a directory, and an empty src folder.
class ContentDirs : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-config-XXXXXX";
        // mkdtemp fills in the X's in place, so the template has to be a writable array.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root / "content" / "booths" / "tischler-in");
        std::ofstream(root / "content" / "booths" / "tischler-in" / "profession.yaml") << "slug: tischler-in\n";
        fs::create_directories(root / "content" / "booths" / "dir-only" / "profession.yaml");
        // On POSIX systems `src/..` resolves only if src exists, so the paths with `..` in the
        // tests depend on this folder.
        fs::create_directories(root / "src");
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(ContentDirs, ResolveContentDir) {
    // Set values are used exactly as written, even empty or missing ones.
    EXPECT_EQ(resolve_content_dir({fs::path(""), root / "nope"}).value(), fs::path(""));
    EXPECT_EQ(resolve_content_dir({fs::path(" /missing "), root}).value(), fs::path(" /missing "));
    // Unset: the built-in directory, canonical.
    EXPECT_EQ(resolve_content_dir({std::nullopt, root / "src" / ".." / "content"}).value(),
              fs::canonical(root / "content"));
    // With nothing to canonicalise, the message keeps the path as it was given, `..` included, and
    // the system error follows as the second entry of the chain.
    auto missing = resolve_content_dir({std::nullopt, root / "src" / ".." / "gone"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(),
              (std::vector<std::string>{"CONTENT_DIR not set and default missing: " + (root / "src/../gone").string(),
                                        "No such file or directory (os error 2)"}));
    // default_content_dir never resolves or fails.
    EXPECT_EQ(default_content_dir({std::nullopt, root / "src/../gone"}), root / "src/../gone");
    EXPECT_EQ(default_content_dir({fs::path("x"), root}), fs::path("x"));
}

TEST_F(ContentDirs, BoothExists) {
    // The fallback does not exist, so a true result below must come from the set directory.
    const ContentDirSetting setting{root / "content", root / "gone"};
    struct Case {
        std::string slug;
        bool want;
    };
    // Blanks around a slug are ignored, but a blank inside it is not. `../booths/tischler-in`
    // would lead to the real file if it were simply appended to booths, so false here shows that
    // the slug itself is checked.
    const std::vector<Case> cases = {
        {"tischler-in", true},         {" tischler-in ", true}, {"unknown", false},
        {"dir-only", false},           {"Tischler-in", false},  {"../booths/tischler-in", false},
        {"tischler.in", false},        {"tischler in", false},  {"", false},
        {std::string(81, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(booth_exists(c.slug, setting), c.want) << c.slug;
    // An unresolvable default content directory gives false, not an error.
    EXPECT_FALSE(booth_exists("tischler-in", {std::nullopt, root / "gone"}));
    EXPECT_TRUE(booth_exists("tischler-in", {std::nullopt, root / "content"}));
}

} // namespace
} // namespace velmora::domain::content
