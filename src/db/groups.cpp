/*
 * Stores and reads the rows of the groups table. Each function binds its values to one of the
 * statements below, runs it through the Db it is given and passes a failure on as a DbError. The
 * two list queries go through fetch_groups, while group_by_id fetches its single row itself; both
 * routes end in the same decode, so every SELECT has to deliver the columns decode asks for by
 * name.
 */
#include "db/groups.hpp"

#include "db/db.hpp"
#include "util/unicode.hpp"

namespace velmora::db {

namespace unicode = util::unicode;

namespace {

namespace sql {

inline constexpr Sql kInsertGroup{"INSERT INTO groups (id, name, created_by, created_at) VALUES (?1, ?2, ?3, ?4)",
                                  "INSERT INTO groups (id, name, created_by, created_at) VALUES ($1, $2, $3, $4)"};

// Has no placeholder, so a single text is enough for both dialects.
inline constexpr Sql kAllGroups{"SELECT id, name, created_by, created_at FROM groups ORDER BY created_at DESC"};

inline constexpr Sql kGroupsCreatedBy{
    "SELECT id, name, created_by, created_at FROM groups WHERE created_by = ?1 ORDER BY created_at DESC",
    "SELECT id, name, created_by, created_at FROM groups WHERE created_by = $1 ORDER BY created_at DESC"};

inline constexpr Sql kGroupById{"SELECT id, name, created_by, created_at FROM groups WHERE id = ?1",
                                "SELECT id, name, created_by, created_at FROM groups WHERE id = $1"};

} // namespace sql

// Each pair ties a column name to the member it fills. A new text column needs a pair here and its
// name in all three SELECT lists; the first column that cannot be read ends the decoding with its
// error.
[[nodiscard]] std::expected<GroupRow, DbError> decode(const Row& r) {
    GroupRow out;
    for (auto [name, member] :
         {std::pair{"id", &GroupRow::id}, std::pair{"name", &GroupRow::name},
          std::pair{"created_by", &GroupRow::created_by}, std::pair{"created_at", &GroupRow::created_at}}) {
        auto v = r.text(name);
        if (!v) return std::unexpected(std::move(v.error()));
        out.*member = std::move(*v);
    }
    return out;
}

[[nodiscard]] std::expected<std::vector<GroupRow>, DbError> fetch_groups(const Db& db, const Sql& sql,
                                                                         const Params& params) {
    return convert_rows<GroupRow>(db.fetch_all(sql, params), decode);
}

} // namespace

std::expected<void, DbError> insert_group(const Db& db, const GroupRow& row) {
    auto n = db.execute(sql::kInsertGroup, {row.id, row.name, row.created_by, row.created_at});
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
}

std::expected<std::vector<GroupRow>, DbError> all_groups(const Db& db) { return fetch_groups(db, sql::kAllGroups, {}); }

std::expected<std::vector<GroupRow>, DbError> groups_created_by(const Db& db, std::string_view user_id) {
    return fetch_groups(db, sql::kGroupsCreatedBy, {user_id});
}

std::expected<std::optional<GroupRow>, DbError> group_by_id(const Db& db, std::string_view id) {
    std::string_view trimmed = unicode::trim(id);
    if (trimmed.empty()) return std::nullopt;
    // A failed read, no row and a found row stay three separate outcomes: error, empty optional
    // and decoded class.
    auto row = db.fetch_optional(sql::kGroupById, {trimmed});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto g = decode(**row);
    if (!g) return std::unexpected(std::move(g.error()));
    return std::move(*g);
}

} // namespace velmora::db
