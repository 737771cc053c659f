/*
 * Runs the content store against a real temporary directory and checks the files on disk as well
 * as the returned results. Each fixture test opens a fresh store in its own directory, then stores
 * whole bytes under a hash the caller supplies, or streams them through a writer that gives the
 * hash at commit. Both ways must arrive at the same file name and leave a file already there
 * untouched. The tests before the fixture cover hashing, path building and error texts. Some tests
 * plant or delete files directly, to put the store into states its own calls would not produce.
 */
#include "content_store/content_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace velmora::content_store {
namespace {

namespace fs = std::filesystem;

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Also serves as a well-formed hash with nothing stored under it; that holds because each fixture
// test starts with an empty store.
const std::string kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream closes at the end of the statement, so the bytes can be read back at once.
// Parent directories must exist, as a failed open is not reported.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Files whose name ends in ".partial" anywhere below the directory.
std::vector<fs::path> partials(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().ends_with(".partial")) out.push_back(e.path());
    }
    return out;
}

TEST(ContentHash, KnownVectors) {
    EXPECT_EQ(sha256_hex(""), kEmptyHash);
    EXPECT_EQ(sha256_hex("abc"), kAbcHash);
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // The digest must not depend on where the input is cut: "ab" and then "c" has to give the hash
    // of "abc".
    Sha256 pieces;
    pieces.update("ab");
    pieces.update("");
    pieces.update("c");
    EXPECT_EQ(pieces.finish(), kAbcHash);
    // The length is passed because the data starts with a NUL byte; without it the string would
    // end there and be empty.
    std::string binary("\0\xff\x10", 3);
    EXPECT_EQ(sha256_hex(binary).size(), 64u);
    EXPECT_TRUE(is_content_hash(kAbcHash));
    // The last two values keep the full 64 characters, so they are refused for their capitals and
    // path characters, not for their length.
    for (std::string bad :
         {std::string(""), kAbcHash.substr(1), "BA" + kAbcHash.substr(2), "../" + kAbcHash.substr(3)}) {
        EXPECT_FALSE(is_content_hash(bad)) << bad;
    }
}

TEST(ContentPaths, RelativePaths) {
    EXPECT_EQ(pack_rel_path(kAbcHash), kAbcHash + ".pck");
    EXPECT_EQ(media_rel_path(kAbcHash, "png"), "media/" + kAbcHash + ".png");
}

TEST(ContentStoreErrorText, Display) {
    EXPECT_EQ(ContentStoreError::root("./data (Not a directory (os error 20))").message(),
              "content store root error: ./data (Not a directory (os error 20))");
    EXPECT_EQ(ContentStoreError::not_found(kAbcHash).message(), "content not found for hash " + kAbcHash);
    // ENOSPC is 28 on Linux, which is the number that follows the system's own text in the
    // expected message.
    EXPECT_EQ(ContentStoreError::io(std::error_code(ENOSPC, std::system_category())).message(),
              "No space left on device (os error 28)");
}

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/velmora-store-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // Set before the store is opened: gtest still calls TearDown after a fatal failure in
        // SetUp, and the directory is then removed.
        tmp = tmpl;
        // Neither "data" nor "scenes" exists yet, so open has to create the parents too.
        auto opened = ContentStore::open(tmp / "data" / "scenes");
        ASSERT_TRUE(opened) << opened.error().message();
        store.emplace(std::move(*opened));
    }
    void TearDown() override { fs::remove_all(tmp); }
    // Valid only once SetUp has filled the optional.
    fs::path root() const { return store->root(); }
    fs::path tmp;
    std::optional<ContentStore> store;
};

TEST_F(Store, OpenCreatesRootAndMedia) {
    EXPECT_TRUE(fs::is_directory(tmp / "data" / "scenes" / "media"));
    EXPECT_EQ(root(), tmp / "data" / "scenes");
    // Opening again over existing directories is fine.
    EXPECT_TRUE(ContentStore::open(root()));
}

TEST_F(Store, OpenFailsWithRootText) {
    spit(tmp / "file", "x");
    struct Case {
        fs::path root;
        std::string error;
    };
    const Case cases[] = {
        {tmp / "file" / "scenes", "Not a directory (os error 20)"},
        // The root path is shown even when only "media" cannot be made.
        {tmp / "with-media-file", "Not a directory (os error 20)"},
    };
    // For the second case the root itself is usable, but a regular file occupies the place of its
    // "media" directory.
    fs::create_directory(tmp / "with-media-file");
    spit(tmp / "with-media-file" / "media", "x");
    for (const auto& c : cases) {
        auto r = ContentStore::open(c.root);
        ASSERT_FALSE(r) << c.root;
        EXPECT_EQ(r.error().kind(), ContentStoreError::Kind::Root);
        // text() lacks the "content store root error: " prefix that message() puts in front.
        EXPECT_EQ(r.error().text(), c.root.string() + " (" + c.error + ")");
    }
}

TEST_F(Store, PutAndReadBack) {
    const std::string pack = "GDPC scene bytes";
    const std::string hash = sha256_hex(pack);
    auto rel = store->put_pack(hash, pack);
    ASSERT_TRUE(rel) << rel.error().message();
    EXPECT_EQ(*rel, hash + ".pck");
    EXPECT_EQ(slurp(root() / *rel), pack);

    const std::string png = "\x89PNG\r\n\x1a\n...";
    auto media = store->put_media(sha256_hex(png), "png", png);
    ASSERT_TRUE(media);
    EXPECT_EQ(*media, "media/" + sha256_hex(png) + ".png");
    EXPECT_EQ(slurp(root() / *media), png);
    EXPECT_TRUE(partials(root()).empty());

    auto file = store->open_pack(hash);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), pack.size());
    std::string streamed;
    // Smaller than the content on purpose: 16 bytes need at least four reads, and a further read
    // returning 0 marks the end. The buffer is not NUL-terminated, so the count must be used when
    // appending.
    char buf[5];
    while (true) {
        auto n = file->read(buf);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        streamed.append(buf, *n);
    }
    EXPECT_EQ(streamed, pack);

    // Media is opened by the relative path that put_media returned, whereas a pack is opened by
    // its bare hash.
    auto image = store->open_media(*media);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->read_all().value(), png);
}

TEST_F(Store, StoringTwiceWritesNothing) {
    const std::string pack = "same bytes";
    const std::string hash = sha256_hex(pack);
    ASSERT_TRUE(store->put_pack(hash, pack));
    const fs::path target = root() / pack_rel_path(hash);
    // Backdated by a day, so that a rewrite would show as a changed time even if it came within
    // the same clock tick as the first write.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(target, old_time);
    auto again = store->put_pack(hash, pack);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, pack_rel_path(hash));
    EXPECT_EQ(fs::last_write_time(target), old_time);
}

TEST_F(Store, ExistingTargetIsNeverReplaced) {
    const std::string hash = sha256_hex("real");
    // The planted bytes differ from what the hash stands for, so finding them unchanged shows that
    // an existing name is enough for put_pack to succeed without writing.
    spit(root() / pack_rel_path(hash), "placed by hand");
    auto rel = store->put_pack(hash, "real");
    ASSERT_TRUE(rel);
    EXPECT_EQ(slurp(root() / *rel), "placed by hand");
}

TEST_F(Store, LeftoverTemporaryFileDoesNotBlockAWrite) {
    const std::string hash = sha256_hex("abc");
    // Planted after SetUp has opened the store, since opening would have removed it.
    spit(root() / (hash + ".pck.partial"), "half");
    auto rel = store->put_pack(hash, "abc");
    ASSERT_TRUE(rel);
    EXPECT_EQ(slurp(root() / *rel), "abc");
}

TEST_F(Store, OpeningRemovesLeftoversButNotWritesInProgress) {
    spit(root() / "abc.pck.1-0.partial", "half");
    spit(root() / "media" / "def.png.1-1.partial", "half");
    spit(root() / "kept.pck", "stored");
    // Its temporary file is the third one counted below, next to the two planted leftovers;
    // opening again must take away those two and spare this one.
    auto in_progress = store->pack_writer();
    ASSERT_TRUE(in_progress);
    ASSERT_TRUE(in_progress->write("more to come"));
    EXPECT_EQ(partials(root()).size(), 3u);
    // Opened again, as by a second server starting beside this one.
    ASSERT_TRUE(ContentStore::open(root()));
    EXPECT_EQ(partials(root()).size(), 1u);
    EXPECT_TRUE(fs::exists(root() / "kept.pck"));
    // Committing all the bytes shows that the surviving temporary file is the writer's own.
    auto stored = in_progress->commit();
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(slurp(root() / stored->rel_path), "more to come");
}

TEST_F(Store, MediaDirectoryRecreatedWhenDeleted) {
    fs::remove_all(root() / "media");
    auto rel = store->put_media(sha256_hex("img"), "webp", "img");
    ASSERT_TRUE(rel) << rel.error().message();
    EXPECT_EQ(slurp(root() / *rel), "img");
    // Deleted a second time because put_media has just recreated it, and the streaming path must
    // be able to do so by itself.
    fs::remove_all(root() / "media");
    auto w = store->media_writer("png");
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(w->write("img2"));
    auto stored = w->commit();
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(slurp(root() / stored->rel_path), "img2");
}

TEST_F(Store, RefusesNamesThatAreNoHashOrExtension) {
    struct Case {
        std::string hash;
        std::string ext;
    };
    const std::string good = sha256_hex("x");
    const Case cases[] = {
        {"../../escape", "png"}, {good.substr(0, 63), "png"}, {"", "png"}, {good, ""}, {good, "png/../x"},
        {good, "PNG"},
    };
    for (const auto& c : cases) {
        auto r = store->put_media(c.hash, c.ext, "x");
        ASSERT_FALSE(r) << c.hash << "." << c.ext;
        // A refused name has no error kind of its own when storing; it is reported as Io, while
        // opening such a name gives NotFound.
        EXPECT_EQ(r.error().kind(), ContentStoreError::Kind::Io);
    }
    EXPECT_FALSE(store->put_pack("../escape", "x"));
    // The extension is checked when the writer is requested, before any bytes arrive.
    EXPECT_FALSE(store->media_writer("a/b"));
    EXPECT_FALSE(fs::exists(tmp / "escape.pck"));
}

TEST_F(Store, MissingContentIsNotFound) {
    struct Case {
        bool media;
        std::string name;
    };
    // Malformed names must look just like absent content. The absolute path matters because
    // joining it to the root with the filesystem "/" operator would discard the root.
    const Case cases[] = {
        {false, kAbcHash},           {false, "not-a-hash"},
        {false, "../../etc/passwd"}, {true, "media/" + kAbcHash + ".png"},
        {true, "../outside.png"},    {true, "/etc/passwd"},
    };
    for (const auto& c : cases) {
        auto r = c.media ? store->open_media(c.name) : store->open_pack(c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), ContentStoreError::Kind::NotFound) << c.name;
        EXPECT_EQ(r.error().text(), c.name);
    }
    // This name exists below the root but is a directory, so the answer is Io and not NotFound.
    auto dir = store->open_media("media");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), ContentStoreError::Kind::Io);
}

TEST_F(Store, StreamingWriterHashesAndCommits) {
    const std::string a(100'000, 'a');
    const std::string b = "tail";
    auto w = store->pack_writer();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(a));
    ASSERT_TRUE(w->write(""));
    ASSERT_TRUE(w->write(b));
    EXPECT_EQ(w->size(), a.size() + b.size());
    // Until commit the bytes sit in a single temporary file, as the final name depends on the hash
    // of all of them.
    EXPECT_EQ(partials(root()).size(), 1u);
    auto stored = w->commit();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->hash, sha256_hex(a + b));
    EXPECT_EQ(stored->rel_path, pack_rel_path(stored->hash));
    EXPECT_EQ(stored->size, a.size() + b.size());
    EXPECT_EQ(slurp(root() / stored->rel_path), a + b);
    EXPECT_TRUE(partials(root()).empty());
    // Committing twice is refused.
    EXPECT_FALSE(w->commit());
}

TEST_F(Store, StreamingWriterKeepsExistingAndCleansUp) {
    const std::string hash = sha256_hex("dup");
    // A streaming writer learns its hash only at the end, so it meets the existing file at commit;
    // that still counts as success.
    spit(root() / pack_rel_path(hash), "earlier");
    {
        auto w = store->pack_writer();
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write("dup"));
        auto stored = w->commit();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->rel_path, pack_rel_path(hash));
    }
    EXPECT_EQ(slurp(root() / pack_rel_path(hash)), "earlier");
    {
        // Abandoned upload: nothing stays behind.
        auto w = store->media_writer("png");
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write("never committed"));
    }
    // Leaving the block destroyed the uncommitted writer, and that alone has to remove its
    // temporary file.
    EXPECT_TRUE(partials(root()).empty());
    EXPECT_FALSE(fs::exists(root() / media_rel_path(sha256_hex("never committed"), "png")));
}

TEST_F(Store, SimultaneousWritesOfTheSameContent) {
    // One mebibyte per thread, to make it likely that the writes overlap.
    const std::string pack(1 << 20, 'p');
    const std::string hash = sha256_hex(pack);
    std::vector<std::thread> threads;
    // Integers and not bool, because vector<bool> packs its elements into shared words and threads
    // writing neighbouring ones would race.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Even threads store in one call and odd ones stream, so both paths compete for the
            // same target name.
            if (i % 2 == 0) {
                ok[i] = store->put_pack(hash, pack).has_value();
            } else {
                auto w = store->pack_writer();
                ok[i] = w && w->write(pack) && w->commit().has_value();
            }
        });
    }
    // The results and the directory may be looked at only after every thread has ended.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 1) << i;
    EXPECT_EQ(slurp(root() / pack_rel_path(hash)), pack);
    EXPECT_TRUE(partials(root()).empty());
}

TEST_F(Store, RelativeRootStaysRelative) {
    const auto old = fs::current_path();
    fs::current_path(tmp);
    auto s = ContentStore::open("rel/scenes");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->root(), fs::path("rel/scenes"));
    auto rel = s->put_pack(sha256_hex("r"), "r");
    ASSERT_TRUE(rel);
    // Reading through the absolute path shows that the relative root was resolved against the
    // working directory.
    EXPECT_EQ(slurp(tmp / "rel/scenes" / *rel), "r");
    // The working directory belongs to the whole process, and TearDown is about to delete this
    // one.
    fs::current_path(old);
}

} // namespace
} // namespace velmora::content_store
