// The booth-file test of the catalogue answers: every change to the files
// is seen by the very next look, whatever way it was made.
#include "domain/booth_files.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::domain::content {
namespace {

namespace fs = std::filesystem;

// Gives each test its own tree, root/content/booths. The content directory sits one level below
// root so that tests can put other trees beside it on the same file system, which fs::rename
// needs.
class Booths : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array,
        // not a pointer to a literal.
        char tmpl[] = "/tmp/velmora-booths-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        content = root / "content";
        booth_file("tischler-in");
        // A directory that bears the name of the booth file; it must not count as one.
        fs::create_directories(content / "booths" / "dir-only" / "profession.yaml");
        std::ofstream(content / "booths" / "not-a-dir") << "x";
    }
    void TearDown() override { fs::remove_all(root); }

    // An empty under stands for content, as a default argument cannot name a member. With root /
    // "next" the file lands in root/next/booths/<slug>/profession.yaml.
    void booth_file(const std::string& slug, const fs::path& under = {}) {
        const fs::path dir = (under.empty() ? content : under) / "booths" / slug;
        fs::create_directories(dir);
        std::ofstream(dir / "profession.yaml") << "slug: " << slug << "\n";
    }
    // Only builds the path under content; nothing is created or checked.
    fs::path file_of(const std::string& slug) const { return content / "booths" / slug / "profession.yaml"; }

    fs::path root, content;
};

TEST_F(Booths, SlugsAreCheckedAsTheSingleTestChecksThem) {
    BoothFiles booths(content);
    const auto view = booths.look();
    struct Case {
        std::string slug;
        bool want;
    };
    // Surrounding blanks are trimmed, other deviations are refused. Joined to the booths
    // directory, "../booths/tischler-in" would lead to a file that does exist, so only the check
    // of the slug itself can turn it down.
    const std::vector<Case> cases = {
        {"tischler-in", true}, {" tischler-in ", true},       {"unknown", false},     {"dir-only", false},
        {"not-a-dir", false},  {"Tischler-in", false},        {"tischler.in", false}, {"../booths/tischler-in", false},
        {"", false},           {std::string(81, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(view.has_file(c.slug), c.want) << c.slug;
    // No content directory and a missing one both answer false instead of failing.
    EXPECT_FALSE(BoothFiles(std::nullopt).look().has_file("tischler-in"));
    EXPECT_FALSE(BoothFiles(root / "gone").look().has_file("tischler-in"));
}

TEST_F(Booths, EveryChangeIsSeenByTheNextLook) {
    // One object lives through all the steps, so anything it keeps between looks is put to the
    // test.
    BoothFiles booths(content);
    // Lies beside content, so changes here alter a link's target without touching an entry in the
    // booth directories.
    const fs::path outside = root / "outside";
    fs::create_directories(outside / "linked-dir");
    std::ofstream(outside / "linked-dir" / "profession.yaml") << "x";
    std::ofstream(outside / "target.yaml") << "x";

    struct Step {
        std::string what;
        std::function<void()> change;
        std::vector<std::pair<std::string, bool>> then;
    };
    // The steps build on one another and cannot be reordered: "tischler" exists only after the
    // rename, loses its file to "dir-only" and then gets a link in its place.
    const std::vector<Step> steps = {
        {"as found", [] {}, {{"tischler-in", true}, {"neu", false}}},
        {"a new booth", [&] { booth_file("neu"); }, {{"neu", true}}},
        {"its file removed", [&] { fs::remove(file_of("neu")); }, {{"neu", false}}},
        {"the file back", [&] { std::ofstream(file_of("neu")) << "x"; }, {{"neu", true}}},
        {"the file a directory",
         [&] {
             fs::remove(file_of("neu"));
             fs::create_directory(file_of("neu"));
         },
         {{"neu", false}}},
        {"a booth renamed",
         [&] { fs::rename(content / "booths" / "tischler-in", content / "booths" / "tischler"); },
         {{"tischler-in", false}, {"tischler", true}}},
        {"a file moved to another booth",
         [&] {
             // The directory of that name has to go first, since a file cannot be renamed over a
             // directory.
             fs::remove_all(file_of("dir-only"));
             // A rename leaves the file's own modification time alone; only the two directories
             // change.
             fs::rename(content / "booths" / "tischler" / "profession.yaml", file_of("dir-only"));
         },
         {{"dir-only", true}, {"tischler", false}}},
        {"the file a link",
         [&] { fs::create_symlink(outside / "target.yaml", file_of("tischler")); },
         {{"tischler", true}}},
        {"the link's target gone", [&] { fs::remove(outside / "target.yaml"); }, {{"tischler", false}}},
        {"the link's target back", [&] { std::ofstream(outside / "target.yaml") << "x"; }, {{"tischler", true}}},
        {"the booth a link",
         [&] { fs::create_directory_symlink(outside / "linked-dir", content / "booths" / "verlinkt"); },
         {{"verlinkt", true}}},
        {"a file in the linked booth gone",
         [&] { fs::remove(outside / "linked-dir" / "profession.yaml"); },
         {{"verlinkt", false}, {"tischler", true}}},
        {"the content directory replaced",
         [&] {
             // The replacement is built completely aside and then swapped in by two renames, so
             // the same path leads to a different directory.
             booth_file("anders", root / "next");
             fs::rename(content, root / "previous");
             fs::rename(root / "next", content);
         },
         {{"anders", true}, {"tischler", false}, {"dir-only", false}}},
        {"the booth directory gone", [&] { fs::remove_all(content / "booths"); }, {{"anders", false}}},
        {"the booth directory back", [&] { booth_file("anders"); }, {{"anders", true}}},
    };
    for (const auto& step : steps) {
        step.change();
        // Taken right after the change, with no pause, so two changes may share one timestamp.
        const auto view = booths.look();
        for (const auto& [slug, want] : step.then) EXPECT_EQ(view.has_file(slug), want) << step.what << ": " << slug;
    }
}

TEST_F(Booths, AMountOverABoothIsSeen) {
    BoothFiles booths(content);
    // Looks once before mounting, so the booth is already known when the mount hides it.
    ASSERT_TRUE(booths.look().has_file("tischler-in"));
    const std::string dir = (content / "booths" / "tischler-in").string();
    // Mounting needs privileges that an ordinary test run lacks; the skip leaves the test body
    // here.
    if (::mount("velmora-test", dir.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "no permission to mount";
    EXPECT_FALSE(booths.look().has_file("tischler-in")) << "the empty file system hides the file";
    // Goes into the mounted file system, not into the directory below it.
    std::ofstream(file_of("tischler-in")) << "x";
    EXPECT_TRUE(booths.look().has_file("tischler-in"));
    // Must come before TearDown, which cannot remove a directory that is still a mount point. The
    // checks above are EXPECT so that a failure still gets here.
    ASSERT_EQ(::umount(dir.c_str()), 0);
    EXPECT_TRUE(booths.look().has_file("tischler-in"));
}

TEST_F(Booths, LooksFromManyThreadsSeeEachChangeOnceItIsMade) {
    BoothFiles booths(content);
    std::atomic<bool> stop{false};
    std::vector<std::thread> lookers;
    // These threads drop their answers, because the booth comes and goes under them; they only
    // keep looks running alongside the changes.
    for (int i = 0; i < 4; ++i)
        lookers.emplace_back([&] {
            while (!stop) (void)booths.look().has_file("wechsel");
        });
    for (int round = 0; round < 100; ++round) {
        if (round % 2 == 0) booth_file("wechsel");
        else fs::remove_all(content / "booths" / "wechsel");
        // This thread made the change itself, so its answer is fixed: round 0 creates the booth
        // and expects true, round 1 removes it and expects false. A look begun earlier by another
        // thread must not leak an old answer into this one.
        EXPECT_EQ(booths.look().has_file("wechsel"), round % 2 == 0) << "round " << round;
    }
    // Set before joining, or the loops would never end. Destroying a thread that is still joinable
    // terminates the program, which is why the rounds above use EXPECT and not ASSERT.
    stop = true;
    for (auto& t : lookers) t.join();
}

} // namespace
} // namespace velmora::domain::content
