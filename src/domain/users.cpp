#include "domain/users.hpp"

#include <chrono>

#include "auth/password.hpp"
#include "auth/random.hpp"
#include "db/db.hpp"
#include "db/news.hpp"
#include "domain/stored_text.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "log/log.hpp"

namespace velmora::domain::users {

namespace unicode = velmora::util::unicode;

namespace {

constexpr std::string_view log_target = "velmora::domain::users";
constexpr std::size_t max_username_chars = 64;
constexpr std::size_t min_password_chars = 8;

// Two admins acting at once must not be able to leave the system without an
// unblocked admin: each would see the other still counted. Every check that
// guards a loss of admin rights runs together with its change in one
// transaction that waits for every other such transaction, of this process
// and of any other server on the database (db::serialise_admin_changes), so
// the second change sees the first one's result. The database's lock is the
// only one: a lock of this process would add nothing the other servers
// respect. The waiting transactions each hold a pooled connection, but the
// change itself needs no other, so the holder always finishes.

// Tells every server on the database that the account's rights changed,
// when the transaction commits; a failed send fails the change with it.
[[nodiscard]] std::expected<void, UserError> announce_account_change(const db::Executor& tx, std::string_view id) {
    if (auto a = db::announce(tx, {db::News::Kind::AccountChanged, std::string(id)}); !a)
        return std::unexpected(UserError(a.error()));
    return {};
}

// Runs `change` (given the open transaction) after the checks of every
// earlier change that could take admin rights away have been committed or
// rolled back, and commits it when it succeeds.
template <class Change>
[[nodiscard]] std::expected<void, UserError> serialised_admin_change(const db::Db& db, Change&& change) {
    auto tx = db.begin();
    if (!tx) return std::unexpected(UserError(tx.error()));
    if (auto s = db::serialise_admin_changes(*tx); !s) return std::unexpected(UserError(s.error()));
    if (auto r = change(static_cast<const db::Transaction&>(*tx)); !r) return r;
    if (auto c = tx->commit(); !c) return std::unexpected(UserError(c.error()));
    return {};
}

[[nodiscard]] std::expected<void, UserError> ensure_user_exists(const db::Db& db, std::string_view user_id) {
    auto u = get_user(db, user_id);
    if (!u) return std::unexpected(u.error());
    return {};
}

} // namespace

std::expected<std::vector<UserView>, UserError> list_users(const db::Db& db) {
    auto rows = db::list_user_rows(db);
    if (!rows) return std::unexpected(UserError(rows.error()));
    return std::move(*rows);
}

std::expected<UserView, UserError> get_user(const db::Db& db, std::string_view user_id) {
    auto rows = db::list_user_rows(db);
    if (!rows) return std::unexpected(UserError(rows.error()));
    for (auto& view : *rows)
        if (view.user_id == user_id) return std::move(view);
    return std::unexpected(UserError::not_found("user not found"));
}

std::expected<UserView, UserError> create_account(const db::Db& db, auth::PasswordHasher& passwords,
                                                  std::string_view username, std::string_view password,
                                                  std::string_view role) {
    if (auto refusal = nul_refusal("username", username)) return std::unexpected(UserError::bad_request(*refusal));
    std::string_view name = unicode::trim(username);
    std::string r = util::ascii::lower(unicode::trim(role));
    if (name.empty() || unicode::char_count(name) > max_username_chars)
        return std::unexpected(UserError::bad_request("username must be 1–64 characters"));
    if (unicode::char_count(password) < min_password_chars)
        return std::unexpected(UserError::bad_request("password must be at least 8 characters"));
    if (r != "teacher" && r != "admin") return std::unexpected(UserError::bad_request("role must be teacher or admin"));

    auto exists = db::username_exists(db, name);
    if (!exists) return std::unexpected(UserError(exists.error()));
    if (*exists) return std::unexpected(UserError::conflict("username already taken"));

    auto id = auth::new_uuid_v4();
    if (!id) return std::unexpected(UserError(auth::AuthError::internal(id.error())));
    auto hash = passwords.hash_password(password);
    if (!hash) return std::unexpected(UserError(hash.error()));
    std::string now = now_rfc3339();

    // The account and its role together, or neither: a name taken by an
    // account without a role could not be made again.
    auto tx = db.begin();
    if (!tx) return std::unexpected(UserError(tx.error()));
    if (auto ins = db::insert_user(*tx, *id, name, *hash, now); !ins) {
        // Two creations of one name at once: the unique index refuses the second.
        if (ins.error().is_unique_violation()) return std::unexpected(UserError::conflict("username already taken"));
        return std::unexpected(UserError(ins.error()));
    }
    if (auto rr = db::replace_user_role(*tx, *id, r); !rr) return std::unexpected(UserError(rr.error()));
    if (auto c = tx->commit(); !c) {
        if (c.error().is_unique_violation()) return std::unexpected(UserError::conflict("username already taken"));
        return std::unexpected(UserError(c.error()));
    }
    return get_user(db, *id);
}

std::expected<bool, db::DbError> is_last_unblocked_admin(const db::Executor& db, std::string_view user_id) {
    auto blocked = db::user_is_blocked(db, user_id);
    if (!blocked) return std::unexpected(blocked.error());
    if (*blocked) return false; // a blocked account is never the last admin
    auto count = db::count_unblocked_admins(db);
    if (!count) return std::unexpected(count.error());
    return *count < 2;
}

std::expected<UserView, UserError> set_user_blocked(const db::Db& db, std::string_view caller_user_id,
                                                    std::string_view user_id, bool blocked) {
    std::string id(unicode::trim(user_id));
    if (id.empty()) return std::unexpected(UserError::bad_request("missing user_id"));
    if (auto e = ensure_user_exists(db, id); !e) return std::unexpected(e.error());
    auto set = [&](const db::Executor& on) -> std::expected<void, UserError> {
        auto updated = db::update_user_blocked(on, id, blocked);
        if (!updated) return std::unexpected(UserError(updated.error()));
        if (!*updated) return std::unexpected(UserError::not_found("user not found"));
        return {};
    };
    if (!blocked) {
        // Unblocking gives rights, never takes them: nothing to wait for.
        if (auto done = set(db); !done) return std::unexpected(done.error());
        return get_user(db, id);
    }
    if (id == caller_user_id) return std::unexpected(UserError::forbidden("cannot block yourself"));
    auto done = serialised_admin_change(db, [&](const db::Transaction& tx) -> std::expected<void, UserError> {
        auto role = db::user_role_slug(tx, id);
        if (!role) return std::unexpected(UserError(role.error()));
        if (*role == "admin") {
            auto last = is_last_unblocked_admin(tx, id);
            if (!last) return std::unexpected(UserError(last.error()));
            if (*last) return std::unexpected(UserError::forbidden("cannot block the last remaining admin"));
        }
        if (auto r = set(tx); !r) return r;
        return announce_account_change(tx, id);
    });
    if (!done) return std::unexpected(done.error());
    return get_user(db, id);
}

std::expected<UserView, UserError> set_user_role(const db::Db& db, std::string_view caller_user_id,
                                                 std::string_view user_id, std::string_view role) {
    std::string id(unicode::trim(user_id));
    if (id.empty()) return std::unexpected(UserError::bad_request("missing user_id"));
    std::string r = util::ascii::lower(unicode::trim(role));
    if (r != "admin" && r != "student" && r != "teacher")
        return std::unexpected(UserError::bad_request("role must be student, teacher, or admin"));
    if (auto e = ensure_user_exists(db, id); !e) return std::unexpected(e.error());
    if (id == caller_user_id && r != "admin")
        return std::unexpected(UserError::forbidden("cannot demote your own admin role"));
    auto done = serialised_admin_change(db, [&](const db::Transaction& tx) -> std::expected<void, UserError> {
        auto current = db::user_role_slug(tx, id);
        if (!current) return std::unexpected(UserError(current.error()));
        if (*current == "admin" && r != "admin") {
            auto last = is_last_unblocked_admin(tx, id);
            if (!last) return std::unexpected(UserError(last.error()));
            if (*last) return std::unexpected(UserError::forbidden("cannot demote the last remaining admin"));
        }
        if (auto rr = db::replace_user_role(tx, id, r); !rr) return std::unexpected(UserError(rr.error()));
        return announce_account_change(tx, id);
    });
    if (!done) return std::unexpected(done.error());
    return get_user(db, id);
}

std::expected<void, UserError> bootstrap_admin(const db::Db& db, auth::PasswordHasher& passwords,
                                               std::optional<std::string_view> username,
                                               std::optional<std::string_view> password) {
    std::string_view name = username ? unicode::trim(*username) : std::string_view{};
    if (name.empty()) {
        log::info(log_target, "BOOTSTRAP_ADMIN_USERNAME is unset — skipping bootstrap, no admin will be created");
        return {};
    }
    if (!password || password->empty()) {
        log::warn(log_target, "BOOTSTRAP_ADMIN_USERNAME set but BOOTSTRAP_ADMIN_PASSWORD missing — skip");
        return {};
    }
    // An existing account gains the admin role and keeps its password. A
    // second server starting on the same database at the same moment may
    // create the account between our look and our insert: its unique name
    // index refuses ours, and the account is then the existing one.
    auto exists = db::username_exists(db, name);
    if (!exists) return std::unexpected(UserError(exists.error()));
    if (!*exists) {
        auto created = create_account(db, passwords, name, *password, "admin");
        if (created) {
            log::info(log_target, "bootstrapped Admin user", {{"username", name}});
            return {};
        }
        if (created.error().kind() != UserErrorKind::Conflict) return std::unexpected(created.error());
    }
    auto row = db::find_user_by_username(db, name);
    if (!row) return std::unexpected(UserError(row.error()));
    if (!*row) return {}; // vanished between the two reads
    if (auto g = db::grant_user_role(db, (*row)->user_id, "admin"); !g) return std::unexpected(UserError(g.error()));
    log::info(log_target, "bootstrap admin already present — BOOTSTRAP_ADMIN_PASSWORD was NOT applied to it",
              {{"username", name}});
    return {};
}

} // namespace velmora::domain::users
