#pragma once
// The named row records, read by column name, and the conversions that do not
// need the catalogue records.
//
// A statement that yields one of these records must select every field's
// column under exactly that name (an alias is enough), in any order; further
// columns are ignored. Forms per dialect (see row.hpp for the getters):
// texts are TEXT; flags INTEGER (non-zero true) on SQLite and BOOLEAN on
// PostgreSQL; coordinates REAL / DOUBLE PRECISION; stored JSON is TEXT
// holding JSON on SQLite and JSONB on PostgreSQL, kept here as its JSON text
// either way; times are TEXT (PostgreSQL's TIMESTAMPTZ `uploaded_at` must be
// selected as "uploaded_at::text AS uploaded_at").

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/row.hpp"
#include "db/users.hpp"
#include "records/career_worlds.hpp"

namespace velmora::db {

struct UserRow {
    std::string user_id;
    std::string username;
    bool blocked = false;
    std::string created_at;
    std::string last_login_at;
    std::optional<std::string> role_slug;
};

// One profession of a list; the dialogue is never selected by lists.
struct ProfessionRow {
    std::string slug;
    std::string title;
    std::string description;
    std::string stats; // JSON text
    std::optional<std::string> reward; // JSON text
    std::optional<std::string> career_world_scene_slug;
    std::optional<std::string> riasec; // JSON text
    std::optional<double> booth_x;
    std::optional<double> booth_y;
    std::optional<double> booth_z;
    std::optional<double> booth_rot_y;
    std::optional<std::string> booth_avatar_id;
    std::optional<std::string> logo_content_hash;
    std::optional<std::string> ad_content_hash;
    std::optional<std::string> hall_slug;
};

// One profession with its dialogue (the single-profession read).
struct ProfessionDetailRow {
    ProfessionRow base;
    std::optional<std::string> dialog; // JSON text
};

// One image slot of a booth; the statement selects the slot's three columns
// as content_hash, content_type and file_path.
struct MediaRow {
    std::optional<std::string> content_hash;
    std::optional<std::string> content_type;
    std::optional<std::string> file_path;
};

// A booth slot's stored image; all three texts non-empty.
struct MediaRef {
    std::string content_hash;
    std::string content_type;
    std::string file_path;

    friend bool operator==(const MediaRef&, const MediaRef&) = default;
};

// One scene package record (slug, version, content_hash, file_path,
// uploaded_at; all text); also what the career-world upsert writes and the
// career-world routes answer with.
using CareerWorldRow = records::CareerWorldRow;

struct HallRow {
    std::string slug;
    std::string title;
    std::int32_t floor = 0;
    std::int32_t max_booths = 0;
    std::string description;
};

// Readers: the record, or DbError::Driver naming the first column that is
// missing, NULL where not allowed, or of another type.
[[nodiscard]] std::expected<UserRow, DbError> read_user_row(const Row& row);
[[nodiscard]] std::expected<ProfessionRow, DbError> read_profession_row(const Row& row);
[[nodiscard]] std::expected<ProfessionDetailRow, DbError> read_profession_detail_row(const Row& row);
[[nodiscard]] std::expected<MediaRow, DbError> read_media_row(const Row& row);
[[nodiscard]] std::expected<records::CareerWorldRow, DbError> read_career_world_row(const Row& row);
[[nodiscard]] std::expected<HallRow, DbError> read_hall_row(const Row& row);

// The account with its single role: "teacher" or "admin" when the slug is
// exactly that, "student" otherwise (also when absent).
UserView user_view_from_row(UserRow row);
// The first view with exactly this id (byte for byte), or none.
std::optional<UserView> find_user_by_id(std::vector<UserView> users, std::string_view user_id);

// The image when hash, type and path are all present and non-empty.
std::optional<MediaRef> media_from_row(MediaRow row);

} // namespace velmora::db
