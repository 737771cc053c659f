/*
 * Turns requests about staff accounts into fixed SQL statements and turns the rows that come back
 * into plain values. Statements that differ between the databases carry the SQLite text first and
 * the PostgreSQL text second. Functions that take an id or a name trim it, settle blank input
 * without touching the database, bind the rest as parameters and pass a database error up
 * unchanged. Nothing is kept between calls. Changing roles under the last-admin rule takes several
 * calls inside one transaction: first the lock, then the count, then the change.
 */
#include "db/users.hpp"

#include <algorithm>

#include "db/db.hpp"
#include "util/unicode.hpp"

namespace velmora::db {

namespace unicode = util::unicode;

namespace {

namespace sql {

// The reader takes these columns by position, so their order here must match the indexes 0 to 3 in
// find_user_by_username.
inline constexpr Sql kFindUserByUsername{"SELECT user_id, username, password_hash, blocked\n"
                                         "        FROM users WHERE username = ?1 COLLATE NOCASE",
                                         "SELECT user_id, username, password_hash, blocked\n"
                                         "        FROM users WHERE LOWER(username) = LOWER($1)"};

// The subquery yields at most one slug per account, the highest ranking one, so an account with
// several roles still gives one row. For an account holding teacher and admin the ranks are 1 and
// 0, and 'admin' wins. An account without roles gets NULL. The ranking must stay in step with
// primary_role, which folds the slug afterwards.
inline constexpr Sql kListUserRows{"SELECT u.user_id, u.username, u.blocked,\n"
                                   "       u.created_at, u.last_login_at,\n"
                                   "       (\n"
                                   "         SELECT r.slug FROM user_roles ur\n"
                                   "         JOIN roles r ON r.id = ur.role_id\n"
                                   "         WHERE ur.user_id = u.user_id\n"
                                   "         ORDER BY CASE r.slug\n"
                                   "           WHEN 'admin' THEN 0\n"
                                   "           WHEN 'teacher' THEN 1\n"
                                   "           ELSE 2\n"
                                   "         END\n"
                                   "         LIMIT 1\n"
                                   "       ) AS role_slug\n"
                                   "FROM users u\n"
                                   "ORDER BY u.last_login_at DESC, u.user_id ASC"};

inline constexpr Sql kUserIsBlocked{"SELECT blocked FROM users WHERE user_id = ?1",
                                    "SELECT blocked FROM users WHERE user_id = $1"};

inline constexpr Sql kUserRoleSlugs{"SELECT r.slug FROM user_roles ur\n"
                                    "        JOIN roles r ON r.id = ur.role_id\n"
                                    "        WHERE ur.user_id = ?1",
                                    "SELECT r.slug FROM user_roles ur\n"
                                    "        JOIN roles r ON r.id = ur.role_id\n"
                                    "        WHERE ur.user_id = $1"};

inline constexpr Sql kDeleteUserRoles{"DELETE FROM user_roles WHERE user_id = ?1",
                                      "DELETE FROM user_roles WHERE user_id = $1"};

// The role id is looked up by the SELECT, so a slug that names no role selects nothing and inserts
// nothing, without an error. It has no clause for a role already held and so relies on the delete
// that runs before it.
inline constexpr Sql kInsertUserRole{"INSERT INTO user_roles (user_id, role_id)\n"
                                     "        SELECT ?1, id FROM roles WHERE slug = ?2",
                                     "INSERT INTO user_roles (user_id, role_id)\n"
                                     "        SELECT $1, id FROM roles WHERE slug = $2"};

// Both forms skip a pair that is already present, so granting the same role twice succeeds and
// leaves one row. The PostgreSQL form needs a unique constraint or index on (user_id, role_id).
inline constexpr Sql kGrantUserRole{"INSERT OR IGNORE INTO user_roles (user_id, role_id)\n"
                                    "        SELECT ?1, id FROM roles WHERE slug = ?2",
                                    "INSERT INTO user_roles (user_id, role_id)\n"
                                    "        SELECT $1, id FROM roles WHERE slug = $2\n"
                                    "        ON CONFLICT (user_id, role_id) DO NOTHING"};

// The fourth parameter is used twice, which gives both timestamps the same value. The blocked
// literal differs because the column is compared with a number on SQLite and a boolean on
// PostgreSQL.
inline constexpr Sql kInsertUser{
    "INSERT INTO users (user_id, username, password_hash, blocked, created_at, last_login_at)\n"
    "        VALUES (?1, ?2, ?3, 0, ?4, ?4)",
    "INSERT INTO users (user_id, username, password_hash, blocked, created_at, last_login_at)\n"
    "        VALUES ($1, $2, $3, FALSE, $4, $4)"};

// The new value is bound first and the id second, the reverse of the C++ argument order.
inline constexpr Sql kUpdateUserBlocked{"UPDATE users SET blocked = ?1 WHERE user_id = ?2",
                                        "UPDATE users SET blocked = $1 WHERE user_id = $2"};

// Counts role rows, not accounts; as a user and role pair occurs once, each admin adds one.
inline constexpr Sql kCountUnblockedAdmins{"SELECT COUNT(*) FROM user_roles ur\n"
                                           "        JOIN roles r ON r.id = ur.role_id\n"
                                           "        JOIN users u ON u.user_id = ur.user_id\n"
                                           "        WHERE r.slug = 'admin' AND u.blocked = 0",
                                           "SELECT COUNT(*)::bigint FROM user_roles ur\n"
                                           "        JOIN roles r ON r.id = ur.role_id\n"
                                           "        JOIN users u ON u.user_id = ur.user_id\n"
                                           "        WHERE r.slug = 'admin' AND u.blocked = FALSE"};

// Advisory locks belong to the database, so one fixed key, used for nothing
// else, serves every process on it.
inline constexpr Sql kLockAdminChanges{"SELECT pg_advisory_xact_lock(7163263442706211617)"};

inline constexpr Sql kUpdateLastLogin{"UPDATE users SET last_login_at = ?1 WHERE user_id = ?2",
                                      "UPDATE users SET last_login_at = $1 WHERE user_id = $2"};

} // namespace sql

// Moves the error out of a failed result so that it can be returned from a function with another
// value type. Call it only after the result has tested false; the result's error is spent
// afterwards.
template <class T> std::unexpected<DbError> fail(std::expected<T, DbError>& r) {
    return std::unexpected(std::move(r.error()));
}

} // namespace

// The order of the tests sets the precedence, not the order of the slugs: {"teacher", "admin"}
// gives "admin". An unrecognised slug counts for nothing, so a list holding only such slugs gives
// "student".
std::string primary_role(const std::vector<std::string>& slugs) {
    auto has = [&](std::string_view s) { return std::find(slugs.begin(), slugs.end(), s) != slugs.end(); };
    if (has("admin")) return "admin";
    if (has("teacher")) return "teacher";
    return "student";
}

std::expected<std::optional<UserCredentials>, DbError> find_user_by_username(const Executor& db,
                                                                             std::string_view username) {
    std::string_view name = unicode::trim(username);
    if (name.empty()) return std::nullopt;
    auto row = db.fetch_optional(sql::kFindUserByUsername, {name});
    if (!row) return fail(row);
    // Three outcomes stay apart: an error means the query failed, an empty optional means no such
    // account, and a value is the account found.
    if (!*row) return std::nullopt;
    const Row& r = **row;
    auto id = r.text(std::size_t{0});
    if (!id) return fail(id);
    auto stored = r.text(std::size_t{1});
    if (!stored) return fail(stored);
    auto hash = r.text(std::size_t{2});
    if (!hash) return fail(hash);
    auto blocked = r.flag(std::size_t{3});
    if (!blocked) return fail(blocked);
    return UserCredentials{std::move(*id), std::move(*stored), std::move(*hash), *blocked};
}

// Goes through the full lookup so that trimming and case matching are the same as at login. A
// blank name therefore counts as not existing.
std::expected<bool, DbError> username_exists(const Executor& db, std::string_view username) {
    auto found = find_user_by_username(db, username);
    if (!found) return fail(found);
    return found->has_value();
}

std::expected<std::vector<UserView>, DbError> list_user_rows(const Db& db) {
    auto rows = db.fetch_all(sql::kListUserRows);
    if (!rows) return fail(rows);
    std::vector<UserView> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
        auto id = r.text("user_id");
        if (!id) return fail(id);
        auto name = r.text("username");
        if (!name) return fail(name);
        auto blocked = r.flag("blocked");
        if (!blocked) return fail(blocked);
        auto created = r.text("created_at");
        if (!created) return fail(created);
        auto last = r.text("last_login_at");
        if (!last) return fail(last);
        // Read as optional because the subquery gives NULL for an account without roles; the list
        // then stays empty and primary_role answers "student".
        auto slug = r.opt_text("role_slug");
        if (!slug) return fail(slug);
        std::vector<std::string> slugs;
        if (*slug) slugs.push_back(std::move(**slug));
        out.push_back(UserView{std::move(*id), std::move(*name), primary_role(slugs), *blocked, std::move(*created),
                               std::move(*last)});
    }
    return out;
}

std::expected<bool, DbError> user_is_blocked(const Executor& db, std::string_view user_id) {
    std::string_view id = unicode::trim(user_id);
    if (id.empty()) return false;
    auto row = db.fetch_optional(sql::kUserIsBlocked, {id});
    if (!row) return fail(row);
    // A missing account answers the same as an unblocked one, so false does not prove that the
    // account exists.
    if (!*row) return false;
    auto blocked = (*row)->flag(std::size_t{0});
    if (!blocked) return fail(blocked);
    return *blocked;
}

// Fetches the slugs in no particular order and leaves the ranking to primary_role.
std::expected<std::string, DbError> user_role_slug(const Executor& db, std::string_view user_id) {
    std::string_view id = unicode::trim(user_id);
    if (id.empty()) return std::string("student");
    auto rows = db.fetch_all(sql::kUserRoleSlugs, {id});
    if (!rows) return fail(rows);
    std::vector<std::string> slugs;
    slugs.reserve(rows->size());
    for (const Row& r : *rows) {
        auto s = r.text(std::size_t{0});
        if (!s) return fail(s);
        slugs.push_back(std::move(*s));
    }
    return primary_role(slugs);
}

std::expected<void, DbError> replace_user_role(const Transaction& tx, std::string_view user_id,
                                               std::string_view role_slug) {
    std::string_view id = unicode::trim(user_id);
    std::string_view slug = unicode::trim(role_slug);
    // A blank slug returns success before the delete, so the existing roles stay. This differs
    // from a slug that names no role, which gets past this test and has the roles removed.
    if (id.empty() || slug.empty()) return {};
    // The delete must come first, or giving an account a role it already holds would collide with
    // the existing row. If the insert then fails, only the caller's rollback brings the old roles
    // back.
    if (auto r = tx.execute(sql::kDeleteUserRoles, {id}); !r) return fail(r);
    if (auto r = tx.execute(sql::kInsertUserRole, {id, slug}); !r) return fail(r);
    return {};
}

// Call this before count_unblocked_admins in the same transaction. A count taken before the wait
// could be out of date once the lock is granted, and two transactions could each see two admins
// and each remove one.
std::expected<void, DbError> serialise_admin_changes(const Transaction& tx) {
    if (tx.is_sqlite()) return {}; // BEGIN IMMEDIATE holds the database's write lock
    if (auto r = tx.execute(sql::kLockAdminChanges); !r) return fail(r);
    return {};
}

// One statement does the work, so no transaction is required. Success does not show that a role
// was added: the slug may be unknown or the role already held.
std::expected<void, DbError> grant_user_role(const Executor& db, std::string_view user_id, std::string_view role_slug) {
    std::string_view id = unicode::trim(user_id);
    std::string_view slug = unicode::trim(role_slug);
    if (id.empty() || slug.empty()) return {};
    if (auto r = db.execute(sql::kGrantUserRole, {id, slug}); !r) return fail(r);
    return {};
}

std::expected<void, DbError> insert_user(const Executor& db, std::string_view user_id, std::string_view username,
                                         std::string_view password_hash, std::string_view now) {
    std::string_view id = unicode::trim(user_id);
    std::string_view name = unicode::trim(username);
    // Here blank input is an error, not a quiet success, because the caller expects an account to
    // exist afterwards. The hash is bound exactly as given, without trimming. No role is assigned,
    // so the account reads as "student" until one is granted.
    if (id.empty() || name.empty() || password_hash.empty())
        return std::unexpected(DbError::message("missing user fields"));
    if (auto r = db.execute(sql::kInsertUser, {id, name, password_hash, now}); !r) return fail(r);
    return {};
}

std::expected<bool, DbError> update_user_blocked(const Executor& db, std::string_view user_id, bool blocked) {
    std::string_view id = unicode::trim(user_id);
    if (id.empty()) return false;
    auto n = db.execute(sql::kUpdateUserBlocked, {blocked, id});
    if (!n) return fail(n);
    // Zero matched rows means that no account has this id.
    return *n > 0;
}

std::expected<std::int64_t, DbError> count_unblocked_admins(const Executor& db) {
    auto row = db.fetch_one(sql::kCountUnblockedAdmins);
    if (!row) return fail(row);
    // COUNT gives one row even when nothing matches, so having no admins arrives here as 0, not as
    // a missing row. An error in reading the column passes straight through.
    return row->i64(std::size_t{0});
}

// The number of matched rows is dropped, so an id without an account also reports success.
std::expected<void, DbError> update_last_login(const Db& db, std::string_view user_id, std::string_view now) {
    std::string_view id = unicode::trim(user_id);
    if (id.empty()) return {};
    if (auto r = db.execute(sql::kUpdateLastLogin, {now, id}); !r) return fail(r);
    return {};
}

} // namespace velmora::db
