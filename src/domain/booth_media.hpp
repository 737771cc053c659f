#pragma once
// The two pictures of a profession's booth, a logo and an advertisement:
// recognising the image kind, storing the bytes once under their hash and
// recording (or clearing) hash, canonical type and path in the profession's
// row. Stored files are never deleted; clearing only forgets the reference.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content_store/content_store.hpp"
#include "db/booth_media.hpp"
#include "db/error.hpp"
#include "db/rows.hpp"
#include "domain/professions.hpp"
#include "domain/rule_error.hpp"

namespace velmora::db {
class Executor;
} // namespace velmora::db

namespace velmora::domain::booth_media {

// The slot names the columns in the database and the size limit here.
using MediaKind = db::MediaKind;

// "logo" or "advertisement", byte for byte; anything else is none.
std::optional<MediaKind> media_kind_from_text(std::string_view text) noexcept;
// The largest picture of the kind: 2 MiB for a logo, 4 MiB for an
// advertisement.
std::size_t media_size_limit(MediaKind kind) noexcept;

// Kinds in this order: UnknownProfession (the slug asked for), NoImage,
// BadRequest (a rule's message for the client), Db, Store.
// text(): UnknownProfession the slug, BadRequest the message, otherwise empty.
enum class BoothMediaErrorKind { UnknownProfession, NoImage, BadRequest, Db, Store };

class BoothMediaError : public TextOrDbError<BoothMediaErrorKind, BoothMediaErrorKind::Db> {
public:
    static BoothMediaError unknown_profession(std::string slug) {
        return BoothMediaError(Kind::UnknownProfession, std::move(slug));
    }
    static BoothMediaError no_image() { return BoothMediaError(Kind::NoImage, {}); }
    static BoothMediaError bad_request(std::string message) {
        return BoothMediaError(Kind::BadRequest, std::move(message));
    }
    static BoothMediaError db(db::DbError error) { return BoothMediaError(std::move(error)); }
    static BoothMediaError store(content_store::ContentStoreError error) {
        BoothMediaError e(Kind::Store, {});
        e.store_.emplace(std::move(error));
        return e;
    }

    const std::optional<content_store::ContentStoreError>& store_error() const noexcept { return store_; }

    std::string message() const {
        switch (kind()) {
        case Kind::UnknownProfession: return "Diesen Beruf gibt es nicht: " + text();
        case Kind::NoImage: return "Zu diesem Beruf ist kein Bild hinterlegt.";
        case Kind::BadRequest: return text();
        case Kind::Db: return db_error()->message();
        case Kind::Store: return store_->message();
        }
        return text();
    }

private:
    using TextOrDbError::TextOrDbError;
    std::optional<content_store::ContentStoreError> store_;
};

// The canonical content type and file extension of a recognised picture.
struct ImageKind {
    std::string_view content_type; // "image/png", "image/jpeg", "image/webp"
    std::string_view extension;    // "png", "jpg", "webp"
    friend bool operator==(const ImageKind&, const ImageKind&) = default;
};

// PNG, JPEG or WebP by the file's first bytes; only when no signature
// matches is the type the client declared consulted. What the client
// declared is never stored.
[[nodiscard]] std::expected<ImageKind, BoothMediaError> image_kind(std::string_view bytes,
                                                                   std::optional<std::string_view> declared_type);

// Store the picture for the profession and point the kind's columns at it;
// answers the profession as read afterwards.
[[nodiscard]] std::expected<records::Profession, BoothMediaError> store_booth_media(
    const db::Executor& db, const content_store::ContentStore& store, std::string_view slug, MediaKind kind,
    std::string_view bytes, std::optional<std::string_view> declared_type);

// The stored picture of the kind; NoImage when the profession is unknown or
// the kind is not (completely) set.
[[nodiscard]] std::expected<db::MediaRef, BoothMediaError> find_booth_media(const db::Executor& db,
                                                                            std::string_view slug, MediaKind kind);

// Forget the kind's picture (the file stays in the store) and answer the
// profession as read afterwards.
[[nodiscard]] std::expected<records::Profession, BoothMediaError> clear_booth_media(const db::Executor& db,
                                                                                    std::string_view slug,
                                                                                    MediaKind kind);

} // namespace velmora::domain::booth_media
