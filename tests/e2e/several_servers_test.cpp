// Two servers on one database, as a hosted set-up runs them behind a proxy
// that keeps each client on one server: whatever ends or narrows a session
// on one server (a seat withdrawn or taken by another pupil, an account
// blocked or demoted) ends the same session and its room socket on the
// other, at once on PostgreSQL and at the other's next look (about a
// second) on one SQLite file; a role change ends exactly the room sockets
// that the room admission would now refuse, on the server that made it as
// on the other.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/database.hpp"
#include "support/server.hpp"
#include "support/ws_client.hpp"

using e2e::bearer;
using e2e::expect_error;
using e2e::Headers;
using e2e::HttpRequest;
using e2e::HttpResponse;
using e2e::json_string;
using e2e::parse;
using e2e::Sql;
using e2e::str;
using e2e::TestServer;
using e2e::WsClient;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAdminName = "chef";
constexpr const char* kAdminPassword = "geheim-Passwort-1";
constexpr const char* kExpired = "Die Sitzung ist abgelaufen. Bitte neu anmelden.";
// How long the other server may take: on SQLite it finds a change at its
// next look (0.6–1.0 s measured), on PostgreSQL at once; the room is for a
// loaded machine, and a change that is never found still fails.
constexpr auto kAcross = 10s;
// Two looks: what the other server would still end, it has ended by then.
constexpr auto kTwoLooks = 2s;

class SeveralServers : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        TestServer::Env env{{"BOOTSTRAP_ADMIN_USERNAME", kAdminName},
                            {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword},
                            {"RUN_SEED", "0"},
                            // Each pupil redeems from an address of its own.
                            {"TRUST_PROXY_HEADERS", "true"}};
        std::string pg_url;
        if (GetParam() == "postgres") {
            auto url = e2e::fresh_postgres_url();
            if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
            env["DATABASE_URL"] = pg_url = *url;
            env["PROGRESS_HMAC_SECRET"] = "test-secret";
            // Before the servers connect, so that every connection has it.
            if (repeatable_read_)
                Sql::postgres(pg_url).exec("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET "
                                           "default_transaction_isolation = ''repeatable read''', "
                                           "current_database()); END $$");
        }
        one_ = std::make_unique<TestServer>(env);
        if (pg_url.empty()) env["DATABASE_URL"] = "sqlite:" + (one_->dir() / "velmora.db").string();
        two_ = std::make_unique<TestServer>(env);
        sql_ = std::make_unique<Sql>(pg_url.empty() ? Sql::sqlite(one_->dir() / "velmora.db") : Sql::postgres(pg_url));
        admin_one_ = e2e::login(*one_, kAdminName, kAdminPassword);
        admin_two_ = e2e::login(*two_, kAdminName, kAdminPassword);
        teacher_id_ = e2e::create_user(*one_, admin_one_, "lehrerin", "lehrerin-pass", "teacher");
        teacher_one_ = e2e::login(*one_, "lehrerin", "lehrerin-pass");
        teacher_two_ = e2e::login(*two_, "lehrerin", "lehrerin-pass");
        auto res = one_->post_json("/api/groups", R"({"name":"7a"})", bearer(teacher_one_));
        ASSERT_EQ(res.status, 200u) << res.body;
        class_ = str(parse(res), "id");
    }

    // Seat codes of the class.
    std::vector<std::string> seats(int count) {
        auto res = one_->post_json("/api/groups/" + class_ + "/invite-codes/batch",
                                   "{\"count\":" + std::to_string(count) + "}", bearer(teacher_one_));
        EXPECT_EQ(res.status, 200u) << res.body;
        std::vector<std::string> codes;
        auto v = parse(res);
        if (v.is_array())
            for (const auto& c : v.as_array()) codes.push_back(str(c, "code"));
        return codes;
    }
    HttpResponse redeem(TestServer& on, const std::string& code, const std::string& nick) {
        const int n = ++addresses_;
        return on.post_json(
            "/api/auth/redeem", "{\"code\":" + json_string(code) + ",\"nickname\":" + json_string(nick) + "}",
            {{"X-Forwarded-For", "10.7." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)}});
    }
    std::string pupil(TestServer& on, const std::string& code, const std::string& nick) {
        auto res = redeem(on, code, nick);
        EXPECT_EQ(res.status, 200u) << res.body;
        return str(parse(res), "token");
    }
    // A room socket of the session on that server, its own Join read.
    std::unique_ptr<WsClient> join(TestServer& on, const std::string& token, const std::string& room) {
        auto t = on.post_json("/api/ws/ticket", "", bearer(token));
        EXPECT_EQ(t.status, 200u) << t.body;
        HttpResponse refusal;
        auto ws = WsClient::open(on.port(), "/ws/room/" + room + "?ticket=" + str(parse(t), "ticket"), &refusal);
        EXPECT_NE(ws, nullptr) << refusal.status << " " << refusal.body;
        if (ws) {
            EXPECT_TRUE(ws->next_until([](const std::string& m) { return m.find("\"Join\"") != std::string::npos; }));
        }
        return ws;
    }
    // A staff session from an address of its own, past the per-address limit of logins.
    std::string login(TestServer& on, const std::string& user, const std::string& password) {
        const int n = ++addresses_;
        auto res = on.post_json(
            "/api/auth/login", "{\"username\":" + json_string(user) + ",\"password\":" + json_string(password) + "}",
            {{"X-Forwarded-For", "10.8." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)}});
        EXPECT_EQ(res.status, 200u) << res.body;
        return str(parse(res), "token");
    }
    HttpResponse put(TestServer& on, const std::string& target, const std::string& body, const std::string& token) {
        Headers h = bearer(token);
        h.emplace_back("Content-Type", "application/json");
        return on.request(HttpRequest{"PUT", target, std::move(h), body});
    }
    unsigned me(TestServer& on, const std::string& token) { return on.get("/api/auth/me", bearer(token)).status; }

    // PostgreSQL: the database's transactions default to REPEATABLE READ.
    bool repeatable_read_ = false;
    std::unique_ptr<TestServer> one_, two_;
    std::unique_ptr<Sql> sql_;
    std::string admin_one_, admin_two_, teacher_id_, teacher_one_, teacher_two_, class_;
    std::atomic<int> addresses_{0};
};

TEST_P(SeveralServers, WhatEndsASessionOnOneServerEndsItOnTheOther) {
    auto codes = seats(2);
    ASSERT_EQ(codes.size(), 2u);
    struct Way {
        std::string name;
        std::function<std::string()> session;          // made on server one
        std::string room;                              // its room socket's
        std::function<void()> end;                     // done through server two
        unsigned me_after;                             // /api/auth/me on server one afterwards
    };
    const std::vector<Way> ways{
        {"seat revoked", [&] { return pupil(*one_, codes[0], "Xaver"); }, "hub",
         [&] {
             EXPECT_EQ(two_->post_json("/api/invite-codes/" + codes[0] + "/revoke", "", bearer(teacher_two_)).status,
                       200u);
         },
         401},
        {"seat taken over", [&] { return pupil(*one_, codes[1], "Xaver"); }, "hub",
         [&] { pupil(*two_, codes[1], "Yasmin"); }, 401},
        {"teacher blocked", [&] { return teacher_one_; }, class_,
         [&] {
             EXPECT_EQ(
                 put(*two_, "/api/admin/users/" + teacher_id_ + "/blocked", R"({"blocked":true})", admin_two_).status,
                 200u);
         },
         403},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string token = way.session();
        auto ws = join(*one_, token, way.room);
        ASSERT_NE(ws, nullptr);
        ASSERT_EQ(me(*one_, token), 200u);
        const auto began = std::chrono::steady_clock::now();
        way.end();
        EXPECT_TRUE(ws->wait_ended(kAcross));
        RecordProperty(way.name + " ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              std::chrono::steady_clock::now() - began)
                                                              .count()));
        EXPECT_EQ(me(*one_, token), way.me_after);
    }
    // The blocked teacher's session then ends as the guards end it.
    expect_error(one_->get("/api/auth/me", bearer(teacher_one_)), 401, kExpired);
}

TEST_P(SeveralServers, ParallelTakeoversOfOneSeatLeaveOneSession) {
    constexpr int rounds = 20, redemptions = 60;
    auto codes = seats(rounds);
    ASSERT_EQ(codes.size(), static_cast<std::size_t>(rounds));
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        struct Got {
            TestServer* on = nullptr;
            std::string token;
            std::string refusal;
        };
        std::vector<Got> got(redemptions);
        std::vector<std::thread> threads;
        for (int i = 0; i < redemptions; ++i) {
            got[i].on = i % 2 ? two_.get() : one_.get();
            threads.emplace_back([&, i] {
                auto res = redeem(*got[i].on, codes[round], "P" + std::to_string(i));
                if (res.status == 200u) got[i].token = str(parse(res), "token");
                else got[i].refusal = std::to_string(res.status) + " " + res.body;
            });
        }
        for (auto& t : threads) t.join();
        // Every redemption is answered as on one server: each signs its pupil in.
        for (const Got& g : got) EXPECT_FALSE(g.token.empty()) << g.refusal;
        const std::string holder =
            sql_->scalar("SELECT active_token FROM invite_codes WHERE code = '" + codes[round] + "'");
        // Within the bound every session but the holder's has ended, on
        // whichever server it was made.
        int alive = -1;
        bool holder_alive = false;
        const auto deadline = std::chrono::steady_clock::now() + kAcross;
        while (std::chrono::steady_clock::now() < deadline) {
            alive = 0;
            holder_alive = false;
            for (const Got& g : got) {
                if (g.token.empty() || me(*g.on, g.token) != 200u) continue;
                ++alive;
                if (g.token == holder) holder_alive = true;
            }
            if (alive == 1) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(alive, 1);
        EXPECT_TRUE(holder_alive) << holder;
    }
}

TEST_P(SeveralServers, ARoleChangeEndsTheRoomSocketsTheUpgradeWouldRefuse) {
    // An account of its own per case, with a room socket on server one in
    // its own class or in the teacher's (class_). The room admission's rule:
    // an admin enters every class's room, any other account those of the
    // classes it created.
    struct Case {
        std::string name;
        std::string role_before, role_after;
        bool own_class;
        bool through_two; // the change made through the other server
        bool allowed;     // by that rule, with the new role
    };
    const std::vector<Case> cases{
        {"admin made teacher, here", "admin", "teacher", false, false, false},
        {"admin made teacher, elsewhere", "admin", "teacher", false, true, false},
        {"admin made student, its own class", "admin", "student", true, true, true},
        {"teacher made student, here", "teacher", "student", true, false, true},
        {"teacher made student, elsewhere", "teacher", "student", true, true, true},
        {"teacher made admin, elsewhere", "teacher", "admin", true, true, true},
    };
    struct Socket {
        std::string user_id, token, room;
        std::string second; // another session of the account, for the upgrade after the change
        std::unique_ptr<WsClient> before, after;
    };
    std::vector<Socket> sockets(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Socket& s = sockets[i];
        const std::string name = "konto" + std::to_string(i);
        s.user_id = e2e::create_user(*one_, admin_one_, name, name + "-pass", c.role_before);
        s.token = login(*one_, name, name + "-pass");
        s.second = login(*one_, name, name + "-pass");
        s.room = class_;
        if (c.own_class) {
            auto res = one_->post_json("/api/groups", R"({"name":"eigene"})", bearer(s.token));
            ASSERT_EQ(res.status, 200u) << res.body;
            s.room = str(parse(res), "id");
        }
        s.before = join(*one_, s.token, s.room);
        ASSERT_NE(s.before, nullptr);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Socket& s = sockets[i];
        SCOPED_TRACE(c.name);
        TestServer& via = c.through_two ? *two_ : *one_;
        ASSERT_EQ(put(via, "/api/admin/users/" + s.user_id + "/role", "{\"role\":\"" + c.role_after + "\"}",
                      c.through_two ? admin_two_ : admin_one_)
                      .status,
                  200u);
        // An upgrade right away is judged by the same rule.
        auto t = one_->post_json("/api/ws/ticket", "", bearer(s.second));
        ASSERT_EQ(t.status, 200u) << t.body;
        HttpResponse refusal;
        s.after = WsClient::open(one_->port(), "/ws/room/" + s.room + "?ticket=" + str(parse(t), "ticket"), &refusal);
        if (c.allowed) {
            EXPECT_NE(s.after, nullptr) << refusal.status << " " << refusal.body;
        } else {
            EXPECT_EQ(s.after, nullptr);
            expect_error(refusal, 403, "not your group");
        }
    }
    // Ended once, with the close frame, are exactly the sockets the rule
    // refuses now; the change, settled again by the news on both servers,
    // ends none that it allows, the one admitted after it included.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Socket& s = sockets[i];
        if (cases[i].allowed) continue;
        EXPECT_TRUE(s.before->wait_ended(kAcross));
        EXPECT_EQ(s.before->close_code(), 1008);
    }
    std::this_thread::sleep_for(kTwoLooks);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Socket& s = sockets[i];
        if (!cases[i].allowed) continue;
        EXPECT_FALSE(s.before->ended());
        EXPECT_TRUE(s.after && !s.after->ended());
    }
}

TEST_P(SeveralServers, ALostNewsConnectionComesBackAndCatchesUp) {
    if (!sql_->is_postgres()) GTEST_SKIP() << "SQLite has no news connection";
    const std::string listeners = "SELECT COUNT(*) FROM pg_stat_activity WHERE query = 'LISTEN velmora_session_news' "
                                  "AND datname = current_database()";
    auto until_listening = [&](const std::string& count) {
        for (int i = 0; i < 100; ++i) {
            if (sql_->scalar(listeners) == count) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    ASSERT_TRUE(until_listening("2"));
    auto codes = seats(1);
    ASSERT_EQ(codes.size(), 1u);
    const std::string token = pupil(*one_, codes[0], "Xaver");
    auto ws = join(*one_, token, "hub");
    ASSERT_NE(ws, nullptr);
    // The database ends both servers' news connections; the seat is revoked
    // while server one may not be listening.
    sql_->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = 'LISTEN velmora_session_news' "
               "AND datname = current_database()");
    EXPECT_EQ(two_->post_json("/api/invite-codes/" + codes[0] + "/revoke", "", bearer(teacher_two_)).status, 200u);
    EXPECT_TRUE(ws->wait_ended(kAcross));
    EXPECT_EQ(me(*one_, token), 401u);
    EXPECT_TRUE(one_->wait_for_log("session news connection lost"));
    EXPECT_TRUE(until_listening("2"));
}

INSTANTIATE_TEST_SUITE_P(Backends, SeveralServers, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Under a REPEATABLE READ default, a statement outside a transaction of the
// server's own that updates a row another server has just changed would
// fail ("could not serialize access due to concurrent update") instead of
// waiting for it and going on with what it committed.
class SeveralServersUnderRepeatableRead : public SeveralServers {
protected:
    SeveralServersUnderRepeatableRead() { repeatable_read_ = true; }
};

TEST_P(SeveralServersUnderRepeatableRead, ARedemptionRacingTheRevocationOfItsSeatNeverFails) {
    ASSERT_EQ(sql_->scalar("SHOW default_transaction_isolation"), "repeatable read");
    const auto codes = seats(40);
    ASSERT_EQ(codes.size(), 40u);
    for (const auto& code : codes) {
        SCOPED_TRACE(code);
        std::latch go(2);
        HttpResponse redeemed, revoked;
        std::thread pupil([&] {
            go.arrive_and_wait();
            redeemed = redeem(*one_, code, "Xaver");
        });
        std::thread teacher([&] {
            go.arrive_and_wait();
            revoked = two_->post_json("/api/invite-codes/" + code + "/revoke", "", bearer(teacher_two_));
        });
        pupil.join();
        teacher.join();
        EXPECT_LT(redeemed.status, 500u) << redeemed.body;
        EXPECT_EQ(revoked.status, 200u) << revoked.body;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, SeveralServersUnderRepeatableRead, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

} // namespace
