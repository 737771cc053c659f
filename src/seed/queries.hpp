#pragma once
// The statements only the content seed runs, each in both dialects. The
// profession and career-world upserts it shares with the catalogue live in
// db/catalogue.hpp.

#include <expected>
#include <optional>
#include <string_view>

#include "db/db.hpp"
#include "db/rows.hpp"
#include "domain/dialogs.hpp"
#include "domain/halls.hpp"

namespace velmora::seed {

namespace sql {
// slug, title, floor, max_booths, description. Halls the content no longer
// names are left alone.
inline constexpr db::Sql kUpsertHall{
    "INSERT INTO halls (slug, title, floor, max_booths, description) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(slug) DO UPDATE SET title = excluded.title, floor = excluded.floor,"
    " max_booths = excluded.max_booths, description = excluded.description",
    "INSERT INTO halls (slug, title, floor, max_booths, description) VALUES ($1, $2, $3, $4, $5)"
    " ON CONFLICT(slug) DO UPDATE SET title = excluded.title, floor = excluded.floor,"
    " max_booths = excluded.max_booths, description = excluded.description"};

inline constexpr db::Sql kFindCareerWorld{
    "SELECT slug, version, content_hash, file_path, uploaded_at FROM career_worlds WHERE slug = ?1",
    "SELECT slug, version, content_hash, file_path, uploaded_at::text AS uploaded_at FROM career_worlds"
    " WHERE slug = $1"};

inline constexpr db::Sql kSetDialog{"UPDATE professions SET dialog = ?1 WHERE slug = ?2",
                                    "UPDATE professions SET dialog = $1 WHERE slug = $2"};

// hash, content type, relative path, profession slug.
inline constexpr db::Sql kSetLogoMedia{
    "UPDATE professions SET logo_content_hash = ?1, logo_content_type = ?2, logo_file_path = ?3 WHERE slug = ?4",
    "UPDATE professions SET logo_content_hash = $1, logo_content_type = $2, logo_file_path = $3 WHERE slug = $4"};
inline constexpr db::Sql kSetAdMedia{
    "UPDATE professions SET ad_content_hash = ?1, ad_content_type = ?2, ad_file_path = ?3 WHERE slug = ?4",
    "UPDATE professions SET ad_content_hash = $1, ad_content_type = $2, ad_file_path = $3 WHERE slug = $4"};
} // namespace sql

// Insert or update one hall by slug.
std::expected<void, db::DbError> upsert_hall(const db::Executor& db, const domain::halls::Hall& hall);

// The career_worlds row of exactly this slug, or none.
std::expected<std::optional<db::CareerWorldRow>, db::DbError> find_career_world(const db::Executor& db,
                                                                                std::string_view slug);

// Store the dialogue in the `dialog` column of the profession named by the
// dialogue's own slug.
std::expected<void, db::DbError> set_dialog(const db::Executor& db, const domain::dialogs::DialogTree& tree);

enum class MediaKind { Logo, Advertisement };

// Point one image slot of a profession at a stored file.
std::expected<void, db::DbError> set_booth_media(const db::Executor& db, MediaKind kind, std::string_view slug,
                                                 std::string_view hash, std::string_view content_type,
                                                 std::string_view rel_path);

} // namespace velmora::seed
