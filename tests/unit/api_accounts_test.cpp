/*
 * Drives sign-in, code redemption, sessions and user administration against a new SQLite database
 * for each test. Most tests hand requests straight to a router, with no socket and on the calling
 * thread, and then compare the answer with the database rows and the session store. The fixture
 * first builds the database, the auth service, presence and the session sync, and then the routers
 * from that shared state; a test that swaps the auth service has to make its routes anew. One test
 * runs a whole server on the loopback address, because a hashing thread that cannot start is
 * answered differently there. Another calls the domain function directly, with a small session
 * store, to make a takeover fail midway.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/routes.hpp"
#include "api/users.hpp"
#include "db/db.hpp"
#include "db/invite_codes.hpp"
#include "db/users.hpp"
#include "db_test_support.hpp"
#include "domain/accounts.hpp"
#include "domain/groups.hpp"
#include "domain/users.hpp"
#include "http/request.hpp"
#include "http/server.hpp"
#include "json/reader.hpp"
#include "support/manual_clock.hpp"
#include "support/refusing_start.hpp"

using namespace velmora;

namespace {

// Holds the statement twice, with SQLite's numbered placeholders and with PostgreSQL's; the
// parameters must mean the same in both. The fixture here opens only SQLite.
const db::Sql kInsertGroup{
    "INSERT INTO groups (id, name, created_by, created_at) VALUES (?1, '7a', ?2, '2025-01-01T00:00:00+00:00')",
    "INSERT INTO groups (id, name, created_by, created_at) VALUES ($1, '7a', $2, '2025-01-01T00:00:00+00:00')"};
// The group is the sixth parameter although its column stands second. The values therefore have to
// be passed as code, creator, expiry, use limit, kind, group, and not in column order.
const db::Sql kInsertCode{
    "INSERT INTO invite_codes (code, group_id, created_by, created_at, expires_at, max_uses, kind) "
    "VALUES (?1, ?6, ?2, '2025-01-01T00:00:00+00:00', ?3, ?4, ?5)",
    "INSERT INTO invite_codes (code, group_id, created_by, created_at, expires_at, max_uses, kind) "
    "VALUES ($1, $6, $2, '2025-01-01T00:00:00+00:00', $3, $4, $5)"};

// The state's services are shared pointers, so a test can look at the same sessions and database
// that the routes work on.
class AccountsApi : public ::testing::Test {
protected:
    // The order matters: the session sync takes the database, the auth service and presence, so it
    // comes after them, and the routers are built last from the complete state. A failed ASSERT in
    // here makes the framework skip the test's body, so no test runs on a half-built state.
    void SetUp() override {
        auto t = db::testing::TestDatabase::create("sqlite");
        ASSERT_TRUE(t) << t.error();
        tdb_ = std::make_unique<db::testing::TestDatabase>(std::move(*t));
        auto handle = db::connect(tdb_->url());
        ASSERT_TRUE(handle);
        state.db = std::make_shared<db::Db>(std::move(*handle));
        state.auth = std::make_shared<auth::AuthService>();
        state.presence = std::make_shared<presence::Presence>();
        state.session_sync = std::make_shared<domain::session_sync::SessionSync>(state.db, state.auth, state.presence);
        auth_router = api::auth::auth_routes(state);
        users_router = api::users::users_routes(state);
    }

    // Creates the account through the domain function and not over HTTP, as the route needs an
    // admin who does not exist yet. It hashes with the auth service in force at the time, so a
    // test that breaks hashing must call this first. On failure it records the error and returns
    // an empty id.
    std::string make_staff(const std::string& name, const std::string& role,
                           const std::string& password = "geheim123") {
        auto v = domain::users::create_account(*state.db, state.auth->passwords, name, password, role);
        EXPECT_TRUE(v) << v.error().message();
        return v ? v->user_id : "";
    }

    http::Response call(const http::Router& router, std::string method, std::string target, std::string body = {},
                        std::optional<std::string> token = std::nullopt, std::string peer = "10.0.0.1") {
        http::Headers h;
        if (!body.empty()) h.set("content-type", "application/json");
        if (token) h.set("authorization", "Bearer " + *token);
        http::Request req = http::make_request(std::move(method), std::move(target), std::move(h), std::move(body));
        req.remote_ip = peer;
        return router.handle(req);
    }
    http::Response post_auth(std::string target, std::string body, std::optional<std::string> token = std::nullopt,
                             std::string peer = "10.0.0.1") {
        return call(auth_router, "POST", std::move(target), std::move(body), std::move(token), std::move(peer));
    }

    // An unreadable body is recorded as a failure and replaced by a default value, so the caller
    // goes on without dereferencing an empty result.
    static json::Value parse(const http::Response& r) {
        auto v = json::parse_value(r.body);
        EXPECT_TRUE(v) << r.body;
        return v ? *v : json::Value();
    }
    // Without a text under "error" the whole body is returned in angle brackets. It then matches
    // no expected message, and the failure prints what did arrive.
    static std::string error_of(const http::Response& r) {
        auto v = parse(r);
        auto e = v.find("error");
        return e && e->is_string() ? e->as_string() : "<" + r.body + ">";
    }

    // Name and password are put into the JSON unescaped, so they must not contain quotes or
    // backslashes. Returns the session token, or an empty string if the answer has none.
    std::string login(const std::string& name, const std::string& password = "geheim123") {
        auto r = post_auth("/api/auth/login", R"({"username":")" + name + R"(","password":")" + password + R"("})");
        EXPECT_EQ(r.status, 200u) << r.body;
        json::Value v = parse(r);
        auto tok = v.find("token");
        return tok ? tok->as_string() : "";
    }

    // Writes the row directly, so a test can store limits and expiry texts of its choice, such as
    // a use limit of 0 or a date without a time. A missing limit or expiry is stored as NULL. The
    // first call also creates a teacher, which adds an account to the database; a test that counts
    // accounts has to allow for that.
    void add_code(const std::string& code, const std::string& kind, std::optional<std::int64_t> max_uses = std::nullopt,
                  std::optional<std::string> expires = std::nullopt, std::string group = "g1") {
        if (teacher_id.empty()) teacher_id = make_staff("Klassenlehrerin", "teacher");
        // Several codes may share a group, and the insert uses a fixed id, so the group is written
        // only the first time.
        if (*db::group_exists(*state.db, group) == false) {
            ASSERT_TRUE(state.db->execute(kInsertGroup, {group, teacher_id}));
        }
        auto r = state.db->execute(kInsertCode, {code, teacher_id, expires, max_uses, kind, group});
        ASSERT_TRUE(r) << r.error().message();
    }
    // All redemptions made through this helper come from the same address. A test with many of
    // them must set addresses of its own, as the flood test does.
    http::Response redeem(const std::string& code, const std::string& nickname, const std::string& avatar = "c") {
        return post_auth("/api/auth/redeem", R"({"code":")" + code + R"(","nickname":")" + nickname +
                                                 R"(","avatar_id":")" + avatar + R"("})");
    }

    // Declared first and therefore destroyed last: the routers and the state, which hold the open
    // database handle, are gone before the test database is.
    std::unique_ptr<db::testing::TestDatabase> tdb_;
    AppState state;
    http::Router auth_router;
    http::Router users_router;
    std::string teacher_id;
};

TEST_F(AccountsApi, LoginAnswersWithSortedKeysAndRecordsTheTime) {
    std::string id = make_staff("Frau Admin", "admin");
    // Read before the sign-in for the comparison further down. That one allows equality, because
    // both times may fall into the same unit of the stored text.
    std::string before = domain::users::get_user(*state.db, id)->last_login_at;
    // The name is sent padded and in lower case, and is still found; the answer gives it back as
    // stored, "Frau Admin".
    auto r = post_auth("/api/auth/login", R"({"remember_me":true,"password":"geheim123","username":"  frau admin "})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto v = parse(r);
    std::vector<std::string> keys;
    for (auto& [k, _] : v.as_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"expires_in_secs", "kind", "remember_me", "role", "token", "user_id",
                                              "username"}));
    // Looks at the raw text, so the key order seen is the one that was sent. 2592000 seconds are
    // 30 days (30 * 86400), the lifetime with remember_me; without it the sign-in below gets
    // 28800, which is 8 hours.
    EXPECT_TRUE(r.body.starts_with(R"({"expires_in_secs":2592000,"kind":"staff","remember_me":true,"role":"admin",)"))
        << r.body;
    EXPECT_EQ(v.find("username")->as_string(), "Frau Admin");
    EXPECT_EQ(v.find("user_id")->as_string(), id);
    EXPECT_GE(domain::users::get_user(*state.db, id)->last_login_at, before);
    auto plain = parse(post_auth("/api/auth/login", R"({"username":"Frau Admin","password":"geheim123"})"));
    EXPECT_EQ(plain.find("expires_in_secs")->as_unsigned(), 28800u);
}

TEST_F(AccountsApi, LoginRefusals) {
    make_staff("lehrer", "teacher");
    std::string blocked = make_staff("gesperrt", "teacher");
    ASSERT_TRUE(db::update_user_blocked(*state.db, blocked, true));
    std::string nohash = "nohash";
    // An account with no password hash at all. An empty password must not match it, so it is
    // refused like a wrong one.
    ASSERT_TRUE(state.db->execute(db::Sql("INSERT INTO users (user_id, username, blocked, created_at, last_login_at) "
                                          "VALUES ('nohash', 'ohne', 0, 't', 't')")));
    // A stored hash that cannot be read is a fault of the server and answers 500, not 401, since
    // the password was never really compared.
    ASSERT_TRUE(state.db->execute(db::Sql("INSERT INTO users (user_id, username, password_hash, blocked, created_at, "
                                          "last_login_at) VALUES ('bad', 'kaputt', 'plain-text', 0, 't', 't')")));
    struct Case {
        const char* body;
        unsigned status;
        std::string error;
    };
    // An unknown name, a blank one and a wrong password get the same answer, so it does not tell
    // whether the name exists. The password is not trimmed: "geheim123 " fails. The blocked
    // account answers 403 even to a wrong password, so the block is reported without regard to the
    // password.
    const Case cases[] = {
        {R"({"username":"niemand","password":"geheim123"})", 401, "Benutzername oder Passwort ist falsch."},
        {R"({"username":"   ","password":"geheim123"})", 401, "Benutzername oder Passwort ist falsch."},
        {R"({"username":"lehrer","password":"falsch"})", 401, "Benutzername oder Passwort ist falsch."},
        {R"({"username":"lehrer","password":"geheim123 "})", 401, "Benutzername oder Passwort ist falsch."},
        {R"({"username":"gesperrt","password":"falsch"})", 403,
         "Dieses Konto ist gesperrt. Bitte an die Administration wenden."},
        {R"({"username":"ohne","password":""})", 401, "Benutzername oder Passwort ist falsch."},
        {R"({"username":"kaputt","password":"x"})", 500,
         "Auf dem Server ist ein Fehler aufgetreten. Bitte später erneut versuchen."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post_auth("/api/auth/login", c.body, std::nullopt, "10.0.0." + std::to_string(&c - cases));
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(error_of(r), c.error);
    }
}

// One request over a fresh connection to 127.0.0.1:port, closed after the
// answer: its status and body.
std::pair<int, std::string> request_once(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {0, "connect failed"};
    }
    // send may take only part of the data, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a connection closed by the server into an error return; otherwise SIGPIPE would end
    // the test program.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[4096];
    // Reads until the server closes, so the request must ask for "Connection: close"; on a
    // connection kept open this would wait.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto body = answer.find("\r\n\r\n");
    // Status 0 marks an answer that is no complete HTTP response, and the text received so far is
    // passed on for the failure message. The length check covers the cut below: "HTTP/1.1 " takes
    // 9 characters and the status the next 3, 12 in all.
    if (answer.size() < 12 || body == std::string::npos) return {0, answer};
    return {std::stoi(answer.substr(9, 3)), answer.substr(body + 4)};
}

TEST_F(AccountsApi, ASignInThatGetsNoHashingThreadIsAServerFailureAndNothingEnds) {
    // Has to come before the auth service is replaced, because creating the account hashes a
    // password too.
    make_staff("lehrer", "teacher");
    // The hasher of the service that signs in cannot start a thread while
    // `refusing` holds, as when the process's thread allowance is used up.
    std::atomic<bool> refusing{true};
    auth::AuthService::Limits limits;
    limits.start_hashing_thread = test_support::refusing_while(refusing);
    // The session sync below is built again as well, as the one from the fixture still holds the
    // former auth service.
    state.auth = std::make_shared<auth::AuthService>(auth::steady_clock(), limits);
    state.session_sync = std::make_shared<domain::session_sync::SessionSync>(state.db, state.auth, state.presence);
    const std::string right = R"({"username":"lehrer","password":"geheim123"})";
    const std::string wrong = R"({"username":"lehrer","password":"falsch"})";

    // Checked off the hasher's threads: the check fails as the server's.
    for (const std::string& body : {right, wrong}) {
        // Makes the routes from the changed state; the fixture's router was built before the swap.
        // The right and the wrong password must both give 500, since neither could be checked.
        auto r = call(api::auth::auth_routes(state), "POST", "/api/auth/login", body);
        EXPECT_EQ(r.status, 500u) << r.body;
        EXPECT_EQ(error_of(r), api::server_error_text);
    }

    // As the server runs it, on the hasher's threads: the request is
    // refused with the API's answer for that, and the server goes on.
    http::ServeOptions opts;
    opts.io_threads = 1;
    opts.blocking_threads = 2;
    // The server gets the full route table and not only the sign-in routes, so the request passes
    // through the same path as in operation.
    auto made =
        http::Server::make(std::make_shared<http::Router>(api::build_router(api::api_routes(state), {}, {})), opts);
    ASSERT_TRUE(made) << made.error();
    http::Server& server = **made;
    // Port 0 lets the system pick a free one, so parallel test runs do not collide. The number has
    // to be read before the listener is moved into the serving thread.
    auto listener = http::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    const std::uint16_t port = listener->port();
    // serve blocks until shutdown, so it runs on a thread of its own. From here to the shutdown
    // only EXPECT is used: an ASSERT would return early, and the future's destructor would then
    // wait for a server that nobody stops.
    auto serving = std::async(std::launch::async,
                              [&server, l = std::move(*listener)]() mutable { return server.serve(std::move(l)); });
    auto post_login = [&](const std::string& body) {
        return request_once(port, "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                  "Content-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    // Unlike the direct calls above, the answer is 503 here, with the same text. It is equal for
    // both passwords, so it gives away nothing about which one is right.
    for (const std::string& body : {right, wrong}) {
        auto [status, answer] = post_login(body);
        EXPECT_EQ(status, 503) << answer;
        EXPECT_EQ(answer, R"({"error":")" + std::string(api::server_error_text) + R"("})");
    }
    // A request that needs no hashing still gets its normal answer, 401 for the missing token, so
    // the refusals did not harm the server.
    auto me = request_once(port, "GET /api/auth/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(me.first, 401) << me.second;
    // Once a thread can start, sign-ins are answered again.
    refusing = false;
    // The same server recovers without a restart: the wrong password is again told apart from the
    // right one.
    EXPECT_EQ(post_login(wrong).first, 401);
    EXPECT_EQ(post_login(right).first, 200);
    // Ends serve on the other thread; get then waits for it and shows whether it finished without
    // an error.
    server.shutdown();
    EXPECT_TRUE(serving.get().has_value());
}

TEST_F(AccountsApi, LoginBodyIsReadBeforeAnything) {
    auto missing = post_auth("/api/auth/login", R"({"password":"x"})");
    EXPECT_EQ(missing.status, 422u);
    EXPECT_NE(missing.body.find("missing field `username`"), std::string::npos) << missing.body;
    // Built by hand because the helper adds the content type to any request with a body, and this
    // one must lack it. The answer is 415, though the JSON itself is fine.
    http::Request no_type = http::make_request("POST", "/api/auth/login", {}, R"({"username":"a","password":"b"})");
    EXPECT_EQ(auth_router.handle(no_type).status, 415u);
    EXPECT_EQ(call(auth_router, "GET", "/api/auth/login").status, 405u);
}

// Ten wrong guesses from ten addresses use up the account's window, so changing the address does
// not help. "ZIEL" and "ziel" count as one name. The eleventh try has the right password and is
// refused all the same, so the limit is applied before the password decides.
TEST_F(AccountsApi, LoginIsRateLimitedPerName) {
    make_staff("ziel", "teacher");
    for (int i = 0; i < 10; ++i) {
        auto r = post_auth("/api/auth/login", R"({"username":"ZIEL","password":"falsch"})", std::nullopt,
                           "10.1.0." + std::to_string(i));
        ASSERT_EQ(r.status, 401u);
    }
    auto r = post_auth("/api/auth/login", R"({"username":"ziel","password":"geheim123"})", std::nullopt, "10.2.0.1");
    EXPECT_EQ(r.status, 429u);
    EXPECT_EQ(error_of(r), "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.");
}

// Guesses at one account and redemptions of one code between floods of
// fresh names and codes, each request from an address of its own, with
// zones of three keys: within the quarter hour the account answers 10
// guesses and the code 90 redemptions, the rest 429; once the quarter hour
// has passed, the right password and the code work again.
TEST_F(AccountsApi, AFloodCannotResetTheWindowOfAnAccountOrACode) {
    // Time moves only when the test advances it, so a quarter of an hour passes at once and slow
    // hashing cannot shift the windows.
    test_support::ManualClock clock;
    // With room for three keys, the ten fresh names of a cycle are more than the zone can hold. An
    // account's count must not be dropped to make room for them.
    state.auth = std::make_shared<auth::AuthService>(clock.fn(), auth::AuthService::Limits{.max_rate_keys = 3});
    auth_router = api::auth::auth_routes(state);
    make_staff("ziel", "teacher");
    add_code("KLASSE7A", "shared");
    int peer = 0;
    auto next_peer = [&] {
        const int n = peer++;
        return "10." + std::to_string(n / 250) + "." + std::to_string(n % 250) + ".1";
    };
    auto login_from = [&](const std::string& name, const std::string& password) {
        return post_auth("/api/auth/login", R"({"username":")" + name + R"(","password":")" + password + R"("})",
                         std::nullopt, next_peer());
    };
    auto redeem_from = [&](const std::string& code) {
        return post_auth("/api/auth/redeem", R"({"code":")" + code + R"(","nickname":"Kind"})", std::nullopt,
                         next_peer());
    };
    int guesses = 0, redemptions = 0, fresh = 0;
    // Four guesses per cycle make 16, of which 4, 4, 2 and 0 are answered with 401, 10 in all.
    // Thirty redemptions per cycle make 120, of which the first three cycles use up the 90. The
    // four cycles take 240 seconds together, well within one window.
    for (int cycle = 0; cycle < 4; ++cycle) {
        for (int i = 0; i < 4; ++i) guesses += login_from("ziel", "falsch").status == 401 ? 1 : 0;
        for (int i = 0; i < 30; ++i) redemptions += redeem_from("KLASSE7A").status == 200 ? 1 : 0;
        // Fresh names and codes must keep getting their ordinary answers, 401 and 404. A full zone
        // therefore does not lock out newcomers.
        for (int i = 0; i < 10; ++i, ++fresh) {
            ASSERT_EQ(login_from("flut" + std::to_string(fresh), "x").status, 401u);
            ASSERT_EQ(redeem_from("FLUT" + std::to_string(fresh)).status, 404u);
        }
        clock.advance(std::chrono::seconds(60));
    }
    EXPECT_EQ(guesses, 10);
    EXPECT_EQ(redemptions, 90);
    auto refused = login_from("ziel", "geheim123");
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(error_of(refused), "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.");
    // Written in another way, the code still meets the same window, so the count is kept for the
    // normalised code.
    EXPECT_EQ(error_of(redeem_from("klasse-7a")), "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.");
    // More than 900 seconds have now passed since the first and the last counted try alike, so the
    // windows are over.
    clock.advance(std::chrono::seconds(900));
    EXPECT_EQ(login_from("ziel", "geheim123").status, 200u);
    EXPECT_EQ(redeem_from("KLASSE7A").status, 200u);
}

// Code, nickname and avatar are all cleaned on the way in: " klasse-7a " finds KLASSE7A, "  Mia  "
// becomes "Mia" and "R" becomes "r". With a limit of 2 the third pupil is refused, and neither the
// use count nor the number of sessions grows by that.
TEST_F(AccountsApi, SharedCodeRedemption) {
    add_code("KLASSE7A", "shared", 2);
    auto r = redeem(" klasse-7a ", "  Mia  ", "R");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto v = parse(r);
    EXPECT_TRUE(
        r.body.starts_with(R"({"avatar_id":"r","group_id":"g1","kind":"student","role":"student","token":"vm_)"))
        << r.body;
    EXPECT_EQ(v.find("username")->as_string(), "Mia");
    EXPECT_TRUE(state.auth->session_lookup(v.find("token")->as_string()));
    ASSERT_EQ(redeem("KLASSE7A", "Ben").status, 200u);
    auto used_up = redeem("KLASSE7A", "Cem");
    EXPECT_EQ(used_up.status, 400u);
    EXPECT_EQ(error_of(used_up), "Dieser Klassencode ist aufgebraucht. Die Lehrkraft kann einen neuen erzeugen.");
    EXPECT_EQ((*db::invite_by_code(*state.db, "KLASSE7A"))->use_count, 2);
    EXPECT_EQ(state.auth->session_count(), 2u);
}

// Eight pupils race for three uses. If the limit were checked and the use counted in separate
// steps, two of them could take the last use together.
TEST_F(AccountsApi, ConcurrentRedemptionsRespectTheUseLimit) {
    add_code("LETZTER1", "shared", 3);
    std::atomic<int> ok{0}, used_up{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pupils;
    for (int i = 0; i < 8; ++i) {
        // Each thread waits for the flag, so that the redemptions overlap and do not run one by
        // one while the threads are still being started. A status other than 200 or 400 raises
        // neither counter and would show as a sum below 8.
        pupils.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            auto r = redeem("LETZTER1", "Kind" + std::to_string(i));
            if (r.status == 200) ++ok;
            else if (r.status == 400) ++used_up;
        });
    }
    go = true;
    for (auto& t : pupils) t.join();
    EXPECT_EQ(ok.load(), 3);
    EXPECT_EQ(used_up.load(), 5);
    EXPECT_EQ((*db::invite_by_code(*state.db, "LETZTER1"))->use_count, 3);
    // Refused pupils are left without a session.
    EXPECT_EQ(state.auth->session_count(), 3u);
}

TEST_F(AccountsApi, RedemptionRefusals) {
    add_code("REVOKED1", "shared");
    ASSERT_TRUE(db::revoke_invite_code(*state.db, "REVOKED1"));
    // Both expired and used up, with a limit of 0. The expected text is the one for the expiry, so
    // that is checked first.
    add_code("OLDCODE1", "shared", 0, "2020-01-01T00:00:00Z", "g2");
    // The expiry is written with a blank instead of a "T" and with an offset; it must still be
    // read as a time in the future.
    add_code("FUTURE01", "shared", std::nullopt, "2999-01-01 10:00:00+02:00", "g3");
    add_code("BAREDATE", "shared", std::nullopt, "2020-01-01", "g4");
    struct Case {
        std::string code, nickname, avatar;
        unsigned status;
        std::string error;
    };
    // " - - " is empty once cleaned and answers like an unknown code. The nickname of 25
    // characters is one over the limit, and avatar "s" is refused while "r" is accepted elsewhere.
    // After two refusals FUTURE01 still works. BAREDATE names a day in 2020 and is redeemed, so a
    // date without a time does not make a code expire.
    const Case cases[] = {
        {" - - ", "Mia", "a", 404, "Diesen Code gibt es nicht. Bitte die Eingabe prüfen."},
        {"NOSUCHCODE", "Mia", "a", 404, "Diesen Code gibt es nicht. Bitte die Eingabe prüfen."},
        {"revoked1", "Mia", "a", 400, "Dieser Code wurde zurückgezogen. Bitte die Lehrkraft nach einem neuen fragen."},
        {"OLDCODE1", "Mia", "a", 400, "Dieser Code ist abgelaufen. Bitte die Lehrkraft nach einem neuen fragen."},
        {"FUTURE01", std::string(25, 'n'), "a", 400, "Bitte einen Spitznamen mit 1 bis 24 Zeichen wählen."},
        {"FUTURE01", "Mia", "s", 400, "Diese Spielfigur gibt es nicht."},
        {"FUTURE01", "Mia", "a", 200, ""},
        {"BAREDATE", "Mia", "a", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto r = redeem(c.code, c.nickname, c.avatar);
        EXPECT_EQ(r.status, c.status) << r.body;
        // An empty text marks the rows that succeed, whose answer has no error to compare.
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error);
        }
    }
}

TEST_F(AccountsApi, SeatCodeHoldsOnePupil) {
    add_code("SEAT0001", "individual", 1);
    // The first holder's token is kept to show that Ben's redemption ends that session.
    auto a = parse(redeem("seat0001", "Anna", "b")).find("token")->as_string();
    auto b_resp = redeem("SEAT-0001", " Ben ", "D");
    ASSERT_EQ(b_resp.status, 200u) << b_resp.body; // the use limit does not bind seat codes
    auto b = parse(b_resp).find("token")->as_string();
    EXPECT_FALSE(state.auth->session_lookup(a));
    // The row must name the newcomer's token, as it links the seat to its one session. Nickname
    // and avatar are stored cleaned, " Ben " as "Ben" and "D" as "d". The count reaches 2 although
    // the limit is 1.
    auto row = *db::invite_by_code(*state.db, "SEAT0001");
    EXPECT_EQ(row->active_token, b);
    EXPECT_EQ(row->bound_nickname, "Ben");
    EXPECT_EQ(row->bound_avatar_id, "d");
    EXPECT_EQ(row->use_count, 2);
    EXPECT_EQ(state.auth->session_lookup(b)->invite_code, "SEAT0001");

    // A refused redemption leaves the holder signed in.
    EXPECT_EQ(redeem("SEAT0001", "", "a").status, 400u);
    EXPECT_TRUE(state.auth->session_lookup(b));
    EXPECT_EQ((*db::invite_by_code(*state.db, "SEAT0001"))->active_token, b);
}

// The holder of a seat is signed out only once the newcomer holds it: a
// takeover that fails on the way, at its session or at its binding, leaves
// the holder's session and the row naming it, and no session of its own.
TEST_F(AccountsApi, FailedSeatTakeoverKeepsTheHolder) {
    add_code("SEAT0009", "individual");
    // Pupils may hold 38 sessions together.
    auth::AuthService sessions{auth::steady_clock(), auth::AuthService::Limits{.max_sessions = 40}};
    // Calls the domain function with the small session store instead of going through the route,
    // which would use the state's larger one.
    auto holder = domain::accounts::redeem(*state.db, sessions, "SEAT0009", "Anna", "b");
    ASSERT_TRUE(holder) << holder.error().message();
    // The trigger refuses updates of the table, while reading still works. The takeover thus gets
    // past the code and the session and fails only when the row is to name the new token.
    const db::Sql refuse_binding{"CREATE TRIGGER no_binding BEFORE UPDATE ON invite_codes "
                                 "BEGIN SELECT RAISE(ABORT, 'disk full'); END"};
    const db::Sql allow_binding{"DROP TRIGGER no_binding"};
    struct Case {
        const char* what;
        std::string nickname;
        bool fill_store, fail_binding;
        domain::groups::GroupErrorKind kind;
    };
    // Each row stops the takeover at a later point: at the nickname, at the new session, at the
    // binding. The first two are refusals of kind Auth, the last one is a database error.
    const Case cases[] = {
        {"nickname refused", "", false, false, domain::groups::GroupErrorKind::Auth},
        {"session store full", "Ben", true, false, domain::groups::GroupErrorKind::Auth},
        {"binding fails", "Ben", false, true, domain::groups::GroupErrorKind::Db},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> fillers;
        // Runs only for the row that fills the store, and ends when a session is refused. Anna
        // holds one of the 38 places, so 37 are left to fill.
        while (c.fill_store) {
            auto t = sessions.create_student_session("Füller", "a", "g1", std::nullopt);
            if (!t) break;
            fillers.push_back(*t);
        }
        if (c.fail_binding) {
            ASSERT_TRUE(state.db->execute(refuse_binding));
        }
        auto r = domain::accounts::redeem(*state.db, sessions, "SEAT0009", c.nickname, "c");
        // Dropped before any check, as a trigger left in place would make the following steps fail
        // for the wrong reason.
        if (c.fail_binding) {
            ASSERT_TRUE(state.db->execute(allow_binding));
        }
        // The fillers must go before the count below; what remains is the holder's session alone.
        // A session left behind by the failed takeover would make it 2.
        for (const auto& t : fillers) sessions.revoke_session(t);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
        EXPECT_TRUE(sessions.session_lookup(holder->token));
        EXPECT_EQ(sessions.session_count(), 1u);
        auto row = *db::invite_by_code(*state.db, "SEAT0009");
        EXPECT_EQ(row->active_token, holder->token);
        // Still the holder's own redemption, so a failed takeover is not counted as a use.
        EXPECT_EQ(row->use_count, 1);
    }
}

TEST_F(AccountsApi, MeAndLogout) {
    add_code("SEAT0002", "individual");
    auto pupil = parse(redeem("SEAT0002", "Anna", "b")).find("token")->as_string();
    auto me = call(auth_router, "GET", "/api/auth/me", {}, pupil);
    ASSERT_EQ(me.status, 200u);
    // The whole body is compared, which fixes the key order and the fields that do not apply: a
    // pupil has an empty user_id, and staff below have an empty avatar and null as group.
    EXPECT_EQ(me.body,
              R"({"avatar_id":"b","group_id":"g1","kind":"student","role":"student","user_id":"","username":"Anna"})");

    std::string id = make_staff("Chef", "admin");
    auto staff = login("chef");
    auto staff_me = call(auth_router, "GET", "/api/auth/me", {}, staff);
    EXPECT_EQ(staff_me.body, R"({"avatar_id":"","group_id":null,"kind":"staff","role":"admin","user_id":")" + id +
                                 R"(","username":"Chef"})");

    auto out = post_auth("/api/auth/logout", {}, pupil);
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body, R"({"ok":true})");
    // Signing out frees the seat but keeps the nickname bound to it, so the row still says whose
    // seat it was.
    EXPECT_EQ((*db::invite_by_code(*state.db, "SEAT0002"))->active_token, "");
    EXPECT_EQ((*db::invite_by_code(*state.db, "SEAT0002"))->bound_nickname, "Anna");
    EXPECT_EQ(error_of(call(auth_router, "GET", "/api/auth/me", {}, pupil)),
              "Die Sitzung ist abgelaufen. Bitte neu anmelden.");
    // Signing out without a token, with an unknown one or with one already ended gives the same
    // answer, so a client can repeat it without handling an error.
    for (auto token :
         {std::optional<std::string>(), std::optional<std::string>("vm_unknown"), std::optional<std::string>(pupil)})
        EXPECT_EQ(post_auth("/api/auth/logout", {}, token).body, R"({"ok":true})");

    // A missing header has its own text, different from that of an ended session, though both are
    // 401.
    auto no_header = call(auth_router, "GET", "/api/auth/me");
    EXPECT_EQ(no_header.status, 401u);
    EXPECT_EQ(error_of(no_header), "missing Authorization bearer token");
}

TEST_F(AccountsApi, BlockedStaffSessionEndsAtTheNextRequest) {
    std::string id = make_staff("Blockiert", "teacher");
    auto token = login("blockiert");
    // Sets the flag in the table only and tells the auth service nothing. The session is therefore
    // still there, and the next request has to find the block in the account's row.
    ASSERT_TRUE(db::update_user_blocked(*state.db, id, true));
    auto first = call(auth_router, "GET", "/api/auth/me", {}, token);
    EXPECT_EQ(first.status, 403u);
    EXPECT_EQ(error_of(first), "Dieses Konto ist gesperrt. Bitte an die Administration wenden.");
    // The first request was told of the block and ended the session, so the same token is now
    // simply unknown: 401 instead of 403.
    EXPECT_EQ(call(auth_router, "GET", "/api/auth/me", {}, token).status, 401u);
}

TEST_F(AccountsApi, AdminGuardRefusals) {
    make_staff("Lehrer", "teacher");
    auto teacher = login("lehrer");
    add_code("SEAT0003", "individual");
    auto pupil = parse(redeem("SEAT0003", "Anna")).find("token")->as_string();
    struct Case {
        std::optional<std::string> token;
        unsigned status;
        std::string error;
    };
    // All four refusals are 401, and only the text tells them apart: no token, an unknown token, a
    // pupil's session, and a staff session without the admin role.
    const Case cases[] = {
        {std::nullopt, 401, "missing Authorization bearer token"},
        {"vm_unknown", 401, "Die Sitzung ist abgelaufen. Bitte neu anmelden."},
        {pupil, 401, "Dieser Bereich ist nur für angemeldete Admins."},
        {teacher, 401, "Für diesen Bereich sind Admin-Rechte nötig. Dieses Konto hat sie nicht."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.value_or("<none>"));
        auto r = call(users_router, "GET", "/api/admin/users", {}, c.token);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(error_of(r), c.error);
    }
    EXPECT_TRUE(state.auth->session_lookup(teacher)); // a role refusal keeps the session
    // The body is read before the guard.
    EXPECT_EQ(call(users_router, "POST", "/api/admin/users", R"({"username":"x","password":"y"})").status, 422u);
    // The path exists but not with this method, so the answer is 405 and not one of the guard's
    // refusals.
    EXPECT_EQ(call(users_router, "DELETE", "/api/admin/users", {}, teacher).status, 405u);
}

TEST_F(AccountsApi, UserAdministration) {
    std::string me = make_staff("Chefin", "admin");
    auto admin = login("chefin");
    // The name is stored trimmed, and the role is trimmed and lower-cased, so " Teacher " becomes
    // "teacher".
    auto created = call(users_router, "POST", "/api/admin/users",
                        R"({"username":" Neu ","password":"passwort1","role":" Teacher "})", admin);
    ASSERT_EQ(created.status, 200u) << created.body;
    auto v = parse(created);
    std::string id = v.find("user_id")->as_string();
    // Here the keys are not sorted, unlike in the sign-in answer. A new account has its creation
    // time as its last sign-in, so that field is filled before anyone has signed in.
    EXPECT_EQ(created.body, R"({"user_id":")" + id +
                                R"(","username":"Neu","role":"teacher","blocked":false,"created_at":")" +
                                v.find("created_at")->as_string() + R"(","last_login_at":")" +
                                v.find("created_at")->as_string() + R"("})");
    // Names are unique without regard to case, so "NEU" collides with "Neu" even though the role
    // differs.
    auto dup = call(users_router, "POST", "/api/admin/users",
                    R"({"username":"NEU","password":"passwort1","role":"admin"})", admin);
    EXPECT_EQ(dup.status, 400u);
    EXPECT_EQ(error_of(dup), "username already taken");

    // %20 is decoded to a blank and the id is then trimmed, so the account is found.
    auto role = call(users_router, "PUT", "/api/admin/users/%20" + id + "%20/role", R"({"role":"admin"})", admin);
    ASSERT_EQ(role.status, 200u) << role.body;
    EXPECT_EQ(parse(role).find("role")->as_string(), "admin");
    auto blocked = call(users_router, "PUT", "/api/admin/users/" + id + "/blocked", R"({"blocked":true})", admin);
    ASSERT_EQ(blocked.status, 200u) << blocked.body;
    EXPECT_TRUE(parse(blocked).find("blocked")->as_bool());
    // An admin cannot block the own account, which could otherwise leave nobody able to undo it.
    auto self = call(users_router, "PUT", "/api/admin/users/" + me + "/blocked", R"({"blocked":true})", admin);
    EXPECT_EQ(self.status, 403u);
    EXPECT_EQ(error_of(self), "cannot block yourself");
    // The id is empty once decoded and trimmed. That is a bad request, 400, while an id that
    // merely matches no account gives 404 below.
    auto blank = call(users_router, "PUT", "/api/admin/users/%20/role", R"({"role":"admin"})", admin);
    EXPECT_EQ(blank.status, 400u);
    EXPECT_EQ(error_of(blank), "missing user_id");
    auto ghost = call(users_router, "PUT", "/api/admin/users/ghost/role", R"({"role":"admin"})", admin);
    EXPECT_EQ(ghost.status, 404u);

    auto list = call(users_router, "GET", "/api/admin/users", {}, admin);
    ASSERT_EQ(list.status, 200u);
    auto arr = parse(list);
    ASSERT_TRUE(arr.is_array());
    // Just the admin and the new account: neither the refused duplicate nor the change to the
    // unknown id "ghost" has added a row.
    ASSERT_EQ(arr.as_array().size(), 2u);
    // The new account was created after the admin logged in, so it comes first.
    EXPECT_EQ(arr.as_array()[0].find("user_id")->as_string(), id);
    EXPECT_EQ(arr.as_array()[1].find("user_id")->as_string(), me);
}

} // namespace
