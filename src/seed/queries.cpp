/*
 * Binds domain values to the seed's statements and runs each as a single call on the given
 * executor. Values are bound by position, so the order in each argument list has to match the
 * placeholders of its statement in both dialects. A database error is handed on to the caller as
 * it came.
 */
#include "seed/queries.hpp"

#include <exception>
#include <string>
#include <utility>

#include "json/writer.hpp"

namespace velmora::seed {

std::expected<void, db::DbError> upsert_hall(const db::Executor& db, const domain::halls::Hall& hall) {
    auto r = db.execute(sql::kUpsertHall, {hall.slug, hall.title, static_cast<int>(hall.floor),
                                           static_cast<int>(hall.max_booths), hall.description});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<std::optional<db::CareerWorldRow>, db::DbError> find_career_world(const db::Executor& db,
                                                                                std::string_view slug) {
    auto row = db.fetch_optional(sql::kFindCareerWorld, {slug});
    if (!row) return std::unexpected(std::move(row.error()));
    // No row is a success holding an empty optional; only a failed query or a row that does not
    // decode is an error.
    if (!*row) return std::nullopt;
    auto decoded = db::read_career_world_row(**row);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::move(*decoded);
}

std::expected<void, db::DbError> set_dialog(const db::Executor& db, const domain::dialogs::DialogTree& tree) {
    // SQLite keeps the record's own key order (slug, start, nodes); the
    // PostgreSQL column is JSONB and gets the document as a value.
    std::string text;
    // Serialising may throw, while callers expect failures as values, so an exception becomes a
    // DbError and the statement is not run.
    try {
        text = db.is_sqlite() ? domain::dialogs::dialog_tree_to_json(tree)
                              : json::to_json(domain::dialogs::dialog_tree_to_value(tree));
    } catch (const std::exception& ex) {
        return std::unexpected(db::DbError::json(ex.what()));
    }
    auto r = db.execute(sql::kSetDialog, {db::Param::json(std::move(text)), tree.slug});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<void, db::DbError> set_booth_media(const db::Executor& db, MediaKind kind, std::string_view slug,
                                                 std::string_view hash, std::string_view content_type,
                                                 std::string_view rel_path) {
    const db::Sql& statement = kind == MediaKind::Logo ? sql::kSetLogoMedia : sql::kSetAdMedia;
    // The slug is bound last, for the WHERE clause, though it comes first among the string
    // parameters. All four are string views, so a swapped pair would still compile.
    auto r = db.execute(statement, {hash, content_type, rel_path, slug});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

} // namespace velmora::seed
