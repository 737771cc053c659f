// The class and invite-code rules: code, kind and label normalisation, the
// allocator and its retry rule, the one class code per class, access to a
// class and the online flag of a code's view. On SQLite and, when
// TEST_DATABASE_URL is set, on PostgreSQL.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/random.hpp"
#include "auth/service.hpp"
#include "db/db.hpp"
#include "db/groups.hpp"
#include "db/invite_codes.hpp"
#include "db/users.hpp"
#include "db_test_support.hpp"
#include "domain/groups.hpp"

using namespace velmora;
using namespace std::chrono_literals;
using domain::groups::GroupError;
using velmora::db::testing::for_each_backend;

namespace {

using Kind = GroupError::Kind;

// A fixed creation time, so an expected row or view can be written with the same constant that
// went in.
constexpr const char* kAt = "2026-01-01T08:00:00+00:00";

// Sets up three users and two classes: g1 belongs to lehrerin, g2 to kollege, and chefin owns
// neither, so access she gets can only come from her role. The function returns void because
// ASSERT_TRUE needs that. A failed ASSERT leaves only this helper, and the calling test runs on
// with a half-filled database.
void arrange(const db::Db& db) {
    for (const char* user : {"lehrerin", "kollege", "chefin"})
        ASSERT_TRUE(db::insert_user(db, user, user, "$argon2id$unused", kAt));
    ASSERT_TRUE(db::insert_group(db, {"g1", "7a", "lehrerin", kAt}));
    ASSERT_TRUE(db::insert_group(db, {"g2", "7b", "kollege", kAt}));
}

// Counts class codes and seat codes together. EXPECT_TRUE is used because an ASSERT cannot stand
// in a function that returns a value; after a failed read the test is marked failed and the count
// is 0. The error text is only evaluated on failure, when an error is there to read.
std::size_t code_count(const db::Db& db, const std::string& group) {
    auto rows = db::invite_codes_of_group(db, group);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->size() : 0;
}

// Repeats the bytes of s, so n counts copies and not bytes: many("ü", 40) has 80 bytes.
std::string many(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Separators go from the inside of a code as well as from its ends, and only ASCII letters are
// raised. Underscore and dot are no separators and stay. Input made of separators alone gives an
// empty code, not an error.
TEST(DomainGroups, NormalizeCode) {
    // The literal with the byte 0xFF is split in two because a hex escape takes in every hex digit
    // that follows it, and "b" is one.
    const std::pair<std::string, std::string> cases[] = {
        {"ab-cd ef\u3000gh", "ABCDEFGH"}, // hyphen, blank and ideographic space between the parts
        {" \tx7k9-m2pq\n", "X7K9M2PQ"},
        {"---", ""},
        {"", ""},
        {"äb-c", "äBC"}, // letters outside ASCII keep their case
        {"a\xFF"
         "b",
         "A\xFF"
         "B"}, // a byte that is no UTF-8 stays
        {"A_B.C", "A_B.C"},
    };
    for (const auto& [typed, normal] : cases) EXPECT_EQ(domain::groups::normalize_code(typed), normal) << typed;
}

// A missing or blank kind falls back to "shared". Otherwise the word is trimmed, also of the
// ideographic space, and compared without case. Blanks inside the word are not removed, which is
// why "s hared" is refused.
TEST(DomainGroups, ParseInviteKind) {
    const std::pair<std::optional<std::string>, std::string> accepted[] = {
        {std::nullopt, "shared"},         {"", "shared"},       {"  \u3000", "shared"},
        {"  INDIVIDUAL  ", "individual"}, {"Shared", "shared"}, {"individual", "individual"},
    };
    for (const auto& [kind, parsed] : accepted) {
        auto r = domain::groups::parse_invite_kind(kind);
        ASSERT_TRUE(r) << kind.value_or("<none>");
        EXPECT_EQ(*r, parsed);
    }
    for (const char* bad : {"shared!", "individuell", "seat", "s hared"}) {
        auto r = domain::groups::parse_invite_kind(std::string_view(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), Kind::BadRequest);
        EXPECT_EQ(r.error().message(), "kind must be 'shared' or 'individual'");
    }
}

// The label is trimmed before it is measured: a blank, 40 times x and a blank are 42 characters as
// sent but pass, because 40 remain. The limit of 40 is inclusive.
TEST(DomainGroups, NormalizeLabelCountsCharacters) {
    const std::pair<std::optional<std::string>, std::string> accepted[] = {
        {std::nullopt, ""},
        {"   ", ""},
        {"  Platz 3 ", "Platz 3"},
        {many("ü", 40), many("ü", 40)}, // 80 bytes, 40 characters
        {" " + many("x", 40) + " ", many("x", 40)},
    };
    for (const auto& [label, stored] : accepted) {
        auto r = domain::groups::normalize_label(label);
        ASSERT_TRUE(r) << label.value_or("<none>");
        EXPECT_EQ(*r, stored);
    }
    auto r = domain::groups::normalize_label(many("ü", 41));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::BadRequest);
    EXPECT_EQ(r.error().message(), "label must be at most 40 characters");
}

// The steps build on each other: the class code made first is the one the seat code collides with,
// and it is also what blocks the second class code later on.
TEST(DomainGroups, AllocatorRetriesOnlyOnUniqueViolations) {
    for_each_backend([](db::Db& db) {
        arrange(db);
        // No code source is passed, so the default one draws the code.
        auto shared =
            domain::groups::insert_invite_code(db, "g1", "lehrerin", kAt, "shared", "", std::nullopt, std::nullopt);
        ASSERT_TRUE(shared) << shared.error().message();
        EXPECT_EQ(shared->size(), 8u);

        // A taken code is drawn again, with the next code of the source.
        std::vector<std::string> drawn;
        // The first call returns the code g1 already has, later calls return SEATCODE. The counter
        // n lives inside the lambda, but drawn is captured by reference, so the draws can still be
        // counted here if the allocator works on a copy of the source.
        auto source = [&, n = 0]() mutable -> std::expected<std::string, std::string> {
            drawn.push_back(n++ == 0 ? *shared : "SEATCODE");
            return drawn.back();
        };
        auto seat = domain::groups::insert_invite_code(db, "g1", "lehrerin", kAt, "individual", "  Platz 1 ",
                                                       std::nullopt, 1, source);
        ASSERT_TRUE(seat) << seat.error().message();
        EXPECT_EQ(*seat, "SEATCODE");
        EXPECT_EQ(drawn.size(), 2u);
        // The result is nested: the outer level tells whether the query worked, the inner one
        // whether a row was found. Both must hold before the row is read.
        auto row = db::invite_by_code(db, "SEATCODE");
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->kind, "individual");
        // The allocator trims the label itself; it was passed with blanks on both sides.
        EXPECT_EQ((*row)->label, "Platz 1");
        EXPECT_EQ((*row)->max_uses, 1);

        // A second class code meets the one-class-code index on every attempt.
        int draws = 0;
        // Draws fresh random codes, so it is the kind of the row and not a repeated code that
        // makes the inserts below fail.
        domain::groups::CodeSource counting = [&]() {
            ++draws;
            return velmora::auth::generate_join_code();
        };
        auto second = domain::groups::insert_invite_code(db, "g1", "lehrerin", kAt, "shared", "", std::nullopt,
                                                         std::nullopt, counting);
        ASSERT_FALSE(second);
        // Running out of attempts is reported as BadRequest, not as a database error, although
        // each attempt failed in the database.
        EXPECT_EQ(second.error().kind(), Kind::BadRequest);
        EXPECT_EQ(second.error().message(), "could not allocate invite code");
        // Eight draws is the whole allowance: one for each attempt, none after the last.
        EXPECT_EQ(draws, 8);
        // The class code and the seat code; the eight refused inserts left nothing behind.
        EXPECT_EQ(code_count(db, "g1"), 2u);

        // Only the exact word makes a seat code: "Individual" is a second
        // class code and refused like one.
        auto capital =
            domain::groups::insert_invite_code(db, "g1", "lehrerin", kAt, "Individual", "", std::nullopt, std::nullopt);
        ASSERT_FALSE(capital);
        EXPECT_EQ(capital.error().message(), "could not allocate invite code");
        // The same spelling succeeds in g2, which has no class code yet, and the row then shows
        // which kind was stored. The expiry "nie" is no date and still comes back unchanged: the
        // allocator does not check it.
        auto g2 = domain::groups::insert_invite_code(db, "g2", "kollege", kAt, "Individual", "", "nie", 5);
        ASSERT_TRUE(g2);
        auto g2_row = db::invite_by_code(db, *g2);
        ASSERT_TRUE(g2_row && *g2_row);
        EXPECT_EQ((*g2_row)->kind, "shared");
        EXPECT_EQ((*g2_row)->expires_at, "nie");

        // Any other failure ends at once: a class that does not exist.
        draws = 0;
        // The kind is "individual" so that the one-class-code index cannot be the cause. What
        // remains is the missing class, which no new code could cure, hence a single draw and the
        // kind Db.
        auto orphan = domain::groups::insert_invite_code(db, "missing", "lehrerin", kAt, "individual", "", std::nullopt,
                                                         1, counting);
        ASSERT_FALSE(orphan);
        EXPECT_EQ(orphan.error().kind(), Kind::Db);
        EXPECT_EQ(draws, 1);
    });
}

// Whoever calls first becomes the creator. The second call finds that code and returns it without
// changing created_by. The function does not check ownership: chefin does not own g1 and still
// gets a code. A code made this way has neither a use limit nor an expiry.
TEST(DomainGroups, EnsureClassCodeMakesOneAndKeepsIt) {
    for_each_backend([](db::Db& db) {
        arrange(db);
        auto first = domain::groups::ensure_class_code(db, "g1", "chefin");
        ASSERT_TRUE(first) << first.error().message();
        auto again = domain::groups::ensure_class_code(db, "g1", "lehrerin");
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *first);
        EXPECT_EQ(code_count(db, "g1"), 1u);
        auto row = db::invite_by_code(db, *first);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->created_by, "chefin");
        EXPECT_EQ((*row)->kind, "shared");
        EXPECT_EQ((*row)->max_uses, std::nullopt);
        EXPECT_EQ((*row)->expires_at, std::nullopt);
    });
}

// Requests that all find the class without a class code all try to make
// one; the losers take the winner's code instead of failing.
TEST(DomainGroups, ConcurrentEnsuresAgreeOnOneClassCode) {
    for_each_backend([](db::Db& db) {
        arrange(db);
        constexpr int kThreads = 12;
        // Sized before the threads start, so each thread writes its own element without a lock and
        // nothing is moved meanwhile. An element that was never written would stay an empty string
        // and show up as a second code in the set below.
        std::vector<std::expected<std::string, GroupError>> results(kThreads, std::string());
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] { results[i] = domain::groups::ensure_class_code(db, "g1", "lehrerin"); });
        // All threads are joined before the first ASSERT. An early return with a joinable thread
        // would end the process, and the threads hold references to locals of this lambda.
        for (auto& t : threads) t.join();
        std::set<std::string> codes;
        for (const auto& r : results) {
            ASSERT_TRUE(r) << r.error().message();
            codes.insert(*r);
        }
        EXPECT_EQ(codes.size(), 1u);
        EXPECT_EQ(code_count(db, "g1"), 1u);
    });
}

TEST(DomainGroups, LoadGroupFor) {
    for_each_backend([](db::Db& db) {
        arrange(db);
        // Without an error the call must succeed, and text is then not looked at.
        struct Case {
            std::string user, role, group;
            std::optional<Kind> error;
            std::string text;
        };
        // Role and owner are compared exactly: "Admin" is no admin, so chefin is judged as an
        // owner and refused for g2. The class is looked up first, which is why an unknown id gives
        // NotFound while a foreign class gives Forbidden. The id is trimmed but keeps its case, so
        // "G1" finds nothing.
        const Case cases[] = {
            {"lehrerin", "teacher", "g1", std::nullopt, ""},
            {"lehrerin", "teacher", "  g1\t", std::nullopt, ""}, // the id is matched trimmed
            {"lehrerin", "teacher", "g2", Kind::Forbidden, "not your group"},
            {"Lehrerin", "teacher", "g1", Kind::Forbidden, "not your group"}, // the owner check is exact
            {"chefin", "admin", "g2", std::nullopt, ""},
            {"chefin", "Admin", "g2", Kind::Forbidden, "not your group"},
            {"lehrerin", "teacher", "   ", Kind::NotFound, "group not found"},
            {"chefin", "admin", "g3", Kind::NotFound, "group not found"},
            {"chefin", "admin", "G1", Kind::NotFound, "group not found"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.user + "/" + c.role + "/" + c.group);
            auto r = domain::groups::load_group_for(db, c.user, c.role, c.group);
            if (c.error) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind(), *c.error);
                EXPECT_EQ(r.error().message(), c.text);
            } else {
                ASSERT_TRUE(r) << r.error().message();
                // The expected id is derived from the digit in the requested one, since the
                // request may carry blanks that the loaded row does not have.
                EXPECT_EQ(r->id, c.group.find('2') != std::string::npos ? "g2" : "g1");
            }
        }
    });
}

TEST(DomainGroups, InviteViewIsOnlineWhileTheSessionLives) {
    // The clock lambda holds a copy of the pointer, so moving the instant here moves the time the
    // service sees.
    auto now = std::make_shared<velmora::auth::Instant>(velmora::auth::Instant{} + 1000h);
    velmora::auth::AuthService auth([now] { return *now; });
    auto token = auth.create_student_session("Mia", "c", "g1", "SEAT0001");
    ASSERT_TRUE(token);
    // Filled by position, with the session token last. The view repeats the first twelve values
    // and puts the online flag where the token was, so the token itself does not get out.
    domain::groups::InviteCodeRow row{"SEAT0001", "g1",         "lehrerin", kAt,   "morgen", 1,     3,
                                      false,      "individual", "Platz 1",  "Mia", "c",      *token};
    auto live = domain::groups::invite_view(row, auth);
    EXPECT_EQ(live, (domain::groups::InviteView{"SEAT0001", "g1", "lehrerin", kAt, "morgen", 1, 3, false, "individual",
                                                "Platz 1", "Mia", "c", true}));
    *now += velmora::auth::student_session_lifetime;
    // Exactly one lifetime after its creation the session is already over; the end is exclusive.
    EXPECT_FALSE(domain::groups::invite_view(row, auth).online);
    row.active_token = "";
    EXPECT_FALSE(domain::groups::invite_view(row, auth).online);
}

} // namespace
