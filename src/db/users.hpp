#pragma once
// Queries over the staff accounts: `users`, `roles` and `user_roles`.
// Every text argument is trimmed of Unicode white space before it is bound;
// a blank argument answers without running a statement.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/error.hpp"
#include "records/users.hpp"

namespace velmora::db {

// What a staff login needs of an account.
struct UserCredentials {
    std::string user_id;
    std::string username; // as stored, not as asked
    std::string password_hash;
    bool blocked = false;
};

using records::UserView;

// Folds role slugs into one role: "admin" if present, else "teacher", else
// "student" (also for none). Exact, case-sensitive comparison.
std::string primary_role(const std::vector<std::string>& slugs);

// The account whose name matches, ignoring case as the dialect's unique name
// index does (SQLite: ASCII letters only; PostgreSQL: LOWER()).
[[nodiscard]] std::expected<std::optional<UserCredentials>, DbError> find_user_by_username(const Executor& db,
                                                                                           std::string_view username);
[[nodiscard]] std::expected<bool, DbError> username_exists(const Executor& db, std::string_view username);

// Every account with its primary role, most recent login first, ties by id.
[[nodiscard]] std::expected<std::vector<UserView>, DbError> list_user_rows(const Db& db);

// False for a blank id and for an id without account.
[[nodiscard]] std::expected<bool, DbError> user_is_blocked(const Executor& db, std::string_view user_id);
// The account's primary role; "student" for a blank id or no roles.
[[nodiscard]] std::expected<std::string, DbError> user_role_slug(const Executor& db, std::string_view user_id);
// Gives the account exactly this one role, inside the caller's transaction:
// a change that may take admin rights away belongs in the transaction of the
// last-admin rule (domain::users), so there is no form of its own. A slug
// that names no role leaves the account without roles.
[[nodiscard]] std::expected<void, DbError> replace_user_role(const Transaction& tx, std::string_view user_id,
                                                             std::string_view role_slug);
// Adds a role unless the account holds it already; the other roles stay.
[[nodiscard]] std::expected<void, DbError> grant_user_role(const Executor& db, std::string_view user_id,
                                                           std::string_view role_slug);

// Inserts a new unblocked account whose created_at and last_login_at are both
// `now`. Message "missing user fields" for a blank id or name or empty hash.
[[nodiscard]] std::expected<void, DbError> insert_user(const Executor& db, std::string_view user_id,
                                                       std::string_view username, std::string_view password_hash,
                                                       std::string_view now);
// True when a row was matched (also when the value did not change).
[[nodiscard]] std::expected<bool, DbError> update_user_blocked(const Executor& db, std::string_view user_id,
                                                               bool blocked);
// Makes every other transaction that calls this wait until this one ends,
// whichever process on the database runs it: the check that an account is
// not the last unblocked admin and the change it allows must not interleave
// with another such pair. On SQLite the transaction's write lock, taken at
// its start, does this already; on PostgreSQL it is an advisory lock held
// until commit or rollback.
[[nodiscard]] std::expected<void, DbError> serialise_admin_changes(const Transaction& tx);
// Number of unblocked accounts holding the admin role.
[[nodiscard]] std::expected<std::int64_t, DbError> count_unblocked_admins(const Executor& db);
// Records a staff login; a blank id runs nothing.
[[nodiscard]] std::expected<void, DbError> update_last_login(const Db& db, std::string_view user_id,
                                                             std::string_view now);

} // namespace velmora::db
