// The rule that compares a server's live sessions with the rows other
// servers may have changed, the rooms a staff role may keep, and the
// payloads the news between servers travels in.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/service.hpp"
#include "db/db.hpp"
#include "db/groups.hpp"
#include "db/invite_codes.hpp"
#include "db/news.hpp"
#include "db/users.hpp"
#include "db_test_support.hpp"
#include "domain/session_sync.hpp"
#include "presence/presence.hpp"

using namespace velmora;
using namespace velmora::domain::session_sync;
using namespace std::chrono_literals;

namespace {

auth::Session pupil_on(std::optional<std::string> code) {
    auth::Session s;
    s.username = "Kim";
    s.role = "student";
    s.group_id = "g1";
    s.invite_code = std::move(code);
    s.is_student = true;
    return s;
}

auth::Session staff(std::string user_id, std::string role) {
    auth::Session s;
    s.user_id = std::move(user_id);
    s.username = "lehrerin";
    s.role = std::move(role);
    return s;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SessionSync, SeatSessionsAgainstTheirRows) {
    const std::unordered_map<std::string, db::SeatState> seats{
        {"HELD", {"HELD", false, "vm_x"}},  {"TAKEN", {"TAKEN", false, "vm_y"}},
        {"REVOKED", {"REVOKED", true, ""}}, {"REVOKEDHELD", {"REVOKEDHELD", true, "vm_x"}},
        {"FREED", {"FREED", false, ""}},
    };
    struct Case {
        const char* name;
        std::string token;
        std::optional<std::string> code;
        bool stale;
    };
    const std::vector<Case> cases{
        {"bound to this session", "vm_x", "HELD", false},
        {"taken by another session", "vm_x", "TAKEN", true},
        {"revoked", "vm_x", "REVOKED", true},
        {"revoked while still naming it", "vm_x", "REVOKEDHELD", true},
        {"freed", "vm_x", "FREED", true},
        {"no row: nothing to judge by", "vm_x", "GONE", false},
        {"a class code's pupil is not compared", "vm_x", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = compare_with_rows({{c.token, pupil_on(c.code)}}, seats, {}, {});
        EXPECT_EQ(found.stale_seats, (c.stale ? Pairs{{c.token, *c.code}} : Pairs{}));
        EXPECT_TRUE(found.blocked_accounts.empty());
        EXPECT_TRUE(found.changed_roles.empty());
    }
}

TEST(SessionSync, StaffSessionsAgainstTheirAccounts) {
    struct Case {
        const char* name;
        std::string signed_in_as;
        std::optional<std::string> known; // the role last judged
        std::optional<AccountState> row;
        bool blocked;
        std::optional<std::string> changed_to;
    };
    const std::vector<Case> cases{
        {"unchanged", "teacher", std::nullopt, AccountState{false, "teacher"}, false, std::nullopt},
        {"blocked", "teacher", std::nullopt, AccountState{true, "teacher"}, true, std::nullopt},
        {"blocked and demoted: the block decides", "admin", std::nullopt, AccountState{true, "teacher"}, true,
         std::nullopt},
        {"demoted since sign-in", "admin", std::nullopt, AccountState{false, "teacher"}, false, "teacher"},
        {"demoted to student", "teacher", std::nullopt, AccountState{false, "student"}, false, "student"},
        {"promoted since sign-in", "teacher", std::nullopt, AccountState{false, "admin"}, false, "admin"},
        {"change already judged", "admin", "teacher", AccountState{false, "teacher"}, false, std::nullopt},
        {"changed again after it was judged", "admin", "teacher", AccountState{false, "student"}, false, "student"},
        {"account gone", "teacher", std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unordered_map<std::string, AccountState> accounts;
        if (c.row) accounts.emplace("u1", *c.row);
        std::unordered_map<std::string, std::string> known;
        if (c.known) known.emplace("u1", *c.known);
        // Two sessions of one account: it is judged once.
        auto found = compare_with_rows({{"vm_a", staff("u1", c.signed_in_as)}, {"vm_b", staff("u1", c.signed_in_as)}},
                                       {}, accounts, known);
        EXPECT_TRUE(found.stale_seats.empty());
        EXPECT_EQ(found.blocked_accounts, c.blocked ? std::vector<std::string>{"u1"} : std::vector<std::string>{});
        EXPECT_EQ(found.changed_roles, (c.changed_to ? Pairs{{"u1", *c.changed_to}} : Pairs{}));
    }
}

TEST(SessionSync, RoomsARoleMayKeep) {
    struct Case {
        std::string role;
        bool owner, keeps;
    };
    for (const Case& c : std::vector<Case>{{"admin", false, true},
                                           {"admin", true, true},
                                           {"teacher", true, true},
                                           {"teacher", false, false},
                                           {"student", true, false},
                                           {"student", false, false},
                                           {"", true, false}}) {
        SCOPED_TRACE(c.role + (c.owner ? " owner" : " not owner"));
        EXPECT_EQ(may_keep_room(c.role, c.owner), c.keeps);
    }
}

TEST(SessionSync, NewsPayloads) {
    const std::string digest = auth::token_digest("vm_x");
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find("vm_x"), std::string::npos);
    for (const db::News& news :
         {db::News{db::News::Kind::SessionEnded, digest}, db::News{db::News::Kind::AccountChanged, "u-1"}}) {
        auto back = db::read_news(db::news_payload(news));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, news);
    }
    EXPECT_EQ(db::news_payload({db::News::Kind::AccountChanged, "u-1"}), "account u-1");
    for (const char* other : {"", "session ", "account", "hello world", "Session abc"})
        EXPECT_FALSE(db::read_news(other).has_value()) << other;
}

constexpr const char* kAt = "2026-01-01T08:00:00+00:00";
const db::Sql kSeat{"INSERT INTO invite_codes (code, group_id, created_by, created_at, max_uses, kind) "
                    "VALUES (?1, 'g1', 'lehrerin', ?2, 1, 'individual')",
                    "INSERT INTO invite_codes (code, group_id, created_by, created_at, max_uses, kind) "
                    "VALUES ($1, 'g1', 'lehrerin', $2, 1, 'individual')"};
const db::Sql kDropAdmin{
    "DELETE FROM user_roles WHERE user_id = ?1 AND role_id = (SELECT id FROM roles WHERE slug = 'admin')",
    "DELETE FROM user_roles WHERE user_id = $1 AND role_id = (SELECT id FROM roles WHERE slug = 'admin')"};

const db::Sql kDropRoles{"DELETE FROM user_roles WHERE user_id = ?1", "DELETE FROM user_roles WHERE user_id = $1"};

// One server's sessions and room sockets over a database that another
// server (the test) changes behind its back.
struct Server {
    std::shared_ptr<db::Db> db;
    std::shared_ptr<auth::AuthService> auth = std::make_shared<auth::AuthService>();
    std::shared_ptr<presence::Presence> presence = std::make_shared<presence::Presence>();
    SessionSync sync{db, auth, presence};

    explicit Server(db::Db& on) : db(&on, [](db::Db*) {}) {
        auth->set_connection_ender([p = presence](std::string_view token) { p->evict_session(token); });
    }
    std::string seat_pupil(const std::string& code) {
        auto token = auth->create_student_session("Kim", "b", "g1", code);
        EXPECT_TRUE(token);
        return token.value_or("");
    }
    bool alive(const std::string& token) { return auth->session_lookup(token).has_value(); }
};

void seat(const db::Db& db, const std::string& code, const std::string& holder) {
    ASSERT_TRUE(db.execute(kSeat, {code, kAt}));
    if (holder.empty()) return;
    ASSERT_TRUE(db::bind_seat_code(db, code, holder, "Kim", "b"));
}

TEST(SessionSyncCatchUp, EndsWhatTheRowsNoLongerAllow) {
    db::testing::for_each_backend([](db::Db& db) {
        for (const char* user : {"lehrerin", "chefin", "kollege"})
            ASSERT_TRUE(db::insert_user(db, user, user, "$argon2id$unused", kAt));
        ASSERT_TRUE(db::grant_user_role(db, "lehrerin", "teacher"));
        ASSERT_TRUE(db::grant_user_role(db, "kollege", "teacher"));
        ASSERT_TRUE(db::grant_user_role(db, "chefin", "admin"));
        ASSERT_TRUE(db::insert_group(db, {"g1", "7a", "lehrerin", kAt}));
        Server server(db);

        const std::string held = server.seat_pupil("HELD"), taken = server.seat_pupil("TAKEN"),
                          revoked = server.seat_pupil("REVOKED");
        seat(db, "HELD", held);
        seat(db, "TAKEN", "vm_on_another_server");
        seat(db, "REVOKED", revoked);
        ASSERT_TRUE(db::revoke_invite_code(db, "REVOKED"));
        auto revoked_socket = server.presence->register_occupant(revoked, "g1", "p-revoked");

        auto teacher = server.auth->create_staff_session("lehrerin", "lehrerin", "teacher", false);
        auto boss = server.auth->create_staff_session("chefin", "chefin", "admin", false);
        auto colleague = server.auth->create_staff_session("kollege", "kollege", "teacher", false);
        ASSERT_TRUE(teacher && boss && colleague);
        auto teacher_socket = server.presence->register_occupant(teacher->token, "g1", "p-teacher");
        auto boss_socket = server.presence->register_occupant(boss->token, "g1", "p-boss");
        auto colleague_socket = server.presence->register_occupant(colleague->token, "g1", "p-colleague");
        // Another server demotes the admin to teacher and blocks the colleague.
        ASSERT_TRUE(db::grant_user_role(db, "chefin", "teacher"));
        ASSERT_TRUE(db.execute(kDropAdmin, {"chefin"}));
        ASSERT_TRUE(db::update_user_blocked(db, "kollege", true));

        server.sync.catch_up();
        EXPECT_TRUE(server.alive(held));
        EXPECT_FALSE(server.alive(taken));
        EXPECT_FALSE(server.alive(revoked));
        EXPECT_TRUE(revoked_socket.kicked());
        EXPECT_FALSE(teacher_socket.kicked()); // its own class
        EXPECT_TRUE(boss_socket.kicked());     // another teacher's class
        EXPECT_TRUE(colleague_socket.kicked());
        // Blocked staff sessions stay until a guard meets them, as on the
        // server that blocked them.
        EXPECT_TRUE(server.alive(colleague->token));

        // A teacher made student loses its room socket. The upgrade admits
        // the creator of a class whatever its staff role, so a socket opened
        // after that is not ended again for the same change.
        ASSERT_TRUE(db.execute(kDropRoles, {"lehrerin"}));
        server.sync.catch_up();
        EXPECT_TRUE(teacher_socket.kicked());
        auto again = server.presence->register_occupant(teacher->token, "g1", "p-teacher-2");
        server.sync.catch_up();
        EXPECT_FALSE(again.kicked());
    });
}

TEST(SessionSyncCatchUp, ASeatBeingRedeemedHereIsNotTakenForAStaleOne) {
    db::testing::for_each_backend([](db::Db& db) {
        ASSERT_TRUE(db::insert_user(db, "lehrerin", "lehrerin", "$argon2id$unused", kAt));
        ASSERT_TRUE(db::insert_group(db, {"g1", "7a", "lehrerin", kAt}));
        Server server(db);
        seat(db, "SEAT", "vm_previous_holder");
        // A redemption on this server: its session exists, the row does not
        // name it yet, and the code's lock is held until it does.
        const std::string newcomer = server.seat_pupil("SEAT");
        std::thread comparing;
        {
            auth::CodeLocks::Held held(server.auth->code_locks, "SEAT");
            comparing = std::thread([&] { server.sync.catch_up(); });
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(db::bind_seat_code(db, "SEAT", newcomer, "Kim", "b"));
        }
        comparing.join();
        EXPECT_TRUE(server.alive(newcomer));
    });
}

} // namespace
