#pragma once
// Scene package upload, list and lookup.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "content_store/content_store.hpp"
#include "db/error.hpp"
#include "domain/rule_error.hpp"
#include "domain/slug.hpp"
#include "records/career_worlds.hpp"

namespace velmora::db {
class Executor;
} // namespace velmora::db

namespace velmora::domain::career_worlds {

// The largest scene package accepted: 512 MiB.
inline constexpr std::uint64_t max_scene_bytes = 536'870'912;
// The longest version text an upload may give: it is sent back in a header
// of every download.
inline constexpr std::size_t max_version_bytes = 128;

// Kinds in this order: NotFound (the slug asked for), Validation (a rule's
// message for the client), Db (the database failure), Content (the content
// store failure).
// text(): NotFound the slug, Validation the message, otherwise empty.
enum class CareerWorldErrorKind { NotFound, Validation, Db, Content };

class CareerWorldError : public TextOrDbError<CareerWorldErrorKind, CareerWorldErrorKind::Db> {
public:
    static CareerWorldError not_found(std::string slug) { return CareerWorldError(Kind::NotFound, std::move(slug)); }
    static CareerWorldError validation(std::string message) {
        return CareerWorldError(Kind::Validation, std::move(message));
    }
    static CareerWorldError db(db::DbError error) { return CareerWorldError(std::move(error)); }
    static CareerWorldError content(content_store::ContentStoreError error) {
        CareerWorldError e(Kind::Content, {});
        e.content_.emplace(std::move(error));
        return e;
    }

    const std::optional<content_store::ContentStoreError>& content_error() const noexcept { return content_; }

    std::string message() const {
        switch (kind()) {
        case Kind::NotFound: return "Diese Tessara gibt es nicht: " + text();
        case Kind::Validation: return text();
        case Kind::Db: return db_error()->message();
        case Kind::Content: return content_->message();
        }
        return text();
    }

private:
    using TextOrDbError::TextOrDbError;
    std::optional<content_store::ContentStoreError> content_;
};

// The upload's slug rule (domain/slug.hpp): looser than is_valid_slug.
using domain::is_kebab_slug;

// The bytes of one scene package as they arrive, written straight to a
// temporary file of the content store (a package is up to 512 MiB, so it
// is never held in memory). Bytes beyond the size limit are counted but not
// written, and a store failure is kept for later: both are reported only
// after the metadata has been judged, so the client hears about the first
// thing that is wrong with its upload.
class ScenePackage {
public:
    explicit ScenePackage(const content_store::ContentStore& store) : store_(&store) {}

    // Append bytes of the package.
    void write(std::string_view chunk);
    // Bytes received, also beyond the limit.
    std::uint64_t size() const noexcept { return size_; }

private:
    friend std::expected<records::CareerWorldRow, CareerWorldError> save_career_world(
        const db::Executor&, const records::CareerWorldUploadMeta&, ScenePackage);
    const content_store::ContentStore* store_;
    std::optional<content_store::ContentWriter> writer_;
    std::optional<content_store::ContentStoreError> failure_;
    std::uint64_t size_ = 0;
};

// Validate the metadata and the package, move the package under its hash
// name in the store (an existing file of that hash is kept) and create or
// replace the row of the slug. The answer is the row as written.
[[nodiscard]] std::expected<records::CareerWorldRow, CareerWorldError> save_career_world(
    const db::Executor& db, const records::CareerWorldUploadMeta& meta, ScenePackage scene);

// Every row, by slug.
[[nodiscard]] std::expected<std::vector<records::CareerWorldRow>, db::DbError> fetch_career_worlds(
    const db::Executor& db);
// The row of exactly this slug, if any.
[[nodiscard]] std::expected<std::optional<records::CareerWorldRow>, db::DbError> fetch_career_world(
    const db::Executor& db, std::string_view slug);

} // namespace velmora::domain::career_worlds
