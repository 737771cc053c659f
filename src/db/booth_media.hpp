#pragma once
// The two image slots of a profession's booth (logo and advertisement): the
// statements that read, point and clear each slot's three columns.

#include <expected>
#include <optional>
#include <string_view>

#include "db/db.hpp"
#include "db/error.hpp"
#include "db/rows.hpp"

namespace velmora::db {

enum class MediaKind { Logo, Advertisement };

namespace sql {
// Each slot's columns are selected under the same three names, so one row
// reader serves both.
inline constexpr Sql kLogo{
    "SELECT logo_content_hash AS content_hash, logo_content_type AS content_type, logo_file_path AS file_path"
    " FROM professions WHERE slug = ?1",
    "SELECT logo_content_hash AS content_hash, logo_content_type AS content_type, logo_file_path AS file_path"
    " FROM professions WHERE slug = $1"};
inline constexpr Sql kAdvertisement{
    "SELECT ad_content_hash AS content_hash, ad_content_type AS content_type, ad_file_path AS file_path"
    " FROM professions WHERE slug = ?1",
    "SELECT ad_content_hash AS content_hash, ad_content_type AS content_type, ad_file_path AS file_path"
    " FROM professions WHERE slug = $1"};
// hash, content type, relative path, profession slug.
inline constexpr Sql kSetLogo{
    "UPDATE professions SET logo_content_hash = ?1, logo_content_type = ?2, logo_file_path = ?3 WHERE slug = ?4",
    "UPDATE professions SET logo_content_hash = $1, logo_content_type = $2, logo_file_path = $3 WHERE slug = $4"};
inline constexpr Sql kSetAdvertisement{
    "UPDATE professions SET ad_content_hash = ?1, ad_content_type = ?2, ad_file_path = ?3 WHERE slug = ?4",
    "UPDATE professions SET ad_content_hash = $1, ad_content_type = $2, ad_file_path = $3 WHERE slug = $4"};
inline constexpr Sql kClearLogo{
    "UPDATE professions SET logo_content_hash = NULL, logo_content_type = NULL, logo_file_path = NULL WHERE slug = ?1",
    "UPDATE professions SET logo_content_hash = NULL, logo_content_type = NULL, logo_file_path = NULL WHERE slug = $1"};
inline constexpr Sql kClearAdvertisement{
    "UPDATE professions SET ad_content_hash = NULL, ad_content_type = NULL, ad_file_path = NULL WHERE slug = ?1",
    "UPDATE professions SET ad_content_hash = NULL, ad_content_type = NULL, ad_file_path = NULL WHERE slug = $1"};
} // namespace sql

// The slot's three columns of the profession with this slug; none when the
// profession does not exist.
[[nodiscard]] std::expected<std::optional<MediaRow>, DbError> fetch_booth_media(const Executor& db,
                                                                                std::string_view slug, MediaKind kind);

// Point one image slot of a profession at a stored file (a missing
// profession changes nothing).
[[nodiscard]] std::expected<void, DbError> set_booth_media(const Executor& db, MediaKind kind, std::string_view slug,
                                                           std::string_view hash, std::string_view content_type,
                                                           std::string_view rel_path);

// Set the slot's three columns to NULL; the stored file is left alone.
[[nodiscard]] std::expected<void, DbError> clear_booth_media(const Executor& db, std::string_view slug, MediaKind kind);

} // namespace velmora::db
