/*
 * Turns an uploaded picture's bytes into a reference in a profession's row, and reads or drops
 * that reference again. Storing and clearing both call the same lookup twice: before the write to
 * refuse an unknown slug, afterwards to answer the row as the database then holds it. The bytes go
 * to the content store before the row is touched, so a store failure leaves the old reference
 * standing. Nothing is kept between calls, and each step's failure is returned at once as a
 * BoothMediaError.
 */
#include "domain/booth_media.hpp"

#include "db/booth_media.hpp"
#include "db/catalogue.hpp"
#include "db/db.hpp"
#include "domain/stored_text.hpp"
#include "util/unicode.hpp"

namespace velmora::domain::booth_media {
namespace {

constexpr ImageKind kPng{"image/png", "png"};
constexpr ImageKind kJpeg{"image/jpeg", "jpg"};
constexpr ImageKind kWebp{"image/webp", "webp"};

constexpr std::string_view unsupported_text = "unsupported image type (png, jpeg, webp only)";

// The type alone or directly followed by a semicolon: "image/png;x=1" matches image/png,
// "image/pngx" does not. The length is compared first because reading t[type.size()] needs a
// character beyond the type.
bool is_or_has_params(std::string_view t, std::string_view type) {
    return t == type || (t.size() > type.size() && t.starts_with(type) && t[type.size()] == ';');
}

// Each length check covers the bytes its test reads, so short or empty input falls through to
// none.
std::optional<ImageKind> by_signature(std::string_view b) {
    if (b.size() >= 8 && b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return kPng;
    if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return kJpeg;
    // Bytes 4 to 7 of a RIFF file hold its length and vary, so they are skipped; the format name
    // follows at byte 8.
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return kWebp;
    return std::nullopt;
}

std::optional<ImageKind> by_declared_type(std::string_view declared) {
    std::string t(util::unicode::trim(declared));
    // Media types ignore case, so "Image/PNG" has to match as well. Only A to Z are folded, which
    // keeps the result independent of the locale.
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (is_or_has_params(t, "image/png")) return kPng;
    // The alias image/jpg yields the same kind as image/jpeg, so a caller sees one content type
    // for both.
    if (is_or_has_params(t, "image/jpeg") || t == "image/jpg") return kJpeg;
    if (is_or_has_params(t, "image/webp")) return kWebp;
    return std::nullopt;
}

// The query's answer has two layers: an error means the query failed, an empty optional that no
// row has the slug. A slug that names_nothing_stored rules out gets the same answer as a missing
// row, without a query.
[[nodiscard]] std::expected<records::Profession, BoothMediaError> lookup(const db::Executor& db,
                                                                         std::string_view slug) {
    if (names_nothing_stored(slug)) return std::unexpected(BoothMediaError::unknown_profession(std::string(slug)));
    auto p = db::fetch_profession(db, slug);
    if (!p) return std::unexpected(BoothMediaError::db(std::move(p.error())));
    if (!*p) return std::unexpected(BoothMediaError::unknown_profession(std::string(slug)));
    return std::move(**p);
}

} // namespace

std::optional<MediaKind> media_kind_from_text(std::string_view text) noexcept {
    if (text == "logo") return MediaKind::Logo;
    if (text == "advertisement") return MediaKind::Advertisement;
    return std::nullopt;
}

std::size_t media_size_limit(MediaKind kind) noexcept { return kind == MediaKind::Logo ? 2'097'152 : 4'194'304; }

std::expected<ImageKind, BoothMediaError> image_kind(std::string_view bytes,
                                                     std::optional<std::string_view> declared_type) {
    if (auto k = by_signature(bytes)) return *k;
    if (declared_type) {
        if (auto k = by_declared_type(*declared_type)) return *k;
    }
    return std::unexpected(BoothMediaError::bad_request(std::string(unsupported_text)));
}

std::expected<records::Profession, BoothMediaError> store_booth_media(const db::Executor& db,
                                                                      const content_store::ContentStore& store,
                                                                      std::string_view slug, MediaKind kind,
                                                                      std::string_view bytes,
                                                                      std::optional<std::string_view> declared_type) {
    // Checked ahead of the picture, so an unknown slug is reported even when the body is empty or
    // too large.
    if (auto p = lookup(db, slug); !p) return std::unexpected(std::move(p.error()));
    if (bytes.empty()) return std::unexpected(BoothMediaError::bad_request("empty image body"));
    const std::size_t limit = media_size_limit(kind);
    // The limit itself is allowed: a logo of 2097152 bytes passes, one of 2097153 is refused.
    if (bytes.size() > limit)
        return std::unexpected(
            BoothMediaError::bad_request("image exceeds max size of " + std::to_string(limit) + " bytes"));
    auto image = image_kind(bytes, declared_type);
    if (!image) return std::unexpected(std::move(image.error()));

    // The name comes from the content alone, so the same bytes give the same hash whichever
    // profession or slot they are for.
    std::string hash = content_store::sha256_hex(bytes);
    auto rel = store.put_media(hash, image->extension, bytes);
    if (!rel) return std::unexpected(BoothMediaError::store(std::move(rel.error())));

    auto r = db::set_booth_media(db, kind, slug, hash, image->content_type, *rel);
    if (!r) return std::unexpected(BoothMediaError::db(std::move(r.error())));
    // Read anew because the row fetched at the start predates the update.
    return lookup(db, slug);
}

std::expected<db::MediaRef, BoothMediaError> find_booth_media(const db::Executor& db, std::string_view slug,
                                                              MediaKind kind) {
    // Unlike lookup, this answers NoImage for such a slug: a reader of pictures is not told
    // whether the profession or only its picture is missing.
    if (names_nothing_stored(slug)) return std::unexpected(BoothMediaError::no_image());
    auto media = db::fetch_booth_media(db, slug, kind);
    if (!media) return std::unexpected(BoothMediaError::db(std::move(media.error())));
    if (!*media) return std::unexpected(BoothMediaError::no_image());
    auto ref = db::media_from_row(std::move(**media));
    if (!ref) return std::unexpected(BoothMediaError::no_image());
    return std::move(*ref);
}

std::expected<records::Profession, BoothMediaError> clear_booth_media(const db::Executor& db, std::string_view slug,
                                                                      MediaKind kind) {
    if (auto p = lookup(db, slug); !p) return std::unexpected(std::move(p.error()));
    auto r = db::clear_booth_media(db, slug, kind);
    if (!r) return std::unexpected(BoothMediaError::db(std::move(r.error())));
    return lookup(db, slug);
}

} // namespace velmora::domain::booth_media
