/*
 * Runs the per-slot SQL that reads, points and clears a profession's image columns, picking the
 * statement by MediaKind and passing database errors up to the caller.
 */
#include "db/booth_media.hpp"

#include <utility>

namespace velmora::db {

std::expected<std::optional<MediaRow>, DbError> fetch_booth_media(const Executor& db, std::string_view slug,
                                                                  MediaKind kind) {
    auto row = db.fetch_optional(kind == MediaKind::Logo ? sql::kLogo : sql::kAdvertisement, {slug});
    if (!row) return std::unexpected(std::move(row.error()));
    // Empty means no row matched the slug; a profession whose slot columns are NULL still yields a
    // row and goes on to read_media_row.
    if (!*row) return std::nullopt;
    auto media = read_media_row(**row);
    if (!media) return std::unexpected(std::move(media.error()));
    return std::optional<MediaRow>(std::move(*media));
}

std::expected<void, DbError> set_booth_media(const Executor& db, MediaKind kind, std::string_view slug,
                                             std::string_view hash, std::string_view content_type,
                                             std::string_view rel_path) {
    const Sql& statement = kind == MediaKind::Logo ? sql::kSetLogo : sql::kSetAdvertisement;
    // Values follow the placeholder order, not the parameter order: slug comes last for the WHERE
    // clause. All four are string views, so the compiler would not catch a swap.
    auto r = db.execute(statement, {hash, content_type, rel_path, slug});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<void, DbError> clear_booth_media(const Executor& db, std::string_view slug, MediaKind kind) {
    // Repeating the clear writes the same NULLs again.
    auto r = db.execute(kind == MediaKind::Logo ? sql::kClearLogo : sql::kClearAdvertisement, {slug});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

} // namespace velmora::db
