#pragma once
// The account rules behind the sign-in routes: the staff login, the
// redemption of a class or seat code into a pupil session, the current
// session of a bearer token (which the access guards share) and the logout
// with its seat release. Reading the request, the rate limits and the
// answers are the handlers'; the sessions live in the authentication
// service, the accounts and codes in the database.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "auth/error.hpp"
#include "auth/service.hpp"
#include "db/error.hpp"
#include "db/invite_codes.hpp"
#include "domain/groups.hpp"

namespace velmora::db {
class Db;
}

namespace velmora::domain::accounts {

inline constexpr std::string_view wrong_credentials_text = "Benutzername oder Passwort ist falsch.";
inline constexpr std::string_view blocked_text = "Dieses Konto ist gesperrt. Bitte an die Administration wenden.";
inline constexpr std::string_view unknown_code_text = "Diesen Code gibt es nicht. Bitte die Eingabe prüfen.";
inline constexpr std::string_view revoked_text =
    "Dieser Code wurde zurückgezogen. Bitte die Lehrkraft nach einem neuen fragen.";
inline constexpr std::string_view expired_text =
    "Dieser Code ist abgelaufen. Bitte die Lehrkraft nach einem neuen fragen.";
inline constexpr std::string_view used_up_text =
    "Dieser Klassencode ist aufgebraucht. Die Lehrkraft kann einen neuen erzeugen.";
inline constexpr std::string_view class_gone_text = "Die Klasse zu diesem Code existiert nicht mehr.";

// What the login and the session check refuse. WrongCredentials (401) and
// Blocked (403) carry their German text; Db and Auth wrap the failure of the
// database or the session store. A refused login also names the reason and
// the user name for its log event.
class AccountError {
public:
    enum class Kind { WrongCredentials, Blocked, Db, Auth };

    // Why a login was refused, as its log event gives it.
    struct Rejection {
        std::string_view reason; // "rate limited", "unknown user", "account blocked" or "wrong password"
        std::string username;    // as sent when rate limited or unknown, else as stored
    };

    static AccountError wrong_credentials(Rejection why) {
        return AccountError(Kind::WrongCredentials, std::move(why));
    }
    static AccountError blocked(std::optional<Rejection> why = std::nullopt) {
        return AccountError(Kind::Blocked, std::move(why));
    }
    // The account's own login window is used up: an Auth error (429).
    static AccountError rate_limited(Rejection why) {
        AccountError e(auth::AuthError::rate_limited());
        e.rejection_ = std::move(why);
        return e;
    }
    AccountError(db::DbError e) : kind_(Kind::Db), inner_(std::move(e)) {}
    AccountError(auth::AuthError e) : kind_(Kind::Auth), inner_(std::move(e)) {}

    Kind kind() const noexcept { return kind_; }
    // The German text, or the wrapped error's display text.
    std::string message() const;
    const db::DbError* db_error() const noexcept { return std::get_if<db::DbError>(&inner_); }
    const auth::AuthError* auth_error() const noexcept { return std::get_if<auth::AuthError>(&inner_); }
    const Rejection* rejection() const noexcept { return rejection_ ? &*rejection_ : nullptr; }

private:
    AccountError(Kind kind, std::optional<Rejection> why) : kind_(kind), rejection_(std::move(why)) {}
    Kind kind_;
    std::variant<std::monostate, db::DbError, auth::AuthError> inner_;
    std::optional<Rejection> rejection_;
};

// A successful staff login.
struct StaffLogin {
    std::string token;
    std::uint64_t expires_in_secs = 0;
    std::string role; // "admin", "teacher" or "student"
    std::string user_id;
    std::string username; // as stored, not as typed
};

// Checks name and password and opens a staff session: the account by its
// trimmed name (letter case ignored), its own login window counted (a used
// up window refuses, whatever the name's spelling and whatever floods the
// typed names' window), refused when blocked before the password is
// checked, the password as sent, then the role and the login time are
// recorded before the session exists.
[[nodiscard]] std::expected<StaffLogin, AccountError> login(const db::Db& db, auth::AuthService& auth,
                                                            std::string_view username, std::string_view password,
                                                            bool remember_me);

// Why the code of this row cannot be redeemed now, in this order: revoked,
// expired (an expiry that does not read as RFC 3339 never expires), a
// shared code used up (seat codes have no use limit). BadRequest refusals.
[[nodiscard]] std::expected<void, groups::GroupError> check_redeemable(const db::InviteCodeRow& row);

// A pupil session made from a code.
struct Redemption {
    std::string token;
    auth::Session session; // as stored
    std::string group_id;  // the code's class, as stored
};

// Redeems a class or seat code, as groups::normalize_code gives it from the
// typed text (the caller normalises it once and counts that form against the
// rate limit too), into a new pupil session. Once the code's row is found its
// own window is counted, before anything is checked, taken or made; a used
// up window refuses (an Auth error, 429). A seat holds one pupil at a
// time: its previous holder's session ends once the new session is bound to
// the seat, so a refused redemption leaves the holder signed in. Redemptions
// and revocations of one code run one at a time; a failed final write ends
// the new session, whose token nobody received.
[[nodiscard]] std::expected<Redemption, groups::GroupError> redeem(const db::Db& db, auth::AuthService& auth,
                                                                   std::string_view code, std::string_view nickname,
                                                                   std::string_view avatar_id);

// The session a bearer token stands for, with the blocked check of staff
// accounts: the session of a blocked account ends (Blocked). A token the
// store does not know, or a failure of the store, is its AuthError.
[[nodiscard]] std::expected<auth::Session, AccountError> current_session(const db::Db& db, auth::AuthService& auth,
                                                                         std::string_view token);

// Whether the token names a live staff session (role admin or teacher as
// stored in it) of an account that is not blocked; it ends no session, and
// every failure is a plain no.
[[nodiscard]] bool is_unblocked_staff(const db::Db& db, auth::AuthService& auth, std::string_view token);

// The role the database holds now for a staff session's account.
[[nodiscard]] std::expected<std::string, db::DbError> current_role(const db::Db& db, std::string_view user_id);

// Ends the session of a token; a pupil's seat code is freed while it is still
// bound to this very session. Never fails: an unknown token or a failed
// release changes nothing more.
void logout(const db::Db& db, auth::AuthService& auth, std::string_view token);

} // namespace velmora::domain::accounts
