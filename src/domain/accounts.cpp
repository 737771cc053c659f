#include "domain/accounts.hpp"

#include "auth/password.hpp"
#include "db/invite_codes.hpp"
#include "db/news.hpp"
#include "db/users.hpp"
#include "domain/stored_text.hpp"
#include "util/time.hpp"

namespace velmora::domain::accounts {

using groups::GroupError;

std::string AccountError::message() const {
    if (auto* d = db_error()) return d->message();
    if (auto* a = auth_error()) return a->message();
    return std::string(kind_ == Kind::Blocked ? blocked_text : wrong_credentials_text);
}

std::expected<StaffLogin, AccountError> login(const db::Db& db, auth::AuthService& auth, std::string_view username,
                                              std::string_view password, bool remember_me) {
    // No stored name holds U+0000, so such a name is no account. PostgreSQL
    // would look it up cut at the NUL and find another one.
    if (names_nothing_stored(username))
        return std::unexpected(AccountError::wrong_credentials({"unknown user", std::string(username)}));
    auto found = db::find_user_by_username(db, username);
    if (!found) return std::unexpected(AccountError(found.error()));
    if (!*found) return std::unexpected(AccountError::wrong_credentials({"unknown user", std::string(username)}));
    const db::UserCredentials& user = **found;
    // The account's window, which keys of other names cannot push out:
    // every attempt that finds the account counts, as the typed name's does.
    if (!auth.limiter.check_login_account(user.user_id))
        return std::unexpected(AccountError::rate_limited({"rate limited", std::string(username)}));
    if (user.blocked)
        return std::unexpected(AccountError::blocked(AccountError::Rejection{"account blocked", user.username}));
    auto match = auth.passwords.verify_password(password, user.password_hash);
    if (!match) return std::unexpected(AccountError(match.error()));
    if (!*match) return std::unexpected(AccountError::wrong_credentials({"wrong password", user.username}));
    auto role = db::user_role_slug(db, user.user_id);
    if (!role) return std::unexpected(AccountError(role.error()));
    if (auto r = db::update_last_login(db, user.user_id, util::now_rfc3339()); !r)
        return std::unexpected(AccountError(r.error()));
    auto grant = auth.create_staff_session(user.user_id, user.username, *role, remember_me);
    if (!grant) return std::unexpected(AccountError(grant.error()));
    return StaffLogin{std::move(grant->token), grant->expires_in_secs, std::move(*role), user.user_id, user.username};
}

std::expected<void, GroupError> check_redeemable(const db::InviteCodeRow& row) {
    auto refuse = [](std::string_view text) { return std::unexpected(GroupError::bad_request(std::string(text))); };
    if (row.revoked) return refuse(revoked_text);
    if (row.expires_at) {
        // A text that is no date-time with an offset never expires.
        if (auto at = util::parse_rfc3339(*row.expires_at); at && *at < util::utc_now()) return refuse(expired_text);
    }
    if (row.kind == "individual") return {}; // seat codes have no use limit
    if (!row.max_uses) return {};
    if (row.use_count >= *row.max_uses) return refuse(used_up_text);
    return {};
}

std::expected<Redemption, GroupError> redeem(const db::Db& db, auth::AuthService& auth, std::string_view code,
                                             std::string_view nickname, std::string_view avatar_id) {
    auto refuse = [](std::string_view text) { return std::unexpected(GroupError::bad_request(std::string(text))); };
    auto not_found = [](std::string_view text) { return std::unexpected(GroupError::not_found(std::string(text))); };

    // The nickname is stored with a seat code and kept with the session.
    if (auto refusal = nul_refusal("nickname", nickname)) return refuse(*refusal);
    // No stored code holds U+0000. PostgreSQL would look such a code up cut
    // at the NUL, under a lock of another name than the code it finds.
    if (code.empty() || names_nothing_stored(code)) return not_found(unknown_code_text);
    // Until the answer: no revocation or other redemption of this code runs
    // between the read of its row and the binding of the new session.
    auth::CodeLocks::Held held(auth.code_locks, code);
    auto found = db::invite_by_code(db, code);
    if (!found) return std::unexpected(GroupError(found.error()));
    if (!*found) return not_found(unknown_code_text);
    const db::InviteCodeRow& row = **found;
    // The code's window, which keys of other codes cannot push out.
    if (!auth.limiter.check_redeem_row(row.code)) return std::unexpected(GroupError(auth::AuthError::rate_limited()));
    if (auto ok = check_redeemable(row); !ok) return std::unexpected(std::move(ok.error()));
    auto group = db::group_exists(db, row.group_id);
    if (!group) return std::unexpected(GroupError(group.error()));
    if (!*group) return not_found(class_gone_text);

    const bool seat = row.kind == "individual";
    auto token = auth.create_student_session(nickname, avatar_id, row.group_id,
                                             seat ? std::optional<std::string_view>(row.code) : std::nullopt);
    if (!token) return std::unexpected(GroupError(token.error()));

    if (seat) {
        // A seat holds one pupil at a time, but its holder is signed out
        // only once the newcomer holds the seat: a redemption refused on the
        // way (a nickname, a full session store, a failed write) leaves the
        // holder signed in and the row naming a live session.
        auto session = auth.session_lookup(*token);
        if (!session) return std::unexpected(GroupError(session.error()));
        auto bound = db::bind_seat_code(db, row.code, *token, session->username, session->avatar_id);
        if (!bound || !*bound) auth.revoke_session(*token); // the client never learns this token
        if (!bound) return std::unexpected(GroupError(bound.error()));
        // The newcomer holds the seat now, or the seat was revoked since the
        // check above (by another server on the database): either way the
        // holder's session ends.
        if (!row.active_token.empty()) auth.revoke_session(row.active_token);
        if (!*bound) return refuse(revoked_text);
        // The previous holder may be signed in on another server. A failed
        // announcement is made up for when the servers compare their
        // sessions with the row.
        if (!row.active_token.empty() && row.active_token != *token)
            (void)db::announce(db, {db::News::Kind::SessionEnded, auth::token_digest(row.active_token)});
    } else {
        auto counted = db::count_shared_redemption(db, row.code);
        if (!counted || !*counted) auth.revoke_session(*token);
        if (!counted) return std::unexpected(GroupError(counted.error()));
        // Another redemption took the last use since the check above.
        if (!*counted) return refuse(used_up_text);
    }
    auto session = auth.session_lookup(*token);
    if (!session) return std::unexpected(GroupError(session.error()));
    return Redemption{std::move(*token), std::move(*session), row.group_id};
}

std::expected<auth::Session, AccountError> current_session(const db::Db& db, auth::AuthService& auth,
                                                           std::string_view token) {
    auto session = auth.session_lookup(token);
    if (!session) return std::unexpected(AccountError(session.error()));
    if (!session->is_student && !session->user_id.empty()) {
        auto blocked = db::user_is_blocked(db, session->user_id);
        if (!blocked) return std::unexpected(AccountError(blocked.error()));
        if (*blocked) {
            auth.revoke_session(token);
            return std::unexpected(AccountError::blocked());
        }
    }
    return std::move(*session);
}

bool is_unblocked_staff(const db::Db& db, auth::AuthService& auth, std::string_view token) {
    auto session = auth.session_lookup(token);
    if (!session) return false;
    if (session->role != "admin" && session->role != "teacher") return false;
    // A blocked account keeps no staff view, even while its session lives.
    auto blocked = db::user_is_blocked(db, session->user_id);
    return blocked && !*blocked;
}

std::expected<std::string, db::DbError> current_role(const db::Db& db, std::string_view user_id) {
    return db::user_role_slug(db, user_id);
}

void logout(const db::Db& db, auth::AuthService& auth, std::string_view token) {
    if (auto session = auth.session_lookup(token); session && session->invite_code) {
        // Frees the seat only while it is still bound to this session; a
        // failure leaves the seat held by a token that no longer has a session.
        (void)db::release_seat_code(db, *session->invite_code, token);
    }
    auth.revoke_session(token);
}

} // namespace velmora::domain::accounts
