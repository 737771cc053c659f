#pragma once
// Staff accounts: creation, role changes and blocking, with the safeguards
// that keep at least one usable admin; and the first admin account taken
// from the environment at start-up. Pupils have no accounts.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/error.hpp"
#include "auth/password.hpp"
#include "db/error.hpp"
#include "db/users.hpp"
#include "domain/rule_error.hpp"
#include "util/time.hpp"

namespace velmora::db {
class Db;
class Executor;
} // namespace velmora::db

namespace velmora::domain::users {

using records::UserView;

enum class UserErrorKind { Forbidden, BadRequest, NotFound, Conflict, Db, Auth };

class UserError : public TextDbOrAuthError<UserErrorKind, UserErrorKind::Db, UserErrorKind::Auth> {
public:
    using TextDbOrAuthError::TextDbOrAuthError;

    static UserError forbidden(std::string t) { return UserError(Kind::Forbidden, std::move(t)); }
    static UserError bad_request(std::string t) { return UserError(Kind::BadRequest, std::move(t)); }
    static UserError not_found(std::string t) { return UserError(Kind::NotFound, std::move(t)); }
    static UserError conflict(std::string t) { return UserError(Kind::Conflict, std::move(t)); }
};

// Account timestamps use the one stored form of every timestamp.
using util::format_rfc3339;
using util::now_rfc3339;

// "admin" if any slug is "admin", else "teacher" if any is "teacher", else "student".
inline std::string primary_role(const std::vector<std::string>& slugs) { return db::primary_role(slugs); }

// Every account, most recently logged-in first.
[[nodiscard]] std::expected<std::vector<UserView>, UserError> list_users(const db::Db& db);

// A new teacher or admin account; shared by the admin API and the bootstrap.
[[nodiscard]] std::expected<UserView, UserError> create_account(const db::Db& db, auth::PasswordHasher& passwords,
                                                                std::string_view username, std::string_view password,
                                                                std::string_view role);

// The view of the account with exactly this id; NotFound "user not found".
[[nodiscard]] std::expected<UserView, UserError> get_user(const db::Db& db, std::string_view user_id);

// Changes an account's role on behalf of the admin `caller_user_id`.
[[nodiscard]] std::expected<UserView, UserError> set_user_role(const db::Db& db, std::string_view caller_user_id,
                                                               std::string_view user_id, std::string_view role);

// Blocks or unblocks an account on behalf of the admin `caller_user_id`.
[[nodiscard]] std::expected<UserView, UserError> set_user_blocked(const db::Db& db, std::string_view caller_user_id,
                                                                  std::string_view user_id, bool blocked);

// True when the account is not blocked and fewer than two unblocked admins
// exist, i.e. taking its admin rights away would leave no usable admin.
[[nodiscard]] std::expected<bool, db::DbError> is_last_unblocked_admin(const db::Executor& db,
                                                                       std::string_view user_id);

// Creates or promotes the first admin account from the configured
// BOOTSTRAP_ADMIN_USERNAME and BOOTSTRAP_ADMIN_PASSWORD (std::nullopt: the
// variable is unset). A blank name or a missing password skips it with a
// log line.
[[nodiscard]] std::expected<void, UserError> bootstrap_admin(const db::Db& db, auth::PasswordHasher& passwords,
                                                             std::optional<std::string_view> username,
                                                             std::optional<std::string_view> password);

} // namespace velmora::domain::users
