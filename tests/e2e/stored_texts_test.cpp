// Texts the server stores hold no U+0000, on either database: every write of
// the API that would store one is refused with 400 naming the field, stores
// nothing, and the next read shows what was there before. (PostgreSQL would
// cut such a text at the NUL, and refuses "\u0000" in its JSON columns.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/api.hpp"
#include "support/backend_test.hpp"

using e2e::bearer;
using e2e::expect_error;
using e2e::Headers;
using e2e::HttpRequest;
using e2e::parse;
using e2e::str;

namespace {

// SetUp() passes this name and password to the server as its bootstrap admin, and admin() signs in
// with the same pair.
constexpr const char* kAdminName = "texte-admin";
constexpr const char* kAdminPassword = "Texte-Admin-123";

// A complete profession that the server accepts as it stands. The cases below splice U+0000 into
// it by fragment, so "Gärtnerin", "Blatt", "Hallo" and "Tschüss" must each keep occurring exactly
// once. The slug matches the one in the PUT path.
const std::string kProfession =
    R"({"slug":"e2e-texte","title":"Gärtnerin","description":"Pflanzen","stats":{"interest":["natur"],"difficulty":2},)"
    R"("reward":{"abzeichen":"Blatt"},"dialog":{"slug":"e2e-texte","start":"a","nodes":{"a":{"text":"Hallo",)"
    R"("choices":[{"text":"Tschüss"}]}}}})";

// Replaces the first occurrence only. A fragment that is not found fails the test and leaves the
// text as it was, so a case cannot quietly send a valid body. EXPECT is used because ASSERT cannot
// return from a function with a result.
std::string with(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class StoredTexts : public e2e::BackendTest {
protected:
    // In the order of Options: admin name and password, run seed, secret, class id, class code.
    // The last two serve pupil(), which these tests do not call.
    StoredTexts() : BackendTest({kAdminName, kAdminPassword, "0", "texte-secret", "klasse-texte", "TEXTE234"}) {}

    // Sends as the bootstrap admin with any method. admin() signs in on first use and keeps the
    // token until the next start().
    e2e::HttpResponse send(const std::string& method, const std::string& target, const std::string& body) {
        Headers h = bearer(admin());
        h.emplace_back("Content-Type", "application/json");
        return server().request(HttpRequest{method, target, std::move(h), body});
    }
};

TEST_P(StoredTexts, ATextWithNulIsRefusedAndNothingIsStored) {
    start();
    // What the writes below would change.
    auto group = server().post_json("/api/groups", R"({"name":"Klasse 7"})", bearer(admin()));
    // ASSERT, because the paths below are built from the id in this answer.
    ASSERT_EQ(group.status, 200u) << group.body;
    const std::string group_id = str(parse(group), "id");
    auto seats =
        server().post_json("/api/groups/" + group_id + "/invite-codes/batch", R"({"count":1})", bearer(admin()));
    ASSERT_EQ(seats.status, 200u) << seats.body;
    // The batch asked for one seat, so the first element is the only one. Its code is used for the
    // label, revoke and redeem requests.
    const std::string seat = str(parse(seats).as_array().at(0), "code");
    ASSERT_EQ(send("PUT", "/api/admin/professions/e2e-texte", kProfession).status, 200u);
    // The questionnaire comes from the server itself, so the case below can send it back with
    // nothing but the U+0000 changed.
    const std::string questionnaire = server().get("/api/admin/assessment/questionnaire", bearer(admin())).body;
    ASSERT_NE(questionnaire.find("\"text\":\""), std::string::npos) << questionnaire;
    // Each fragment replaced below first occurs in the member it is meant for: "m" with both
    // quotes matches the model's value but not the key "model", and the first closing brace is the
    // end of the object.
    const std::string settings =
        R"({"enabled":false,"provider":"openai","base_url":"http://127.0.0.1:9","model":"m","system_prompt":"Sei nett"})";
    ASSERT_EQ(send("PUT", "/api/admin/ai/settings", settings).status, 200u);

    // Six characters, a backslash and u0000, not a raw NUL byte. The body stays valid JSON, and
    // the NUL appears only when the server decodes the string.
    const std::string nul = "\\u0000";
    const std::string invites = "/api/groups/" + group_id + "/invite-codes";
    const std::string profession = "/api/admin/professions/e2e-texte";
    const std::string detail = "/api/professions/e2e-texte";
    // field is the path the error message must name; read is the GET that would show the write had
    // it gone through.
    struct Case {
        std::string method, target, body, field, read;
    };
    // Nested values are named by their full path, such as dialog.nodes.a.choices[0].text, but a
    // NUL in a key of reward is reported as reward alone. In the batch case the first label is
    // good and the second is not, so the unchanged list also shows that no part of a batch is
    // stored.
    const std::vector<Case> cases = {
        {"POST", "/api/groups", R"({"name":"nul)" + nul + R"(tail"})", "name", "/api/groups"},
        {"POST", invites, R"({"kind":"individual","label":"Platz)" + nul + R"("})", "label", invites},
        {"POST", invites, R"({"kind":"individual","expires_at":"2030-01-01T00:00:00Z)" + nul + R"("})", "expires_at",
         invites},
        {"POST", invites + "/batch", R"({"count":2,"labels":["gut","b)" + nul + R"("]})", "labels[1]", invites},
        {"PATCH", "/api/invite-codes/" + seat, R"({"label":")" + nul + R"("})", "label", invites},
        {"POST", "/api/admin/users", R"({"username":"neu)" + nul + R"(","password":"Passwort-123","role":"teacher"})",
         "username", "/api/admin/users"},
        {"PUT", profession, with(kProfession, "Gärtnerin", "Gärt" + nul + "nerin"), "title", detail},
        {"PUT", profession, with(kProfession, "Blatt", nul), "reward.abzeichen", detail},
        {"PUT", profession, with(kProfession, "\"abzeichen\"", "\"ab" + nul + "\""), "reward", detail},
        {"PUT", profession, with(kProfession, "Hallo", "Hal" + nul + "lo"), "dialog.nodes.a.text", detail},
        {"PUT", profession, with(kProfession, "Tschüss", nul), "dialog.nodes.a.choices[0].text", detail},
        {"PUT", "/api/admin/assessment/questionnaire", with(questionnaire, "\"text\":\"", "\"text\":\"" + nul),
         "items[0].text", "/api/admin/assessment/questionnaire"},
        {"PUT", "/api/admin/ai/settings", with(settings, "openai", "openai" + nul), "provider",
         "/api/admin/ai/settings"},
        {"PUT", "/api/admin/ai/settings", with(settings, "9\"", "9" + nul + "\""), "base_url",
         "/api/admin/ai/settings"},
        {"PUT", "/api/admin/ai/settings", with(settings, "\"m\"", "\"m" + nul + "\""), "model",
         "/api/admin/ai/settings"},
        {"PUT", "/api/admin/ai/settings", with(settings, "nett", "nett" + nul), "system_prompt",
         "/api/admin/ai/settings"},
        {"PUT", "/api/admin/ai/settings", with(settings, "}", R"(,"api_key":"sk-)" + nul + R"("})"), "api_key",
         "/api/admin/ai/settings"},
    };
    // The state is read anew for each case, so a write that slipped through fails its own case and
    // not the ones after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        const auto before = server().get(c.read, bearer(admin()));
        // Without this check, two identical error answers would pass as unchanged state.
        ASSERT_EQ(before.status, 200u) << before.body;
        // The whole body is compared. For the batch case it is {"error":"labels[1] must not
        // contain NUL (U+0000)"}.
        expect_error(send(c.method, c.target, c.body), 400, c.field + " must not contain NUL (U+0000)");
        EXPECT_EQ(server().get(c.read, bearer(admin())).body, before.body);
    }

    // A code with U+0000 in the path is no code, not even the one it starts
    // with.
    const auto codes = server().get(invites, bearer(admin())).body;
    // The label is valid and the seat exists, so only the %00 after the code can cause the 404.
    expect_error(send("PATCH", "/api/invite-codes/" + seat + "%00", R"({"label":"neu"})"), 404,
                 "invite code not found");
    expect_error(send("POST", "/api/invite-codes/" + seat + "%00/revoke", ""), 404, "invite code not found");
    EXPECT_EQ(server().get(invites, bearer(admin())).body, codes);

    // A pupil's nickname: refused before the seat is taken.
    const auto before = server().get(invites, bearer(admin())).body;
    // Sent without a bearer header; the code is the real one of the seat made above, so the
    // nickname is the only thing to refuse.
    auto redeem =
        server().post_json("/api/auth/redeem", R"({"code":")" + seat + R"(","nickname":"Kim)" + nul + R"("})");
    expect_error(redeem, 400, "nickname must not contain NUL (U+0000)");
    EXPECT_EQ(server().get(invites, bearer(admin())).body, before);
}

// A slug or id with U+0000 in the path names nothing, not even the row whose
// key it starts with: PostgreSQL would look it up cut at the NUL and read,
// change or delete that row.
TEST_P(StoredTexts, AKeyWithNulInThePathNamesNothing) {
    // Each test gets a new fixture, so this one makes its own group and profession.
    start();
    auto group = server().post_json("/api/groups", R"({"name":"Klasse 8"})", bearer(admin()));
    ASSERT_EQ(group.status, 200u) << group.body;
    const std::string group_id = str(parse(group), "id");
    ASSERT_EQ(send("PUT", "/api/admin/professions/e2e-texte", kProfession).status, 200u);
    const std::string invites = "/api/groups/" + group_id + "/invite-codes";
    // Bodies of these reads are kept by index and compared again once all requests are done.
    const std::vector<std::string> reads = {"/api/professions/e2e-texte", "/api/groups", invites};
    std::vector<std::string> before;
    for (const auto& read : reads) before.push_back(server().get(read, bearer(admin())).body);

    // Decoded, the key is the real id, then NUL, then x. A lookup cut at the NUL would find the
    // group just made.
    const std::string group_nul = "/api/groups/" + group_id + "%00x";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET", "/api/professions/e2e-texte%00x"},
        {"GET", "/api/professions/e2e-texte%00x/media/logo"},
        {"DELETE", "/api/admin/professions/e2e-texte%00x"},
        {"DELETE", "/api/admin/professions/e2e-texte%00x/media/logo"},
        {"GET", group_nul + "/invite-codes"},
        {"POST", group_nul + "/invite-codes/batch"},
        {"POST", group_nul + "/class-code/regenerate"},
    };
    for (const auto& [method, target] : cases) {
        SCOPED_TRACE(method + " " + target);
        // POST carries a valid batch body, so a 404 cannot be blamed on the count; GET and DELETE
        // send none.
        const auto res = send(method, target, method == "POST" ? R"({"count":1})" : "");
        EXPECT_EQ(res.status, 404u) << res.body;
    }
    // One comparison after all the cases; the message names the read that changed.
    for (std::size_t i = 0; i < reads.size(); ++i)
        EXPECT_EQ(server().get(reads[i], bearer(admin())).body, before[i]) << reads[i];
}

// Runs each test once per backend. The parameter is what postgres() compares, and it also becomes
// the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Backends, StoredTexts, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

} // namespace
