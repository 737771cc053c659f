#include "domain/users.hpp"

#include <chrono>
#include <mutex>

#include "auth/password.hpp"
#include "auth/random.hpp"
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
// guards a loss of admin rights runs together with its change under this
// process-wide lock, so the second change sees the first one's result.
std::mutex admin_change_mutex;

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

    if (auto ins = db::insert_user(db, *id, name, *hash, now); !ins) {
        // Two creations of one name at once: the unique index refuses the second.
        if (ins.error().is_unique_violation()) return std::unexpected(UserError::conflict("username already taken"));
        return std::unexpected(UserError(ins.error()));
    }
    if (auto rr = db::replace_user_role(db, *id, r); !rr) return std::unexpected(UserError(rr.error()));
    return get_user(db, *id);
}

std::expected<bool, db::DbError> is_last_unblocked_admin(const db::Db& db, std::string_view user_id) {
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
    {
        std::unique_lock lock(admin_change_mutex, std::defer_lock);
        if (blocked) {
            if (id == caller_user_id) return std::unexpected(UserError::forbidden("cannot block yourself"));
            lock.lock();
            auto role = db::user_role_slug(db, id);
            if (!role) return std::unexpected(UserError(role.error()));
            if (*role == "admin") {
                auto last = is_last_unblocked_admin(db, id);
                if (!last) return std::unexpected(UserError(last.error()));
                if (*last) return std::unexpected(UserError::forbidden("cannot block the last remaining admin"));
            }
        }
        auto updated = db::update_user_blocked(db, id, blocked);
        if (!updated) return std::unexpected(UserError(updated.error()));
        if (!*updated) return std::unexpected(UserError::not_found("user not found"));
    }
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
    {
        std::lock_guard lock(admin_change_mutex);
        auto current = db::user_role_slug(db, id);
        if (!current) return std::unexpected(UserError(current.error()));
        if (*current == "admin" && r != "admin") {
            auto last = is_last_unblocked_admin(db, id);
            if (!last) return std::unexpected(UserError(last.error()));
            if (*last) return std::unexpected(UserError::forbidden("cannot demote the last remaining admin"));
        }
        if (auto rr = db::replace_user_role(db, id, r); !rr) return std::unexpected(UserError(rr.error()));
    }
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
    auto exists = db::username_exists(db, name);
    if (!exists) return std::unexpected(UserError(exists.error()));
    if (*exists) {
        auto row = db::find_user_by_username(db, name);
        if (!row) return std::unexpected(UserError(row.error()));
        if (!*row) return {}; // vanished between the two reads
        if (auto g = db::grant_user_role(db, (*row)->user_id, "admin"); !g)
            return std::unexpected(UserError(g.error()));
        log::info(log_target, "bootstrap admin already present — BOOTSTRAP_ADMIN_PASSWORD was NOT applied to it",
                  {{"username", name}});
        return {};
    }
    auto created = create_account(db, passwords, name, *password, "admin");
    if (!created) return std::unexpected(created.error());
    log::info(log_target, "bootstrapped Admin user", {{"username", name}});
    return {};
}

} // namespace velmora::domain::users
