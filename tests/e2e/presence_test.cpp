// Live presence as game clients meet it: join tickets, the room upgrade with
// its refusals in order, the snapshot and the client's own Join, moves, chat
// phrases, the message throttle, the kick of an older connection, the full
// room, hostile frames, and a Leave on every way out, withdrawn access
// rights included. The cases that read the database run on SQLite and,
// when TEST_DATABASE_URL is set, on PostgreSQL.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "support/api.hpp"
#include "support/database.hpp"
#include "support/raw_client.hpp"
#include "support/server.hpp"
#include "support/ws_client.hpp"

using e2e::bearer;
using e2e::expect_error;
using e2e::Headers;
using e2e::HttpRequest;
using e2e::HttpResponse;
using e2e::json_string;
using e2e::parse;
using e2e::RawClient;
using e2e::Sql;
using e2e::str;
using e2e::TestServer;
using e2e::WsClient;
using velmora::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAdminName = "chef";
constexpr const char* kAdminPassword = "geheim-Passwort-1";
constexpr const char* kOrigin = "https://hub.example.org";

constexpr const char* kExpired = "Die Sitzung ist abgelaufen. Bitte neu anmelden.";
constexpr const char* kBlocked = "Dieses Konto ist gesperrt. Bitte an die Administration wenden.";
constexpr const char* kTooManyTickets = "Zu viele Verbindungsversuche. Bitte kurz warten.";
constexpr const char* kForeignPage = "Diese Seite darf den Klassenraum nicht öffnen.";
constexpr const char* kRoomFull = "Dieser Raum ist voll. Bitte später erneut versuchen.";
constexpr const char* kInvalidSession = "invalid or expired session";

const std::regex kTicketAnswer(
    R"(\{"ticket":"jt_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","expires_in":30\})");

// One message as a value, and its parts.
Value msg(const std::string& text) {
    auto v = velmora::json::parse_value(text);
    return v ? std::move(*v) : Value(nullptr);
}
std::string type_of(const std::string& text) { return str(msg(text), "type"); }
std::string player_of(const std::string& text) { return str(msg(text), "player_id"); }
bool is(const std::string& text, const std::string& type, const std::string& player) {
    return type_of(text) == type && player_of(text) == player;
}

std::string join_text(const std::string& id, const std::string& nick, const std::string& avatar) {
    return R"({"type":"Join","player_id":")" + id + R"(","nickname":)" + json_string(nick) + R"(,"avatar_id":")" +
           avatar + R"(","x":0.0,"y":0.0,"z":0.0,"rot_y":0.0,"posed":false,"hall_id":""})";
}
std::string leave_text(const std::string& id) { return R"({"type":"Leave","player_id":")" + id + R"("})"; }

// The payload of the server's close frame, read past the frames before it;
// nothing when the stream ends or stays silent first.
std::optional<std::string> close_frame_payload(RawClient& raw) {
    std::string bytes;
    auto have = [&](std::size_t n) {
        while (bytes.size() < n) {
            std::string got = raw.read_some(64 * 1024, 5s);
            if (got.empty()) return false;
            bytes += got;
        }
        return true;
    };
    auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
    for (std::size_t at = 0;;) {
        if (!have(at + 2)) return std::nullopt;
        const auto opcode = byte(at) & 0x0F;
        std::uint64_t length = byte(at + 1) & 0x7F;
        std::size_t head = 2;
        if (length >= 126) {
            const std::size_t digits = length == 126 ? 2 : 8;
            if (!have(at + 2 + digits)) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < digits; ++i) length = length << 8 | byte(at + 2 + i);
            head += digits;
        }
        if (!have(at + head + length)) return std::nullopt;
        if (opcode == 0x8) return bytes.substr(at + head, length);
        at += head + length;
    }
}

// A connected member of a room.
struct Member {
    std::unique_ptr<WsClient> ws;
    std::string id;                    // its player id, from its own Join
    std::string own_join;              // the text of its own Join
    std::vector<std::string> snapshot; // the Joins before it
};

class PresenceServer {
protected:
    void start(const std::string& backend) {
        TestServer::Env env = {{"BOOTSTRAP_ADMIN_USERNAME", kAdminName},
                               {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword},
                               {"RUN_SEED", "0"},
                               {"WEB_ORIGIN", kOrigin},
                               // Each pupil redeems from an address of its own.
                               {"TRUST_PROXY_HEADERS", "true"},
                               {"VELMORA_LOG", "velmora::api::ws=debug,info"}};
        std::string pg_url;
        if (backend == "postgres") {
            auto url = e2e::fresh_postgres_url();
            if (!url) {
                skipped_ = true;
                return;
            }
            env["DATABASE_URL"] = pg_url = *url;
            env["PROGRESS_HMAC_SECRET"] = "test-secret";
        }
        server_ = std::make_unique<TestServer>(env);
        sql_ =
            std::make_unique<Sql>(pg_url.empty() ? Sql::sqlite(server_->dir() / "velmora.db") : Sql::postgres(pg_url));
        admin_ = login(kAdminName, kAdminPassword);
        teacher_id_ = create_user("lehrerin", "lehrerin-pass", "teacher");
        teacher_ = login("lehrerin", "lehrerin-pass");
        auto a = create_group("7a", teacher_);
        class_a_ = str(a, "id");
        code_a_ = str(a, "class_code");
        auto b = create_group("8b", admin_);
        class_b_ = str(b, "id");
        code_b_ = str(b, "class_code");
    }

    TestServer& server() { return *server_; }
    std::uint16_t port() { return server_->port(); }

    std::string login(const std::string& user, const std::string& password) {
        return e2e::login(*server_, user, password);
    }
    std::string create_user(const std::string& name, const std::string& password, const std::string& role) {
        return e2e::create_user(*server_, admin_, name, password, role);
    }
    Value create_group(const std::string& name, const std::string& token) {
        auto res = server_->post_json("/api/groups", "{\"name\":" + json_string(name) + "}", bearer(token));
        EXPECT_EQ(res.status, 200u) << res.body;
        return parse(res);
    }
    // Seat codes of a class, `count` at a time (at most 60).
    std::vector<std::string> seat_codes(const std::string& group, int count, const std::string& token) {
        auto res = server_->post_json("/api/groups/" + group + "/invite-codes/batch",
                                      "{\"count\":" + std::to_string(count) + "}", bearer(token));
        EXPECT_EQ(res.status, 200u) << res.body;
        std::vector<std::string> codes;
        auto v = parse(res);
        if (v.is_array())
            for (const auto& c : v.as_array()) codes.push_back(str(c, "code"));
        return codes;
    }
    void set_blocked(const std::string& user_id, bool blocked) {
        Headers h = bearer(admin_);
        h.emplace_back("Content-Type", "application/json");
        auto res = server_->request(HttpRequest{"PUT", "/api/admin/users/" + user_id + "/blocked", h,
                                                blocked ? R"({"blocked":true})" : R"({"blocked":false})"});
        EXPECT_EQ(res.status, 200u) << res.body;
    }

    // A pupil session from a class or seat code; its nickname is `nick`.
    std::string pupil(const std::string& code, const std::string& nick, const std::string& avatar = "b") {
        const int n = ++addresses_;
        auto res = server_->post_json(
            "/api/auth/redeem",
            "{\"code\":" + json_string(code) + ",\"nickname\":" + json_string(nick) +
                ",\"avatar_id\":" + json_string(avatar) + "}",
            {{"X-Forwarded-For", "10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)}});
        EXPECT_EQ(res.status, 200u) << res.body;
        return str(parse(res), "token");
    }
    HttpResponse ticket_answer(const std::string& token) {
        return server_->post_json("/api/ws/ticket", "", bearer(token));
    }
    std::string ticket(const std::string& token) {
        auto res = ticket_answer(token);
        EXPECT_EQ(res.status, 200u) << res.body;
        return str(parse(res), "ticket");
    }

    // Upgrades `target` and expects a refusal; its answer.
    HttpResponse refused(const std::string& target, Headers headers = {}) {
        HttpResponse answer;
        auto ws = WsClient::open(port(), target, WsClient::Options{std::move(headers)}, &answer);
        EXPECT_EQ(ws, nullptr) << target;
        return answer;
    }
    std::unique_ptr<WsClient> open(const std::string& target, Headers headers = {}) {
        HttpResponse answer;
        auto ws = WsClient::open(port(), target, WsClient::Options{std::move(headers)}, &answer);
        EXPECT_NE(ws, nullptr) << target << ": " << answer.status << " " << answer.body;
        return ws;
    }
    // Opens a connection for the session and reads the snapshot up to the
    // member's own Join, recognised by its nickname.
    Member join(const std::string& token, const std::string& nick, const std::string& path = "/ws/room/hub",
                const std::string& extra_query = "") {
        Member m;
        m.ws = open(path + "?ticket=" + ticket(token) + extra_query);
        if (!m.ws) return m;
        bool own = m.ws->next_until([&](const std::string& t) {
            if (type_of(t) == "Join" && str(msg(t), "nickname") == nick) {
                m.own_join = t;
                m.id = player_of(t);
                return true;
            }
            m.snapshot.push_back(t);
            return false;
        });
        EXPECT_TRUE(own) << "no own Join for " << nick;
        return m;
    }
    // The next message of `m` that is about `player` and of this type.
    static bool sees(Member& m, const std::string& type, const std::string& player,
                     std::chrono::milliseconds timeout = 5s) {
        return m.ws->next_until([&](const std::string& t) { return is(t, type, player); }, timeout);
    }
    // Upgrades `raw` for a new pupil `nick` of class A and waits until
    // `watcher` sees them join; `id` is then their player id. Call it under
    // ASSERT_NO_FATAL_FAILURE.
    void join_raw(RawClient& raw, Member& watcher, const std::string& nick, std::string& id) {
        ASSERT_TRUE(raw.write(e2e::upgrade_request("/ws/room/hub?ticket=" + ticket(pupil(code_a_, nick)))));
        auto res = raw.read_response();
        ASSERT_TRUE(res.has_value());
        ASSERT_EQ(res->status, 101u);
        ASSERT_TRUE(watcher.ws->next_until([&](const std::string& t) {
            if (type_of(t) == "Join" && str(msg(t), "nickname") == nick) id = player_of(t);
            return !id.empty();
        }));
    }

    bool skipped_ = false;
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<Sql> sql_;
    std::string admin_, teacher_, teacher_id_;
    std::string class_a_, code_a_, class_b_, code_b_;
    std::atomic<int> addresses_{0};
};

class Presence : public PresenceServer, public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        start(GetParam());
        if (skipped_) GTEST_SKIP() << "TEST_DATABASE_URL not set";
    }
};

class PresenceLive : public PresenceServer, public ::testing::Test {
protected:
    void SetUp() override { start("sqlite"); }
};

} // namespace

TEST_P(Presence, TicketsAreIssuedOncePerRequestAndLimited) {
    expect_error(server().post_json("/api/ws/ticket", ""), 401, "missing Authorization bearer token");
    expect_error(ticket_answer("vm_unknown"), 401, kExpired);
    const auto pupil_token = pupil(code_a_, "Mia");
    for (int i = 0; i < 30; ++i) {
        auto res = ticket_answer(pupil_token);
        ASSERT_EQ(res.status, 200u) << i << ": " << res.body;
        EXPECT_TRUE(std::regex_match(res.body, kTicketAnswer)) << res.body;
    }
    expect_error(ticket_answer(pupil_token), 429, kTooManyTickets);

    // A newer ticket of the session makes the older one useless.
    const auto other = pupil(code_a_, "Ben");
    auto first = ticket(other), second = ticket(other);
    expect_error(refused("/ws/room/hub?ticket=" + first), 401, kInvalidSession);
    auto ws = open("/ws/room/hub?ticket=" + second);
    ASSERT_NE(ws, nullptr);
    // Spent: the same ticket again is refused.
    expect_error(refused("/ws/room/hub?ticket=" + second), 401, kInvalidSession);

    // The guard in front: a blocked teacher's session ends with 403.
    set_blocked(teacher_id_, true);
    expect_error(ticket_answer(teacher_), 403, kBlocked);
    expect_error(ticket_answer(teacher_), 401, kExpired);
}

TEST_P(Presence, UpgradeRefusalsInTheirOrder) {
    const auto mia = pupil(code_a_, "Mia");
    auto watcher = join(pupil(code_a_, "Wat"), "Wat");
    auto live = join(mia, "Mia");
    ASSERT_TRUE(sees(watcher, "Join", live.id));

    // A plain GET with a valid ticket gets the handshake refusal and leaves
    // the ticket and the live connection alone.
    const auto t = ticket(mia);
    auto plain = server().get("/ws/room/hub?ticket=" + t);
    EXPECT_EQ(plain.status, 400u) << plain.body;
    EXPECT_EQ(plain.header("content-type").value_or(""), "text/plain; charset=utf-8");
    // The origin is judged before the ticket is spent.
    for (const char* origin : {"null", "NULL", "https://evil.example", "hub.example.org"}) {
        SCOPED_TRACE(origin);
        expect_error(refused("/ws/room/hub?ticket=" + t, {{"Origin", origin}}), 403, kForeignPage);
    }
    live.ws->send_text(R"({"type":"ChatBubble","phrase_id":"wow"})");
    ASSERT_TRUE(sees(watcher, "ChatBubble", live.id)); // still connected
    // The configured origin, with its default port, passes; the ticket works.
    auto again = open("/ws/room/hub?ticket=" + t, {{"Origin", "https://HUB.example.org:443"}});
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(sees(watcher, "Leave", live.id)); // the older connection of the session goes
    again.reset();

    // Credentials.
    expect_error(refused("/ws/room/hub?ticket=jt_nope"), 401, kInvalidSession);
    expect_error(refused("/ws/room/hub?ticket=jt_nope", bearer(mia)), 401, kInvalidSession);
    expect_error(refused("/ws/room/hub"), 401, "missing ticket or Authorization");
    expect_error(refused("/ws/room/hub", {{"Authorization", "bearer " + mia}}), 401,
                 "Authorization must be Bearer <token>");
    expect_error(refused("/ws/room/hub", {{"Authorization", "Bearer    "}}), 401,
                 "Authorization must be Bearer <token>");
    expect_error(refused("/ws/room/hub", {{"Authorization", "Basic abc"}}), 401,
                 "Authorization must be Bearer <token>");
    // A ticket of blanks counts as none: the bearer header is used.
    auto by_bearer = open("/ws/room/hub?ticket=%20%20", bearer(mia));
    ASSERT_NE(by_bearer, nullptr);
    by_bearer.reset();
    // The session behind the token.
    const auto gone = pupil(code_a_, "Weg");
    const auto gone_ticket = ticket(gone);
    ASSERT_EQ(server().post_json("/api/auth/logout", "", bearer(gone)).status, 200u);
    expect_error(refused("/ws/room/hub?ticket=" + gone_ticket), 401, kInvalidSession);
    expect_error(refused("/ws/room/hub", bearer("vm_unknown")), 401, kInvalidSession);
    // A repeated query parameter is the framework's refusal.
    auto twice = refused("/ws/room/hub?ticket=a&ticket=b");
    EXPECT_EQ(twice.status, 400u);

    // A pupil joins the class of its code, whatever the path names.
    auto watcher_b = join(pupil(code_b_, "WatB"), "WatB");
    auto elsewhere = join(pupil(code_a_, "Ole"), "Ole", "/ws/room/" + class_b_);
    EXPECT_TRUE(sees(watcher, "Join", elsewhere.id));
    // Query nickname and avatar change nothing for a pupil.
    auto named = join(pupil(code_a_, "Pia", "c"), "Pia", "/ws/room/x", "&nickname=Boss&avatar_id=q");
    EXPECT_EQ(named.own_join, join_text(named.id, "Pia", "c"));

    // Staff: the room id names a class they may see.
    for (const char* room : {"hub", "%20hub%20", "%20"}) {
        SCOPED_TRACE(room);
        expect_error(refused("/ws/room/" + std::string(room) + "?ticket=" + ticket(teacher_)), 400,
                     "staff must join a group room id (not hub)");
    }
    expect_error(refused("/ws/room/HUB?ticket=" + ticket(teacher_)), 404, "group not found");
    // An id with U+0000 names no class, not even the teacher's own that it
    // starts with (PostgreSQL would look it up cut at the NUL).
    expect_error(refused("/ws/room/" + class_a_ + "%00x?ticket=" + ticket(teacher_)), 404, "group not found");
    expect_error(refused("/ws/room/" + class_b_ + "?ticket=" + ticket(teacher_)), 403, "not your group");
    auto admin_in_a = join(admin_, "chef", "/ws/room/" + class_a_);
    EXPECT_EQ(admin_in_a.own_join, join_text(admin_in_a.id, "chef", "a"));
    EXPECT_TRUE(sees(watcher, "Join", admin_in_a.id));
    // Nickname of blanks: the username; a capital avatar letter: lower case.
    auto teacher_in_a = join(teacher_, "lehrerin", "/ws/room/%20" + class_a_ + "%20", "&nickname=%20%20&avatar_id=B");
    EXPECT_EQ(teacher_in_a.own_join, join_text(teacher_in_a.id, "lehrerin", "b"));
    // A refused join still kicks the session's older connection first.
    expect_error(refused("/ws/room/" + class_a_ + "?avatar_id=&ticket=" + ticket(teacher_)), 400, "invalid avatar_id");
    EXPECT_TRUE(teacher_in_a.ws->wait_ended());
    EXPECT_TRUE(sees(watcher, "Leave", teacher_in_a.id));
    expect_error(refused("/ws/room/" + class_a_ + "?nickname=" + e2e::repeat("x", 25) + "&ticket=" + ticket(teacher_)),
                 400, "invalid nickname");
    auto named_teacher = join(teacher_, "Frau K", "/ws/room/" + class_a_, "&nickname=%20Frau%20K%20&avatar_id=r");
    EXPECT_EQ(named_teacher.own_join, join_text(named_teacher.id, "Frau K", "r"));

    // A blocked teacher's upgrade ends the session.
    set_blocked(teacher_id_, true);
    expect_error(refused("/ws/room/" + class_a_, bearer(teacher_)), 403, "account is blocked");
    expect_error(server().get("/api/auth/me", bearer(teacher_)), 401, kExpired);
}

TEST_F(PresenceLive, SnapshotMovesChatAndTheOwnJoin) {
    auto ada = join(pupil(code_a_, "Ada", "d"), "Ada");
    EXPECT_TRUE(ada.snapshot.empty());
    EXPECT_EQ(ada.own_join, join_text(ada.id, "Ada", "d"));
    ada.ws->send_text(R"({"type":"PositionUpdate","x":1.5,"y":512,"z":0.1,"rot_y":1e20,"hall_id":" halle-1 "})");
    const std::string moved = R"({"type":"PositionUpdate","player_id":")" + ada.id +
                              R"(","x":1.5,"y":512.0,"z":0.1,"rot_y":1e+20,"hall_id":"halle-1"})";
    // The sender's own update comes back to it.
    EXPECT_EQ(ada.ws->next(), moved);
    auto bo = join(pupil(code_a_, "Bo"), "Bo");
    ASSERT_EQ(bo.snapshot.size(), 1u);
    EXPECT_EQ(
        bo.snapshot[0],
        R"({"type":"Join","player_id":")" + ada.id +
            R"(","nickname":"Ada","avatar_id":"d","x":1.5,"y":512.0,"z":0.1,"rot_y":1e+20,"posed":true,"hall_id":"halle-1"})");
    EXPECT_EQ(ada.ws->next(), bo.own_join);

    auto cy = join(pupil(code_a_, "Cy"), "Cy");
    EXPECT_EQ(cy.snapshot.size(), 2u);
    EXPECT_EQ(ada.ws->next(), cy.own_join);
    EXPECT_EQ(bo.ws->next(), cy.own_join);

    // Integer numbers read as floats; a missing hall id is empty; refused
    // moves and phrases send nothing; each client's next message is the
    // chat phrase that follows them (so the own Join came only once).
    cy.ws->send_text(R"({"type":"PositionUpdate","x":5,"y":-2,"z":0,"rot_y":-0.5})");
    cy.ws->send_text(R"({"type":"PositionUpdate","x":600,"y":0,"z":0,"rot_y":0})");
    cy.ws->send_text(R"({"type":"ChatBubble","phrase_id":"Hallo"})");
    cy.ws->send_text(R"({"type":"PositionUpdate","x":"5","y":0,"z":0,"rot_y":0})");
    cy.ws->send_text(R"(kein json)");
    cy.ws->send_binary("\x01\x02");
    cy.ws->send_text(R"({"type":"ChatBubble","phrase_id":"gut_gemacht","player_id":"someone-else"})");
    const std::string cy_moved = R"({"type":"PositionUpdate","player_id":")" + cy.id +
                                 R"(","x":5.0,"y":-2.0,"z":0.0,"rot_y":-0.5,"hall_id":""})";
    const std::string cy_chat = R"({"type":"ChatBubble","player_id":")" + cy.id + R"(","phrase_id":"gut_gemacht"})";
    for (Member* m : {&ada, &bo, &cy}) {
        EXPECT_EQ(m->ws->next(), cy_moved);
        EXPECT_EQ(m->ws->next(), cy_chat);
    }

    // Pings are answered by the connection, every one of them, with its payload.
    for (int i = 0; i < 6; ++i) cy.ws->ping("p" + std::to_string(i));
    cy.ws->send_text(R"({"type":"ChatBubble","phrase_id":"wow"})");
    ASSERT_TRUE(cy.ws->next_until([&](const std::string& t) { return type_of(t) == "ChatBubble"; }));
    EXPECT_EQ(cy.ws->pongs(), (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5"}));

    // What the connection logged, at DEBUG.
    EXPECT_EQ(server().interrupt_and_wait(), 0);
    const auto log = server().stdout_text();
    EXPECT_NE(log.find("velmora::api::ws: presence client message rejected error=unknown phrase_id: Hallo"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("velmora::api::ws: invalid presence client message error=invalid type: string \"5\", expected f32"),
        std::string::npos);
    EXPECT_NE(log.find("velmora::api::ws: invalid presence client message error=expected value at line 1 column 1"),
              std::string::npos);
}

TEST_F(PresenceLive, ClientMessagesAreThrottled) {
    auto watcher = join(pupil(code_a_, "Wat"), "Wat");
    auto fast = join(pupil(code_a_, "Flo"), "Flo");
    ASSERT_TRUE(sees(watcher, "Join", fast.id));
    // Within the first second after the own Join: a text over 2048 bytes is
    // dropped without counting, then 25 phrases of which 20 pass.
    fast.ws->send_text(R"({"type":"ChatBubble","phrase_id":"wow","pad":")" + std::string(2040, 'x') + "\"}");
    for (int i = 0; i < 25; ++i) fast.ws->send_text(R"({"type":"ChatBubble","phrase_id":"hallo"})");
    // Until the room has been quiet for 1.5 s, and no longer than 10 s in all.
    int bubbles = 0;
    const auto quiet_by = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < quiet_by) {
        auto m = watcher.ws->next(1500ms);
        if (!m) break;
        if (is(*m, "ChatBubble", fast.id)) ++bubbles;
    }
    EXPECT_EQ(bubbles, 20);
    // A message a second or more after the window began opens a new one.
    fast.ws->send_text(R"({"type":"ChatBubble","phrase_id":"tschuess"})");
    auto next = watcher.ws->next();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, R"({"type":"ChatBubble","player_id":")" + fast.id + R"(","phrase_id":"tschuess"})");
    // 3000 bytes of text are dropped; 9000 bytes end the connection.
    fast.ws->send_text(std::string(3000, ' '));
    fast.ws->send_text(R"({"type":"ChatBubble","phrase_id":"wow"})");
    EXPECT_TRUE(sees(watcher, "ChatBubble", fast.id));
    fast.ws->send_text(std::string(9000, ' '));
    EXPECT_TRUE(sees(watcher, "Leave", fast.id));
    EXPECT_TRUE(fast.ws->wait_ended());
    EXPECT_EQ(fast.ws->close_code(), 1009);
}

TEST_F(PresenceLive, ASecondConnectionOfTheSessionEndsTheFirst) {
    auto watcher = join(pupil(code_a_, "Wat"), "Wat");
    const auto token = pupil(code_a_, "Zoe");
    auto first = join(token, "Zoe");
    ASSERT_TRUE(sees(watcher, "Join", first.id));
    auto second = join(token, "Zoe");
    // The first connection ends with the server's close frame: its place
    // is taken (policy violation), not lost to the network.
    EXPECT_TRUE(first.ws->wait_ended());
    EXPECT_EQ(first.ws->close_code(), 1008);
    // The room sees the older player leave before the newer one joins.
    auto leave = watcher.ws->next();
    auto join_msg = watcher.ws->next();
    ASSERT_TRUE(leave && join_msg);
    EXPECT_EQ(*leave, leave_text(first.id));
    EXPECT_EQ(*join_msg, second.own_join);
    EXPECT_EQ(second.snapshot.size(), 1u); // the watcher only
}

TEST_P(Presence, EveryConnectionReplacedInParallelGetsItsCloseFrame) {
    // One session's upgrades by bearer header, all at once, on bare sockets
    // that read every byte until the stream ends: each upgrade replaces the
    // connection registered before it, however their admissions, joins and
    // switches interleave, and every replaced one gets the close frame
    // before its stream ends, also one replaced before its switch was done.
    constexpr int upgrades = 25;
    const auto token = pupil(code_a_, "Par");
    const std::string request = e2e::upgrade_request("/ws/room/hub", {{"Authorization", "Bearer " + token}});
    struct Got {
        unsigned status = 0;
        bool ended = false;
        std::optional<std::string> close; // the close frame's payload
    };
    std::vector<Got> got(upgrades);
    std::atomic<int> ended{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < upgrades; ++i) {
        clients.emplace_back([&, i] {
            RawClient raw(port());
            if (!raw.write(request)) return;
            auto res = raw.read_response();
            if (!res) return;
            got[i].status = res->status;
            if (res->status != 101u) return;
            // The replaced ones end once the close's grace is over (a bare
            // socket never answers the close); the survivor stays open, and
            // stops waiting once all the others have ended.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!got[i].ended && ended.load() < upgrades - 1 && std::chrono::steady_clock::now() < deadline)
                got[i].ended = raw.wait_closed(100ms);
            if (!got[i].ended) return;
            ++ended;
            got[i].close = close_frame_payload(raw);
        });
    }
    for (auto& c : clients) c.join();
    int open = 0;
    for (const Got& g : got) {
        ASSERT_EQ(g.status, 101u);
        if (!g.ended) {
            ++open;
            continue;
        }
        ASSERT_TRUE(g.close.has_value()) << "a replaced connection ended without the close frame";
        EXPECT_EQ(*g.close, std::string("\x03\xf0", 2)); // 1008
    }
    EXPECT_EQ(open, 1);
}

TEST_F(PresenceLive, TheFiveHundredAndFirstPlayerIsRefused) {
    // 500 seat codes, each redeemed from an address of its own; the players
    // are bare sockets that never read, joined from four threads.
    std::vector<std::string> codes;
    while (codes.size() < 501) {
        auto more = seat_codes(class_a_, 60, teacher_);
        ASSERT_FALSE(more.empty());
        codes.insert(codes.end(), more.begin(), more.end());
    }
    std::vector<std::unique_ptr<RawClient>> players(500);
    std::atomic<int> upgraded{0};
    std::vector<std::thread> joiners;
    for (int t = 0; t < 4; ++t) {
        joiners.emplace_back([&, t] {
            e2e::HttpConnection http("127.0.0.1", port()); // keep-alive: one connection per thread
            for (int i = t; i < 500; i += 4) {
                auto redeemed = http.send(HttpRequest{
                    "POST",
                    "/api/auth/redeem",
                    {{"Content-Type", "application/json"},
                     {"X-Forwarded-For", "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)}},
                    "{\"code\":" + json_string(codes[static_cast<std::size_t>(i)]) + ",\"nickname\":\"p" +
                        std::to_string(i) + "\"}"});
                if (redeemed.status != 200) continue;
                Headers h = bearer(str(parse(redeemed), "token"));
                h.emplace_back("Content-Type", "application/json");
                auto t_answer = http.send(HttpRequest{"POST", "/api/ws/ticket", h, ""});
                if (t_answer.status != 200) continue;
                auto c = std::make_unique<RawClient>(port(), 4096);
                if (!c->write(e2e::upgrade_request("/ws/room/hub?ticket=" + str(parse(t_answer), "ticket")))) continue;
                auto res = c->read_response();
                if (!res || res->status != 101) continue;
                players[static_cast<std::size_t>(i)] = std::move(c);
                ++upgraded;
            }
        });
    }
    for (auto& j : joiners) j.join();
    ASSERT_EQ(upgraded.load(), 500);
    const auto late = pupil(codes[500], "late");
    const auto t = ticket(late);
    expect_error(refused("/ws/room/hub?ticket=" + t), 409, kRoomFull);
    expect_error(refused("/ws/room/hub?ticket=" + t), 401, kInvalidSession); // the ticket is spent
    // One leaves; the next join succeeds.
    players.front().reset();
    std::unique_ptr<WsClient> ws;
    for (int attempt = 0; attempt < 50 && !ws; ++attempt) {
        HttpResponse answer;
        ws = WsClient::open(port(), "/ws/room/hub?ticket=" + ticket(late), &answer);
        if (!ws) {
            ASSERT_EQ(answer.status, 409u) << answer.body;
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_NE(ws, nullptr);
    // Its snapshot, far more than a connection keeps between writes, arrives
    // whole: every other player once, then its own Join.
    std::set<std::string> others;
    std::string own;
    ASSERT_TRUE(ws->next_until([&](const std::string& t) {
        EXPECT_EQ(type_of(t), "Join") << t;
        if (str(msg(t), "nickname") == "late") {
            own = player_of(t);
            return true;
        }
        EXPECT_TRUE(others.insert(player_of(t)).second) << t;
        return false;
    }));
    EXPECT_EQ(others.size(), 499u);
    // Written out and idle, the connection sends again: its own move comes back.
    std::this_thread::sleep_for(200ms);
    ws->send_text(R"({"type":"PositionUpdate","x":1,"y":2,"z":3,"rot_y":0})");
    EXPECT_TRUE(ws->next_until([&](const std::string& t) { return is(t, "PositionUpdate", own); }));
    EXPECT_EQ(server().get("/api/health").status, 200u);
}

TEST_P(Presence, AmbiguousOrMalformedHandshakesAreRefusedBeforeTheTicketIsSpent) {
    const auto mia = pupil(code_a_, "Mia");
    const auto t = ticket(mia);
    const std::string head = "GET /ws/room/hub?ticket=" + t +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string not_base64 = "`Sec-WebSocket-Key` header is not base64 of 16 bytes";
    const std::string two_versions = "more than one `Sec-WebSocket-Version` header";
    struct Case {
        const char* name;
        std::string fields;
        std::string text;
        bool names_version = false; // Sec-WebSocket-Version: 13 in the answer
        bool closes = false;        // the connection ends after the answer
    };
    const std::vector<Case> cases = {
        {"two keys", version + key + "Sec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw==\r\n",
         "Bad Request: more than one Sec-WebSocket-Key header", false, true},
        {"a key that is no base64", version + "Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!!!\r\n", not_base64},
        {"a key of 17 bytes", version + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQA=\r\n", not_base64},
        {"a key one character short", version + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\n", not_base64},
        {"versions 13 and 8", version + "Sec-WebSocket-Version: 8\r\n" + key, two_versions, true},
        {"versions 8 and 13", "Sec-WebSocket-Version: 8\r\n" + version + key, two_versions, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw(port());
        ASSERT_TRUE(raw.write(head + c.fields + "\r\n"));
        auto res = raw.read_response(5s);
        ASSERT_TRUE(res.has_value());
        EXPECT_EQ(res->status, 400u);
        EXPECT_EQ(res->body, c.text);
        EXPECT_EQ(res->header("sec-websocket-version").value_or(""), c.names_version ? "13" : "");
        if (c.closes) {
            EXPECT_TRUE(raw.wait_closed(5s));
        }
    }
    // Nothing was spent: the ticket still opens the room.
    EXPECT_NE(open("/ws/room/hub?ticket=" + t), nullptr);
}

TEST_P(Presence, EveryWayOutSendsALeave) {
    auto watcher = join(pupil(code_a_, "Wat"), "Wat");
    auto seats = seat_codes(class_a_, 3, teacher_);
    ASSERT_EQ(seats.size(), 3u);
    struct Way {
        std::string name, nick;
        std::function<std::string()> token;                     // the leaving member's session
        std::function<void(Member&, const std::string&)> leave; // how it goes
        // The close code the server sends when it ends the connection
        // itself; not judged for the client's own ways out.
        std::optional<std::uint16_t> close_code;
        std::string path = "/ws/room/hub";
    };
    const std::vector<Way> ways = {
        {"close frame", "c1", [&] { return pupil(code_a_, "c1"); },
         [](Member& m, const std::string&) { m.ws->close(); }, std::nullopt},
        {"end of stream", "c2", [&] { return pupil(code_a_, "c2"); },
         [](Member& m, const std::string&) { m.ws->end_stream(); }, std::nullopt},
        {"oversize frame", "c3", [&] { return pupil(code_a_, "c3"); },
         [](Member& m, const std::string&) { m.ws->send_text(std::string(8193, 'x')); }, 1009},
        {"logout", "c4", [&] { return pupil(code_a_, "c4"); },
         [&](Member&, const std::string& token) {
             EXPECT_EQ(server().post_json("/api/auth/logout", "", bearer(token)).status, 200u);
         },
         1008},
        {"seat revocation", "c5", [&] { return pupil(seats[0], "c5"); },
         [&](Member&, const std::string&) {
             EXPECT_EQ(server().post_json("/api/invite-codes/" + seats[0] + "/revoke", "", bearer(teacher_)).status,
                       200u);
         },
         1008},
        {"seat taken over", "c6", [&] { return pupil(seats[1], "c6"); },
         [&](Member&, const std::string&) { pupil(seats[1], "c6b"); }, 1008},
        {"blocked account", "lehrerin", [&] { return teacher_; },
         [&](Member&, const std::string&) { set_blocked(teacher_id_, true); }, 1008, "/ws/room/" + class_a_},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const auto token = way.token();
        auto m = join(token, way.nick, way.path);
        ASSERT_FALSE(m.id.empty());
        ASSERT_TRUE(sees(watcher, "Join", m.id));
        const auto began = std::chrono::steady_clock::now();
        way.leave(m, token);
        ASSERT_TRUE(sees(watcher, "Leave", m.id));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        RecordProperty(way.name + " ms", static_cast<int>(took.count()));
        EXPECT_TRUE(m.ws->wait_ended());
        if (way.close_code) {
            EXPECT_EQ(m.ws->close_code(), *way.close_code);
        }
    }
    // The blocked teacher's session is revoked on its next request, as the
    // guards do it.
    expect_error(server().get("/api/auth/me", bearer(teacher_)), 403, kBlocked);
    expect_error(server().get("/api/auth/me", bearer(teacher_)), 401, kExpired);
}

TEST_P(Presence, TheGuardEndingABlockedSessionEndsItsConnection) {
    // Blocked behind the server's back: the next guarded request revokes the
    // session, and its room connection goes with it.
    auto watcher = join(pupil(code_a_, "Wat"), "Wat");
    auto t = join(teacher_, "lehrerin", "/ws/room/" + class_a_);
    ASSERT_TRUE(sees(watcher, "Join", t.id));
    sql_->exec("UPDATE users SET blocked = TRUE WHERE user_id = '" + teacher_id_ + "'");
    expect_error(server().get("/api/auth/me", bearer(teacher_)), 403, kBlocked);
    EXPECT_TRUE(sees(watcher, "Leave", t.id));
    EXPECT_TRUE(t.ws->wait_ended());
    EXPECT_EQ(t.ws->close_code(), 1008);
}

TEST_P(Presence, UpgradesByBearerCountAgainstTheTicketAllowance) {
    // One session reconnecting by its bearer header from parallel loops, as
    // a client stuck in a reconnect loop would; no ticket is asked for.
    auto watcher = join(pupil(code_a_, "Wat"), "Wat");
    const auto token = pupil(code_a_, "Loop");
    constexpr int attempts = 50;
    std::atomic<int> next{0}, opened{0}, limited{0};
    std::vector<std::string> other_refusals;
    std::mutex mutex;
    std::vector<std::thread> loops;
    for (int t = 0; t < 6; ++t) {
        loops.emplace_back([&] {
            while (next.fetch_add(1) < attempts) {
                HttpResponse answer;
                auto ws = WsClient::open(port(), "/ws/room/hub", WsClient::Options{bearer(token)}, &answer);
                if (ws) {
                    ++opened;
                } else if (answer.status == 429 && str(parse(answer), "error") == kTooManyTickets) {
                    ++limited;
                } else {
                    std::lock_guard lock(mutex);
                    other_refusals.push_back(std::to_string(answer.status) + " " + answer.body);
                }
            }
        });
    }
    for (auto& l : loops) l.join();
    EXPECT_TRUE(other_refusals.empty()) << other_refusals.front();
    // The ticket route's 30 per minute, for both ways together.
    EXPECT_EQ(opened.load(), 30);
    EXPECT_EQ(limited.load(), attempts - 30);
    expect_error(ticket_answer(token), 429, kTooManyTickets);

    // The room saw one Join per connection that opened, and its Leave;
    // nothing of the refused ones.
    std::set<std::string> joined, left;
    while (auto m = watcher.ws->next(1500ms)) {
        const auto type = type_of(*m);
        if (type == "Join") {
            EXPECT_EQ(str(msg(*m), "nickname"), "Loop") << *m;
            joined.insert(player_of(*m));
        } else if (type == "Leave") {
            left.insert(player_of(*m));
        }
    }
    EXPECT_EQ(joined.size(), 30u);
    EXPECT_EQ(left, joined);
}

TEST_P(Presence, ShutdownSendsGoingAwayAndASilentPeerHoldsItUpNoLonger) {
    // Players that read, and one that never reads while the room's traffic
    // backs up behind it: its close frame cannot leave.
    std::vector<Member> movers;
    for (int i = 0; i < 20; ++i)
        movers.push_back(join(pupil(code_a_, "m" + std::to_string(i)), "m" + std::to_string(i)));
    RawClient silent(port(), 2048);
    std::string silent_id;
    ASSERT_NO_FATAL_FAILURE(join_raw(silent, movers[0], "silent", silent_id));
    // 20 moves a second from each mover (the throttle's most) for 3 s: far
    // more than the silent player's socket buffers hold.
    for (int tick = 0; tick < 30; ++tick) {
        for (auto& m : movers)
            for (int k = 0; k < 2; ++k)
                m.ws->send_text(R"({"type":"PositionUpdate","x":)" + std::to_string(tick % 100) +
                                R"(,"y":0,"z":1.5,"rot_y":0.25,"hall_id":")" + std::string(64, 'h') + "\"}");
        std::this_thread::sleep_for(100ms);
    }
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(server().terminate_and_wait(20s), 0) << server().stderr_text();
    RecordProperty(
        "stop ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()));
    // The server's close of the silent player gives up after its grace (a
    // second): the shutdown does not wait out the 3 s it grants all room
    // sockets together, which would leave the silent one open.
    EXPECT_EQ(server().stdout_text().find("WebSocket connections still open when the shutdown stopped waiting"),
              std::string::npos)
        << server().stdout_text();
    for (auto& m : movers) {
        EXPECT_TRUE(m.ws->wait_ended());
        EXPECT_EQ(m.ws->close_code(), 1001) << m.id;
    }
}

TEST_F(PresenceLive, MalformedFramesEndTheConnectionAndNothingElse) {
    auto watcher = join(pupil(code_a_, "Wat"), "Wat");
    struct Bad {
        std::string name, bytes;
        bool keep_open = true; // the client neither reads nor closes afterwards
    };
    std::string unmasked = "\x81\x05hallo";
    std::string bad_utf8 = e2e::masked_frame(0x1, "\xc3\x28");
    std::string split_utf8 = e2e::masked_frame(0x1, "ok \xe2\x82", false) + e2e::masked_frame(0x0, "x");
    const std::vector<Bad> cases = {
        {"bad UTF-8 text", bad_utf8},
        {"UTF-8 broken across fragments", split_utf8},
        {"unmasked frame", unmasked},
        {"reserved opcode", e2e::masked_frame(0x3, "x")},
        {"fragmented ping", e2e::masked_frame(0x9, "p", false)},
        {"continuation without a start", e2e::masked_frame(0x0, "x")},
        {"control frame over 125 bytes", e2e::masked_frame(0x9, std::string(126, 'p'))},
        {"reserved bit", std::string(1, static_cast<char>(0xC1)) + e2e::masked_frame(0x1, "x").substr(1)},
        // A header that announces 64 KiB, mask key included, and nothing after.
        {"oversize length, nothing after", std::string("\x81\xff\x00\x00\x00\x00\x00\x01\x00\x00\x01\x02\x03\x04", 14)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw(port());
        std::string id;
        ASSERT_NO_FATAL_FAILURE(join_raw(raw, watcher, "raw" + std::to_string(n++), id));
        ASSERT_TRUE(raw.write(c.bytes));
        EXPECT_TRUE(sees(watcher, "Leave", id));
        // The server ends the stream, though this client keeps its socket.
        EXPECT_TRUE(raw.wait_closed());
    }
    EXPECT_EQ(server().get("/api/health").status, 200u);
    watcher.ws->send_text(R"({"type":"ChatBubble","phrase_id":"wow"})");
    EXPECT_TRUE(sees(watcher, "ChatBubble", watcher.id));
}

TEST_F(PresenceLive, ACloseCodeNoPeerMaySendFailsTheConnectionWith1002) {
    auto watcher = join(pupil(code_a_, "Wat"), "Wat");
    struct Case {
        unsigned sent, answer;
    };
    // Beast itself fails the connection on the reserved codes below 3000;
    // from 5000 on the server does.
    const Case cases[] = {{5000, 1002}, {65535, 1002}, {999, 1002},  {1005, 1002}, {2999, 1002},
                          {1000, 1000}, {1001, 1001},  {3000, 3000}, {4999, 4999}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        RawClient raw(port());
        std::string id;
        ASSERT_NO_FATAL_FAILURE(join_raw(raw, watcher, "close" + std::to_string(n++), id));
        const std::string code{static_cast<char>(c.sent >> 8), static_cast<char>(c.sent & 0xFF)};
        ASSERT_TRUE(raw.write(e2e::masked_frame(0x8, code)));
        const std::string answer{static_cast<char>(c.answer >> 8), static_cast<char>(c.answer & 0xFF)};
        EXPECT_EQ(close_frame_payload(raw), answer);
        EXPECT_TRUE(sees(watcher, "Leave", id));
        EXPECT_TRUE(raw.wait_closed());
    }
}

// Every client's list of players, from its snapshot, its own Join and the
// Joins and Leaves it received since.
class Roster {
public:
    explicit Roster(const Member& m) {
        for (const auto& j : m.snapshot) players_.insert(player_of(j));
        players_.insert(m.id);
    }
    void apply(const std::string& text) {
        const auto type = type_of(text);
        if (type == "Join") players_.insert(player_of(text));
        else if (type == "Leave") players_.erase(player_of(text));
    }
    const std::set<std::string>& players() const { return players_; }

private:
    std::set<std::string> players_;
};

TEST_F(PresenceLive, RostersAgreeUnderChurn) {
    // 20 players sending at 10 Hz, one client that stops reading, and 50
    // joins and leaves at the same time.
    std::vector<Member> movers;
    for (int i = 0; i < 20; ++i)
        movers.push_back(join(pupil(code_a_, "m" + std::to_string(i)), "m" + std::to_string(i)));
    Member slow;
    {
        const auto token = pupil(code_a_, "slow");
        HttpResponse answer;
        WsClient::Options small;
        small.receive_buffer = 2048;
        slow.ws = WsClient::open(port(), "/ws/room/hub?ticket=" + ticket(token), small, &answer);
        ASSERT_NE(slow.ws, nullptr) << answer.body;
        ASSERT_TRUE(slow.ws->next_until([&](const std::string& t) {
            if (type_of(t) == "Join" && str(msg(t), "nickname") == "slow") {
                slow.id = player_of(t);
                return true;
            }
            slow.snapshot.push_back(t);
            return false;
        }));
    }
    std::vector<std::string> churn_tokens;
    for (int i = 0; i < 50; ++i) churn_tokens.push_back(pupil(code_a_, "c" + std::to_string(i)));
    const auto probe_token = pupil(code_a_, "probe");

    std::vector<Roster> rosters;
    for (auto& m : movers) rosters.emplace_back(m);
    Roster slow_roster(slow);
    slow.ws->pause_reading();

    std::atomic<bool> moving{true};
    std::atomic<int> sent{0};
    std::thread mover_thread([&] {
        int tick = 0;
        while (moving.load()) {
            for (auto& m : movers) {
                // The longest hall id: the paused client falls behind sooner.
                m.ws->send_text(R"({"type":"PositionUpdate","x":)" + std::to_string(tick % 100) +
                                R"(,"y":0,"z":1.5,"rot_y":0.25,"hall_id":")" + std::string(64, 'h') + "\"}");
                ++sent;
            }
            ++tick;
            std::this_thread::sleep_for(100ms);
        }
    });
    std::vector<std::thread> churners;
    std::atomic<int> churned{0};
    for (int t = 0; t < 10; ++t) {
        churners.emplace_back([&, t] {
            for (int i = t; i < 50; i += 10) {
                const std::string nick = "c" + std::to_string(i);
                auto ws =
                    WsClient::open(port(), "/ws/room/hub?ticket=" + ticket(churn_tokens[static_cast<std::size_t>(i)]));
                if (!ws) continue;
                ws->next_until(
                    [&](const std::string& m) { return type_of(m) == "Join" && str(msg(m), "nickname") == nick; });
                std::this_thread::sleep_for(std::chrono::milliseconds(20 * (i % 5)));
                if (i % 2) ws->close();
                ws.reset(); // every other one just drops its socket
                ++churned;
            }
        });
    }
    for (auto& c : churners) c.join();
    EXPECT_EQ(churned.load(), 50);
    // Long enough for the paused client to fall far behind the room's ring.
    const auto enough_by = std::chrono::steady_clock::now() + 60s;
    while (sent.load() < 1500 && std::chrono::steady_clock::now() < enough_by) std::this_thread::sleep_for(50ms);
    if (sent.load() < 1500) {
        moving = false;
        mover_thread.join();
        FAIL() << "only " << sent.load() << " position updates sent in 60 s";
    }
    // The paused client does not hold the room back: a phrase still reaches
    // the others at once.
    movers[0].ws->send_text(R"({"type":"ChatBubble","phrase_id":"hilfe"})");
    EXPECT_TRUE(movers[1].ws->next_until(
        [&](const std::string& m) {
            rosters[1].apply(m);
            return is(m, "ChatBubble", movers[0].id);
        },
        10s));
    moving = false;
    mover_thread.join();

    // What the server holds now: the probe's snapshot, and the staff count.
    auto probe = join(probe_token, "probe");
    std::set<std::string> present;
    for (const auto& j : probe.snapshot) present.insert(player_of(j));
    EXPECT_EQ(present.size(), 21u);
    auto health = parse(server().get("/api/health", bearer(admin_)));
    EXPECT_EQ(health.find("presence_players")->as_unsigned(), 22u);
    probe.ws->close();
    ASSERT_TRUE(probe.ws->wait_ended());

    // Everyone catches up; then every list is the server's. The paused
    // client may have missed the probe altogether (it fell behind and was
    // put right), so it catches up to a phrase sent after it resumed, sent
    // again until it arrives.
    slow.ws->resume_reading();
    std::size_t slow_updates = 0;
    bool caught_up = false;
    for (int attempt = 0; attempt < 30 && !caught_up; ++attempt) {
        movers[0].ws->send_text(R"({"type":"ChatBubble","phrase_id":"komme_gleich"})");
        caught_up = slow.ws->next_until(
            [&](const std::string& m) {
                slow_roster.apply(m);
                if (type_of(m) == "PositionUpdate") ++slow_updates;
                return is(m, "ChatBubble", movers[0].id);
            },
            2s);
    }
    ASSERT_TRUE(caught_up);
    EXPECT_EQ(slow_roster.players(), present);
    // It did fall behind: it missed updates the others got.
    std::size_t fast_updates = 0;
    for (std::size_t i = 0; i < movers.size(); ++i) {
        SCOPED_TRACE(movers[i].id);
        ASSERT_TRUE(movers[i].ws->next_until(
            [&](const std::string& m) {
                rosters[i].apply(m);
                if (i == 2 && type_of(m) == "PositionUpdate") ++fast_updates;
                return is(m, "Leave", probe.id);
            },
            30s));
        EXPECT_EQ(rosters[i].players(), present);
    }
    EXPECT_LT(slow_updates, fast_updates);
}

INSTANTIATE_TEST_SUITE_P(Backends, Presence, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
