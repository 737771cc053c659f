/*
 * Collects a scene package chunk by chunk in the content store and makes it the current one of its
 * slug once everything about it has been checked. ScenePackage::write must have received all the
 * bytes before save_career_world takes the package over; the size, writer and failure it left
 * behind decide the outcome there. The file is committed before the row is written, so the row
 * gets the hash and path the store returned. The two fetch functions only read rows.
 */
#include "domain/career_worlds.hpp"

#include <utility>

#include "db/catalogue.hpp"
#include "db/db.hpp"
#include "domain/stored_text.hpp"
#include "util/unicode.hpp"
#include "util/time.hpp"

namespace velmora::domain::career_worlds {
namespace {

CareerWorldError invalid(std::string message) { return CareerWorldError::validation(std::move(message)); }

// The version goes back out as the download's x-scene-version header, which
// can carry neither line breaks nor other control characters (TAB aside).
bool has_control_character(std::string_view text) {
    for (char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below
        // 0x20 without the cast.
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    }
    return false;
}

} // namespace

void ScenePackage::write(std::string_view chunk) {
    // Counted before any early return, so the size stays true after a failure or beyond the limit.
    size_ += chunk.size();
    if (failure_) return;
    // The size never shrinks, so once over the limit each later chunk ends here and no second
    // writer is opened.
    if (size_ > max_scene_bytes) {
        writer_.reset(); // too large to store: drop what was written
        return;
    }
    if (!writer_) {
        auto w = store_->pack_writer();
        if (!w) {
            failure_ = std::move(w.error());
            return;
        }
        writer_.emplace(std::move(*w));
    }
    // The first failure is the one kept: later chunks return before they reach the store.
    if (auto r = writer_->write(chunk); !r) {
        failure_ = std::move(r.error());
        writer_.reset();
    }
}

std::expected<records::CareerWorldRow, CareerWorldError> save_career_world(const db::Executor& db,
                                                                           const records::CareerWorldUploadMeta& meta,
                                                                           ScenePackage scene) {
    // The trimmed copies are what gets checked and stored, so " abc " is saved as "abc".
    std::string slug(util::unicode::trim(meta.slug));
    std::string version(util::unicode::trim(meta.version));
    if (slug.empty() || version.empty()) return std::unexpected(invalid("slug and version are required"));
    if (!is_kebab_slug(slug)) return std::unexpected(invalid("slug must be lowercase kebab-case"));
    if (has_control_character(version)) return std::unexpected(invalid("version must not contain control characters"));
    // Bytes count, not characters: 64 two-byte umlauts just fit into the 128.
    if (version.size() > max_version_bytes)
        return std::unexpected(invalid("version exceeds " + std::to_string(max_version_bytes) + " bytes"));
    if (scene.size_ == 0) return std::unexpected(invalid("scene package is empty"));
    // Judged before the store failure, so a package that is too large is reported as such even if
    // writing it had failed earlier.
    if (scene.size_ > max_scene_bytes)
        return std::unexpected(invalid("scene package exceeds " + std::to_string(max_scene_bytes) + " bytes"));
    if (scene.failure_) return std::unexpected(CareerWorldError::content(std::move(*scene.failure_)));

    // The writer is certain to exist here: a size from 1 up to the limit without a failure means
    // the last write left it open.
    auto stored = scene.writer_->commit();
    if (!stored) return std::unexpected(CareerWorldError::content(std::move(stored.error())));

    records::CareerWorldRow row{std::move(slug), std::move(version), std::move(stored->hash),
                                std::move(stored->rel_path), util::now_rfc3339()};
    if (auto r = db::upsert_career_world(db, row); !r)
        return std::unexpected(CareerWorldError::db(std::move(r.error())));
    return row;
}

std::expected<std::vector<records::CareerWorldRow>, db::DbError> fetch_career_worlds(const db::Executor& db) {
    return db::fetch_career_worlds(db);
}

std::expected<std::optional<records::CareerWorldRow>, db::DbError> fetch_career_world(const db::Executor& db,
                                                                                      std::string_view slug) {
    // A slug that cannot be stored is an ordinary "no row", not an error, and costs no query.
    if (names_nothing_stored(slug)) return std::optional<records::CareerWorldRow>{};
    return db::fetch_career_world(db, slug);
}

} // namespace velmora::domain::career_worlds
