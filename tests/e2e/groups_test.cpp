// Classes and invite codes as teachers and admins meet them: classes with
// their class code, seat codes singly and in batches, revocation and labels,
// the staff guard and the body reader in front of every route, and what the
// issued codes do at redemption. On SQLite and, when TEST_DATABASE_URL is
// set, on PostgreSQL.

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/database.hpp"
#include "support/raw_client.hpp"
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
using namespace std::chrono_literals;

namespace {

using e2e::Headers;

// SetUp() hands both values to the server as its bootstrap admin and then logs in with them. The
// query for admin_id_ spells the name 'chef' out again, so a new name here has to be entered there
// too.
constexpr const char* kAdminName = "chef";
constexpr const char* kAdminPassword = "geheim-Passwort-1";

// Expected with status 401 in three situations: the token was not issued by any login, another
// pupil took over the seat, or the seat code was revoked.
constexpr const char* kExpired = "Die Sitzung ist abgelaufen. Bitte neu anmelden.";
constexpr const char* kStaffOnly = "Dieser Bereich ist nur für angemeldete Lehrkräfte und Admins.";
constexpr const char* kCodeRevoked = "Dieser Code wurde zurückgezogen. Bitte die Lehrkraft nach einem neuen fragen.";
constexpr const char* kCodeUsedUp = "Dieser Klassencode ist aufgebraucht. Die Lehrkraft kann einen neuen erzeugen.";
constexpr const char* kNameRule = "group name must be 1–80 characters";
// The one refusal the concurrency test accepts from a regeneration that lost the race.
constexpr const char* kNoAllocation = "could not allocate invite code";

const std::regex kCodeForm("[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{8}");
// A version 4 UUID in lower case: the third block starts with the version digit 4, the fourth with
// one of the variant digits 8, 9, a or b.
const std::regex kUuidForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The InviteView text of a code, keys in their declared order.
struct Invite {
    // The defaults below describe a shared code without limit or expiry that nobody has used, so a
    // test names just the fields that differ. Designated initialisers must follow the declaration
    // order, so moving a field breaks the tests that set it.
    std::string code, group_id, created_by, created_at;
    // Kept as finished JSON so that null can stand here without quotes. A set expiry has to bring
    // its own quotes, as "\"  bald \"" does in the seat code test.
    std::string expires_at = "null"; // JSON text
    std::string max_uses = "null";   // JSON text
    int use_count = 0;
    bool revoked = false;
    std::string kind = "shared", label, bound_nickname, bound_avatar_id;
    bool online = false;

    // The result is compared with whole response bodies or searched for inside them, so key order
    // and the absence of blanks matter as much as the values. Texts pass through json_string();
    // expires_at and max_uses go in unchanged because they already are JSON.
    std::string json() const {
        return "{\"code\":" + json_string(code) + ",\"group_id\":" + json_string(group_id) +
               ",\"created_by\":" + json_string(created_by) + ",\"created_at\":" + json_string(created_at) +
               ",\"expires_at\":" + expires_at + ",\"max_uses\":" + max_uses +
               ",\"use_count\":" + std::to_string(use_count) + ",\"revoked\":" + (revoked ? "true" : "false") +
               ",\"kind\":" + json_string(kind) + ",\"label\":" + json_string(label) +
               ",\"bound_nickname\":" + json_string(bound_nickname) +
               ",\"bound_avatar_id\":" + json_string(bound_avatar_id) + ",\"online\":" + (online ? "true" : "false") +
               "}";
    }
};

// The same idea as Invite::json() for a class: five keys in fixed order without blanks, ready for
// comparison with a whole response body.
std::string group_json(const std::string& id, const std::string& name, const std::string& by, const std::string& at,
                       const std::string& code) {
    return "{\"id\":" + json_string(id) + ",\"name\":" + json_string(name) + ",\"created_by\":" + json_string(by) +
           ",\"created_at\":" + json_string(at) + ",\"class_code\":" + json_string(code) + "}";
}

// A running server of one backend with the bootstrap admin, two teachers,
// their sessions and SQL access to its database.
class Groups : public ::testing::TestWithParam<std::string> {
protected:
    // The order matters: the server has to run before its database is opened and before anyone
    // logs in, and admin_ must hold a token before create_user() can use it. Without a PostgreSQL
    // URL, GTEST_SKIP() returns from here with server_ still null, and GoogleTest then does not
    // run the test body.
    void SetUp() override {
        TestServer::Env env = {
            {"BOOTSTRAP_ADMIN_USERNAME", kAdminName}, {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword}, {"RUN_SEED", "0"}};
        std::string pg_url;
        if (GetParam() == "postgres") {
            auto url = e2e::fresh_postgres_url();
            if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
            // Server and test get the same URL, so the SQL checks look at the data the server
            // writes. On SQLite pg_url stays empty, which selects the database file in the
            // server's directory further down.
            env["DATABASE_URL"] = pg_url = *url;
            env["PROGRESS_HMAC_SECRET"] = "test-secret";
        }
        server_ = std::make_unique<TestServer>(env);
        sql_ =
            std::make_unique<Sql>(pg_url.empty() ? Sql::sqlite(server_->dir() / "velmora.db") : Sql::postgres(pg_url));
        // No API answer tells the bootstrap admin's id here, so it is read from the table. The ids
        // of the two teachers come from the answers to create_user().
        admin_id_ = sql_->scalar("SELECT user_id FROM users WHERE username = 'chef'");
        admin_ = login(kAdminName, kAdminPassword);
        teacher_id_ = create_user("lehrerin", "lehrerin-pass", "teacher");
        teacher_ = login("lehrerin", "lehrerin-pass");
        colleague_id_ = create_user("kollege", "kollege-pass", "teacher");
        colleague_ = login("kollege", "kollege-pass");
    }

    TestServer& server() { return *server_; }
    const Sql& sql() { return *sql_; }
    // Needed in the tests because a boolean column read as text gives "t" or "f" on PostgreSQL but
    // "1" or "0" on SQLite, and because the two differ on large use limits.
    bool postgres() const { return GetParam() == "postgres"; }

    // Returns the session token. The status is checked with EXPECT_EQ because the ASSERT macros
    // return without a value and so cannot be used in a function that returns one; a failed login
    // is reported and the function carries on.
    std::string login(const std::string& user, const std::string& password) {
        auto res = server_->post_json("/api/auth/login", "{\"username\":" + json_string(user) +
                                                             ",\"password\":" + json_string(password) + "}");
        EXPECT_EQ(res.status, 200u) << res.body;
        return str(parse(res), "token");
    }

    // Acts with the admin's session, so it works only after admin_ has been set. Returns the new
    // user's id, not a token; login() has to follow.
    std::string create_user(const std::string& name, const std::string& password, const std::string& role) {
        auto res = post("/api/admin/users",
                        "{\"username\":" + json_string(name) + ",\"password\":" + json_string(password) +
                            ",\"role\":" + json_string(role) + "}",
                        admin_);
        EXPECT_EQ(res.status, 200u) << res.body;
        return str(parse(res), "user_id");
    }

    HttpResponse get(const std::string& target, const std::string& token) {
        return server_->get(target, bearer(token));
    }
    HttpResponse post(const std::string& target, const std::string& body, const std::string& token) {
        return server_->post_json(target, body, bearer(token));
    }
    // Goes through the general request(), so the JSON content type is added by hand. Without it
    // the body reader would answer 415 before the route looked at the label.
    HttpResponse patch(const std::string& target, const std::string& body, const std::string& token) {
        Headers h = bearer(token);
        h.emplace_back("Content-Type", "application/json");
        return server_->request(HttpRequest{"PATCH", target, std::move(h), body});
    }

    // POST /api/groups; the answer's view.
    Value create_group(const std::string& name, const std::string& token) {
        auto res = post("/api/groups", "{\"name\":" + json_string(name) + "}", token);
        EXPECT_EQ(res.status, 200u) << res.body;
        return parse(res);
    }

    // A class stored without any code, as a class whose class code failed.
    void add_bare_group(const std::string& id, const std::string& owner, const std::string& at) {
        // Writing the row directly goes around POST /api/groups, which would make a class code at
        // once. The tests pass dates in 2020, so such a class sorts behind those created through
        // the API when the newest come first.
        sql().exec("INSERT INTO groups (id, name, created_by, created_at) VALUES ('" + id + "', 'Klasse " + id +
                   "', '" + owner + "', '" + at + "')");
    }

    // Reads one column of one code as text. SQL NULL arrives as "<null>" and an empty string as
    // "", so the tests can tell a missing use limit from a cleared token.
    std::string column(const std::string& code, const std::string& col) {
        return sql().scalar("SELECT " + col + " FROM invite_codes WHERE code = '" + code + "'");
    }
    // Counts the shared codes of a class that are not revoked. The count comes back as text and is
    // compared with "1", the number each class should have once a code has been made for it.
    std::string active_class_codes(const std::string& group) {
        return sql().scalar("SELECT COUNT(*) FROM invite_codes WHERE group_id = '" + group +
                            "' AND kind = 'shared' AND revoked = FALSE");
    }

    // Sends no Authorization header, as a pupil has no session yet. The avatar is fixed to "b",
    // which is why the expected views carry bound_avatar_id "b" after a redemption.
    HttpResponse redeem(const std::string& code, const std::string& nickname) {
        return server_->post_json("/api/auth/redeem", "{\"code\":" + json_string(code) + ",\"nickname\":" +
                                                          json_string(nickname) + ",\"avatar_id\":\"b\"}");
    }

    // Members are destroyed in reverse order, so sql_ goes before server_, in whose directory the
    // SQLite file lies.
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<Sql> sql_;
    // The names ending in _id_ hold user ids for comparison with created_by; the others hold
    // session tokens for the Authorization header.
    std::string admin_id_, admin_, teacher_id_, teacher_, colleague_id_, colleague_;
};

// Anything but an array becomes an empty list, so an error answer shows up as a wrong size. Where
// a test asserts the size with ASSERT_EQ, it ends there instead of indexing into nothing. The list
// is returned by value and outlives the temporary that parse() yields.
std::vector<Value> items(const Value& list) { return list.is_array() ? list.as_array() : std::vector<Value>{}; }

} // namespace

// The numbers in this test build on each other: each class created here is counted in the later
// listings, and the hand-made class comes last. Creating another class in between shifts the sizes
// and indexes below.
TEST_P(Groups, ClassesAreCreatedAndListedWithTheirClassCode) {
    auto empty = get("/api/groups", teacher_);
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, "[]");

    auto res = post("/api/groups", "{\"name\":\"  7a \\u3000\",\"extra\":1}", teacher_);
    ASSERT_EQ(res.status, 200u) << res.body;
    auto g = parse(res);
    const std::string id = str(g, "id"), at = str(g, "created_at"), code = str(g, "class_code");
    EXPECT_TRUE(std::regex_match(id, kUuidForm)) << id;
    EXPECT_TRUE(std::regex_match(code, kCodeForm)) << code;
    // Id, time and code cannot be known beforehand, so they are taken from the answer itself.
    // Comparing the whole body then pins the remaining values, the key order and that no further
    // key is present.
    EXPECT_EQ(res.body, group_json(id, "7a", teacher_id_, at, code));
    // The class and its first class code share one creation time.
    EXPECT_EQ(column(code, "created_at"), at);
    EXPECT_EQ(column(code, "created_by"), teacher_id_);
    EXPECT_EQ(column(code, "kind"), "shared");
    EXPECT_EQ(column(code, "max_uses"), "<null>");

    // Names: trimmed, 1 to 80 characters (not bytes); duplicates allowed.
    EXPECT_EQ(str(create_group(" " + repeat("ß", 80) + " ", teacher_), "name"), repeat("ß", 80));
    // 81 characters are one too many, while the 80 accepted above take 160 bytes in UTF-8. The
    // name of three blanks is empty after trimming and breaks the same rule.
    for (const std::string& bad : {repeat("ß", 81), std::string(""), std::string("   ")})
        expect_error(post("/api/groups", "{\"name\":" + json_string(bad) + "}", teacher_), 400, kNameRule);
    auto twin = create_group("7a", teacher_);
    EXPECT_NE(str(twin, "id"), id);
    auto foreign = create_group("8c", colleague_);
    auto own_by_admin = create_group("Admin-Klasse", admin_);
    EXPECT_EQ(str(own_by_admin, "created_by"), admin_id_);

    // A teacher sees the own classes, an admin all, newest first.
    auto mine = items(parse(get("/api/groups", teacher_)));
    // The three are "7a", the class with the 80-character name and the second "7a". Newest first
    // puts the twin at index 0 and the first class at index 2.
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(str(mine[0], "id"), str(twin, "id"));
    EXPECT_EQ(str(mine[2], "id"), id);
    EXPECT_EQ(str(mine[2], "class_code"), code);
    auto all = items(parse(get("/api/groups", admin_)));
    // The teacher's three classes plus one from the colleague and one from the admin. The exact
    // count also needs a server that starts without classes of its own.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(str(all[0], "id"), str(own_by_admin, "id"));
    EXPECT_EQ(str(all[1], "id"), str(foreign, "id"));
    EXPECT_EQ(items(parse(get("/api/groups", colleague_))).size(), 1u);

    // A class without class code gets one at the next listing, made by its
    // creator even when an admin lists; listing again makes no second one.
    add_bare_group("bare", teacher_id_, "2020-01-01T00:00:00+00:00");
    auto listed = items(parse(get("/api/groups", admin_)));
    // The five classes from before and the hand-made one, which is dated 2020 and therefore stands
    // at index 5. In the teacher's own listing, with four classes, the same one stands at index 3.
    ASSERT_EQ(listed.size(), 6u);
    const std::string bare_code = str(listed[5], "class_code");
    EXPECT_EQ(listed[5].find("id")->as_string(), "bare");
    EXPECT_EQ(column(bare_code, "created_by"), teacher_id_);
    EXPECT_EQ(str(items(parse(get("/api/groups", teacher_)))[3], "class_code"), bare_code);
    EXPECT_EQ(active_class_codes("bare"), "1");
}

TEST_P(Groups, RegeneratingReplacesTheClassCode) {
    auto g = create_group("9b", teacher_);
    const std::string id = str(g, "id"), first = str(g, "class_code");
    const std::string path = "/api/groups/" + id + "/class-code/regenerate";

    // An unknown id and one that decodes to two blanks are both answered as not found. A class
    // that exists but belongs to a colleague gives 403 instead, and the check after it shows that
    // its code was left alone.
    expect_error(post("/api/groups/nope/class-code/regenerate", "", teacher_), 404, "group not found");
    expect_error(post("/api/groups/%20%20/class-code/regenerate", "", teacher_), 404, "group not found");
    expect_error(post(path, "", colleague_), 403, "not your group");
    EXPECT_EQ(column(first, "revoked"), postgres() ? "f" : "0");

    // Mia signs in before the code is replaced, so that the end of the test can show that her
    // session outlives the code she used.
    auto pupil = redeem(first, "Mia");
    ASSERT_EQ(pupil.status, 200u) << pupil.body;
    // Any body is ignored, even one that is no JSON.
    auto res = server().request(HttpRequest{
        "POST", path, {{"Authorization", "Bearer " + teacher_}, {"Content-Type", "text/plain"}}, "nonsense"});
    ASSERT_EQ(res.status, 200u) << res.body;
    const std::string second = str(parse(res), "class_code");
    EXPECT_NE(second, first);
    // Only class_code differs from the answer at creation: the class keeps its id, name, maker and
    // creation time.
    EXPECT_EQ(res.body, group_json(id, "9b", teacher_id_, str(g, "created_at"), second));
    auto third_res = post(path, "", admin_);
    ASSERT_EQ(third_res.status, 200u);
    const std::string third = str(parse(third_res), "class_code");
    EXPECT_NE(third, second);
    // A regenerated code belongs to whoever asked for it, here the admin, while the class itself
    // remains the teacher's. This differs from a listing, which makes a missing code in the name
    // of the class's creator.
    EXPECT_EQ(column(third, "created_by"), admin_id_);
    EXPECT_EQ(active_class_codes(id), "1");

    // The old codes are refused at redemption; their pupils keep their sessions.
    expect_error(redeem(first, "Ben"), 400, kCodeRevoked);
    expect_error(redeem(second, "Ben"), 400, kCodeRevoked);
    EXPECT_EQ(redeem(third, "Ben").status, 200u);
    EXPECT_EQ(server().get("/api/auth/me", bearer(str(parse(pupil), "token"))).status, 200u);

    // A class without class code simply gets one.
    add_bare_group("bare", teacher_id_, "2020-01-01T00:00:00+00:00");
    auto fresh = post("/api/groups/bare/class-code/regenerate", "", teacher_);
    ASSERT_EQ(fresh.status, 200u) << fresh.body;
    // Counts revoked codes as well, so it also shows that a class with nothing to replace gets one
    // row and no revoked leftover.
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM invite_codes WHERE group_id = 'bare'"), "1");
}

TEST_P(Groups, InviteCodesAreIssuedAndListed) {
    auto g = create_group("10a", teacher_);
    const std::string id = str(g, "id"), class_code = str(g, "class_code");
    const std::string codes = "/api/groups/" + id + "/invite-codes";

    // A seat code: kind in any case with blanks; the expiry kept as sent.
    auto seat = post(codes, R"({"kind":"  INDIVIDUAL ","label":"  Platz 1 ","expires_at":"  bald "})", teacher_);
    ASSERT_EQ(seat.status, 200u) << seat.body;
    auto sv = parse(seat);
    // Nothing in the request set max_uses, yet a seat code reports 1. Kind is trimmed and put into
    // lower case and the label is trimmed, while the expiry keeps its blanks.
    Invite seat_view{.code = str(sv, "code"),
                     .group_id = id,
                     .created_by = teacher_id_,
                     .created_at = str(sv, "created_at"),
                     .expires_at = "\"  bald \"",
                     .max_uses = "1",
                     .kind = "individual",
                     .label = "Platz 1"};
    EXPECT_TRUE(std::regex_match(seat_view.code, kCodeForm));
    EXPECT_EQ(seat.body, seat_view.json());
    EXPECT_EQ(column(seat_view.code, "expires_at"), "  bald ");

    struct Refusal {
        std::string body, text;
    };
    // The texts also show the order of the checks. For a seat code, max_uses 0 fails on the range
    // and 1 on the kind, so the range comes first. The long label names no kind and would be a
    // second class code, yet the label is what gets refused. A missing kind and a blank one both
    // count as shared.
    const std::vector<Refusal> refusals = {
        {R"({"kind":"seat"})", "kind must be 'shared' or 'individual'"},
        {R"({"kind":"shared!"})", "kind must be 'shared' or 'individual'"},
        {"{\"label\":\"" + repeat("é", 41) + "\"}", "label must be at most 40 characters"},
        {R"({"kind":"individual","max_uses":0})", "max_uses must be >= 1"},
        {R"({"kind":"individual","max_uses":1})", "individual codes do not use max_uses"},
        {R"({})", "class already has a Klassencode; use regenerate"},
        {R"({"kind":"  ","max_uses":5})", "class already has a Klassencode; use regenerate"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.body);
        expect_error(post(codes, r.body, teacher_), 400, r.text);
    }
    // With its blanks this label has 42 characters and 40 without them, so the limit applies after
    // trimming. In UTF-8 the 40 characters take 80 bytes, so it counts characters.
    auto label40 = post(codes, "{\"kind\":\"individual\",\"label\":\" " + repeat("é", 40) + " \"}", teacher_);
    ASSERT_EQ(label40.status, 200u) << label40.body;
    EXPECT_EQ(str(parse(label40), "label"), repeat("é", 40));

    // A shared code with a use limit, for a class that has no class code.
    add_bare_group("bare", teacher_id_, "2020-01-01T00:00:00+00:00");
    // The class from create_group() already has a class code and would refuse a second shared one,
    // so a hand-made class is used. The code belongs to the caller, here the admin, not to the
    // teacher who owns the class.
    auto shared = post("/api/groups/bare/invite-codes", R"({"max_uses":2,"label":"Elternabend"})", admin_);
    ASSERT_EQ(shared.status, 200u) << shared.body;
    auto shv = parse(shared);
    EXPECT_EQ(shared.body, (Invite{.code = str(shv, "code"),
                                   .group_id = "bare",
                                   .created_by = admin_id_,
                                   .created_at = str(shv, "created_at"),
                                   .max_uses = "2",
                                   .label = "Elternabend"})
                               .json());
    const std::string limited = str(shv, "code");
    // Class codes count their uses up to the limit; seat codes bind.
    EXPECT_EQ(redeem(limited, "Ada").status, 200u);
    EXPECT_EQ(redeem(limited, "Bo").status, 200u);
    expect_error(redeem(limited, "Cy"), 400, kCodeUsedUp);
    // This seat code still carries the expiry text "  bald ", which is no date, and is redeemed
    // all the same. The token given to the pupil is the one stored as the seat's active_token.
    auto seated = redeem(seat_view.code, "Mia");
    ASSERT_EQ(seated.status, 200u) << seated.body;
    EXPECT_EQ(column(seat_view.code, "active_token"), str(parse(seated), "token"));

    // A use limit beyond 32 bits: PostgreSQL's column cannot hold it.
    add_bare_group("big", teacher_id_, "2020-01-01T00:00:00+00:00");
    auto big = post("/api/groups/big/invite-codes", R"({"max_uses":3000000000})", teacher_);
    // 3000000000 is above 2147483647, the largest signed 32-bit value. PostgreSQL refuses the row,
    // so the request ends in a 500 and no code is left behind; SQLite stores the number and the
    // answer repeats it.
    if (postgres()) {
        expect_error(big, 500, "Auf dem Server ist ein Fehler aufgetreten. Bitte später erneut versuchen.");
        EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM invite_codes WHERE group_id = 'big'"), "0");
    } else {
        EXPECT_EQ(str(parse(big), "kind"), "shared") << big.body;
        EXPECT_NE(big.body.find("\"max_uses\":3000000000,"), std::string::npos) << big.body;
    }

    // The listing: every code, newest first, with the seat's live binding.
    auto list = get(codes, teacher_);
    ASSERT_EQ(list.status, 200u) << list.body;
    // Mia's redemption raised the count, bound her name and avatar to the seat and opened a
    // session, so the view from creation is brought up to date before it is searched for in the
    // listing.
    seat_view.use_count = 1;
    seat_view.bound_nickname = "Mia";
    seat_view.bound_avatar_id = "b";
    seat_view.online = true;
    auto listed = items(parse(list));
    // The class code, Mia's seat and the seat with the 40-character label. The refused requests
    // added nothing, and the codes of "bare" and "big" belong to other classes.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(str(listed[2], "code"), class_code);
    EXPECT_EQ(list.body.find(seat_view.json()) != std::string::npos, true) << list.body;
    EXPECT_EQ(str(listed[0], "code"), str(parse(label40), "code"));

    // Teachers stay in their own classes; admins go everywhere.
    expect_error(post(codes, R"({"kind":"individual"})", colleague_), 403, "not your group");
    expect_error(post(codes + "/batch", R"({"count":1})", colleague_), 403, "not your group");
    expect_error(post("/api/groups/unknown/invite-codes", R"({})", teacher_), 404, "group not found");
    // A count of 0 would be refused too, but the answer is 404: the class is looked up before the
    // count is checked.
    expect_error(post("/api/groups/unknown/invite-codes/batch", R"({"count":0})", teacher_), 404, "group not found");
    expect_error(get(codes, colleague_), 403, "not your group");
    expect_error(get("/api/groups/unknown/invite-codes", teacher_), 404, "group not found");
    EXPECT_EQ(get(codes, admin_).status, 200u);
}

TEST_P(Groups, ListingMakesTheMissingClassCodeFirst) {
    add_bare_group("old", teacher_id_, "2020-01-01T00:00:00+00:00");
    // A revoked shared code does not count as the class code, so the listing has to make a new
    // one. The row is dated 2020 and must therefore appear behind it.
    sql().exec("INSERT INTO invite_codes (code, group_id, created_by, created_at, revoked, kind) VALUES "
               "('ALTCODE2', 'old', '" +
               teacher_id_ + "', '2020-01-02T00:00:00+00:00', TRUE, 'shared')");
    auto list = get("/api/groups/old/invite-codes", admin_);
    ASSERT_EQ(list.status, 200u) << list.body;
    auto listed = items(parse(list));
    ASSERT_EQ(listed.size(), 2u);
    // An admin asks for the listing, yet the new code is expected in the name of the teacher who
    // created the class.
    const Invite made{.code = str(listed[0], "code"),
                      .group_id = "old",
                      .created_by = teacher_id_,
                      .created_at = str(listed[0], "created_at")};
    // rfind() with start position 0 matches at the front of the body only, so this tests a prefix.
    // The comma at its end shows that another code follows the new one.
    EXPECT_EQ(list.body.rfind("[" + made.json() + ",", 0), 0u) << list.body;
    EXPECT_EQ(str(listed[1], "code"), "ALTCODE2");
    EXPECT_EQ(listed[1].find("revoked")->as_bool(), true);
}

TEST_P(Groups, BatchesIssueSeatCodes) {
    auto g = create_group("11a", teacher_);
    const std::string id = str(g, "id");
    const std::string batch = "/api/groups/" + id + "/invite-codes/batch";

    // Two labels for three codes: labels are handed out in order, and the third seat gets an empty
    // one. Blanks around them are trimmed as for a single code.
    auto res = post(batch, R"({"count":3,"labels":["  Tisch 1","Tisch 2 "]})", teacher_);
    ASSERT_EQ(res.status, 200u) << res.body;
    auto views = items(parse(res));
    ASSERT_EQ(views.size(), 3u);
    // The first code's time is expected for all three, since a batch uses one creation time. The
    // query further down confirms the same in the table.
    const std::string at = str(views[0], "created_at");
    std::string expected = "[";
    const char* labels[] = {"Tisch 1", "Tisch 2", ""};
    std::set<std::string> distinct;
    for (int i = 0; i < 3; ++i) {
        distinct.insert(str(views[i], "code"));
        expected += (i ? "," : "") + Invite{.code = str(views[i], "code"),
                                            .group_id = id,
                                            .created_by = teacher_id_,
                                            .created_at = at,
                                            .max_uses = "1",
                                            .kind = "individual",
                                            .label = labels[i]}
                                         .json();
    }
    EXPECT_EQ(res.body, expected + "]");
    EXPECT_EQ(distinct.size(), 3u);
    EXPECT_EQ(sql().scalar("SELECT COUNT(DISTINCT created_at) FROM invite_codes WHERE group_id = '" + id +
                           "' AND kind = 'individual'"),
              "1");

    struct Refusal {
        std::string body, text;
    };
    // The bounds 1 and 60 are tested from just outside. The largest signed 64-bit number gets the
    // same range message, so it is not cut down to a smaller count on the way. In the last case
    // the count is fine, but two labels do not fit one code.
    const std::vector<Refusal> refusals = {
        {R"({"count":0})", "count must be 1–60"},
        {R"({"count":61})", "count must be 1–60"},
        {R"({"count":-1})", "count must be 1–60"},
        {R"({"count":9223372036854775807})", "count must be 1–60"},
        {R"({"count":1,"labels":["a","b"]})", "labels length must not exceed count"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.body);
        expect_error(post(batch, r.body, teacher_), 400, r.text);
    }
    // Three seat codes and the class code: the refusals above stored nothing.
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM invite_codes WHERE group_id = '" + id + "'"), "4");

    // A refused label stops the batch; the codes before it stay.
    expect_error(post(batch, "{\"count\":3,\"labels\":[\"ok\",\"" + repeat("x", 41) + "\"]}", teacher_), 400,
                 "label must be at most 40 characters");
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM invite_codes WHERE group_id = '" + id + "' AND label = 'ok'"), "1");

    // A refused batch still leaves the class code it made, by the caller.
    add_bare_group("bare", teacher_id_, "2020-01-01T00:00:00+00:00");
    expect_error(post("/api/groups/bare/invite-codes/batch", R"({"count":0})", admin_), 400, "count must be 1–60");
    // The admin called the batch and so becomes the maker of the class code, although the class
    // belongs to the teacher. A listing would have named the teacher.
    EXPECT_EQ(sql().scalar("SELECT created_by FROM invite_codes WHERE group_id = 'bare'"), admin_id_);

    // The upper bound itself is accepted, and null labels mean none. The class already has four
    // seat codes by now, so the 60 applies to one request and not to the class.
    auto full = post(batch, R"({"count":60,"labels":null})", admin_);
    ASSERT_EQ(full.status, 200u) << full.body;
    EXPECT_EQ(items(parse(full)).size(), 60u);
    EXPECT_EQ(str(items(parse(full))[59], "created_by"), admin_id_);

    // Every seat code holds one pupil.
    const std::string seat = str(views[1], "code");
    // Both redemptions succeed, and the second takes the seat over: Anna's token stops working and
    // the seat carries Bert's name.
    auto a = redeem(seat, "Anna");
    auto b = redeem(seat, "Bert");
    ASSERT_EQ(a.status, 200u);
    ASSERT_EQ(b.status, 200u);
    expect_error(server().get("/api/auth/me", bearer(str(parse(a), "token"))), 401, kExpired);
    EXPECT_EQ(column(seat, "bound_nickname"), "Bert");
}

TEST_P(Groups, RevocationSignsTheSeatOutAndReplacesTheClassCode) {
    auto g = create_group("12a", teacher_);
    const std::string id = str(g, "id"), class_code = str(g, "class_code");
    auto seats =
        items(parse(post("/api/groups/" + id + "/invite-codes/batch", R"({"count":1,"labels":["Platz"]})", teacher_)));
    ASSERT_EQ(seats.size(), 1u);
    const std::string seat = str(seats[0], "code");
    auto pupil = redeem(seat, "Mia");
    ASSERT_EQ(pupil.status, 200u) << pupil.body;
    const std::string pupil_token = str(parse(pupil), "token");

    // Typed in lower case with hyphens between the characters.
    std::string typed;
    // A code such as AB23CD45 becomes a-b-2-3-c-d-4-5- with a hyphen at the end as well, so the
    // lookup has to ignore case and hyphens. The cast is needed because std::tolower() returns an
    // int.
    for (char c : seat) typed += std::string(1, static_cast<char>(std::tolower(c))) + "-";
    // The colleague's attempt comes first and has to leave no trace; the next line shows that the
    // pupil is still signed in.
    expect_error(post("/api/invite-codes/" + typed + "/revoke", "", colleague_), 403, "not your group");
    EXPECT_EQ(server().get("/api/auth/me", bearer(pupil_token)).status, 200u);
    auto revoked = post("/api/invite-codes/" + typed + "/revoke", "", teacher_);
    ASSERT_EQ(revoked.status, 200u) << revoked.body;
    // Revoking ends the session but keeps the history: use count, nickname and avatar stay, while
    // online is false by default in Invite.
    Invite view{.code = seat,
                .group_id = id,
                .created_by = teacher_id_,
                .created_at = str(seats[0], "created_at"),
                .max_uses = "1",
                .use_count = 1,
                .revoked = true,
                .kind = "individual",
                .label = "Platz",
                .bound_nickname = "Mia",
                .bound_avatar_id = "b"};
    EXPECT_EQ(revoked.body, view.json());
    expect_error(server().get("/api/auth/me", bearer(pupil_token)), 401, kExpired);
    EXPECT_EQ(column(seat, "active_token"), "");
    // Revoking again, now by the admin and with the code in its usual spelling, returns the
    // identical body, so a repeated request does no harm.
    EXPECT_EQ(post("/api/invite-codes/" + seat + "/revoke", "", admin_).body, revoked.body);
    expect_error(redeem(seat, "Ben"), 400, kCodeRevoked);

    // The class code: revoked, and replaced at once by one made for its maker.
    auto first = post("/api/invite-codes/" + class_code + "/revoke", "", admin_);
    ASSERT_EQ(first.status, 200u) << first.body;
    auto second = post("/api/invite-codes/" + class_code + "/revoke", "", teacher_);
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(first.body, (Invite{.code = class_code,
                                  .group_id = id,
                                  .created_by = teacher_id_,
                                  .created_at = str(g, "created_at"),
                                  .revoked = true})
                              .json());
    // The old class code and one replacement. The second revocation above hit a code that was
    // already revoked and so made no further one.
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM invite_codes WHERE group_id = '" + id + "' AND kind = 'shared'"), "2");
    auto listed = items(parse(get("/api/groups/" + id + "/invite-codes", teacher_)));
    // The replacement is the newest and comes first, ahead of the seat and the revoked class code.
    // Its maker is the teacher, although the admin did the revoking.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(str(listed[0], "kind"), "shared");
    EXPECT_FALSE(listed[0].find("revoked")->as_bool());
    EXPECT_EQ(str(listed[0], "created_by"), teacher_id_);
    EXPECT_EQ(str(items(parse(get("/api/groups", teacher_)))[0], "class_code"), str(listed[0], "code"));
    // The listing still shows the signed-out pupil's name on the seat.
    auto seat_listed =
        std::find_if(listed.begin(), listed.end(), [&](const Value& v) { return str(v, "code") == seat; });
    // Ends the test if the seat is missing, since the iterator is dereferenced next and must not
    // be the end.
    ASSERT_NE(seat_listed, listed.end());
    EXPECT_EQ(str(*seat_listed, "bound_nickname"), "Mia");

    // The first consists of hyphens alone and leaves nothing once they are dropped, the second has
    // eight characters but was never issued, and the third decodes to a blank. Revoking and
    // relabelling answer all three alike.
    for (const char* bad : {"----", "NOSUCH22", "%20"}) {
        SCOPED_TRACE(bad);
        expect_error(post(std::string("/api/invite-codes/") + bad + "/revoke", "", teacher_), 404,
                     "invite code not found");
        expect_error(patch(std::string("/api/invite-codes/") + bad, R"({"label":"x"})", teacher_), 404,
                     "invite code not found");
    }
}

TEST_P(Groups, LabelsAreChangedAndReadBack) {
    auto g = create_group("13a", teacher_);
    const std::string id = str(g, "id"), class_code = str(g, "class_code");
    auto seat =
        str(items(parse(post("/api/groups/" + id + "/invite-codes/batch", R"({"count":1})", teacher_)))[0], "code");
    auto pupil = redeem(seat, "Mia");
    ASSERT_EQ(pupil.status, 200u);

    auto res = patch("/api/invite-codes/" + seat, R"({"label":"  Fensterplatz  "})", teacher_);
    ASSERT_EQ(res.status, 200u) << res.body;
    // The whole view is compared to show that the label alone has changed: the pupil stays bound
    // to the seat and online.
    EXPECT_EQ(res.body, (Invite{.code = seat,
                                .group_id = id,
                                .created_by = teacher_id_,
                                .created_at = column(seat, "created_at"),
                                .max_uses = "1",
                                .use_count = 1,
                                .kind = "individual",
                                .label = "Fensterplatz",
                                .bound_nickname = "Mia",
                                .bound_avatar_id = "b",
                                .online = true})
                            .json());
    // A label of blanks is no error but clears the label, which is then stored as an empty string
    // and not as NULL.
    EXPECT_EQ(str(parse(patch("/api/invite-codes/" + seat, R"({"label":"   "})", admin_)), "label"), "");
    EXPECT_EQ(column(seat, "label"), "");
    expect_error(patch("/api/invite-codes/" + seat, "{\"label\":\"" + repeat("x", 41) + "\"}", teacher_), 400,
                 "label must be at most 40 characters");
    // The lookup comes first.
    expect_error(patch("/api/invite-codes/NOSUCH22", "{\"label\":\"" + repeat("x", 41) + "\"}", teacher_), 404,
                 "invite code not found");
    expect_error(patch("/api/invite-codes/" + seat, R"({"label":"x"})", colleague_), 403, "not your group");

    // Revoked codes and class codes are relabelled alike.
    ASSERT_EQ(post("/api/invite-codes/" + seat + "/revoke", "", teacher_).status, 200u);
    auto revoked = patch("/api/invite-codes/" + seat, R"({"label":"alt"})", teacher_);
    EXPECT_EQ(revoked.status, 200u);
    // Finding three neighbouring keys as one text ties the new label to the revoked state in the
    // same view. The next check includes the closing brace, as online is the last key.
    EXPECT_NE(revoked.body.find("\"revoked\":true,\"kind\":\"individual\",\"label\":\"alt\""), std::string::npos)
        << revoked.body;
    EXPECT_NE(revoked.body.find("\"online\":false}"), std::string::npos);
    auto shared = patch("/api/invite-codes/" + class_code, R"({"label":"Klasse"})", admin_);
    EXPECT_EQ(str(parse(shared), "label"), "Klasse");
}

TEST_P(Groups, EveryRouteNeedsAStaffSession) {
    auto g = create_group("14a", teacher_);
    const std::string id = str(g, "id"), code = str(g, "class_code");
    auto pupil_res = redeem(code, "Mia");
    ASSERT_EQ(pupil_res.status, 200u);
    const std::string pupil = str(parse(pupil_res), "token");
    struct Route {
        std::string method, target, body;
    };
    // Each body is valid for its route. A broken one would be refused by the body reader, which
    // runs before the guard, and the guard would never be reached.
    const std::vector<Route> routes = {
        {"GET", "/api/groups", ""},
        {"POST", "/api/groups", R"({"name":"x"})"},
        {"POST", "/api/groups/" + id + "/class-code/regenerate", ""},
        {"GET", "/api/groups/" + id + "/invite-codes", ""},
        {"POST", "/api/groups/" + id + "/invite-codes", R"({})"},
        {"POST", "/api/groups/" + id + "/invite-codes/batch", R"({"count":1})"},
        {"POST", "/api/invite-codes/" + code + "/revoke", ""},
        {"PATCH", "/api/invite-codes/" + code, R"({"label":"x"})"},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.method + " " + r.target);
        Headers json = {{"Content-Type", "application/json"}};
        // Three callers are tried on each route: one without a token, a signed-in pupil, and one
        // with a token that no login gave out. All get 401 but with different texts, so a valid
        // pupil session is told apart from an expired one.
        expect_error(server().request(HttpRequest{r.method, r.target, json, r.body}), 401,
                     "missing Authorization bearer token");
        Headers as_pupil = bearer(pupil);
        as_pupil.emplace_back("Content-Type", "application/json");
        expect_error(server().request(HttpRequest{r.method, r.target, as_pupil, r.body}), 401, kStaffOnly);
        Headers unknown = bearer("vm_00000000-0000-4000-8000-000000000000");
        unknown.emplace_back("Content-Type", "application/json");
        expect_error(server().request(HttpRequest{r.method, r.target, unknown, r.body}), 401, kExpired);

        // A declared body over the limit is refused before anything is read.
        e2e::RawClient raw(server().port());
        // The header announces 1048577 bytes, one more than 1024 × 1024, and no body follows. An
        // answer within the ten seconds therefore rests on the announced length alone. The
        // teacher's token is valid, so the guard cannot be the one refusing.
        raw.write(r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + teacher_ +
                  "\r\nContent-Type: application/json\r\nContent-Length: 1048577\r\n\r\n");
        auto big = raw.read_response(10s);
        ASSERT_TRUE(big.has_value());
        EXPECT_EQ(big->status, 413u);
        EXPECT_EQ(big->body, "{\"error\":\"Die Anfrage ist zu groß.\"}");
    }
    // Nothing was changed by the refused requests.
    EXPECT_EQ(column(code, "revoked"), postgres() ? "f" : "0");
    EXPECT_EQ(column(code, "label"), "");
    // The path exists but not for this method, so even a teacher's valid session gets 405.
    EXPECT_EQ(server().request(HttpRequest{"DELETE", "/api/groups", bearer(teacher_), ""}).status, 405u);
}

TEST_P(Groups, MalformedBodiesAreRefusedBeforeTheGuard) {
    struct Case {
        std::string target, content_type, body;
        unsigned status;
        std::string starts;
    };
    // No case sends a token and class x does not exist, yet none gets 401 or 404: the body reader
    // answers first. A wrong or absent content type gives 415, text that is no JSON 400, and JSON
    // with a missing field or wrong type 422. Only the start of each message is compared.
    const std::vector<Case> cases = {
        {"/api/groups", "text/plain", R"({"name":"x"})", 415, "Expected request with `Content-Type: application/json`"},
        {"/api/groups", "application/json", "{\"name\":", 400, "Failed to parse the request body as JSON: "},
        {"/api/groups", "application/json", "{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name`"},
        {"/api/groups/x/invite-codes", "application/json", R"({"max_uses":1.5})", 422,
         "Failed to deserialize the JSON body into the target type: max_uses"},
        {"/api/groups/x/invite-codes/batch", "application/json", R"({"count":"3"})", 422,
         "Failed to deserialize the JSON body into the target type: count"},
        {"/api/groups/x/invite-codes/batch", "application/json", R"({"count":2,"labels":["a",null]})", 422,
         "Failed to deserialize the JSON body into the target type: labels"},
        {"/api/groups/x/invite-codes/batch", "", R"({"count":1})", 415,
         "Expected request with `Content-Type: application/json`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        Headers h;
        // An empty content type stands for leaving the header out, which is a different request
        // from sending it empty.
        if (!c.content_type.empty()) h.emplace_back("Content-Type", c.content_type);
        auto res = server().request(HttpRequest{"POST", c.target, h, c.body});
        EXPECT_EQ(res.status, c.status) << res.body;
        EXPECT_EQ(res.body.rfind(c.starts, 0), 0u) << res.body;
    }
    auto patch_res = server().request(
        HttpRequest{"PATCH", "/api/invite-codes/ABC", {{"Content-Type", "application/json"}}, R"({"lable":"x"})"});
    EXPECT_EQ(patch_res.status, 422u);
    // The misspelt key is passed over and label is reported missing. The body {"lable":"x"} has 13
    // characters, so column 13 is its closing brace, the point where the object ends without the
    // field.
    EXPECT_EQ(patch_res.body,
              "Failed to deserialize the JSON body into the target type: missing field `label` at line 1 column 13");
}

// Regenerations, listings and revocations of one class at once leave it
// with exactly one class code; only a regeneration may lose the race.
TEST_P(Groups, ConcurrentClassCodeChangesLeaveOneClassCode) {
    auto g = create_group("15a", teacher_);
    const std::string id = str(g, "id"), code = str(g, "class_code");
    constexpr int kRounds = 8;
    // Sized before the threads start. Each thread writes to its own element, so no lock is needed
    // as long as the vectors are not resized meanwhile. The threads take i by value because the
    // loop goes on changing it.
    std::vector<HttpResponse> regenerated(kRounds), listed(kRounds), revoked(kRounds);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRounds; ++i) {
        threads.emplace_back(
            [&, i] { regenerated[i] = post("/api/groups/" + id + "/class-code/regenerate", "", teacher_); });
        // Odd rounds list the classes and even rounds the codes of this class. Both listings make
        // a missing class code, so both can collide with the regenerations and revocations.
        threads.emplace_back(
            [&, i] { listed[i] = get(i % 2 ? "/api/groups" : "/api/groups/" + id + "/invite-codes", teacher_); });
        // All eight revocations name the original code. It is revoked once, by whichever request
        // comes first, and the rest see it unchanged, which is why their bodies must be equal.
        threads.emplace_back([&, i] { revoked[i] = post("/api/invite-codes/" + code + "/revoke", "", admin_); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kRounds; ++i) {
        if (regenerated[i].status != 200u) expect_error(regenerated[i], 400, kNoAllocation);
        EXPECT_EQ(listed[i].status, 200u) << listed[i].body;
        EXPECT_EQ(revoked[i].status, 200u) << revoked[i].body;
        EXPECT_EQ(revoked[i].body, revoked[0].body);
    }
    // Counted before the next listing, because a listing would make a missing class code itself
    // and hide the gap. The count after it shows that the listing added none.
    EXPECT_EQ(active_class_codes(id), "1");
    auto now = str(items(parse(get("/api/groups", teacher_)))[0], "class_code");
    EXPECT_EQ(column(now, "revoked"), postgres() ? "f" : "0");
    EXPECT_EQ(active_class_codes(id), "1");
}

// A dozen seat codes, each redeemed twice and revoked at the same moment:
// whatever the order, no pupil stays signed in on a revoked seat.
TEST_P(Groups, SeatCodesRedeemedAndRevokedAtOnceLeaveNoLiveSession) {
    auto g = create_group("16a", teacher_);
    auto seats = items(parse(post("/api/groups/" + str(g, "id") + "/invite-codes/batch", R"({"count":12})", teacher_)));
    ASSERT_EQ(seats.size(), 12u);
    constexpr int kPerSeat = 3; // two redemptions and one revocation
    // The index carries seat and role: i / 3 picks the seat, and i % 3 equal to 0 means revoke.
    // Thread 7, for example, redeems the code of seat 2 as "Kind7".
    std::vector<HttpResponse> answers(seats.size() * kPerSeat);
    // Holds all 36 threads until the last one has arrived, so that the requests really overlap.
    // The count must equal the number of threads: with fewer arrivals they would wait forever.
    std::latch start(static_cast<std::ptrdiff_t>(answers.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        threads.emplace_back([&, i] {
            const std::string code = str(seats[i / kPerSeat], "code");
            start.arrive_and_wait();
            answers[i] = i % kPerSeat == 0 ? post("/api/invite-codes/" + code + "/revoke", "", teacher_)
                                           : redeem(code, "Kind" + std::to_string(i));
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % kPerSeat == 0) {
            EXPECT_EQ(answers[i].status, 200u) << answers[i].body;
        } else if (answers[i].status == 200u) {
            // A successful redemption came before the revocation, so its session must have ended
            // by now, whether through the revocation or through the other pupil taking the seat. A
            // refused one came too late and must name the revoked code as the reason.
            expect_error(server().get("/api/auth/me", bearer(str(parse(answers[i]), "token"))), 401, kExpired);
        } else {
            expect_error(answers[i], 400, kCodeRevoked);
        }
    }
    for (const auto& seat : seats) {
        EXPECT_EQ(column(str(seat, "code"), "revoked"), postgres() ? "t" : "1");
        // An active_token left here would mean that a redemption had written its session after the
        // revocation cleared the seat.
        EXPECT_EQ(column(str(seat, "code"), "active_token"), "");
    }
}

// Two redemptions of one seat at once: one pupil keeps the seat.
TEST_P(Groups, SeatCodesRedeemedTwiceAtOnceKeepOneSession) {
    auto g = create_group("17a", teacher_);
    auto seats = items(parse(post("/api/groups/" + str(g, "id") + "/invite-codes/batch", R"({"count":12})", teacher_)));
    ASSERT_EQ(seats.size(), 12u);
    // Two answers for each of the 12 seats: those of seat s stand at 2s and 2s + 1, so seat 3 owns
    // answers 6 and 7.
    std::vector<HttpResponse> answers(seats.size() * 2);
    std::latch start(static_cast<std::ptrdiff_t>(answers.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        threads.emplace_back([&, i] {
            const std::string code = str(seats[i / 2], "code");
            start.arrive_and_wait();
            answers[i] = redeem(code, "Kind" + std::to_string(i));
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t s = 0; s < seats.size(); ++s) {
        SCOPED_TRACE(s);
        std::vector<std::string> live;
        for (std::size_t i = 2 * s; i < 2 * s + 2; ++i) {
            // Neither redemption may be refused: taking over a seat is allowed, so the loser of
            // the race also gets 200 and a token, only one that no longer works.
            ASSERT_EQ(answers[i].status, 200u) << answers[i].body;
            const std::string token = str(parse(answers[i]), "token");
            if (server().get("/api/auth/me", bearer(token)).status == 200u) live.push_back(token);
        }
        // Which of the two pupils remains is left open. What counts is that one token works and
        // that it is the one stored on the seat; a mismatch would leave a session that revoking
        // the seat could not find by its token.
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(column(str(seats[s], "code"), "active_token"), live[0]);
        // The displaced redemption counts as well, so two requests at once must not overwrite each
        // other's increment.
        EXPECT_EQ(column(str(seats[s], "code"), "use_count"), "2");
    }
}

// Runs each test once per backend; the lambda uses the value as the test's suffix, as in
// Backends/Groups.BatchesIssueSeatCodes/sqlite. The fixture compares the value with "postgres" and
// treats anything else as SQLite, so a third backend needs its own branch in SetUp().
INSTANTIATE_TEST_SUITE_P(Backends, Groups, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });
