// Booth pictures: recognising the image kind, storing a picture once under its
// hash, finding it again and forgetting it.

#include <gtest/gtest.h>

#include <filesystem>

#include "db/catalogue.hpp"
#include "db_test_support.hpp"
#include "domain/booth_media.hpp"

namespace {

using namespace velmora;

// Only the first eight bytes are the PNG signature; the rest is filler, not a decodable picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-data";
const std::string kJpeg = "\xFF\xD8\xFF";
// The length must be given because of the zero bytes: without it the string would end after
// "RIFF\x10", five bytes instead of sixteen.
const std::string kWebp("RIFF\x10\0\0\0WEBPVP8 ", 16);

TEST(ImageKind, SignaturesFirstThenTheDeclaredType) {
    struct Case {
        std::string bytes;
        std::optional<std::string_view> declared;
        std::optional<std::string_view> type; // none: refused
    };
    // A recognised signature beats the declared type, so PNG bytes declared as JPEG are PNG.
    // Otherwise the declared type decides, without its parameters, blanks and capitals: "
    // IMAGE/PNG; q=1 " becomes "image/png". The alias "image/jpg" is taken only on its own; with a
    // parameter it is refused. Twelve bytes are enough to recognise WebP.
    const std::vector<Case> cases = {
        {kPng, "image/jpeg", "image/png"},
        {kJpeg, std::nullopt, "image/jpeg"},
        {std::string(kWebp.data(), 12), std::nullopt, "image/webp"},
        {"RIFF1234WEB", "image/gif", std::nullopt}, // 11 bytes: too short for WebP
        {"RIFF1234WEB", "image/webp", "image/webp"},
        {"ab", "  IMAGE/PNG; q=1 ", "image/png"},
        {"ab", "image/jpg", "image/jpeg"},
        {"ab", "image/jpg; q=1", std::nullopt},
        {"ab", "image/jpeg;x=y", "image/jpeg"},
        {"ab", "image/pngx", std::nullopt},
        {"ab", "image/gif", std::nullopt},
        {"ab", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.declared.value_or("(none)")));
        auto k = domain::booth_media::image_kind(c.bytes, c.declared);
        if (!c.type) {
            ASSERT_FALSE(k.has_value());
            EXPECT_EQ(k.error().message(), "unsupported image type (png, jpeg, webp only)");
        } else {
            ASSERT_TRUE(k.has_value());
            EXPECT_EQ(k->content_type, *c.type);
        }
    }
    // The extension is "jpg", although the content type says "jpeg".
    EXPECT_EQ(domain::booth_media::image_kind(kJpeg, std::nullopt)->extension, "jpg");
}

TEST(MediaKind, OnlyTheTwoExactNames) {
    EXPECT_EQ(domain::booth_media::media_kind_from_text("logo"), domain::booth_media::MediaKind::Logo);
    EXPECT_EQ(domain::booth_media::media_kind_from_text("advertisement"),
              domain::booth_media::MediaKind::Advertisement);
    // Names are matched exactly: no lowering, no trimming, no short forms.
    for (std::string_view t : {"Logo", "ad", " logo", ""})
        EXPECT_FALSE(domain::booth_media::media_kind_from_text(t)) << t;
}

// Owns a temporary content store. dir has to be declared before store, since members are
// initialised in that order and opening the store needs the path.
struct Fixture {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velmora-bm-" + db::testing::random_suffix());
    content_store::ContentStore store = *content_store::ContentStore::open(dir);
    ~Fixture() {
        // With an error code, a failed removal is not thrown; an exception leaving a destructor
        // would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Counts the regular files directly under media. The iterator throws if that folder is
    // missing, so a count of 0 also means the folder is there.
    std::size_t media_files() const {
        std::size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(dir / "media")) n += e.is_regular_file();
        return n;
    }
};

// ASSERT_TRUE only returns from this helper. If the insert fails, the test is marked as failed but
// the caller carries on.
void add_profession(const db::Db& db, std::string slug) {
    records::Profession p;
    p.slug = std::move(slug);
    p.title = "T";
    p.description = "D";
    p.stats.difficulty = 1;
    p.stats.interest = {records::InterestTag::Natur};
    // Gives the profession an empty booth, with no picture set yet.
    p.booth.emplace();
    ASSERT_TRUE(db::upsert_profession(db, p));
}

TEST(BoothMedia, StoreFindAndClear) {
    db::testing::for_each_backend([&](db::Db& db) {
        // Created inside the lambda, so each backend starts with an empty store and the file
        // counts below begin at zero.
        Fixture f;
        add_profession(db, "gaertner");

        // The declared type contradicts the bytes on purpose; the type and the ".png" path found
        // below must follow the bytes.
        auto stored = domain::booth_media::store_booth_media(db, f.store, "gaertner",
                                                             domain::booth_media::MediaKind::Logo, kPng, "image/jpeg");
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
        const std::string hash = content_store::sha256_hex(kPng);
        ASSERT_TRUE(stored->booth.has_value());
        EXPECT_EQ(stored->booth->logo_hash, hash);
        EXPECT_FALSE(stored->booth->advertisement_hash.has_value());

        auto ref = domain::booth_media::find_booth_media(db, "gaertner", domain::booth_media::MediaKind::Logo);
        ASSERT_TRUE(ref.has_value());
        EXPECT_EQ(ref->content_type, "image/png");
        EXPECT_EQ(ref->file_path, "media/" + hash + ".png");

        // The same bytes as the other kind point at the one file.
        ASSERT_TRUE(domain::booth_media::store_booth_media(
            db, f.store, "gaertner", domain::booth_media::MediaKind::Advertisement, kPng, std::nullopt));
        // The file name is derived from the hash of the bytes, so storing them again adds no
        // second file.
        EXPECT_EQ(f.media_files(), 1u);

        auto cleared = domain::booth_media::clear_booth_media(db, "gaertner", domain::booth_media::MediaKind::Logo);
        ASSERT_TRUE(cleared.has_value());
        EXPECT_FALSE(cleared->booth->logo_hash.has_value());
        // Clearing one kind must leave the other alone. The advertisement still points at the
        // shared file, so removing that file with the logo would break it.
        EXPECT_EQ(cleared->booth->advertisement_hash, hash);
        auto gone = domain::booth_media::find_booth_media(db, "gaertner", domain::booth_media::MediaKind::Logo);
        ASSERT_FALSE(gone.has_value());
        // A booth without this picture is reported as an error of its own kind, not as an empty
        // reference.
        EXPECT_EQ(gone.error().kind(), domain::booth_media::BoothMediaError::Kind::NoImage);
        EXPECT_EQ(f.media_files(), 1u) << "clearing never deletes the stored file";
        // Clearing a kind that is not set succeeds the same way.
        EXPECT_TRUE(
            domain::booth_media::clear_booth_media(db, "gaertner", domain::booth_media::MediaKind::Logo).has_value());
    });
}

TEST(BoothMedia, RefusalsOfTheStoreStep) {
    db::testing::for_each_backend([&](db::Db& db) {
        Fixture f;
        add_profession(db, "gaertner");
        struct Case {
            std::string slug;
            domain::booth_media::MediaKind kind;
            std::string bytes;
            std::string_view message;
        };
        // Exactly the logo limit of 2097152 bytes. The replace swaps as many bytes as it puts in,
        // so the length stays and the content begins with a valid signature.
        std::string logo_limit(2'097'152, 'x');
        logo_limit.replace(0, kPng.size(), kPng);
        // The sizes are one byte over each limit: 2097153 for the logo and 4194305 for the
        // advertisement. The oversized advertisement has no known signature either, so its message
        // shows that the size is checked before the image kind; the empty body shows the same for
        // emptiness.
        const std::vector<Case> cases = {
            {"nobody", domain::booth_media::MediaKind::Logo, kPng, "Diesen Beruf gibt es nicht: nobody"},
            {"gaertner", domain::booth_media::MediaKind::Logo, "", "empty image body"},
            {"gaertner", domain::booth_media::MediaKind::Logo, logo_limit + "x",
             "image exceeds max size of 2097152 bytes"},
            {"gaertner", domain::booth_media::MediaKind::Advertisement, std::string(4'194'305, 'x'),
             "image exceeds max size of 4194304 bytes"},
            {"gaertner", domain::booth_media::MediaKind::Logo, "GIF89a",
             "unsupported image type (png, jpeg, webp only)"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message);
            // Declares a refused type, so the declared type cannot rescue the bytes without a
            // known signature.
            auto r = domain::booth_media::store_booth_media(db, f.store, c.slug, c.kind, c.bytes, "image/gif");
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.message);
        }
        // Checked once after all the refusals: none of them may leave a file behind.
        EXPECT_EQ(f.media_files(), 0u);
        // The limit itself is still allowed, and the signature is enough without a declared type.
        EXPECT_TRUE(domain::booth_media::store_booth_media(
            db, f.store, "gaertner", domain::booth_media::MediaKind::Logo, logo_limit, std::nullopt));

        auto unknown = domain::booth_media::find_booth_media(db, "nobody", domain::booth_media::MediaKind::Logo);
        ASSERT_FALSE(unknown.has_value());
        // Looking up a picture of an unknown profession gives the same answer as a booth without
        // one. Only clearing, below, tells the two apart.
        EXPECT_EQ(unknown.error().kind(), domain::booth_media::BoothMediaError::Kind::NoImage);
        auto clear_unknown = domain::booth_media::clear_booth_media(db, "nobody", domain::booth_media::MediaKind::Logo);
        ASSERT_FALSE(clear_unknown.has_value());
        EXPECT_EQ(clear_unknown.error().kind(), domain::booth_media::BoothMediaError::Kind::UnknownProfession);
    });
}

TEST(BoothMedia, APartlySetKindHasNoPicture) {
    db::testing::for_each_backend([&](db::Db& db) {
        add_profession(db, "gaertner");
        // Sets the columns directly to reach a state with hash and type but an empty path. There
        // is no WHERE, so every profession in the table is changed.
        ASSERT_TRUE(db.execute(db::Sql("UPDATE professions SET ad_content_hash = 'abc', ad_content_type = 'image/png',"
                                       " ad_file_path = ''")));
        // An empty path counts as not set, so the whole kind has no picture even though its hash
        // and type are there.
        auto r = domain::booth_media::find_booth_media(db, "gaertner", domain::booth_media::MediaKind::Advertisement);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), domain::booth_media::BoothMediaError::Kind::NoImage);
    });
}

} // namespace
