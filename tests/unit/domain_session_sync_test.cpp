// The rule that compares a server's live sessions and room sockets with the
// rows other servers may have changed, the payloads the news between servers
// travels in, and the comparison at work: what it ends, what it judges again
// after a failed read, and what it remembers.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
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
#include "domain/accounts.hpp"
#include "domain/groups.hpp"
#include "domain/rooms.hpp"
#include "domain/session_sync.hpp"
#include "presence/presence.hpp"
#include "support/manual_clock.hpp"

using namespace velmora;
using namespace velmora::domain::session_sync;
using namespace std::chrono_literals;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SessionSync, SeatHoldersAgainstTheirRows) {
    const std::unordered_map<std::string, db::SeatState> seats{
        {"HELD", {"HELD", false, "vm_x"}},  {"TAKEN", {"TAKEN", false, "vm_y"}},
        {"REVOKED", {"REVOKED", true, ""}}, {"REVOKEDHELD", {"REVOKEDHELD", true, "vm_x"}},
        {"FREED", {"FREED", false, ""}},
    };
    struct Case {
        const char* name;
        std::string code;
        bool stale;
    };
    const std::vector<Case> cases{
        {"bound to this session", "HELD", false},
        {"taken by another session", "TAKEN", true},
        {"revoked", "REVOKED", true},
        {"revoked while still naming it", "REVOKEDHELD", true},
        {"freed", "FREED", true},
        {"no row: nothing to judge by", "GONE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = compare_with_rows({{"vm_x", c.code}}, {}, seats, {});
        EXPECT_EQ(found.stale_seats, (c.stale ? Pairs{{"vm_x", c.code}} : Pairs{}));
        EXPECT_TRUE(found.blocked_accounts.empty());
        EXPECT_TRUE(found.changed_roles.empty());
    }
}

TEST(SessionSync, StaffSocketsAgainstTheirAccounts) {
    // Two room sockets of one account, each held with the role it was
    // admitted with or last judged by.
    struct Case {
        const char* name;
        std::array<std::string, 2> held;
        std::optional<AccountState> row;
        bool blocked;
        std::vector<std::pair<std::size_t, std::string>> changed; // socket, role now
    };
    const std::vector<Case> cases{
        {"unchanged", {"teacher", "teacher"}, AccountState{false, "teacher"}, false, {}},
        {"blocked", {"teacher", "teacher"}, AccountState{true, "teacher"}, true, {}},
        {"blocked and demoted: the block decides", {"admin", "admin"}, AccountState{true, "teacher"}, true, {}},
        {"demoted", {"admin", "admin"}, AccountState{false, "teacher"}, false, {{0, "teacher"}, {1, "teacher"}}},
        {"demoted to student",
         {"teacher", "teacher"},
         AccountState{false, "student"},
         false,
         {{0, "student"}, {1, "student"}}},
        {"promoted", {"teacher", "teacher"}, AccountState{false, "admin"}, false, {{0, "admin"}, {1, "admin"}}},
        // One admitted as admin after the other was judged as teacher: the
        // account's role is the one judged before, not this socket's.
        {"each socket by its own role", {"teacher", "admin"}, AccountState{false, "teacher"}, false, {{1, "teacher"}}},
        {"account gone", {"teacher", "admin"}, std::nullopt, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unordered_map<std::string, AccountState> accounts;
        if (c.row) accounts.emplace("u1", *c.row);
        std::vector<presence::Connection> sockets;
        for (std::size_t i = 0; i < c.held.size(); ++i)
            sockets.push_back({"vm_" + std::to_string(i), "g1", "p" + std::to_string(i),
                               presence::Holder{"d" + std::to_string(i), false, "u1", c.held[i], std::nullopt}});
        auto found = compare_with_rows({}, sockets, {}, accounts);
        EXPECT_TRUE(found.stale_seats.empty());
        EXPECT_EQ(found.blocked_accounts, c.blocked ? std::vector<std::string>{"u1"} : std::vector<std::string>{});
        std::vector<std::pair<std::size_t, std::string>> changed;
        for (const auto& [socket, role] : found.changed_roles) changed.emplace_back(socket.token.back() - '0', role);
        EXPECT_EQ(changed, c.changed);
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

// The rows as the comparison reads them, with failures planted: each read
// fails as many times as asked before it works again. The data version can
// be held still, so that only a retry, never a commit elsewhere in the
// database, brings a catch-up back.
class PlantedRows : public Rows {
public:
    enum Read { Version, Seats, Seat, Accounts, Account, Group, read_count };

    using Rows::Rows;

    std::array<std::atomic<int>, read_count> fail{}; // failures still to give
    std::array<std::atomic<int>, read_count> made{}; // reads asked for
    std::atomic<bool> hold_version{false};
    // When the last planted failure was given.
    std::atomic<std::chrono::steady_clock::rep> last_failure{0};
    // Runs after the next read of the accounts, before its rows are used
    // (set while no comparison runs).
    std::function<void()> after_accounts;

    std::expected<std::string, db::DbError> data_version() override {
        if (auto f = planted(Version)) return std::unexpected(*f);
        auto v = Rows::data_version();
        if (v && hold_version) return std::string("held");
        return v;
    }
    std::expected<std::vector<db::SeatState>, db::DbError> seats() override {
        if (auto f = planted(Seats)) return std::unexpected(*f);
        return Rows::seats();
    }
    std::expected<std::optional<db::SeatState>, db::DbError> seat(std::string_view code) override {
        if (auto f = planted(Seat)) return std::unexpected(*f);
        return Rows::seat(code);
    }
    std::expected<std::unordered_map<std::string, AccountState>, db::DbError> accounts() override {
        if (auto f = planted(Accounts)) return std::unexpected(*f);
        auto rows = Rows::accounts();
        if (auto then = std::exchange(after_accounts, {})) then();
        return rows;
    }
    std::expected<AccountState, db::DbError> account(std::string_view user_id) override {
        if (auto f = planted(Account)) return std::unexpected(*f);
        return Rows::account(user_id);
    }
    std::expected<std::optional<db::GroupRow>, db::DbError> group(std::string_view group_id) override {
        if (auto f = planted(Group)) return std::unexpected(*f);
        return Rows::group(group_id);
    }

private:
    std::optional<db::DbError> planted(Read read) {
        ++made[read];
        int left = fail[read].load();
        while (left > 0 && !fail[read].compare_exchange_weak(left, left - 1)) {}
        if (left <= 0) return std::nullopt;
        last_failure = std::chrono::steady_clock::now().time_since_epoch().count();
        return db::DbError::driver("planted read failure");
    }
};

// One server's sessions and room sockets over a database that another
// server (the test) changes behind its back.
struct Server {
    std::shared_ptr<db::Db> db;
    test_support::ManualClock clock;
    std::shared_ptr<auth::AuthService> auth = std::make_shared<auth::AuthService>(clock.fn());
    std::shared_ptr<presence::Presence> presence = std::make_shared<presence::Presence>();
    PlantedRows* rows; // owned by the sync
    SessionSync sync;

    explicit Server(db::Db& on)
        : db(&on, [](db::Db*) {}), rows(new PlantedRows(db)), sync(std::unique_ptr<Rows>(rows), auth, presence) {
        auth->set_connection_ender([p = presence](std::string_view token) { p->evict_session(token); });
    }
    std::string seat_pupil(const std::string& code) {
        auto token = auth->create_student_session("Kim", "b", "g1", code);
        EXPECT_TRUE(token);
        return token.value_or("");
    }
    std::string staff_session(const std::string& user, const std::string& role) {
        auto grant = auth->create_staff_session(user, user, role, false);
        EXPECT_TRUE(grant);
        return grant ? grant->token : "";
    }
    // The upgrade's two steps, with what the client asked for.
    std::expected<domain::rooms::Admission, domain::rooms::RoomError> admit(const std::string& token,
                                                                            const std::string& room) {
        return domain::rooms::admit(*db, *auth, {token, room, "", "a"});
    }
    std::expected<domain::rooms::Entered, domain::rooms::EntryRefusal> enter(const std::string& token,
                                                                             const std::string& room,
                                                                             domain::rooms::Admission admitted) {
        return domain::rooms::enter(*db, *auth, *presence, {token, room, "", "a"}, std::move(admitted));
    }
    // A room socket of the session, as the upgrade opens it now.
    presence::KickReceiver upgrade(const std::string& token, const std::string& room) {
        auto admitted = admit(token, room);
        EXPECT_TRUE(admitted) << (admitted ? "" : admitted.error().message());
        if (!admitted) return {};
        auto entered = enter(token, room, std::move(*admitted));
        EXPECT_TRUE(entered);
        return entered ? std::move(entered->kick) : presence::KickReceiver{};
    }
    // A room socket that the session opened when it began, as the upgrade
    // registered it then, whatever the rows have said since.
    presence::KickReceiver socket(const std::string& token, const std::string& room) {
        auto session = auth->session_lookup(token);
        EXPECT_TRUE(session);
        if (!session) return {};
        presence::Holder holder{auth::token_digest(token), session->is_student, session->user_id, session->role,
                                session->invite_code};
        return presence->register_occupant(token, room, "p-" + std::to_string(++players), std::move(holder));
    }
    bool alive(const std::string& token) { return auth->session_lookup(token).has_value(); }
    int players = 0;
};

void seat(const db::Db& db, const std::string& code, const std::string& holder) {
    ASSERT_TRUE(db.execute(kSeat, {code, kAt}));
    if (holder.empty()) return;
    ASSERT_TRUE(db::bind_seat_code(db, code, holder, "Kim", "b"));
}

void staff_account(const db::Db& db, const std::string& user, const std::string& role) {
    ASSERT_TRUE(db::insert_user(db, user, user, "$argon2id$unused", kAt));
    ASSERT_TRUE(db::grant_user_role(db, user, role));
}

void make_teacher(const db::Db& db, const std::string& user) {
    ASSERT_TRUE(db::grant_user_role(db, user, "teacher"));
    ASSERT_TRUE(db.execute(kDropAdmin, {user}));
}

// Waits, with a deadline far beyond what the look's pace needs, until the
// condition holds; gives how long after `since` it held.
std::optional<std::chrono::milliseconds> wait_until(const std::function<bool()>& holds,
                                                    std::chrono::steady_clock::time_point since) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (holds())
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

TEST(SessionSyncCatchUp, EndsWhatTheRowsNoLongerAllow) {
    db::testing::for_each_backend([](db::Db& db) {
        staff_account(db, "lehrerin", "teacher");
        staff_account(db, "chefin", "admin");
        staff_account(db, "kollege", "teacher");
        ASSERT_TRUE(db::insert_group(db, {"g1", "7a", "lehrerin", kAt}));
        ASSERT_TRUE(db::insert_group(db, {"g2", "8b", "chefin", kAt}));
        Server server(db);

        const std::string held = server.seat_pupil("HELD"), taken = server.seat_pupil("TAKEN"),
                          revoked = server.seat_pupil("REVOKED");
        seat(db, "HELD", held);
        seat(db, "TAKEN", "vm_on_another_server");
        seat(db, "REVOKED", revoked);
        ASSERT_TRUE(db::revoke_invite_code(db, "REVOKED"));
        auto revoked_socket = server.socket(revoked, "g1");

        const std::string teacher = server.staff_session("lehrerin", "teacher"),
                          boss_away = server.staff_session("chefin", "admin"),
                          boss_home = server.staff_session("chefin", "admin"),
                          colleague = server.staff_session("kollege", "teacher");
        auto teacher_socket = server.socket(teacher, "g1");
        auto away_socket = server.socket(boss_away, "g1");
        auto home_socket = server.socket(boss_home, "g2");
        auto colleague_socket = server.socket(colleague, "g1");
        // Another server demotes the admin to teacher and blocks the colleague.
        make_teacher(db, "chefin");
        ASSERT_TRUE(db::update_user_blocked(db, "kollege", true));

        EXPECT_TRUE(server.sync.catch_up());
        EXPECT_TRUE(server.alive(held));
        EXPECT_FALSE(server.alive(taken));
        EXPECT_FALSE(server.alive(revoked));
        EXPECT_TRUE(revoked_socket.kicked());
        EXPECT_FALSE(teacher_socket.kicked()); // its own class
        EXPECT_TRUE(away_socket.kicked());     // another teacher's class
        EXPECT_FALSE(home_socket.kicked());    // the class it created
        EXPECT_TRUE(colleague_socket.kicked());
        // Blocked staff sessions stay until a guard meets them, as on the
        // server that blocked them.
        EXPECT_TRUE(server.alive(colleague));

        // Made student, a class's creator still works on it, and the room
        // admission lets it in: its sockets in its own classes stay.
        ASSERT_TRUE(db.execute(kDropRoles, {"lehrerin"}));
        ASSERT_TRUE(db.execute(kDropRoles, {"chefin"}));
        EXPECT_TRUE(server.sync.catch_up());
        EXPECT_FALSE(teacher_socket.kicked());
        EXPECT_FALSE(home_socket.kicked());
        // A socket the admission gives it now is not ended when the change is
        // settled again, by this server's own news or the next comparison.
        auto again = server.socket(boss_away, "g2");
        server.sync.apply(db::news_payload({db::News::Kind::AccountChanged, "chefin"}));
        EXPECT_TRUE(server.sync.catch_up());
        EXPECT_FALSE(again.kicked());
        EXPECT_FALSE(home_socket.kicked());
    });
}

TEST(SessionSyncCatchUp, ASocketOutlivesItsSessionAndEndsAsItWould) {
    // Sessions that expired here while their room sockets stayed open: news
    // from another server, or the comparison with the rows, ends the sockets
    // as it would end a live session's.
    db::testing::for_each_backend([](db::Db& db) {
        for (const char* boss : {"chefin-n", "chefin-r"}) staff_account(db, boss, "admin");
        for (const char* blocked : {"kollege-n", "kollege-r"}) staff_account(db, blocked, "teacher");
        staff_account(db, "lehrerin", "teacher");
        ASSERT_TRUE(db::insert_group(db, {"g1", "7a", "lehrerin", kAt}));
        Server server(db);
        struct Way {
            std::string name;
            std::string token;
            std::function<void()> change; // made by another server
            std::optional<db::News> news; // what it announces; nothing: seen by comparing
            presence::KickReceiver socket{};
        };
        const std::string taken = server.seat_pupil("TAKEN"), revoked = server.seat_pupil("REVOKED");
        const std::string kept_pupil = server.seat_pupil("KEPT");
        for (const auto& [code, token] : std::vector<std::pair<std::string, std::string>>{
                 {"TAKEN", taken}, {"REVOKED", revoked}, {"KEPT", kept_pupil}})
            seat(db, code, token);
        std::vector<Way> ways{
            {"seat taken, news", taken,
             [&] { ASSERT_TRUE(db::bind_seat_code(db, "TAKEN", "vm_elsewhere", "Ben", "c")); },
             db::News{db::News::Kind::SessionEnded, auth::token_digest(taken)}},
            {"seat revoked, rows", revoked, [&] { ASSERT_TRUE(db::revoke_invite_code(db, "REVOKED")); }, std::nullopt},
            {"account blocked, news", server.staff_session("kollege-n", "teacher"),
             [&] { ASSERT_TRUE(db::update_user_blocked(db, "kollege-n", true)); },
             db::News{db::News::Kind::AccountChanged, "kollege-n"}},
            {"account blocked, rows", server.staff_session("kollege-r", "teacher"),
             [&] { ASSERT_TRUE(db::update_user_blocked(db, "kollege-r", true)); }, std::nullopt},
            {"admin made teacher, news", server.staff_session("chefin-n", "admin"),
             [&] { make_teacher(db, "chefin-n"); }, db::News{db::News::Kind::AccountChanged, "chefin-n"}},
            {"admin made teacher, rows", server.staff_session("chefin-r", "admin"),
             [&] { make_teacher(db, "chefin-r"); }, std::nullopt},
        };
        for (Way& way : ways) way.socket = server.socket(way.token, "g1");
        auto kept_pupil_socket = server.socket(kept_pupil, "g1");
        auto kept_teacher_socket = server.socket(server.staff_session("lehrerin", "teacher"), "g1");

        server.clock.advance(auth::staff_session_lifetime);
        EXPECT_EQ(server.auth->session_count(), 0u);
        for (Way& way : ways) way.change();
        for (Way& way : ways) {
            if (!way.news) continue;
            SCOPED_TRACE(way.name);
            server.sync.apply(db::news_payload(*way.news));
            EXPECT_TRUE(way.socket.kicked());
        }
        EXPECT_TRUE(server.sync.catch_up());
        for (Way& way : ways) {
            SCOPED_TRACE(way.name);
            EXPECT_TRUE(way.socket.kicked());
        }
        EXPECT_FALSE(kept_pupil_socket.kicked());
        EXPECT_FALSE(kept_teacher_socket.kicked());
    });
}

TEST(SessionSyncCatchUp, AChangeBetweenTheAdmissionAndTheRegistrationEndsTheSocket) {
    // The upgrade has read what admits it; then the change is made and this
    // server does what it does on such a change (the request's own ending,
    // or the look that finds another server's change in the rows), finding
    // no socket to end; only then is the socket registered. The data
    // version is held still afterwards: no later change of the rows brings
    // a comparison back. The cases run side by side, a server each.
    db::testing::for_each_backend([](db::Db& db) {
        staff_account(db, "lehrerin", "teacher");
        ASSERT_TRUE(db::insert_group(db, {"g1", "7a", "lehrerin", kAt}));
        using Change =
            std::function<void(Server&, const std::string& user, const std::string& token, const std::string& code)>;
        const domain::groups::Caller teacher{"lehrerin", "teacher"};
        struct Case {
            std::string name;
            bool pupil; // a pupil on a seat, else an admin entering the teacher's class
            Change change;
            bool kept = false;
        };
        const std::vector<Case> cases{
            {"admin made teacher here", false,
             [&](Server& s, const std::string& user, auto&, auto&) {
                 make_teacher(db, user);
                 EXPECT_TRUE(s.sync.settle_account(user));
             }},
            {"admin made teacher elsewhere", false,
             [&](Server& s, const std::string& user, auto&, auto&) {
                 make_teacher(db, user);
                 EXPECT_TRUE(s.sync.catch_up());
             }},
            {"account blocked here", false,
             [&](Server& s, const std::string& user, auto&, auto&) {
                 ASSERT_TRUE(db::update_user_blocked(db, user, true));
                 s.presence->evict_account(user);
             }},
            {"account blocked elsewhere", false,
             [&](Server& s, const std::string& user, auto&, auto&) {
                 ASSERT_TRUE(db::update_user_blocked(db, user, true));
                 EXPECT_TRUE(s.sync.catch_up());
             }},
            {"seat revoked here", true,
             [&](Server& s, auto&, auto&, const std::string& code) {
                 ASSERT_TRUE(domain::groups::revoke_invite(db, *s.auth, teacher, code));
             }},
            {"seat revoked elsewhere", true,
             [&](Server& s, auto&, auto&, const std::string& code) {
                 ASSERT_TRUE(db::revoke_invite_code(db, code));
                 EXPECT_TRUE(s.sync.catch_up());
             }},
            {"seat taken here", true,
             [&](Server& s, auto&, auto&, const std::string& code) {
                 ASSERT_TRUE(domain::accounts::redeem(db, *s.auth, code, "Ben", "c"));
             }},
            {"seat taken elsewhere", true,
             [&](Server& s, auto&, auto&, const std::string& code) {
                 ASSERT_TRUE(db::bind_seat_code(db, code, "vm_elsewhere", "Ben", "c"));
                 EXPECT_TRUE(s.sync.catch_up());
             }},
            {"signed out", true,
             [&](Server& s, auto&, const std::string& token, auto&) { domain::accounts::logout(db, *s.auth, token); }},
            {"nothing changed", false, [&](Server& s, auto&, auto&, auto&) { EXPECT_TRUE(s.sync.catch_up()); }, true},
        };
        struct Running {
            std::unique_ptr<Server> server;
            std::string user, token, code;
            std::optional<domain::rooms::Entered> entered;
            std::jthread thread;
        };
        std::vector<Running> running(cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            Running& r = running[i];
            r.server = std::make_unique<Server>(db);
            r.server->rows->hold_version = true;
            r.user = "chefin-" + std::to_string(i);
            r.code = "SEAT" + std::to_string(i);
            if (cases[i].pupil) {
                r.token = r.server->seat_pupil(r.code);
                seat(db, r.code, r.token);
            } else {
                staff_account(db, r.user, "admin");
                r.token = r.server->staff_session(r.user, "admin");
            }
            r.thread = std::jthread([s = r.server.get()](std::stop_token stop) { s->sync.run(stop, std::nullopt); });
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            Running& r = running[i];
            SCOPED_TRACE(c.name);
            // Once a look has found nothing to do.
            ASSERT_TRUE(wait_until([&] { return r.server->rows->made[PlantedRows::Version] >= 2; },
                                   std::chrono::steady_clock::now()));
            auto admitted = r.server->admit(r.token, "g1");
            ASSERT_TRUE(admitted) << admitted.error().message();
            c.change(*r.server, r.user, r.token, r.code);
            auto entered = r.server->enter(r.token, "g1", std::move(*admitted));
            if (entered) r.entered = std::move(*entered);
            // Refused, it leaves nothing behind in the registry.
            if (!entered) {
                EXPECT_EQ(r.server->presence->room_of(r.token), std::nullopt);
                EXPECT_EQ(r.server->presence->online_count(), 0u);
            }
        }
        auto ended = [&](std::size_t i) { return !running[i].entered || running[i].entered->kick.kicked(); };
        wait_until(
            [&] {
                for (std::size_t i = 0; i < cases.size(); ++i)
                    if (!cases[i].kept && !ended(i)) return false;
                return true;
            },
            std::chrono::steady_clock::now());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(ended(i), !cases[i].kept);
        }
    });
}

TEST(SessionSyncCatchUp, EachSocketIsJudgedByTheRoleItHoldsItsRoomWith) {
    // Two changes between two looks, seen only by comparing the rows: an
    // account made admin, a socket of it admitted into another teacher's
    // class, the account made teacher again. The account's role is the one
    // judged before; the socket's is not.
    db::testing::for_each_backend([](db::Db& db) {
        staff_account(db, "lehrerin", "teacher");
        staff_account(db, "kollegin", "teacher");
        ASSERT_TRUE(db::insert_group(db, {"g1", "7a", "lehrerin", kAt}));
        ASSERT_TRUE(db::insert_group(db, {"g2", "8b", "kollegin", kAt}));
        Server server(db);
        auto home = server.upgrade(server.staff_session("kollegin", "teacher"), "g2");
        EXPECT_TRUE(server.sync.catch_up());

        ASSERT_TRUE(db::grant_user_role(db, "kollegin", "admin"));
        auto away = server.upgrade(server.staff_session("kollegin", "admin"), "g1");
        ASSERT_TRUE(db.execute(kDropAdmin, {"kollegin"}));
        EXPECT_TRUE(server.sync.catch_up());
        EXPECT_TRUE(away.kicked());
        EXPECT_FALSE(home.kicked());
    });
}

TEST(SessionSyncCatchUp, AReadThatFailedIsTriedAgainAtTheNextLook) {
    // Each case plants failures of one read while the rows call for an end;
    // the data version is held still, so that only the retry brings the
    // comparison back. The cases run side by side, a server each.
    db::testing::for_each_backend([](db::Db& db) {
        staff_account(db, "lehrerin", "teacher");
        ASSERT_TRUE(db::insert_group(db, {"g1", "7a", "lehrerin", kAt}));
        using Read = PlantedRows::Read;
        struct Case {
            std::string name;
            Read read;
            int failures;
            bool by_settling; // the failure is a request's settling of the change, not a comparison's
            bool pupil;       // a seat taken elsewhere, else an admin made teacher
        };
        const std::vector<Case> cases{
            {"the seat codes", Read::Seats, 2, false, true},
            {"a seat code, read again under its lock", Read::Seat, 1, false, true},
            {"the accounts", Read::Accounts, 2, false, false},
            {"the class of a room socket", Read::Group, 1, false, false},
            {"the account a request settles", Read::Account, 1, true, false},
            {"the class a request settles", Read::Group, 1, true, false},
        };
        struct Running {
            std::unique_ptr<Server> server;
            std::string user, token;
            presence::KickReceiver socket;
            std::jthread thread;
        };
        std::vector<Running> running(cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            Running& r = running[i];
            r.server = std::make_unique<Server>(db);
            r.server->rows->hold_version = true;
            r.user = "chefin-" + std::to_string(i);
            const std::string code = "SEAT" + std::to_string(i);
            if (c.pupil) {
                r.token = r.server->seat_pupil(code);
                seat(db, code, "vm_elsewhere");
            } else {
                staff_account(db, r.user, "admin");
                r.token = r.server->staff_session(r.user, "admin");
                if (!c.by_settling) make_teacher(db, r.user);
            }
            r.socket = r.server->socket(r.token, "g1");
            if (!c.by_settling) r.server->rows->fail[c.read] = c.failures;
            r.thread = std::jthread([s = r.server.get()](std::stop_token stop) { s->sync.run(stop, std::nullopt); });
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            if (!c.by_settling) continue;
            Running& r = running[i];
            // Once a look has found nothing to do, the change, and its
            // settling that cannot read.
            ASSERT_TRUE(
                wait_until([&] { return r.server->rows->made[Read::Version] >= 2; }, std::chrono::steady_clock::now()));
            make_teacher(db, r.user);
            r.server->rows->fail[c.read] = c.failures;
            EXPECT_FALSE(r.server->sync.settle_account(r.user));
        }
        // Watched side by side: when each ended, after its last failure.
        std::vector<std::optional<std::chrono::milliseconds>> ended(cases.size());
        auto ends = [&](std::size_t i) {
            return cases[i].pupil ? !running[i].server->alive(running[i].token) : running[i].socket.kicked();
        };
        wait_until(
            [&] {
                bool all = true;
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    if (!ended[i] && ends(i)) {
                        const auto failed = std::chrono::steady_clock::time_point(
                            std::chrono::steady_clock::duration(running[i].server->rows->last_failure.load()));
                        ended[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - failed);
                    }
                    all = all && ended[i].has_value();
                }
                return all;
            },
            std::chrono::steady_clock::now());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            if (!ended[i]) {
                ADD_FAILURE() << "never ended";
                continue;
            }
            EXPECT_TRUE(running[i].socket.kicked());
            EXPECT_EQ(running[i].server->rows->fail[cases[i].read], 0);
            RecordProperty(std::string(db.backend_name()) + ", " + cases[i].name + ": ms after the last failure",
                           static_cast<int>(ended[i]->count()));
        }
    });
}

TEST(SessionSyncCatchUp, AChangeSettledWhileItComparesIsNotJudgedAgain) {
    db::testing::for_each_backend([](db::Db& db) {
        staff_account(db, "chefin", "admin");
        ASSERT_TRUE(db::insert_group(db, {"g2", "8b", "chefin", kAt}));
        Server server(db);
        auto home = server.socket(server.staff_session("chefin", "admin"), "g2");
        // While the comparison holds the rows it read (an admin), a request
        // makes the account teacher and settles that.
        server.rows->after_accounts = [&] {
            make_teacher(db, "chefin");
            EXPECT_TRUE(server.sync.settle_account("chefin"));
        };
        EXPECT_TRUE(server.sync.catch_up());
        const int class_reads = server.rows->made[PlantedRows::Group];
        EXPECT_EQ(class_reads, 1); // the settling's
        // The next comparison finds the change judged: it reads no class.
        EXPECT_TRUE(server.sync.catch_up());
        EXPECT_EQ(server.rows->made[PlantedRows::Group], class_reads);
        EXPECT_FALSE(home.kicked());
    });
}

TEST(SessionSyncNews, AConnectionThatComesBackCatchesUpWhateverTheVersion) {
    // What was missed while nobody listened is compared once the news
    // connection is back, though the data version (held still here) says
    // nothing changed.
    auto t = db::testing::TestDatabase::create("postgres");
    if (!t) GTEST_SKIP() << t.error();
    db::Db& db = t->db();
    staff_account(db, "lehrerin", "teacher");
    ASSERT_TRUE(db::insert_group(db, {"g1", "7a", "lehrerin", kAt}));
    Server server(db);
    server.rows->hold_version = true;
    const std::string pupil = server.seat_pupil("LOST");
    seat(db, "LOST", pupil);
    const db::Sql listeners{"", "SELECT COUNT(*) FROM pg_stat_activity WHERE query = 'LISTEN velmora_session_news' "
                                "AND datname = current_database()"};
    auto listening = [&] {
        auto n = db.fetch_one(listeners);
        return n && n->i64(std::size_t{0}).value_or(0) == 1;
    };
    std::jthread running([&](std::stop_token stop) { server.sync.run(stop, t->url()); });
    // Listening, and a look has compared and then found nothing new.
    ASSERT_TRUE(wait_until([&] { return listening() && server.rows->made[PlantedRows::Version] >= 2; },
                           std::chrono::steady_clock::now()));
    const int compared = server.rows->made[PlantedRows::Seats];
    // The seat is taken, its news lost (none is sent here), and the news
    // connection is cut.
    ASSERT_TRUE(db::bind_seat_code(db, "LOST", "vm_elsewhere", "Ben", "c"));
    ASSERT_TRUE(db.execute({"", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = "
                                "'LISTEN velmora_session_news' AND datname = current_database()"}));
    EXPECT_TRUE(wait_until([&] { return !server.alive(pupil); }, std::chrono::steady_clock::now()));
    EXPECT_GT(server.rows->made[PlantedRows::Seats], compared);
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
