#include "api/auth.hpp"

#include <chrono>
#include <charconv>

#include "api/admin_auth.hpp"
#include "api/auth_records.hpp"
#include "api/record_body.hpp"
#include "auth/credentials.hpp"
#include "auth/password.hpp"
#include "db/invite_codes.hpp"
#include "db/users.hpp"
#include "domain/groups.hpp"
#include "domain/users.hpp"
#include "log/log.hpp"

namespace velmora::api::auth {

using velmora::auth::AuthError;

namespace {

constexpr std::string_view log_target = "velmora::api::auth";
constexpr std::string_view too_many_text = "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.";
constexpr std::string_view wrong_credentials_text = "Benutzername oder Passwort ist falsch.";
constexpr std::string_view blocked_text = "Dieses Konto ist gesperrt. Bitte an die Administration wenden.";
constexpr std::string_view unknown_code_text = "Diesen Code gibt es nicht. Bitte die Eingabe prüfen.";
constexpr std::string_view revoked_text =
    "Dieser Code wurde zurückgezogen. Bitte die Lehrkraft nach einem neuen fragen.";
constexpr std::string_view expired_text = "Dieser Code ist abgelaufen. Bitte die Lehrkraft nach einem neuen fragen.";
constexpr std::string_view used_up_text =
    "Dieser Klassencode ist aufgebraucht. Die Lehrkraft kann einen neuen erzeugen.";
constexpr std::string_view class_gone_text = "Die Klasse zu diesem Code existiert nicht mehr.";

void login_rejected(std::string_view username, std::string_view reason) {
    log::warn(log_target, "login rejected", {{"username", username}, {"reason", reason}});
}

// An instant as whole seconds plus nanoseconds: nanosecond counts since 1970
// overflow 64 bits after the year 2262, and codes may well expire in 2999.
struct UtcInstant {
    std::chrono::sys_seconds secs;
    std::chrono::nanoseconds frac{0};
    friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

UtcInstant utc_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = floor<seconds>(now);
    return {sys_seconds{secs}, duration_cast<nanoseconds>(now - secs)};
}

// RFC 3339 date-time with an offset ("Z", "z" or +hh:mm / -hh:mm), optional
// fraction, "T", "t" or a blank between date and time.
std::optional<UtcInstant> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
        if (pos + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t k = pos; k < pos + n; ++k) {
            if (s[k] < '0' || s[k] > '9') return std::nullopt;
            v = v * 10 + (s[k] - '0');
        }
        return v;
    };
    if (s.size() < 20) return std::nullopt;
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
         se = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    std::size_t pos = 19;
    nanoseconds frac{0};
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        long long ns = 0;
        int kept = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (kept < 9) {
                ns = ns * 10 + (s[pos] - '0');
                ++kept;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        for (; kept < 9; ++kept) ns *= 10;
        frac = nanoseconds{ns};
    }
    if (pos >= s.size()) return std::nullopt;
    minutes offset{0};
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
        if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = hours{*oh} + minutes{*om};
        if (s[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // A leap second (:60) counts as the last second of its minute.
    int sec = *se == 60 ? 59 : *se;
    sys_seconds local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{sec};
    return UtcInstant{local - offset, frac};
}

// Why a code cannot be redeemed now, if it cannot.
std::optional<std::string_view> redeem_refusal(const db::InviteCodeRow& row) {
    if (row.revoked) return revoked_text;
    if (row.expires_at) {
        // A text that is no date-time with an offset never expires.
        if (auto at = parse_rfc3339(*row.expires_at); at && *at < utc_now())
            return expired_text;
    }
    if (row.kind == "individual") return std::nullopt; // seat codes have no use limit
    if (!row.max_uses) return std::nullopt;
    if (row.use_count >= *row.max_uses) return used_up_text;
    return std::nullopt;
}

json::Value session_answer(const velmora::auth::Session& s, const std::string& token, const std::string& group_id) {
    json::Object o;
    o["avatar_id"] = s.avatar_id;
    o["group_id"] = group_id;
    o["kind"] = "student";
    o["role"] = s.role;
    o["token"] = token;
    o["username"] = s.username;
    return json::Value(std::move(o));
}

std::expected<http::Response, ApiError> login_steps(const AppState& state, const LoginBody& body,
                                                    const std::optional<std::string>& ip) {
    if (!state.auth->limiter.check_login(ip, body.username)) {
        login_rejected(body.username, "rate limited");
        return std::unexpected(ApiError::too_many_requests(too_many_text));
    }
    auto found = db::find_user_by_username(*state.db, body.username);
    if (!found) return std::unexpected(db_error_response(found.error()));
    if (!*found) {
        login_rejected(body.username, "unknown user");
        return std::unexpected(ApiError::unauthorized(wrong_credentials_text));
    }
    const db::UserCredentials& user = **found;
    if (user.blocked) {
        login_rejected(user.username, "account blocked");
        return std::unexpected(ApiError::forbidden(blocked_text));
    }
    auto match = velmora::auth::verify_password(body.password, user.password_hash);
    if (!match) return std::unexpected(auth_error_response(match.error()));
    if (!*match) {
        login_rejected(user.username, "wrong password");
        return std::unexpected(ApiError::unauthorized(wrong_credentials_text));
    }
    auto role = db::user_role_slugs(*state.db, user.user_id);
    if (!role) return std::unexpected(db_error_response(role.error()));
    if (auto r = db::update_last_login(*state.db, user.user_id, domain::users::now_rfc3339()); !r)
        return std::unexpected(db_error_response(r.error()));
    auto grant = state.auth->create_staff_session(user.user_id, user.username, *role, body.remember_me);
    if (!grant) return std::unexpected(auth_error_response(grant.error()));

    json::Object o;
    o["expires_in_secs"] = grant->expires_in_secs;
    o["kind"] = "staff";
    o["remember_me"] = body.remember_me;
    o["role"] = *role;
    o["token"] = grant->token;
    o["user_id"] = user.user_id;
    o["username"] = user.username;
    return record_response(json::Value(std::move(o)));
}

std::expected<http::Response, ApiError> redeem_steps(const AppState& state, const RedeemBody& body,
                                                     const std::optional<std::string>& ip) {
    if (!state.auth->limiter.check_redeem(ip, body.code)) {
        log::warn(log_target, "redeem rejected", {{"reason", "rate limited"}});
        return std::unexpected(ApiError::too_many_requests(too_many_text));
    }
    std::string code = domain::groups::normalize_code(body.code);
    if (code.empty()) return std::unexpected(ApiError::not_found(unknown_code_text));
    // Until the answer: no revocation or other redemption of this code runs
    // between the read of its row and the binding of the new session.
    auto held = state.auth->code_locks.lock(code);
    auto found = db::invite_by_code(*state.db, code);
    if (!found) return std::unexpected(db_error_response(found.error()));
    if (!*found) return std::unexpected(ApiError::not_found(unknown_code_text));
    const db::InviteCodeRow& row = **found;
    if (auto refusal = redeem_refusal(row)) return std::unexpected(ApiError::bad_request(*refusal));
    auto group = db::group_exists(*state.db, row.group_id);
    if (!group) return std::unexpected(db_error_response(group.error()));
    if (!*group) return std::unexpected(ApiError::not_found(class_gone_text));

    const bool seat = row.kind == "individual";
    if (seat && !row.active_token.empty()) {
        // A seat holds one pupil at a time: the previous holder's session ends.
        state.auth->revoke_session(row.active_token);
    }
    auto token = state.auth->create_student_session(
        body.nickname, body.avatar_id, row.group_id,
        seat ? std::optional<std::string_view>(row.code) : std::nullopt);
    if (!token) return std::unexpected(auth_error_response(token.error()));

    if (seat) {
        auto session = state.auth->session_lookup(*token);
        if (!session) return std::unexpected(auth_error_response(session.error()));
        auto bound = db::bind_seat_code(*state.db, row.code, *token, session->username, session->avatar_id);
        if (!bound || !*bound) state.auth->revoke_session(*token); // the client never learns this token
        if (!bound) return std::unexpected(db_error_response(bound.error()));
        // Revoked since the check above (by another server on the database).
        if (!*bound) return std::unexpected(ApiError::bad_request(revoked_text));
    } else {
        auto counted = db::count_shared_redemption(*state.db, row.code);
        if (!counted || !*counted) state.auth->revoke_session(*token);
        if (!counted) return std::unexpected(db_error_response(counted.error()));
        // Another redemption took the last use since the check above.
        if (!*counted) return std::unexpected(ApiError::bad_request(used_up_text));
    }
    auto session = state.auth->session_lookup(*token);
    if (!session) return std::unexpected(auth_error_response(session.error()));
    return record_response(session_answer(*session, *token, row.group_id));
}

std::expected<http::Response, ApiError> me_steps(const AppState& state, const http::Request& req) {
    auto token = admin_auth::bearer_token(req);
    if (!token) return std::unexpected(std::move(token.error()));
    // Unlike the guards, a failure of the session store itself is a 500.
    auto session = admin_auth::checked_session(state, *token, auth_error_response);
    if (!session) return std::unexpected(std::move(session.error()));
    json::Object o;
    o["avatar_id"] = session->avatar_id;
    o["group_id"] = session->group_id ? json::Value(*session->group_id) : json::Value(nullptr);
    o["kind"] = session->is_student ? "student" : "staff";
    o["role"] = session->role;
    o["user_id"] = session->user_id;
    o["username"] = session->username;
    return record_response(json::Value(std::move(o)));
}

} // namespace

ApiError auth_error_response(const AuthError& e) {
    switch (e.kind()) {
    case AuthError::Kind::InvalidSession: return ApiError::unauthorized(e.message());
    case AuthError::Kind::InvalidNickname:
    case AuthError::Kind::InvalidAvatar:
    case AuthError::Kind::BadRequest: return ApiError::bad_request(e.message());
    case AuthError::Kind::Internal: break;
    }
    return ApiError::internal(e.message());
}

std::optional<std::string> client_ip(const http::Request& req, bool trust_proxy) {
    velmora::auth::ClientAddressHeaders h;
    h.forwarded_for = req.header("x-forwarded-for");
    h.real_ip = req.header("x-real-ip");
    if (!req.remote_ip.empty()) h.peer = req.remote_ip;
    return velmora::auth::client_ip(h, trust_proxy);
}

http::Response login(const AppState& state, http::Request& req) {
    auto body = read_record_body<LoginBody>(req);
    if (!body) return std::move(body.error());
    return respond([&] { return login_steps(state, *body, client_ip(req, state.config->trust_proxy_headers)); });
}

http::Response redeem(const AppState& state, http::Request& req) {
    auto body = read_record_body<RedeemBody>(req);
    if (!body) return std::move(body.error());
    return respond([&] { return redeem_steps(state, *body, client_ip(req, state.config->trust_proxy_headers)); });
}

http::Response me(const AppState& state, http::Request& req) {
    return respond([&] { return me_steps(state, req); });
}

http::Response logout(const AppState& state, http::Request& req) {
    // Logging out never fails: whatever the request carries, the answer is ok.
    if (auto token = velmora::auth::bearer_token(req.header("authorization"))) {
        if (auto session = state.auth->session_lookup(*token); session && session->invite_code) {
            // Frees the seat only while it is still bound to this session.
            (void)db::release_seat_code(*state.db, *session->invite_code, *token);
        }
        state.auth->revoke_session(*token);
    }
    json::Object o;
    o["ok"] = true;
    return record_response(json::Value(std::move(o)));
}

http::Router auth_routes(const AppState& state) {
    http::Router r;
    r.post("/api/auth/login", [state](http::Request& req) { return login(state, req); });
    r.post("/api/auth/redeem", [state](http::Request& req) { return redeem(state, req); });
    r.get("/api/auth/me", [state](http::Request& req) { return me(state, req); });
    r.post("/api/auth/logout", [state](http::Request& req) { return logout(state, req); });
    return r;
}

} // namespace velmora::api::auth
