// The rule that compares a server's live sessions with the rows other
// servers may have changed, the rooms a staff role may keep, and the
// payloads the news between servers travels in.

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/service.hpp"
#include "db/news.hpp"
#include "domain/session_sync.hpp"

using namespace velmora;
using namespace velmora::domain::session_sync;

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

} // namespace
