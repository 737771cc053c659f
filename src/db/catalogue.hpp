#pragma once
// The catalogue: row conversions into professions and halls, and the
// stand-alone statements over `professions`, `career_worlds` and `halls`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/error.hpp"
#include "db/rows.hpp"
#include "records/dialogs.hpp"
#include "records/halls.hpp"
#include "records/professions.hpp"

namespace velmora::db {

using records::BoothPlacement;
using records::Hall;
using records::Profession;
using records::ProfessionRiasec;

// ---- conversions -----------------------------------------------------------

// A profession of a list (no dialogue). Stored JSON that does not read into
// its record is DbError::Json; the checks run stats, reward, RIASEC code.
[[nodiscard]] std::expected<Profession, DbError> profession_from_row(ProfessionRow row, Dialect dialect);
// The same with the dialogue (stats, reward, dialogue, RIASEC code).
[[nodiscard]] std::expected<Profession, DbError> profession_from_detail_row(ProfessionDetailRow row, Dialect dialect);

// The booth, when x, y and z are all present or the avatar id is non-empty.
// Missing coordinates are 0; the avatar id defaults to "a"; empty media
// hashes count as absent. Coordinates are narrowed to 32-bit floats.
std::optional<BoothPlacement> booth_from_columns(std::optional<double> booth_x, std::optional<double> booth_y,
                                                 std::optional<double> booth_z, std::optional<double> booth_rot_y,
                                                 std::optional<std::string> booth_avatar_id,
                                                 std::optional<std::string> logo_content_hash,
                                                 std::optional<std::string> ad_content_hash);

// The SQLite `riasec` text: NULL, blank or the text null is no code.
[[nodiscard]] std::expected<std::optional<ProfessionRiasec>, DbError> parse_json_column(
    std::optional<std::string> text);

// The five placement columns a profession write binds (as parameters 8 to
// 12): all absent without a booth. The media hashes are never among them.
struct BoothColumns {
    std::optional<double> booth_x, booth_y, booth_z, booth_rot_y;
    std::optional<std::string> booth_avatar_id;
};
BoothColumns booth_columns(const std::optional<BoothPlacement>& booth);

Hall hall_from_row(HallRow row);

// ---- statements --------------------------------------------------------------

namespace sql {
// The 13 parameters: slug, title, description, stats, reward,
// career_world_scene_slug, riasec, booth_x, booth_y, booth_z, booth_rot_y,
// booth_avatar_id, hall_slug. The dialogue, the booth media and the career
// world task are not touched, so re-seeding keeps them.
inline constexpr Sql kUpsertProfession{
    "INSERT INTO professions ( slug, title, description, stats, reward, career_world_scene_slug, riasec, booth_x,"
    " booth_y, booth_z, booth_rot_y, booth_avatar_id, hall_slug ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10,"
    " ?11, ?12, ?13) ON CONFLICT(slug) DO UPDATE SET title = excluded.title, description = excluded.description,"
    " stats = excluded.stats, reward = excluded.reward, career_world_scene_slug = excluded.career_world_scene_slug,"
    " riasec = excluded.riasec, booth_x = excluded.booth_x, booth_y = excluded.booth_y, booth_z = excluded.booth_z,"
    " booth_rot_y = excluded.booth_rot_y, booth_avatar_id = excluded.booth_avatar_id, hall_slug = excluded.hall_slug",
    "INSERT INTO professions ( slug, title, description, stats, reward, career_world_scene_slug, riasec, booth_x,"
    " booth_y, booth_z, booth_rot_y, booth_avatar_id, hall_slug ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10,"
    " $11, $12, $13) ON CONFLICT(slug) DO UPDATE SET title = excluded.title, description = excluded.description,"
    " stats = excluded.stats, reward = excluded.reward, career_world_scene_slug = excluded.career_world_scene_slug,"
    " riasec = excluded.riasec, booth_x = excluded.booth_x, booth_y = excluded.booth_y, booth_z = excluded.booth_z,"
    " booth_rot_y = excluded.booth_rot_y, booth_avatar_id = excluded.booth_avatar_id, hall_slug = excluded.hall_slug"};

// slug, version, content_hash, file_path, uploaded_at. PostgreSQL casts the
// RFC 3339 text to its TIMESTAMPTZ column.
inline constexpr Sql kUpsertCareerWorld{
    "INSERT INTO career_worlds ( slug, version, content_hash, file_path, uploaded_at ) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(slug) DO UPDATE SET version = excluded.version, content_hash = excluded.content_hash,"
    " file_path = excluded.file_path, uploaded_at = excluded.uploaded_at",
    "INSERT INTO career_worlds ( slug, version, content_hash, file_path, uploaded_at ) VALUES ($1, $2, $3, $4,"
    " $5::timestamptz) ON CONFLICT(slug) DO UPDATE SET version = excluded.version, content_hash ="
    " excluded.content_hash, file_path = excluded.file_path, uploaded_at = excluded.uploaded_at"};

inline constexpr Sql kFetchHalls{"SELECT slug, title, floor, max_booths, description FROM halls ORDER BY floor, slug"};

// slug, title, floor, max_booths, description. Halls the content no longer
// names are left alone.
inline constexpr Sql kUpsertHall{
    "INSERT INTO halls (slug, title, floor, max_booths, description) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(slug) DO UPDATE SET title = excluded.title, floor = excluded.floor,"
    " max_booths = excluded.max_booths, description = excluded.description",
    "INSERT INTO halls (slug, title, floor, max_booths, description) VALUES ($1, $2, $3, $4, $5)"
    " ON CONFLICT(slug) DO UPDATE SET title = excluded.title, floor = excluded.floor,"
    " max_booths = excluded.max_booths, description = excluded.description"};

// The list leaves the dialogue out: it is the one large column, and only
// the single-profession read needs it.
inline constexpr Sql kListProfessions{
    "SELECT slug, title, description, stats, reward, career_world_scene_slug, riasec, booth_x, booth_y, booth_z,"
    " booth_rot_y, booth_avatar_id, logo_content_hash, ad_content_hash, hall_slug FROM professions ORDER BY slug"};
inline constexpr Sql kSetDialog{"UPDATE professions SET dialog = ?1 WHERE slug = ?2",
                                "UPDATE professions SET dialog = $1 WHERE slug = $2"};
inline constexpr Sql kDeleteProfession{"DELETE FROM professions WHERE slug = ?1",
                                       "DELETE FROM professions WHERE slug = $1"};

inline constexpr Sql kFetchCareerWorlds{
    "SELECT slug, version, content_hash, file_path, uploaded_at FROM career_worlds ORDER BY slug",
    "SELECT slug, version, content_hash, file_path, uploaded_at::text AS uploaded_at FROM career_worlds"
    " ORDER BY slug"};
inline constexpr Sql kFetchCareerWorld{
    "SELECT slug, version, content_hash, file_path, uploaded_at FROM career_worlds WHERE slug = ?1",
    "SELECT slug, version, content_hash, file_path, uploaded_at::text AS uploaded_at FROM career_worlds"
    " WHERE slug = $1"};

inline constexpr Sql kFetchProfession{
    "SELECT slug, title, description, stats, reward, career_world_scene_slug, riasec, booth_x, booth_y, booth_z,"
    " booth_rot_y, booth_avatar_id, logo_content_hash, ad_content_hash, dialog, hall_slug FROM professions"
    " WHERE slug = ?1",
    "SELECT slug, title, description, stats, reward, career_world_scene_slug, riasec, booth_x, booth_y, booth_z,"
    " booth_rot_y, booth_avatar_id, logo_content_hash, ad_content_hash, dialog, hall_slug FROM professions"
    " WHERE slug = $1"};
} // namespace sql

// The 13 parameters of kUpsertProfession for this profession; DbError::Json
// when a JSON column value cannot be rendered.
[[nodiscard]] std::expected<Params, DbError> profession_upsert_params(const Profession& profession);

// Insert or replace one profession (every column of the statement, NULL
// included; dialogue and booth media stay).
[[nodiscard]] std::expected<void, DbError> upsert_profession(const Executor& db, const Profession& profession);
// Insert or replace one career-world record.
[[nodiscard]] std::expected<void, DbError> upsert_career_world(const Executor& db, const records::CareerWorldRow& row);
// Every hall, floor ascending, then slug.
[[nodiscard]] std::expected<std::vector<Hall>, DbError> fetch_halls(const Executor& db);
// The profession with exactly this slug, dialogue included; none when absent.
[[nodiscard]] std::expected<std::optional<Profession>, DbError> fetch_profession(const Executor& db,
                                                                                 std::string_view slug);
// Every profession without its dialogue, slug ascending.
[[nodiscard]] std::expected<std::vector<Profession>, DbError> fetch_professions(const Executor& db);
// Store the dialogue in the `dialog` column of the profession with this slug.
[[nodiscard]] std::expected<void, DbError> set_profession_dialog(const Executor& db, std::string_view slug,
                                                                 const records::DialogTree& tree);
// Delete the profession; answers the number of rows removed (0 or 1).
[[nodiscard]] std::expected<std::uint64_t, DbError> delete_profession(const Executor& db, std::string_view slug);

// Insert or update one hall by slug.
[[nodiscard]] std::expected<void, DbError> upsert_hall(const Executor& db, const Hall& hall);

// Every career-world record, slug ascending.
[[nodiscard]] std::expected<std::vector<records::CareerWorldRow>, DbError> fetch_career_worlds(const Executor& db);
// The career-world record of exactly this slug, or none.
[[nodiscard]] std::expected<std::optional<records::CareerWorldRow>, DbError> fetch_career_world(const Executor& db,
                                                                                                std::string_view slug);

} // namespace velmora::db
