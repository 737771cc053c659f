/*
 * Turns result rows into typed records one column at a time, then derives an account view from a
 * user record and an image reference from a media record. The readers share a macro that leaves
 * the function at the first getter that fails, so the order of the reads picks the reported error
 * and a half-filled record never reaches the caller. A reader's signature fits convert_rows, which
 * applies it to a whole fetch. Nothing is kept between calls.
 */
#include "db/rows.hpp"

#include <utility>

namespace velmora::db {

// Assign one field from a getter's result, or leave with its error.
#define VELMORA_READ(target, expr)                                                                                     \
    do {                                                                                                               \
        auto v_ = (expr);                                                                                              \
        if (!v_) return std::unexpected(std::move(v_.error()));                                                        \
        target = std::move(*v_);                                                                                       \
    } while (0)

// Only role_slug may be NULL; a NULL in another column, last_login_at included, fails the whole
// row.
std::expected<UserRow, DbError> read_user_row(const Row& row) {
    UserRow r;
    VELMORA_READ(r.user_id, row.text("user_id"));
    VELMORA_READ(r.username, row.text("username"));
    VELMORA_READ(r.blocked, row.flag("blocked"));
    VELMORA_READ(r.created_at, row.text("created_at"));
    VELMORA_READ(r.last_login_at, row.text("last_login_at"));
    VELMORA_READ(r.role_slug, row.opt_text("role_slug"));
    return r;
}

namespace {

// The columns of a profession up to its media hashes, in the order the
// record lists them (the first column that fails decides the error).
[[nodiscard]] std::expected<void, DbError> read_profession_columns(const Row& row, ProfessionRow& r) {
    VELMORA_READ(r.slug, row.text("slug"));
    VELMORA_READ(r.title, row.text("title"));
    VELMORA_READ(r.description, row.text("description"));
    // stats must hold JSON, while a NULL reward or riasec is kept as an empty optional.
    VELMORA_READ(r.stats, row.json_text("stats"));
    VELMORA_READ(r.reward, row.opt_json_text("reward"));
    VELMORA_READ(r.career_world_scene_slug, row.opt_text("career_world_scene_slug"));
    VELMORA_READ(r.riasec, row.opt_json_text("riasec"));
    VELMORA_READ(r.booth_x, row.opt_f64("booth_x"));
    VELMORA_READ(r.booth_y, row.opt_f64("booth_y"));
    VELMORA_READ(r.booth_z, row.opt_f64("booth_z"));
    VELMORA_READ(r.booth_rot_y, row.opt_f64("booth_rot_y"));
    VELMORA_READ(r.booth_avatar_id, row.opt_text("booth_avatar_id"));
    VELMORA_READ(r.logo_content_hash, row.opt_text("logo_content_hash"));
    VELMORA_READ(r.ad_content_hash, row.opt_text("ad_content_hash"));
    return {};
}

} // namespace

std::expected<ProfessionRow, DbError> read_profession_row(const Row& row) {
    ProfessionRow r;
    // The helper's success carries no value, so VELMORA_READ, which moves a value into a target,
    // cannot wrap this call; its error is passed on by hand.
    if (auto read = read_profession_columns(row, r); !read) return std::unexpected(std::move(read.error()));
    VELMORA_READ(r.hall_slug, row.opt_text("hall_slug"));
    return r;
}

std::expected<ProfessionDetailRow, DbError> read_profession_detail_row(const Row& row) {
    ProfessionDetailRow r;
    // The dialogue sits between the media hashes and the hall, which decides
    // which error comes first.
    if (auto read = read_profession_columns(row, r.base); !read) return std::unexpected(std::move(read.error()));
    VELMORA_READ(r.dialog, row.opt_json_text("dialog"));
    VELMORA_READ(r.base.hall_slug, row.opt_text("hall_slug"));
    return r;
}

// NULL is accepted in all three columns, so a row for an empty slot still reads as a success;
// media_from_row then decides whether there is an image.
std::expected<MediaRow, DbError> read_media_row(const Row& row) {
    MediaRow r;
    VELMORA_READ(r.content_hash, row.opt_text("content_hash"));
    VELMORA_READ(r.content_type, row.opt_text("content_type"));
    VELMORA_READ(r.file_path, row.opt_text("file_path"));
    return r;
}

std::expected<records::CareerWorldRow, DbError> read_career_world_row(const Row& row) {
    records::CareerWorldRow r;
    VELMORA_READ(r.slug, row.text("slug"));
    VELMORA_READ(r.version, row.text("version"));
    VELMORA_READ(r.content_hash, row.text("content_hash"));
    VELMORA_READ(r.file_path, row.text("file_path"));
    VELMORA_READ(r.uploaded_at, row.text("uploaded_at"));
    return r;
}

std::expected<HallRow, DbError> read_hall_row(const Row& row) {
    HallRow r;
    VELMORA_READ(r.slug, row.text("slug"));
    VELMORA_READ(r.title, row.text("title"));
    // i32 takes INT2 or INT4 on PostgreSQL, so an INT8 expression selected as floor or max_booths
    // needs a cast.
    VELMORA_READ(r.floor, row.i32("floor"));
    VELMORA_READ(r.max_booths, row.i32("max_booths"));
    VELMORA_READ(r.description, row.text("description"));
    return r;
}

#undef VELMORA_READ

UserView user_view_from_row(UserRow row) {
    std::vector<std::string> slugs;
    // The comparison is exact: "admin" is passed on to primary_role, while "Admin", an unknown
    // slug or an absent one leaves the list empty.
    if (row.role_slug && (*row.role_slug == "teacher" || *row.role_slug == "admin")) slugs.push_back(*row.role_slug);
    UserView v;
    v.user_id = std::move(row.user_id);
    v.username = std::move(row.username);
    v.role = primary_role(slugs);
    v.blocked = row.blocked;
    v.created_at = std::move(row.created_at);
    v.last_login_at = std::move(row.last_login_at);
    return v;
}

std::optional<UserView> find_user_by_id(std::vector<UserView> users, std::string_view user_id) {
    // The vector is the function's own copy, so the match can be moved out without touching the
    // caller's list.
    for (auto& u : users)
        if (u.user_id == user_id) return std::move(u);
    return std::nullopt;
}

std::optional<MediaRef> media_from_row(MediaRow row) {
    auto filled = [](const std::optional<std::string>& s) { return s && !s->empty(); };
    // One gap drops the whole image: a hash and a type with an empty path give none. The check
    // also guards the dereferences below.
    if (!filled(row.content_hash) || !filled(row.content_type) || !filled(row.file_path)) return std::nullopt;
    return MediaRef{std::move(*row.content_hash), std::move(*row.content_type), std::move(*row.file_path)};
}

} // namespace velmora::db
