// Accounts as staff and pupils meet them: staff login, code redemption, the
// current-user and logout routes, the access guards, the user administration,
// the admin bootstrap at start-up and the staff view of the health report.
// The database-sensitive cases run on SQLite and, when TEST_DATABASE_URL is
// set, on PostgreSQL.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "support/api.hpp"
#include "support/database.hpp"
#include "support/server.hpp"

using e2e::bearer;
using e2e::expect_error;
using e2e::HttpRequest;
using e2e::HttpResponse;
using e2e::json_string;
using e2e::parse;
using e2e::repeat;
using e2e::Sql;
using e2e::str;
using e2e::TestServer;
using velmora::json::Value;

namespace {

using e2e::Headers;

constexpr const char* kAdminName = "chef";
constexpr const char* kAdminPassword = "geheim-Passwort-1";

constexpr const char* kExpired = "Die Sitzung ist abgelaufen. Bitte neu anmelden.";
constexpr const char* kWrongCredentials = "Benutzername oder Passwort ist falsch.";
constexpr const char* kBlocked = "Dieses Konto ist gesperrt. Bitte an die Administration wenden.";
constexpr const char* kTooMany = "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.";
constexpr const char* kNoSuchCode = "Diesen Code gibt es nicht. Bitte die Eingabe prüfen.";
constexpr const char* kCodeRevoked = "Dieser Code wurde zurückgezogen. Bitte die Lehrkraft nach einem neuen fragen.";
constexpr const char* kCodeExpired = "Dieser Code ist abgelaufen. Bitte die Lehrkraft nach einem neuen fragen.";
constexpr const char* kCodeUsedUp = "Dieser Klassencode ist aufgebraucht. Die Lehrkraft kann einen neuen erzeugen.";
constexpr const char* kClassGone = "Die Klasse zu diesem Code existiert nicht mehr.";
constexpr const char* kBadNickname = "Bitte einen Spitznamen mit 1 bis 24 Zeichen wählen.";
constexpr const char* kBadFigure = "Diese Spielfigur gibt es nicht.";
constexpr const char* kAdminsOnly = "Dieser Bereich ist nur für angemeldete Admins.";
constexpr const char* kNeedsAdmin = "Für diesen Bereich sind Admin-Rechte nötig. Dieses Konto hat sie nicht.";

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

struct InviteCode {
    std::string code;
    std::string group;
    std::string kind = "shared";
    std::string max_uses = "NULL";
    std::string expires_at = "NULL"; // SQL literal
    bool revoked = false;
};

// A running server of one backend with the bootstrap admin, and SQL access
// to its database.
class Accounts : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        env_ = {
            {"BOOTSTRAP_ADMIN_USERNAME", kAdminName}, {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword}, {"RUN_SEED", "0"}};
        if (GetParam() == "postgres") {
            auto url = e2e::fresh_postgres_url();
            if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
            env_["DATABASE_URL"] = *url;
            env_["PROGRESS_HMAC_SECRET"] = "test-secret";
            pg_url_ = *url;
        }
        server_ = std::make_unique<TestServer>(env_);
        sql_ = std::make_unique<Sql>(pg_url_.empty() ? Sql::sqlite(server_->dir() / "velmora.db")
                                                     : Sql::postgres(pg_url_));
        admin_id_ = sql_->scalar("SELECT user_id FROM users WHERE username = 'chef'");
        ASSERT_EQ(admin_id_.size(), 36u) << admin_id_;
    }

    TestServer& server() { return *server_; }
    const Sql& sql() { return *sql_; }

    void race_last_two_admins_on_two_servers();

    HttpResponse login_raw(const std::string& user, const std::string& password, Headers headers = {}) {
        std::string body = "{\"username\":" + json_string(user) + ",\"password\":" + json_string(password) + "}";
        return server_->post_json("/api/auth/login", body, std::move(headers));
    }

    std::string login(const std::string& user, const std::string& password) {
        auto res = login_raw(user, password);
        EXPECT_EQ(res.status, 200u) << user << ": " << res.body;
        return str(parse(res), "token");
    }

    HttpResponse put_json(const std::string& target, const std::string& body, const std::string& token) {
        Headers h = bearer(token);
        h.emplace_back("Content-Type", "application/json");
        return server_->request(HttpRequest{"PUT", target, std::move(h), body});
    }

    // Creates a staff account through the administration and gives its id.
    std::string create_user(const std::string& admin_token, const std::string& name, const std::string& password,
                            const std::string& role) {
        auto res = server_->post_json("/api/admin/users",
                                      "{\"username\":" + json_string(name) + ",\"password\":" + json_string(password) +
                                          ",\"role\":" + json_string(role) + "}",
                                      bearer(admin_token));
        EXPECT_EQ(res.status, 200u) << res.body;
        return str(parse(res), "user_id");
    }

    void add_group(const std::string& id) {
        sql().exec("INSERT INTO groups (id, name, created_by, created_at) VALUES ('" + id + "', 'Klasse " + id +
                   "', '" + admin_id_ + "', '2026-01-01T08:00:00+00:00')");
    }

    // A code of group "gone" names a class that no longer exists. The test's
    // own SQLite connection does not enforce foreign keys; on PostgreSQL the
    // replica role skips them for this one session.
    void add_code(const InviteCode& c) {
        std::string orphan = c.group == "gone" && !pg_url_.empty() ? "SET session_replication_role = replica; " : "";
        sql().exec(orphan +
                   "INSERT INTO invite_codes (code, group_id, created_by, created_at, expires_at, max_uses, "
                   "revoked, kind) VALUES ('" +
                   c.code + "', '" + c.group + "', '" + admin_id_ + "', '2026-01-01T08:00:00+00:00', " + c.expires_at +
                   ", " + c.max_uses + ", " + (c.revoked ? "TRUE" : "FALSE") + ", '" + c.kind + "')");
    }

    std::string code_column(const std::string& code, const std::string& column) {
        return sql().scalar("SELECT " + column + " FROM invite_codes WHERE code = '" + code + "'");
    }

    HttpResponse redeem(const std::string& code, const std::string& nickname, std::optional<std::string> avatar) {
        std::string body = "{\"code\":" + json_string(code) + ",\"nickname\":" + json_string(nickname);
        if (avatar) body += ",\"avatar_id\":" + json_string(*avatar);
        return server_->post_json("/api/auth/redeem", body + "}");
    }

    TestServer::Env env_;
    std::string pg_url_;
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<Sql> sql_;
    std::string admin_id_;
};

} // namespace

TEST_P(Accounts, StaffLoginAnswersAndRefusals) {
    // Name matched trimmed and regardless of case; the answer shows it as stored.
    auto res = login_raw("  CHEF ", kAdminPassword);
    ASSERT_EQ(res.status, 200u) << res.body;
    auto token = str(parse(res), "token");
    EXPECT_EQ(token.rfind("vm_", 0), 0u);
    EXPECT_EQ(token.size(), 39u);
    EXPECT_EQ(res.body, "{\"expires_in_secs\":28800,\"kind\":\"staff\",\"remember_me\":false,\"role\":\"admin\","
                        "\"token\":\"" +
                            token + "\",\"user_id\":\"" + admin_id_ + "\",\"username\":\"chef\"}");
    EXPECT_NE(sql().scalar("SELECT last_login_at FROM users WHERE user_id = '" + admin_id_ + "'"),
              sql().scalar("SELECT created_at FROM users WHERE user_id = '" + admin_id_ + "'"));

    auto remembered = server().post_json("/api/auth/login", std::string("{\"remember_me\":true,\"password\":\"") +
                                                                kAdminPassword + "\",\"username\":\"chef\"}");
    ASSERT_EQ(remembered.status, 200u) << remembered.body;
    auto rv = parse(remembered);
    EXPECT_EQ(rv.find("expires_in_secs")->as_unsigned(), 2592000u);
    EXPECT_TRUE(rv.find("remember_me")->as_bool());

    struct Refusal {
        std::string user, password;
        unsigned status;
        std::string text, logged;
    };
    const std::vector<Refusal> refusals = {
        {"chef", "falsch-falsch", 401, kWrongCredentials, "login rejected username=chef reason=wrong password"},
        {"chef", std::string(kAdminPassword) + " ", 401, kWrongCredentials,
         "login rejected username=chef reason=wrong password"},
        {"niemand", kAdminPassword, 401, kWrongCredentials, "login rejected username=niemand reason=unknown user"},
        {"   ", "x", 401, kWrongCredentials, "login rejected username=    reason=unknown user"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.user + "/" + r.password);
        expect_error(login_raw(r.user, r.password), r.status, r.text);
    }

    // An account without a password can never log in; one without any role
    // logs in as a staff session with the role student.
    sql().exec("INSERT INTO users (user_id, username, password_hash, blocked, created_at, last_login_at) VALUES "
               "('00000000-0000-4000-8000-000000000001', 'ohnepass', '', FALSE, '2026-01-01T00:00:00+00:00', "
               "'2026-01-01T00:00:00+00:00')");
    expect_error(login_raw("ohnepass", ""), 401, kWrongCredentials);
    auto norole_id = create_user(token, "ohnerolle", "rollen-los-1", "teacher");
    sql().exec("DELETE FROM user_roles WHERE user_id = '" + norole_id + "'");
    auto norole = login_raw("ohnerolle", "rollen-los-1");
    ASSERT_EQ(norole.status, 200u) << norole.body;
    EXPECT_EQ(str(parse(norole), "role"), "student");
    EXPECT_EQ(str(parse(norole), "kind"), "staff");

    // Blocked: refused before the password is looked at.
    auto teacher_id = create_user(token, "lehrer", "lehrer-pass-1", "teacher");
    ASSERT_EQ(put_json("/api/admin/users/" + teacher_id + "/blocked", "{\"blocked\":true}", token).status, 200u);
    expect_error(login_raw("lehrer", "lehrer-pass-1"), 403, kBlocked);
    expect_error(login_raw("lehrer", "ganz-falsch"), 403, kBlocked);

    EXPECT_EQ(server().get("/api/auth/login").status, 405u);
    // Bodies the JSON reader refuses never reach the login.
    struct BadBody {
        std::string content_type, body;
        unsigned status;
        std::string starts;
    };
    const std::vector<BadBody> bad_bodies = {
        {"text/plain", R"({"username":"chef","password":"x"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"application/json", "{\"username\":", 400, "Failed to parse the request body as JSON: "},
        {"application/json", R"({"password":"x"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `username`"},
        {"application/json", R"({"username":"chef","password":"x","remember_me":null})", 422,
         "Failed to deserialize the JSON body into the target type: "},
    };
    for (const auto& b : bad_bodies) {
        SCOPED_TRACE(b.body);
        auto res = server().request(HttpRequest{"POST", "/api/auth/login", {{"Content-Type", b.content_type}}, b.body});
        EXPECT_EQ(res.status, b.status) << res.body;
        EXPECT_EQ(res.body.rfind(b.starts, 0), 0u) << res.body;
    }

    // No password, hash or token ever reaches the log.
    EXPECT_EQ(server().interrupt_and_wait(), 0);
    auto log = server().stdout_text();
    for (const auto& r : refusals) EXPECT_TRUE(contains(log, r.logged)) << r.logged << "\n" << log;
    EXPECT_TRUE(contains(log, "login rejected username=ohnepass reason=wrong password"));
    EXPECT_TRUE(contains(log, "login rejected username=lehrer reason=account blocked"));
    for (const std::string& secret :
         {std::string(kAdminPassword), std::string("lehrer-pass-1"), std::string("$argon2"), token, str(rv, "token")})
        EXPECT_FALSE(contains(log + server().stderr_text(), secret)) << secret;
}

TEST_P(Accounts, MeAndLogout) {
    auto token = login(kAdminName, kAdminPassword);
    auto me = server().get("/api/auth/me", bearer(token));
    ASSERT_EQ(me.status, 200u);
    EXPECT_EQ(me.body, "{\"avatar_id\":\"\",\"group_id\":null,\"kind\":\"staff\",\"role\":\"admin\",\"user_id\":\"" +
                           admin_id_ + "\",\"username\":\"chef\"}");
    // Blanks after the token are not part of it.
    EXPECT_EQ(server().get("/api/auth/me", {{"Authorization", "Bearer " + token + "   "}}).status, 200u);

    // The session keeps the first 24 characters of a long account name; the
    // login answer shows the name as stored.
    auto long_name = repeat("n", 30);
    create_user(token, long_name, "lang-genug", "teacher");
    auto long_login = login_raw(long_name, "lang-genug");
    EXPECT_EQ(str(parse(long_login), "username"), long_name);
    EXPECT_EQ(str(parse(server().get("/api/auth/me", bearer(str(parse(long_login), "token")))), "username"),
              repeat("n", 24));

    auto out = server().post_json("/api/auth/logout", "", bearer(token));
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body, "{\"ok\":true}");
    expect_error(server().get("/api/auth/me", bearer(token)), 401, kExpired);

    // Logout never refuses.
    for (const Headers& h : {bearer(token), Headers{}, Headers{{"Authorization", "Basic abc"}}, bearer("vm_unknown")}) {
        auto again = server().post_json("/api/auth/logout", "", h);
        EXPECT_EQ(again.status, 200u);
        EXPECT_EQ(again.body, "{\"ok\":true}");
    }
}

TEST_P(Accounts, GuardsRefuseWithTheirTexts) {
    struct Case {
        const char* name;
        std::optional<std::string> authorization;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no header", std::nullopt, "missing Authorization bearer token"},
        {"byte above 0x7e", "Bearer vm_\xC3\xA4", "missing Authorization bearer token"},
        {"other scheme", "Basic YWRtaW46YWRtaW4=", "Authorization must be Bearer <token>"},
        {"lower-case scheme", "bearer vm_x", "Authorization must be Bearer <token>"},
        {"no space", "Bearer", "Authorization must be Bearer <token>"},
        // HTTP drops blanks at the end of a header value, so only the bare
        // scheme word arrives.
        {"blanks only", "Bearer    ", "Authorization must be Bearer <token>"},
        {"never issued", "Bearer vm_00000000-0000-4000-8000-000000000000", kExpired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers h;
        if (c.authorization) h.emplace_back("Authorization", *c.authorization);
        for (const char* target : {"/api/auth/me", "/api/admin/users", "/api/career-worlds/none/download"})
            expect_error(server().get(target, h), 401, c.text);
    }

    auto admin = login(kAdminName, kAdminPassword);
    create_user(admin, "lehrerin", "lehrerin-pass", "teacher");
    auto teacher = login("lehrerin", "lehrerin-pass");
    expect_error(server().get("/api/admin/users", bearer(teacher)), 401, kNeedsAdmin);
    EXPECT_EQ(server().get("/api/auth/me", bearer(teacher)).status, 200u); // still valid

    // A pupil passes the session guard and is refused by the admin guard.
    add_group("g-guard");
    add_code({.code = "GUARD234", .group = "g-guard"});
    auto pupil_res = redeem("GUARD234", "Mia", "b");
    ASSERT_EQ(pupil_res.status, 200u) << pupil_res.body;
    auto pupil = str(parse(pupil_res), "token");
    expect_error(server().get("/api/admin/users", bearer(pupil)), 401, kAdminsOnly);
    auto download = server().get("/api/career-worlds/none/download", bearer(pupil));
    EXPECT_EQ(download.status, 404u) << download.body;

    // A second admin demoted while logged in loses the admin routes at once,
    // while the current-user answer keeps the role of the login.
    auto second_id = create_user(admin, "zweite", "zweite-pass", "admin");
    auto second = login("zweite", "zweite-pass");
    ASSERT_EQ(put_json("/api/admin/users/" + second_id + "/role", "{\"role\":\"teacher\"}", admin).status, 200u);
    expect_error(server().get("/api/admin/users", bearer(second)), 401, kNeedsAdmin);
    EXPECT_EQ(str(parse(server().get("/api/auth/me", bearer(second))), "role"), "admin");

    // A staff session whose account row is gone: the current-user answer
    // stays, the admin routes refuse, and the session is kept.
    auto gone_id = create_user(admin, "geloescht", "geloescht-pass", "admin");
    auto gone = login("geloescht", "geloescht-pass");
    sql().exec("DELETE FROM user_roles WHERE user_id = '" + gone_id + "'");
    sql().exec("DELETE FROM users WHERE user_id = '" + gone_id + "'");
    EXPECT_EQ(server().get("/api/auth/me", bearer(gone)).status, 200u);
    expect_error(server().get("/api/admin/users", bearer(gone)), 401, kNeedsAdmin);
    EXPECT_EQ(server().get("/api/auth/me", bearer(gone)).status, 200u);

    // A database outage answers 500 with the general text and ends nothing.
    const std::string server_error = "Auf dem Server ist ein Fehler aufgetreten. Bitte später erneut versuchen.";
    sql().exec("ALTER TABLE users RENAME TO users_away");
    expect_error(server().get("/api/admin/users", bearer(admin)), 500, server_error);
    expect_error(server().get("/api/auth/me", bearer(admin)), 500, server_error);
    expect_error(login_raw(kAdminName, kAdminPassword), 500, server_error);
    sql().exec("ALTER TABLE users_away RENAME TO users");
    EXPECT_EQ(server().get("/api/admin/users", bearer(admin)).status, 200u);
    // So is a stored hash that is no PHC string: not a wrong password.
    sql().exec("INSERT INTO users (user_id, username, password_hash, blocked, created_at, last_login_at) VALUES "
               "('00000000-0000-4000-8000-000000000002', 'kaputt', 'nicht-phc', FALSE, '2026-01-01T00:00:00+00:00', "
               "'2026-01-01T00:00:00+00:00')");
    expect_error(login_raw("kaputt", "irgendwas"), 500, server_error);

    // Blocked while logged in: every guard answers 403 once and ends the session.
    int n = 0;
    for (const char* target : {"/api/auth/me", "/api/admin/users", "/api/career-worlds/none/download"}) {
        SCOPED_TRACE(target);
        auto name = "gesperrt" + std::to_string(++n);
        auto id = create_user(admin, name, "gesperrt-pass", "admin");
        auto t = login(name, "gesperrt-pass");
        ASSERT_EQ(put_json("/api/admin/users/" + id + "/blocked", "{\"blocked\":true}", admin).status, 200u);
        expect_error(server().get(target, bearer(t)), 403, kBlocked);
        expect_error(server().get(target, bearer(t)), 401, kExpired);
    }
}

TEST_P(Accounts, HealthShowsStaffCountsOnlyToUnblockedStaff) {
    auto keys = [&](const Headers& h) {
        auto res = server().get("/api/health", h);
        EXPECT_EQ(res.status, 200u);
        std::vector<std::string> out;
        auto v = parse(res);
        if (v.is_object())
            for (const auto& [k, _] : v.as_object()) out.push_back(k);
        return out;
    };
    const std::vector<std::string> plain = {"backend", "status", "uptime_secs"};
    const std::vector<std::string> staff = {"backend", "presence_players", "sessions", "status", "uptime_secs"};

    auto admin = login(kAdminName, kAdminPassword);
    EXPECT_EQ(keys(bearer(admin)), staff);
    auto res = server().get("/api/health", bearer(admin));
    EXPECT_TRUE(contains(res.body, "\"sessions\":1,\"presence_players\":0}")) << res.body;

    add_group("g-health");
    add_code({.code = "HEALTH23", .group = "g-health"});
    auto pupil = str(parse(redeem("HEALTH23", "Ben", std::nullopt)), "token");
    EXPECT_EQ(keys({}), plain);
    EXPECT_EQ(keys(bearer(pupil)), plain);
    EXPECT_EQ(keys({{"Authorization", "Basic abc"}}), plain);

    // A blocked admin whose session still lives gets no staff view.
    auto other_id = create_user(admin, "admin2", "admin2-pass", "admin");
    auto other = login("admin2", "admin2-pass");
    EXPECT_EQ(keys(bearer(other)), staff);
    ASSERT_EQ(put_json("/api/admin/users/" + other_id + "/blocked", "{\"blocked\":true}", admin).status, 200u);
    EXPECT_EQ(keys(bearer(other)), plain);
}

TEST_P(Accounts, UserAdministrationRules) {
    auto admin = login(kAdminName, kAdminPassword);
    auto created = server().post_json(
        "/api/admin/users", "{\"username\":\"  Frau Lehmann \",\"password\":\"lehrer-pass\",\"role\":\" Teacher \"}",
        bearer(admin));
    ASSERT_EQ(created.status, 200u) << created.body;
    auto view = parse(created);
    auto teacher_id = str(view, "user_id");
    ASSERT_EQ(teacher_id.size(), 36u);
    auto stamp = str(view, "created_at");
    EXPECT_EQ(created.body, "{\"user_id\":\"" + teacher_id +
                                "\",\"username\":\"Frau Lehmann\",\"role\":\"teacher\",\"blocked\":false,"
                                "\"created_at\":\"" +
                                stamp + "\",\"last_login_at\":\"" + stamp + "\"}");

    struct Bad {
        std::string body;
        std::string text;
    };
    const std::vector<Bad> bad = {
        {R"({"username":"FRAU LEHMANN","password":"lehrer-pass","role":"teacher"})", "username already taken"},
        {"{\"username\":\"" + repeat("x", 65) + "\",\"password\":\"lehrer-pass\",\"role\":\"teacher\"}",
         "username must be 1–64 characters"},
        {R"({"username":"   ","password":"lehrer-pass","role":"teacher"})", "username must be 1–64 characters"},
        {R"({"username":"kurz","password":"1234567","role":"teacher"})", "password must be at least 8 characters"},
        {R"({"username":"kurz","password":"äöüäöüä","role":"teacher"})", "password must be at least 8 characters"},
        {R"({"username":"kurz","password":"lehrer-pass","role":"student"})", "role must be teacher or admin"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.body);
        expect_error(server().post_json("/api/admin/users", b.body, bearer(admin)), 400, b.text);
    }
    // Sixty-four two-byte characters are a valid name; eight blanks a valid password.
    auto wide = server().post_json(
        "/api/admin/users", "{\"username\":\"" + repeat("ä", 64) + "\",\"password\":\"        \",\"role\":\"admin\"}",
        bearer(admin));
    ASSERT_EQ(wide.status, 200u) << wide.body;
    auto wide_id = str(parse(wide), "user_id");
    EXPECT_EQ(login(repeat("ä", 64), "        ").size(), 39u);
    // The body is read before the guard runs.
    EXPECT_EQ(server().post_json("/api/admin/users", R"({"username":"a","password":"b"})").status, 422u);
    EXPECT_EQ(server().request(HttpRequest{"DELETE", "/api/admin/users", bearer(admin), {}}).status, 405u);

    // Most recent login first: the wide admin just logged in.
    auto list = server().get("/api/admin/users", bearer(admin));
    ASSERT_EQ(list.status, 200u);
    auto rows = parse(list);
    ASSERT_TRUE(rows.is_array()) << list.body;
    ASSERT_EQ(rows.as_array().size(), 3u) << list.body;
    EXPECT_EQ(str(rows.as_array()[0], "user_id"), wide_id);

    // Timestamps are RFC 3339 in UTC with a numeric offset.
    EXPECT_TRUE(stamp.size() >= 25 && stamp[10] == 'T' && stamp.ends_with("+00:00")) << stamp;
    // Equal login times list in ascending id order.
    sql().exec("UPDATE users SET last_login_at = '2026-02-02T10:00:00+00:00'");
    auto tied = parse(server().get("/api/admin/users", bearer(admin)));
    ASSERT_TRUE(tied.is_array());
    std::vector<std::string> ids;
    for (const auto& row : tied.as_array()) ids.push_back(str(row, "user_id"));
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << list.body;

    struct Change {
        std::string target, body;
        unsigned status;
        std::string text; // empty: a user view
    };
    const std::string self = "/api/admin/users/" + admin_id_;
    const std::string unknown = "/api/admin/users/00000000-0000-4000-8000-00000000abcd";
    const std::vector<Change> changes = {
        {unknown + "/role", R"({"role":"owner"})", 400, "role must be student, teacher, or admin"},
        {unknown + "/role", R"({"role":"teacher"})", 404, "user not found"},
        {unknown + "/blocked", R"({"blocked":true})", 404, "user not found"},
        {"/api/admin/users/%20%20/role", R"({"role":"teacher"})", 400, "missing user_id"},
        {"/api/admin/users/%20%20/blocked", R"({"blocked":false})", 400, "missing user_id"},
        {self + "/role", R"({"role":"teacher"})", 403, "cannot demote your own admin role"},
        {self + "/role", R"({"role":" ADMIN "})", 200, ""},
        {self + "/blocked", R"({"blocked":true})", 403, "cannot block yourself"},
        {self + "/blocked", R"({"blocked":false})", 200, ""},
        {"/api/admin/users/%20" + teacher_id + "%20/role", R"({"role":"student"})", 200, ""},
        {"/api/admin/users/" + teacher_id + "/blocked", R"({"blocked":true})", 200, ""},
        {"/api/admin/users/" + teacher_id + "/blocked", R"({"blocked":true})", 200, ""},
        // Another unblocked admin may be blocked, and once blocked, demoted.
        {"/api/admin/users/" + wide_id + "/blocked", R"({"blocked":true})", 200, ""},
        {"/api/admin/users/" + wide_id + "/blocked", R"({"blocked":true})", 200, ""},
        {"/api/admin/users/" + wide_id + "/role", R"({"role":"teacher"})", 200, ""},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.target + " " + c.body);
        auto res = put_json(c.target, c.body, admin);
        if (!c.text.empty()) {
            expect_error(res, c.status, c.text);
        } else {
            EXPECT_EQ(res.status, 200u) << res.body;
        }
    }
    auto teacher_view = parse(server().get("/api/admin/users", bearer(admin)));
    for (const auto& row : teacher_view.as_array()) {
        if (str(row, "user_id") == teacher_id) {
            EXPECT_EQ(str(row, "role"), "student");
            EXPECT_TRUE(row.find("blocked")->as_bool());
        }
        if (str(row, "user_id") == wide_id) {
            EXPECT_EQ(str(row, "role"), "teacher");
        }
    }
    EXPECT_EQ(put_json("/api/admin/users/" + teacher_id + "/blocked", R"({"blocked":1})", admin).status, 422u);
}

TEST_P(Accounts, RedeemsClassCodes) {
    add_group("g-shared");
    add_code({.code = "KLASSE23", .group = "g-shared", .max_uses = "3"});
    // Typed in lower case, with a dash and blanks around it.
    auto first = redeem("  klas-se23 ", "  Mia  ", "C");
    ASSERT_EQ(first.status, 200u) << first.body;
    auto token = str(parse(first), "token");
    EXPECT_EQ(first.body, "{\"avatar_id\":\"c\",\"group_id\":\"g-shared\",\"kind\":\"student\",\"role\":\"student\","
                          "\"token\":\"" +
                              token + "\",\"username\":\"Mia\"}");
    EXPECT_EQ(server().get("/api/auth/me", bearer(token)).body,
              "{\"avatar_id\":\"c\",\"group_id\":\"g-shared\",\"kind\":\"student\",\"role\":\"student\","
              "\"user_id\":\"\",\"username\":\"Mia\"}");
    EXPECT_EQ(str(parse(redeem("KLASSE23", "Ben", std::nullopt)), "avatar_id"), "a");
    EXPECT_EQ(redeem("KLASSE23", "Cem", "r").status, 200u);
    EXPECT_EQ(code_column("KLASSE23", "use_count"), "3");
    expect_error(redeem("KLASSE23", "Dana", "a"), 400, kCodeUsedUp);
    EXPECT_EQ(code_column("KLASSE23", "use_count"), "3");
    // A shared code never binds a seat.
    EXPECT_EQ(code_column("KLASSE23", "active_token"), "");

    struct Case {
        InviteCode code;
        std::string typed;
        unsigned status;
        std::string text; // empty: redeemed
    };
    const std::vector<Case> cases = {
        {{.code = "REVOKED2", .group = "g1", .revoked = true}, "REVOKED2", 400, kCodeRevoked},
        {{.code = "REVEXP23", .group = "g2", .expires_at = "'2020-01-01T00:00:00Z'", .revoked = true},
         "REVEXP23",
         400,
         kCodeRevoked},
        {{.code = "EXPIRED2", .group = "g3", .expires_at = "'2020-01-01T00:00:00Z'"}, "EXPIRED2", 400, kCodeExpired},
        {{.code = "EXPUSED2", .group = "g4", .max_uses = "0", .expires_at = "'2020-01-01T10:00:00+02:00'"},
         "EXPUSED2",
         400,
         kCodeExpired},
        {{.code = "BAREDATE", .group = "g5", .expires_at = "'2020-01-01'"}, "BAREDATE", 200, ""},
        {{.code = "FREETEXT", .group = "g6", .expires_at = "'bald'"}, "FREETEXT", 200, ""},
        {{.code = "FUTURE23", .group = "g7", .expires_at = "'2999-01-01 10:00:00+02:00'"}, "FUTURE23", 200, ""},
        {{.code = "ZEROUSES", .group = "g8", .max_uses = "0"}, "ZEROUSES", 400, kCodeUsedUp},
        // Only the exact kind individual is a seat code.
        {{.code = "CAPITAL2", .group = "g9", .kind = "Individual", .max_uses = "0"}, "CAPITAL2", 400, kCodeUsedUp},
        {{.code = "SEATMAX2", .group = "g10", .kind = "individual", .max_uses = "0"}, "SEATMAX2", 200, ""},
        {{.code = "LOSTCLS2", .group = "gone"}, "LOSTCLS2", 404, kClassGone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.code);
        if (c.code.group != "gone") add_group(c.code.group);
        add_code(c.code);
        auto res = redeem(c.typed, "Nina", "d");
        if (c.text.empty()) {
            EXPECT_EQ(res.status, 200u) << res.body;
        } else {
            expect_error(res, c.status, c.text);
            EXPECT_EQ(code_column(c.code.code, "use_count"), "0");
        }
    }

    for (const char* typed : {"NOSUCH23", "  - -  ", ""}) expect_error(redeem(typed, "Nina", "d"), 404, kNoSuchCode);
    // No code holds U+0000, not even the one the text starts with.
    expect_error(redeem(std::string("BAREDATE\0", 9), "Nina", "d"), 404, kNoSuchCode);

    struct Pupil {
        std::string nickname, avatar, text;
    };
    const std::vector<Pupil> pupils = {
        {repeat("x", 25), "a", kBadNickname}, {"   ", "a", kBadNickname}, {"Nina", "s", kBadFigure},
        {"Nina", "ab", kBadFigure},           {"Nina", "", kBadFigure},
    };
    add_group("g-pupils");
    add_code({.code = "PUPILS23", .group = "g-pupils"});
    for (const auto& p : pupils) {
        SCOPED_TRACE(p.nickname + "/" + p.avatar);
        expect_error(redeem("PUPILS23", p.nickname, p.avatar), 400, p.text);
    }
    auto wide = redeem("PUPILS23", " " + repeat("ö", 24) + " ", "a");
    EXPECT_EQ(wide.status, 200u) << wide.body;
    EXPECT_EQ(str(parse(wide), "username"), repeat("ö", 24));
    EXPECT_EQ(code_column("PUPILS23", "use_count"), "1");
}

TEST_P(Accounts, SeatCodeHoldsOnePupilAtATime) {
    add_group("g-seat");
    add_code({.code = "PLATZ234", .group = "g-seat", .kind = "individual"});

    auto a = redeem("platz-234", " Anna ", "E");
    ASSERT_EQ(a.status, 200u) << a.body;
    auto token_a = str(parse(a), "token");
    EXPECT_EQ(code_column("PLATZ234", "active_token"), token_a);
    EXPECT_EQ(code_column("PLATZ234", "bound_nickname"), "Anna");
    EXPECT_EQ(code_column("PLATZ234", "bound_avatar_id"), "e");

    // The next pupil takes the seat over: the first session ends.
    auto b = redeem("PLATZ234", "Bert", "f");
    ASSERT_EQ(b.status, 200u) << b.body;
    auto token_b = str(parse(b), "token");
    expect_error(server().get("/api/auth/me", bearer(token_a)), 401, kExpired);
    EXPECT_EQ(code_column("PLATZ234", "active_token"), token_b);
    EXPECT_EQ(code_column("PLATZ234", "bound_nickname"), "Bert");
    EXPECT_EQ(code_column("PLATZ234", "bound_avatar_id"), "f");
    EXPECT_EQ(code_column("PLATZ234", "use_count"), "2");

    // The old holder's logout leaves the new binding alone.
    EXPECT_EQ(server().post_json("/api/auth/logout", "", bearer(token_a)).body, "{\"ok\":true}");
    EXPECT_EQ(code_column("PLATZ234", "active_token"), token_b);

    // A refused nickname leaves the holder signed in; the row stays.
    expect_error(redeem("PLATZ234", repeat("y", 25), "a"), 400, kBadNickname);
    EXPECT_EQ(server().get("/api/auth/me", bearer(token_b)).status, 200u);
    EXPECT_EQ(code_column("PLATZ234", "active_token"), token_b);
    EXPECT_EQ(code_column("PLATZ234", "use_count"), "2");

    // Logging out frees the seat but keeps the name and figure.
    auto c = redeem("PLATZ234", "Cara", "g");
    ASSERT_EQ(c.status, 200u) << c.body;
    auto token_c = str(parse(c), "token");
    EXPECT_EQ(server().post_json("/api/auth/logout", "", bearer(token_c)).body, "{\"ok\":true}");
    EXPECT_EQ(code_column("PLATZ234", "active_token"), "");
    EXPECT_EQ(code_column("PLATZ234", "bound_nickname"), "Cara");
    EXPECT_EQ(code_column("PLATZ234", "bound_avatar_id"), "g");
    EXPECT_EQ(server().post_json("/api/auth/logout", "", bearer(token_c)).body, "{\"ok\":true}");
    EXPECT_EQ(code_column("PLATZ234", "use_count"), "3");

    EXPECT_EQ(server().interrupt_and_wait(), 0);
    auto log = server().stdout_text();
    for (const auto& t : {token_a, token_b, token_c}) EXPECT_FALSE(contains(log, t));
}

TEST_P(Accounts, ConcurrentRedemptionsKeepTheUseLimit) {
    add_group("g-race");
    add_code({.code = "LETZTER2", .group = "g-race", .max_uses = "2"});
    std::vector<unsigned> statuses(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < statuses.size(); ++i)
        threads.emplace_back([&, i] { statuses[i] = redeem("LETZTER2", "Kind" + std::to_string(i), "a").status; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 2);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400u), 6);
    EXPECT_EQ(code_column("LETZTER2", "use_count"), "2");
}

TEST_P(Accounts, TwoAdminsBlockingEachOtherLeaveOneAdmin) {
    auto chef = login(kAdminName, kAdminPassword);
    auto other_id = create_user(chef, "vize", "vize-pass-1", "admin");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto a = login(kAdminName, kAdminPassword);
        auto b = login("vize", "vize-pass-1");
        HttpResponse ra, rb;
        std::thread ta([&] { ra = put_json("/api/admin/users/" + other_id + "/blocked", R"({"blocked":true})", a); });
        std::thread tb([&] { rb = put_json("/api/admin/users/" + admin_id_ + "/blocked", R"({"blocked":true})", b); });
        ta.join();
        tb.join();
        EXPECT_EQ((ra.status == 200u) + (rb.status == 200u), 1) << ra.body << " / " << rb.body;
        for (const auto* r : {&ra, &rb}) {
            if (r->status == 200u) continue;
            EXPECT_EQ(r->status, 403u);
            EXPECT_TRUE(r->body == "{\"error\":\"cannot block the last remaining admin\"}" ||
                        r->body == std::string("{\"error\":\"") + kBlocked + "\"}")
                << r->body;
        }
        EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM users WHERE blocked = FALSE"), "1");
        // Unblock whoever lost, with the winner's session.
        auto& winner = ra.status == 200u ? a : b;
        auto loser = ra.status == 200u ? other_id : admin_id_;
        ASSERT_EQ(put_json("/api/admin/users/" + loser + "/blocked", R"({"blocked":false})", winner).status, 200u);
    }
}

// Two servers on one database, as a hosted set-up runs them: the last two
// unblocked admins take each other's rights at the same moment, one request
// on each server. Whatever the order, one admin is left.
void Accounts::race_last_two_admins_on_two_servers() {
    TestServer::Env env = env_;
    env["BOOTSTRAP_ADMIN_USERNAME"] = std::nullopt;
    // Admins sign in again and again: each login gets an address of its own.
    env["TRUST_PROXY_HEADERS"] = "1";
    if (pg_url_.empty()) env["DATABASE_URL"] = "sqlite:" + (server().dir() / "velmora.db").string();
    TestServer one(env), two(env);
    const std::string count_admins = "SELECT COUNT(*) FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
                                     "JOIN users u ON u.user_id = ur.user_id "
                                     "WHERE r.slug = 'admin' AND u.blocked = FALSE";
    auto sign_in = [](TestServer& s, const std::string& name, const std::string& address) {
        auto res =
            s.post_json("/api/auth/login", "{\"username\":\"" + name + "\",\"password\":\"" + kAdminPassword + "\"}",
                        {{"X-Forwarded-For", address}});
        EXPECT_EQ(res.status, 200u) << name << ": " << res.body;
        return str(parse(res), "token");
    };
    auto put = [](TestServer& s, const std::string& target, const std::string& body, const std::string& token) {
        Headers h = bearer(token);
        h.emplace_back("Content-Type", "application/json");
        return s.request(HttpRequest{"PUT", target, std::move(h), body});
    };
    struct Kind {
        std::string name, route, body, last_admin_text;
    };
    const std::vector<Kind> kinds{
        {"blocking", "/blocked", R"({"blocked":true})", "cannot block the last remaining admin"},
        {"demotion", "/role", R"({"role":"teacher"})", "cannot demote the last remaining admin"},
    };
    // A pair of admins signed in, a on server one and b on server two, with
    // chef's password; made anew only when a session has ended.
    struct Pair {
        std::string tag, a, b;
    };
    int pairs = 0;
    auto new_pair = [&]() {
        Pair p{"p" + std::to_string(pairs++), {}, {}};
        for (const std::string who : {"a", "b"})
            sql().exec("INSERT INTO users (user_id, username, password_hash, blocked, created_at, last_login_at) "
                       "SELECT 'race-" +
                       who + p.tag + "', '" + who + p.tag +
                       "', password_hash, FALSE, created_at, last_login_at FROM users WHERE username = 'chef'");
        p.a = sign_in(one, "a" + p.tag, "10.20." + std::to_string(pairs) + ".1");
        p.b = sign_in(two, "b" + p.tag, "10.20." + std::to_string(pairs) + ".2");
        return p;
    };
    Pair pair = new_pair();
    constexpr int rounds = 20;
    for (const Kind& kind : kinds) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(kind.name + " round " + std::to_string(round));
            // The pair are the only unblocked admins.
            const std::string a_id = "race-a" + pair.tag, b_id = "race-b" + pair.tag;
            const std::string ids = "('" + a_id + "', '" + b_id + "')";
            sql().exec("UPDATE users SET blocked = (user_id NOT IN " + ids + ")");
            sql().exec("DELETE FROM user_roles WHERE user_id IN " + ids);
            sql().exec("INSERT INTO user_roles (user_id, role_id) SELECT u.user_id, r.id FROM users u, roles r "
                       "WHERE u.user_id IN " +
                       ids + " AND r.slug = 'admin'");
            ASSERT_EQ(sql().scalar(count_admins), "2");

            HttpResponse ra, rb;
            std::thread ta([&] { ra = put(one, "/api/admin/users/" + b_id + kind.route, kind.body, pair.a); });
            std::thread tb([&] { rb = put(two, "/api/admin/users/" + a_id + kind.route, kind.body, pair.b); });
            ta.join();
            tb.join();
            EXPECT_EQ(sql().scalar(count_admins), "1");
            EXPECT_EQ((ra.status == 200u) + (rb.status == 200u), 1) << ra.body << " / " << rb.body;
            // The other is refused by the rule, or by the guard when the
            // first change was in before it (a blocked account's session
            // ends there).
            const std::vector<std::pair<unsigned, std::string>> refusals{
                {403u, kind.last_admin_text}, {403u, kBlocked}, {401u, kNeedsAdmin}};
            bool session_ended = false;
            for (const auto* r : {&ra, &rb}) {
                if (r->status == 200u) continue;
                const std::pair<unsigned, std::string> got{r->status, str(parse(*r), "error")};
                EXPECT_NE(std::find(refusals.begin(), refusals.end(), got), refusals.end())
                    << r->status << " " << r->body;
                session_ended = session_ended || got.second == kBlocked;
            }
            if (session_ended) pair = new_pair();
        }
    }
}

TEST_P(Accounts, TwoServersOnOneDatabaseLeaveOneAdmin) { race_last_two_admins_on_two_servers(); }

// The same race on a database whose transactions default to REPEATABLE READ:
// the rule's transaction must read what the other server committed while it
// waited for the lock, not a snapshot from before the wait.
TEST_P(Accounts, TwoServersLeaveOneAdminUnderRepeatableRead) {
    if (!sql().is_postgres()) GTEST_SKIP() << "an isolation default is PostgreSQL's";
    sql().exec("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET default_transaction_isolation = "
               "''repeatable read''', current_database()); END $$");
    ASSERT_EQ(sql().scalar("SHOW default_transaction_isolation"), "repeatable read");
    race_last_two_admins_on_two_servers();
}

INSTANTIATE_TEST_SUITE_P(Backends, Accounts, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// ----------------------------------------------------------------- rate limits

namespace {

HttpResponse login_from(TestServer& s, const std::string& user, const std::string& password,
                        std::optional<std::string> forwarded = std::nullopt, Headers h = {}) {
    if (forwarded) h.emplace_back("X-Forwarded-For", *forwarded);
    return s.post_json("/api/auth/login", "{\"username\":\"" + user + "\",\"password\":\"" + password + "\"}", h);
}

TestServer::Env limit_env(bool trust) {
    TestServer::Env env{
        {"BOOTSTRAP_ADMIN_USERNAME", kAdminName}, {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword}, {"RUN_SEED", "0"}};
    if (trust) env["TRUST_PROXY_HEADERS"] = "true";
    return env;
}

} // namespace

TEST(AccountsRateLimit, LoginAllowsTenPerNameAndPerAddress) {
    {
        // Per name, from ten different addresses behind a trusted proxy: the
        // eleventh attempt is refused even with the right password.
        TestServer s(limit_env(true));
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(login_from(s, i % 2 ? " CHEF" : "chef", "falsch", "10.0.0." + std::to_string(i)).status, 401u);
        expect_error(login_from(s, "chef", kAdminPassword, "10.0.0.99"), 429, kTooMany);
        // The name key refusal was still counted on 10.0.0.99's address key,
        // which now holds one attempt: nine more names pass there.
        for (int i = 0; i < 9; ++i) EXPECT_EQ(login_from(s, "name" + std::to_string(i), "x", "10.0.0.99").status, 401u);
        expect_error(login_from(s, "other", "x", "10.0.0.99"), 429, kTooMany);
        // That refusal by address did not count on the name key of "other".
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(login_from(s, "other", "x", "10.1.0." + std::to_string(i)).status, 401u) << i;
        // Names differing in letter case (beyond ASCII too) or blanks share a key.
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(login_from(s, i % 2 ? "ÄRGER" : " ärger ", "x", "10.2.0." + std::to_string(i)).status, 401u);
        expect_error(login_from(s, "Ärger", "x", "10.2.1.1"), 429, kTooMany);
        // Behind the proxy the address is the last non-empty item of
        // x-forwarded-for, the one the proxy appended: addresses a client puts
        // in front of it must not buy it a fresh allowance. Else x-real-ip.
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(login_from(s, "via" + std::to_string(i), "x", "10.5.5.5 , ").status, 401u);
        expect_error(login_from(s, "via-a", "x", "10.6.6.6, 10.5.5.5"), 429, kTooMany);
        expect_error(login_from(s, "via-b", "x", ",,", {{"X-Real-IP", " 10.5.5.5 "}}), 429, kTooMany);
        expect_error(login_from(s, "via-c", "x", std::nullopt, {{"X-Real-IP", "10.5.5.5"}}), 429, kTooMany);
        EXPECT_EQ(login_from(s, "via-d", "x", "10.5.5.5, 10.6.6.6").status, 401u);
        EXPECT_EQ(s.interrupt_and_wait(), 0);
        EXPECT_TRUE(contains(s.stdout_text(), "login rejected username=chef reason=rate limited"));
        EXPECT_TRUE(contains(s.stdout_text(), "login rejected username=other reason=rate limited"));
    }
    {
        // Not trusted: forwarding headers are ignored and one peer is one address.
        TestServer s(limit_env(false));
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(login_from(s, "user" + std::to_string(i), "x", "10.0.0." + std::to_string(i)).status, 401u);
        expect_error(login_from(s, "chef", kAdminPassword, "10.9.9.9"), 429, kTooMany);
    }
}

// A burst of logins larger than the number of password checks that run at
// once: every one is answered, in turn, as it would be alone.
class LoginBurst : public ::testing::TestWithParam<std::string> {};

TEST_P(LoginBurst, EveryWrongPasswordIsAnsweredAndACorrectLoginFollows) {
    TestServer::Env env = limit_env(true);
    if (GetParam() == "postgres") {
        auto url = e2e::fresh_postgres_url();
        if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
        env["DATABASE_URL"] = *url;
        env["PROGRESS_HMAC_SECRET"] = "test-secret";
    }
    TestServer s(env);
    const std::string admin = e2e::login(s, kAdminName, kAdminPassword);
    // Ten attempts per name are what the limiter lets through.
    constexpr int names = 6, per_name = 10;
    for (int n = 0; n < names; ++n)
        e2e::create_user(s, admin, "lehrkraft" + std::to_string(n), "richtig-123", "teacher");
    e2e::create_user(s, admin, "abseits", "richtig-123", "teacher");

    std::vector<HttpResponse> answers(names * per_name);
    std::vector<std::thread> clients;
    for (int i = 0; i < names * per_name; ++i)
        clients.emplace_back([&, i] {
            answers[i] = login_from(s, "lehrkraft" + std::to_string(i % names), "falsch-" + std::to_string(i),
                                    "10.7." + std::to_string(i / 200) + "." + std::to_string(i % 200));
        });
    for (auto& c : clients) c.join();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE("login " + std::to_string(i));
        expect_error(answers[i], 401, kWrongCredentials);
    }

    // Right after: a correct login of a name outside the burst succeeds; the
    // names of the burst have used up their attempts.
    EXPECT_EQ(login_from(s, "abseits", "richtig-123", "10.8.0.1").status, 200u);
    EXPECT_EQ(login_from(s, kAdminName, kAdminPassword, "10.8.0.2").status, 200u);
    expect_error(login_from(s, "lehrkraft0", "richtig-123", "10.8.0.3"), 429, kTooMany);
    // A name with U+0000 after it is a key of its own for the limiter, but
    // no account: no name holds U+0000, not even the one it starts with.
    expect_error(login_from(s, "lehrkraft0\\u0000", "richtig-123", "10.8.0.4"), 401, kWrongCredentials);
}

INSTANTIATE_TEST_SUITE_P(Backends, LoginBurst, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(AccountsRateLimit, RedeemAllowsNinetyPerAddress) {
    TestServer s(limit_env(false));
    for (int i = 0; i < 90; ++i) {
        auto res = s.post_json("/api/auth/redeem", "{\"code\":\"NOPE" + std::to_string(i) + "\",\"nickname\":\"x\"}");
        ASSERT_EQ(res.status, 404u) << i << ": " << res.body;
    }
    expect_error(s.post_json("/api/auth/redeem", R"({"code":"NOPE","nickname":"x"})"), 429, kTooMany);
    EXPECT_EQ(s.interrupt_and_wait(), 0);
    auto log = s.stdout_text();
    EXPECT_TRUE(contains(log, "velmora::api::auth: redeem rejected reason=rate limited")) << log;
    EXPECT_FALSE(contains(log, "redeem rejected reason=rate limited code")) << log;
}

TEST(AccountsRateLimit, RedeemAllowsNinetyPerCodeHoweverTyped) {
    TestServer s(limit_env(true));
    auto redeem_from = [&](const std::string& code, const std::string& address) {
        return s.post_json("/api/auth/redeem", "{\"code\":\"" + code + "\",\"nickname\":\"x\"}",
                           {{"X-Forwarded-For", address}});
    };
    // One code in every spelling the lookup reads as the same: dashes and
    // blanks anywhere, either case.
    const std::vector<std::string> spellings{"nope-12", " NOPE-12 ", "N-O-P-E-1-2", "no pe12", "NOPE12", "n\\tope-12"};
    for (int i = 0; i < 90; ++i)
        ASSERT_EQ(redeem_from(spellings[i % spellings.size()],
                              "10.3." + std::to_string(i / 200) + "." + std::to_string(i % 200))
                      .status,
                  404u)
            << i;
    for (const auto& spelling : spellings) expect_error(redeem_from(spelling, "10.4.0.1"), 429, kTooMany);
    // Another code has its own allowance.
    EXPECT_EQ(redeem_from("NOPE13", "10.4.0.2").status, 404u);
}

// A flood of redemptions, of many codes from many addresses, fills the
// session store only up to the pupils' share: staff can still sign in.
TEST(AccountsSessionStore, RedemptionsLeaveTheStaffsShare) {
    constexpr std::size_t max_sessions = 200, pupils_may_hold = 190;
    TestServer s(limit_env(true), true, {.max_sessions = max_sessions});
    const std::string admin = e2e::login(s, kAdminName, kAdminPassword);
    e2e::create_user(s, admin, "lehrkraft", "lehrkraft-1", "teacher");
    e2e::create_user(s, admin, "lehrkraft2", "lehrkraft-2", "teacher");
    std::vector<std::string> codes;
    for (int g = 0; g < 3; ++g) {
        auto made = s.post_json("/api/groups", "{\"name\":\"Klasse " + std::to_string(g) + "\"}", bearer(admin));
        ASSERT_EQ(made.status, 200u) << made.body;
        codes.push_back(str(parse(made), "class_code"));
    }
    auto redeem_from = [&](int i) {
        return s.post_json("/api/auth/redeem",
                           "{\"code\":\"" + codes[i % codes.size()] + "\",\"nickname\":\"Kind" + std::to_string(i) +
                               "\"}",
                           {{"X-Forwarded-For", "10.30." + std::to_string(i / 200) + "." + std::to_string(i % 200)}});
    };
    // The admin's session is one of those the pupils' share counts.
    std::string first_pupil;
    for (std::size_t i = 0; i + 1 < pupils_may_hold; ++i) {
        auto res = redeem_from(static_cast<int>(i));
        ASSERT_EQ(res.status, 200u) << i << ": " << res.body;
        if (i == 0) first_pupil = str(parse(res), "token");
    }
    const std::string no_room =
        "Der Server nimmt gerade keine weiteren Anmeldungen an. Bitte in ein paar Minuten erneut versuchen.";
    for (int i = 0; i < 3; ++i) expect_error(redeem_from(1000 + i), 429, no_room);
    // The sessions made keep working.
    EXPECT_EQ(s.get("/api/auth/me", bearer(first_pupil)).status, 200u);
    // Staff sign in up to the store's size; beyond it the store is full for
    // them too.
    for (std::size_t n = pupils_may_hold; n < max_sessions; ++n) {
        const std::string name = n % 2 ? kAdminName : "lehrkraft";
        const std::string password = n % 2 ? kAdminPassword : "lehrkraft-1";
        EXPECT_EQ(login_from(s, name, password, "10.31.0." + std::to_string(n)).status, 200u) << n;
    }
    EXPECT_EQ(login_from(s, "lehrkraft2", "lehrkraft-2", "10.31.1.1").status, 500u);
    EXPECT_EQ(s.interrupt_and_wait(), 0);
    EXPECT_TRUE(contains(s.stdout_text(), "redeem rejected reason=no room for more pupil sessions")) << s.stdout_text();
}

// Text of any size from hostile clients: the limiter keeps a digest of each
// name and code, not the text, so the answers are those of short ones and
// the log cuts the name it writes.
TEST(AccountsHostileKeys, OversizedCodesAndNamesAnswerAsShortOnesAndTheLogStaysSmall) {
    TestServer s(limit_env(false));
    const std::string filler(999'993, 'A');
    auto send_from = [&](e2e::HttpConnection& c, const std::string& target, const std::string& body) {
        return c.send(HttpRequest{"POST", target, {{"Content-Type", "application/json"}}, body});
    };
    // Several client addresses, each with its own allowance of 90, spent on
    // short and on megabyte codes alike.
    for (const std::string address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        SCOPED_TRACE(address);
        e2e::HttpConnection c("127.0.0.1", s.port(), address);
        for (int i = 0; i < 90; ++i) {
            auto res =
                send_from(c, "/api/auth/redeem",
                          "{\"code\":\"" + std::to_string(i) + (i % 10 ? "NOPE" : filler) + "\",\"nickname\":\"x\"}");
            ASSERT_EQ(res.status, 404u) << i << ": " << res.body.substr(0, 200);
        }
        expect_error(send_from(c, "/api/auth/redeem", "{\"code\":\"" + filler + "\",\"nickname\":\"x\"}"), 429,
                     kTooMany);
    }
    // One megabyte name, counted as itself under every spelling.
    const std::string name = "Lehrkraft" + std::string(999'991, 'a');
    const std::string long_login = "{\"username\":\"" + name + "\",\"password\":\"x\"}";
    const auto log_before = s.stdout_text().size();
    for (int i = 0; i < 30; ++i) {
        e2e::HttpConnection c("127.0.0.1", s.port(), "127.0.0." + std::to_string(5 + i % 2));
        auto res =
            send_from(c, "/api/auth/login", i % 3 ? long_login : "{\"username\":\" " + name + "\",\"password\":\"x\"}");
        if (i < 10) expect_error(res, 401, kWrongCredentials);
        else expect_error(res, 429, kTooMany);
    }
    // Another long name from a fresh address has its own allowance.
    e2e::HttpConnection fresh("127.0.0.1", s.port(), "127.0.0.7");
    expect_error(send_from(fresh, "/api/auth/login", "{\"username\":\"" + name + "b\",\"password\":\"x\"}"), 401,
                 kWrongCredentials);
    EXPECT_EQ(s.interrupt_and_wait(), 0);
    const std::string log = s.stdout_text();
    // Thirty refused logins with megabyte names write lines of the usual size.
    EXPECT_LT(log.size() - log_before, 64u * 1024u);
    const std::string cut_name = "username=" + name.substr(0, 128) + "...[1000000 bytes, cut] reason=";
    EXPECT_TRUE(contains(log, cut_name + "unknown user")) << log.substr(log_before, 2000);
    EXPECT_TRUE(contains(log, cut_name + "rate limited")) << log.substr(log_before, 2000);
}

// A limiter whose zones hold 50 keys each, flooded with fresh forwarded
// addresses, names and codes: staff still sign in and get tickets, and the
// count of an account under attack is not reset by the flood.
TEST(AccountsHostileKeys, AFloodOfFreshKeysLeavesStaffSignInAndAttackedAccountsLocked) {
    TestServer s(limit_env(true), true, {.max_rate_keys = 50});
    const std::string admin = e2e::login(s, kAdminName, kAdminPassword);
    e2e::create_user(s, admin, "lehrkraft", "lehrkraft-1", "teacher");
    for (int i = 0; i < 10; ++i)
        expect_error(login_from(s, "lehrkraft", "falsch", "10.40.0." + std::to_string(i)), 401, kWrongCredentials);
    e2e::HttpConnection c("127.0.0.1", s.port());
    for (int i = 0; i < 400; ++i) {
        const std::string n = std::to_string(i);
        const std::string address = "10.41." + std::to_string(i / 200) + "." + std::to_string(i % 200);
        auto redeemed = c.send(HttpRequest{"POST",
                                           "/api/auth/redeem",
                                           {{"Content-Type", "application/json"}, {"X-Forwarded-For", address}},
                                           "{\"code\":\"FLUT" + n + "\",\"nickname\":\"x\"}"});
        ASSERT_EQ(redeemed.status, 404u) << i << ": " << redeemed.body;
        auto logged = c.send(HttpRequest{"POST",
                                         "/api/auth/login",
                                         {{"Content-Type", "application/json"}, {"X-Forwarded-For", address}},
                                         "{\"username\":\"flut" + n + "\",\"password\":\"x\"}"});
        ASSERT_EQ(logged.status, 401u) << i << ": " << logged.body;
    }
    expect_error(login_from(s, "lehrkraft", "lehrkraft-1", "10.42.0.1"), 429, kTooMany);
    auto again = login_from(s, kAdminName, kAdminPassword, "10.42.0.2");
    ASSERT_EQ(again.status, 200u) << again.body;
    auto ticket = s.post_json("/api/ws/ticket", "", bearer(str(parse(again), "token")));
    EXPECT_EQ(ticket.status, 200u) << ticket.body;
}

// Rows 1 and 2 of a flood that resets typed windows between attempts: each
// cycle a few attempts on one account or class code, then more fresh names
// or codes than a zone holds (zones of 50 keys here, the server's hold
// 20,000), every request from a forwarded address of its own. The account
// and the code keep their own windows: 10 guesses and 90 redemptions are
// answered, the rest 429.
class FloodBetweenAttempts : public ::testing::TestWithParam<std::string> {
protected:
    static constexpr std::size_t zone_keys = 50;
    void SetUp() override {
        env_ = limit_env(true);
        if (GetParam() == "postgres") {
            auto url = e2e::fresh_postgres_url();
            if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
            env_["DATABASE_URL"] = *url;
            env_["PROGRESS_HMAC_SECRET"] = "test-secret";
        }
        server_ = std::make_unique<TestServer>(env_, true, TestServer::Overrides{.max_rate_keys = zone_keys});
        admin_ = e2e::login(*server_, kAdminName, kAdminPassword);
    }

    // A POST from the next forwarded address, on one keep-alive connection.
    HttpResponse post(const std::string& target, const std::string& body) {
        const std::string address =
            "10.60." + std::to_string(addresses_ / 250) + "." + std::to_string(addresses_ % 250 + 1);
        ++addresses_;
        return connection_->send(
            HttpRequest{"POST", target, {{"Content-Type", "application/json"}, {"X-Forwarded-For", address}}, body});
    }

    // The attempts of each cycle and the flood after them: how many of the
    // attempts were answered other than 429 (each must be `answered` or 429).
    template <class Attempt, class Fresh>
    int cycles(int count, int attempts, unsigned answered, Attempt attempt, Fresh fresh) {
        int through = 0;
        for (int cycle = 0; cycle < count; ++cycle) {
            for (int i = 0; i < attempts; ++i) {
                auto res = attempt();
                if (res.status != 429) {
                    EXPECT_EQ(res.status, answered) << res.body;
                    ++through;
                } else {
                    expect_error(res, 429, kTooMany);
                }
            }
            for (std::size_t i = 0; i < zone_keys + 10; ++i, ++fresh_) {
                auto res = fresh(std::to_string(fresh_));
                EXPECT_NE(res.status, 429u) << res.body;
                if (res.status == 429u) return through;
            }
        }
        return through;
    }

    TestServer::Env env_;
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<e2e::HttpConnection> connection_;
    std::string admin_;
    int addresses_ = 0, fresh_ = 0;
};

TEST_P(FloodBetweenAttempts, TheAccountAnswersTenGuesses) {
    e2e::create_user(*server_, admin_, "lehrkraft", "lehrkraft-1", "teacher");
    connection_ = std::make_unique<e2e::HttpConnection>("127.0.0.1", server_->port());
    auto login = [&](const std::string& name, const std::string& password) {
        return post("/api/auth/login", "{\"username\":\"" + name + "\",\"password\":\"" + password + "\"}");
    };
    const int guesses = cycles(
        5, 4, 401, [&] { return login("lehrkraft", "falsch"); },
        [&](const std::string& n) { return login("flut" + n, "x"); });
    EXPECT_EQ(guesses, 10);
    expect_error(login("Lehrkraft", "lehrkraft-1"), 429, kTooMany);
    // Other accounts sign in as before.
    EXPECT_EQ(login(kAdminName, kAdminPassword).status, 200u);
    EXPECT_EQ(server_->interrupt_and_wait(), 0);
    EXPECT_TRUE(contains(server_->stdout_text(), "login rejected username=lehrkraft reason=rate limited"));
}

TEST_P(FloodBetweenAttempts, TheClassCodeAnswersNinetyRedemptions) {
    auto made = server_->post_json("/api/groups", "{\"name\":\"Klasse 8c\"}", bearer(admin_));
    ASSERT_EQ(made.status, 200u) << made.body;
    const std::string code = str(parse(made), "class_code");
    connection_ = std::make_unique<e2e::HttpConnection>("127.0.0.1", server_->port());
    auto redeem = [&](const std::string& c) {
        return post("/api/auth/redeem", "{\"code\":\"" + c + "\",\"nickname\":\"Kind\"}");
    };
    const int redemptions = cycles(
        3, 44, 200, [&] { return redeem(code); }, [&](const std::string& n) { return redeem("FLUT" + n); });
    EXPECT_EQ(redemptions, 90);
    expect_error(redeem(code), 429, kTooMany);
    // Another class's code is not affected.
    auto other = server_->post_json("/api/groups", "{\"name\":\"Klasse 8d\"}", bearer(admin_));
    EXPECT_EQ(redeem(str(parse(other), "class_code")).status, 200u);
    EXPECT_EQ(server_->interrupt_and_wait(), 0);
    EXPECT_TRUE(contains(server_->stdout_text(), "redeem rejected reason=rate limited"));
}

INSTANTIATE_TEST_SUITE_P(Backends, FloodBetweenAttempts, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Row 3: an IPv6 host may send from every address of its /64, so the
// per-address limits count the /64 (here forwarded by a trusted proxy, in
// the forms a proxy or the peer may write it), and an IPv4-mapped address as
// its IPv4 address.
TEST(AccountsRateLimit, AnIpv6ClientCountsAsItsSlash64) {
    TestServer s(limit_env(true));
    const std::vector<std::string> forms{
        "2001:db8:7:1::", "2001:DB8:7:1:0:0:0:", "2001:0db8:0007:0001::", "[2001:db8:7:1::"};
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        std::string address = forms[i % forms.size()] + std::to_string(i + 1);
        if (i % 5 == 4) address += "%eth0";
        if (address.front() == '[') address += "]";
        auto res = login_from(s, "name" + std::to_string(i), "x", address);
        if (i < 10) expect_error(res, 401, kWrongCredentials);
        else expect_error(res, 429, kTooMany);
    }
    EXPECT_EQ(login_from(s, "name-other", "x", "2001:db8:7:2::1").status, 401u);
    EXPECT_EQ(login_from(s, "name-other2", "x", "2001:db8:7:0:ffff::1").status, 401u);
    // An IPv4-mapped address and its IPv4 address are one client.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(login_from(s, "mapped" + std::to_string(i), "x", i % 2 ? "::ffff:10.70.0.1" : "10.70.0.1").status,
                  401u);
    expect_error(login_from(s, "mapped-a", "x", "10.70.0.1"), 429, kTooMany);
    expect_error(login_from(s, "mapped-b", "x", "::ffff:10.70.0.1"), 429, kTooMany);
    // Redemptions: 90 per /64.
    auto redeem_from = [&](int i, const std::string& address) {
        return s.post_json("/api/auth/redeem", "{\"code\":\"NOPE" + std::to_string(i) + "\",\"nickname\":\"x\"}",
                           {{"X-Forwarded-For", address}});
    };
    for (int i = 0; i < 90; ++i) ASSERT_EQ(redeem_from(i, "2001:db8:8:1:" + std::to_string(i) + "::1").status, 404u);
    expect_error(redeem_from(90, "2001:db8:8:1:abcd::1"), 429, kTooMany);
    EXPECT_EQ(redeem_from(91, "2001:db8:8:2::1").status, 404u);
}

// Every session of a full session store asks for a ticket and for
// recommendations, with limiter zones of half the store's size (the
// server's own hold the whole store): none is refused by a limit it did
// not reach, however many keys there are.
TEST(AccountsHostileKeys, AFullSessionStoreKeepsItsTicketsAndRecommendations) {
    constexpr std::size_t max_sessions = 200, pupils_may_hold = 190;
    TestServer s(limit_env(true), true, {.max_sessions = max_sessions, .max_rate_keys = max_sessions / 2});
    const std::string admin = e2e::login(s, kAdminName, kAdminPassword);
    std::vector<std::string> codes;
    for (int g = 0; g < 3; ++g) {
        auto made = s.post_json("/api/groups", "{\"name\":\"Klasse " + std::to_string(g) + "\"}", bearer(admin));
        ASSERT_EQ(made.status, 200u) << made.body;
        codes.push_back(str(parse(made), "class_code"));
    }
    e2e::HttpConnection c("127.0.0.1", s.port());
    auto redeem_from = [&](std::size_t i) {
        return c.send(HttpRequest{
            "POST",
            "/api/auth/redeem",
            {{"Content-Type", "application/json"},
             {"X-Forwarded-For", "10.50." + std::to_string(i / 200) + "." + std::to_string(i % 200)}},
            "{\"code\":\"" + codes[i % codes.size()] + "\",\"nickname\":\"Kind" + std::to_string(i) + "\"}"});
    };
    for (std::size_t i = 0; i + 1 < pupils_may_hold; ++i) {
        auto res = redeem_from(i);
        ASSERT_EQ(res.status, 200u) << i << ": " << res.body;
        Headers h = bearer(str(parse(res), "token"));
        h.emplace_back("Content-Type", "application/json");
        auto ticket = c.send(HttpRequest{"POST", "/api/ws/ticket", h, ""});
        ASSERT_EQ(ticket.status, 200u) << i << ": " << ticket.body;
        auto recommended = c.send(HttpRequest{"POST", "/api/matching/recommend", h, "{\"profile\":{}}"});
        ASSERT_EQ(recommended.status, 200u) << i << ": " << recommended.body;
    }
    expect_error(redeem_from(1000), 429,
                 "Der Server nimmt gerade keine weiteren Anmeldungen an. Bitte in ein paar Minuten erneut versuchen.");
    EXPECT_EQ(login_from(s, kAdminName, kAdminPassword, "10.51.0.1").status, 200u);
}

// ----------------------------------------------------------------- bootstrap

class Bootstrap : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgres") {
            auto url = e2e::fresh_postgres_url();
            if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
            base_ = {{"DATABASE_URL", *url}, {"PROGRESS_HMAC_SECRET", "test-secret"}};
        }
        base_["RUN_SEED"] = "0";
    }
    TestServer::Env env(TestServer::Env extra) const {
        auto e = base_;
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    TestServer::Env base_;
};

TEST_P(Bootstrap, CreatesTheAdminOnceAndChecksStaff) {
    std::unique_ptr<TestServer> first;
    {
        first = std::make_unique<TestServer>(
            env({{"BOOTSTRAP_ADMIN_USERNAME", "  Chef  "}, {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword}}));
        EXPECT_EQ(first->interrupt_and_wait(), 0);
        auto log = first->stdout_text();
        EXPECT_TRUE(contains(log, "INFO velmora::domain::users: bootstrapped Admin user username=Chef\n")) << log;
        EXPECT_TRUE(contains(log, "INFO velmora::startup: staff accounts ready staff=1 admins=1")) << log;
        EXPECT_FALSE(contains(log, kAdminPassword));
    }
    // Second start, another letter case and another password: nothing is
    // created and the stored password stays.
    auto again_env = env({{"BOOTSTRAP_ADMIN_USERNAME", "CHEF"}, {"BOOTSTRAP_ADMIN_PASSWORD", "ein-anderes-pw"}});
    for (auto& [k, v] : TestServer::same_dir_env(*first)) again_env[k] = v;
    TestServer again(again_env);
    auto log = again.stdout_text();
    EXPECT_TRUE(contains(log, "INFO velmora::domain::users: bootstrap admin already present — "
                              "BOOTSTRAP_ADMIN_PASSWORD was NOT applied to it username=CHEF"))
        << log;
    EXPECT_FALSE(contains(log, "bootstrapped Admin user"));
    EXPECT_EQ(again.post_json("/api/auth/login", R"({"username":"chef","password":"ein-anderes-pw"})").status, 401u);
    auto ok = again.post_json("/api/auth/login",
                              std::string("{\"username\":\"chef\",\"password\":\"") + kAdminPassword + "\"}");
    ASSERT_EQ(ok.status, 200u) << ok.body;
    auto users = parse(again.get("/api/admin/users", bearer(str(parse(ok), "token"))));
    ASSERT_TRUE(users.is_array());
    ASSERT_EQ(users.as_array().size(), 1u);
    EXPECT_EQ(str(users.as_array()[0], "username"), "Chef");
    EXPECT_EQ(str(users.as_array()[0], "role"), "admin");
    EXPECT_EQ(again.interrupt_and_wait(), 0);
    EXPECT_FALSE(contains(again.stdout_text(), "ein-anderes-pw"));
    EXPECT_FALSE(contains(again.stdout_text(), kAdminPassword));
}

TEST_P(Bootstrap, StaffCheckWarnsWithoutStaffOrAdmin) {
    std::unique_ptr<TestServer> first = std::make_unique<TestServer>(env({{"BOOTSTRAP_ADMIN_USERNAME", std::nullopt}}));
    EXPECT_EQ(first->interrupt_and_wait(), 0);
    auto log = first->stdout_text();
    EXPECT_TRUE(contains(log, "BOOTSTRAP_ADMIN_USERNAME is unset — skipping bootstrap, no admin will be created"));
    EXPECT_TRUE(contains(log, "WARN velmora::startup: no staff accounts exist — every login will be refused; set "
                              "BOOTSTRAP_ADMIN_USERNAME and BOOTSTRAP_ADMIN_PASSWORD and restart\n"))
        << log;

    // An admin bootstrapped, then stripped of the role: the panel is closed.
    auto with_admin = env({{"BOOTSTRAP_ADMIN_USERNAME", kAdminName}, {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword}});
    for (auto& [k, v] : TestServer::same_dir_env(*first)) with_admin[k] = v;
    {
        TestServer second(with_admin);
        EXPECT_EQ(second.interrupt_and_wait(), 0);
    }
    std::unique_ptr<Sql> sql;
    if (GetParam() == "postgres") sql = std::make_unique<Sql>(Sql::postgres(*base_.at("DATABASE_URL")));
    else sql = std::make_unique<Sql>(Sql::sqlite(first->dir() / "velmora.db"));
    sql->exec("DELETE FROM user_roles");
    auto without = with_admin;
    without["BOOTSTRAP_ADMIN_USERNAME"] = std::nullopt;
    TestServer third(without);
    EXPECT_EQ(third.interrupt_and_wait(), 0);
    EXPECT_TRUE(
        contains(third.stdout_text(),
                 "WARN velmora::startup: no account holds the admin role — the admin panel stays closed staff=1"))
        << third.stdout_text();
}

TEST_P(Bootstrap, RefusedAccountStopsTheStart) {
    struct Case {
        std::string name, password, cause;
    };
    const std::vector<Case> cases = {
        {kAdminName, "kurz123", "password must be at least 8 characters"},
        {repeat("ä", 65), kAdminPassword, "username must be 1–64 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        TestServer s(env({{"BOOTSTRAP_ADMIN_USERNAME", c.name}, {"BOOTSTRAP_ADMIN_PASSWORD", c.password}}), false);
        EXPECT_EQ(s.wait_exit(), 1);
        auto err = s.stderr_text();
        EXPECT_TRUE(contains(err, "Error: failed to bootstrap admin user")) << err;
        EXPECT_TRUE(contains(err, c.cause)) << err;
        EXPECT_FALSE(contains(err + s.stdout_text(), c.password));
        EXPECT_FALSE(contains(s.stdout_text(), "listening"));
        if (GetParam() == "postgres") break; // one refusal shows the chain there
    }
    // A name of 64 two-byte characters and a password of eight blanks are fine.
    TestServer ok(env({{"BOOTSTRAP_ADMIN_USERNAME", repeat("ä", 64)}, {"BOOTSTRAP_ADMIN_PASSWORD", "        "}}));
    auto res = ok.post_json("/api/auth/login", "{\"username\":\"" + repeat("Ä", 64) + "\",\"password\":\"        \"}");
    EXPECT_EQ(res.status, GetParam() == "sqlite" ? 401u : 200u) << res.body; // SQLite folds ASCII letters only
    res = ok.post_json("/api/auth/login", "{\"username\":\"" + repeat("ä", 64) + "\",\"password\":\"        \"}");
    EXPECT_EQ(res.status, 200u) << res.body;
}

TEST_P(Bootstrap, MissingPasswordSkips) {
    TestServer s(env({{"BOOTSTRAP_ADMIN_USERNAME", kAdminName}, {"BOOTSTRAP_ADMIN_PASSWORD", ""}}));
    EXPECT_EQ(s.interrupt_and_wait(), 0);
    auto log = s.stdout_text();
    EXPECT_TRUE(contains(log, "WARN velmora::domain::users: BOOTSTRAP_ADMIN_USERNAME set but BOOTSTRAP_ADMIN_PASSWORD "
                              "missing — skip\n"))
        << log;
    EXPECT_TRUE(contains(log, "no staff accounts exist")) << log;
}

TEST_P(Bootstrap, PromotesAnExistingAccountAndKeepsItsState) {
    auto first_env = env({{"BOOTSTRAP_ADMIN_USERNAME", kAdminName}, {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword}});
    auto first = std::make_unique<TestServer>(first_env);
    auto admin = str(parse(first->post_json("/api/auth/login", std::string("{\"username\":\"chef\",\"password\":\"") +
                                                                   kAdminPassword + "\"}")),
                     "token");
    auto created = first->post_json(
        "/api/admin/users", R"({"username":"lehrer","password":"lehrer-pass","role":"teacher"})", bearer(admin));
    ASSERT_EQ(created.status, 200u) << created.body;
    auto teacher_id = str(parse(created), "user_id");
    Headers h = bearer(admin);
    h.emplace_back("Content-Type", "application/json");
    ASSERT_EQ(
        first->request(HttpRequest{"PUT", "/api/admin/users/" + teacher_id + "/blocked", h, R"({"blocked":true})"})
            .status,
        200u);
    EXPECT_EQ(first->interrupt_and_wait(), 0);

    auto again_env = env({{"BOOTSTRAP_ADMIN_USERNAME", "Lehrer"}, {"BOOTSTRAP_ADMIN_PASSWORD", "x"}});
    for (auto& [k, v] : TestServer::same_dir_env(*first)) again_env[k] = v;
    TestServer again(again_env);
    EXPECT_TRUE(contains(again.stdout_text(), "BOOTSTRAP_ADMIN_PASSWORD was NOT applied to it username=Lehrer"));
    EXPECT_TRUE(contains(again.stdout_text(), "staff accounts ready staff=2 admins=2")) << again.stdout_text();
    std::unique_ptr<Sql> sql;
    if (GetParam() == "postgres") sql = std::make_unique<Sql>(Sql::postgres(*base_.at("DATABASE_URL")));
    else sql = std::make_unique<Sql>(Sql::sqlite(first->dir() / "velmora.db"));
    EXPECT_EQ(sql->scalar("SELECT COUNT(*) FROM user_roles WHERE user_id = '" + teacher_id + "'"), "2");
    // Still blocked, and the old password still the one that counts.
    expect_error(again.post_json("/api/auth/login", R"({"username":"lehrer","password":"lehrer-pass"})"), 403,
                 kBlocked);
}

INSTANTIATE_TEST_SUITE_P(Backends, Bootstrap, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
