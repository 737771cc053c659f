// Orientation as pupils and admins meet it: the questionnaire routes, the
// scoring, the recommendations and the progress export with their statuses,
// texts, JSON forms, check orders and rate limits; the questionnaire's
// seeding at start-up and on demand, and the start-up's refusal of a broken
// seed file. The database-sensitive cases run on SQLite and, when
// TEST_DATABASE_URL is set, on PostgreSQL.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "records/assessment.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "json/yaml.hpp"
#include "support/api.hpp"
#include "support/backend_test.hpp"
#include "support/database.hpp"
#include "support/server.hpp"

using e2e::bearer;
using e2e::Headers;
using e2e::HttpRequest;
using e2e::HttpResponse;
using e2e::json_string;
using e2e::parse;
using e2e::Sql;
using e2e::TestServer;
using velmora::json::Value;
using velmora::records::AssessmentQuestionnaire;

namespace {

namespace fs = std::filesystem;

constexpr const char* kAdminName = "orientation";
constexpr const char* kAdminPassword = "Fragebogen-Admin-7";
constexpr const char* kSecret = "progress-secret";

// Both constants for status 500 and the refusals below are German texts compared byte for byte.
// The 500 text stays generic, so the tests that expect it look for the real cause in the server's
// log instead.
constexpr const char* kServerError = "Auf dem Server ist ein Fehler aufgetreten. Bitte später erneut versuchen.";
// A pupil session on an admin route gets this text, while a signed-in teacher gets kNeedsAdmin.
// Both answer 401, so only the text tells the two refusals apart.
constexpr const char* kAdminsOnly = "Dieser Bereich ist nur für angemeldete Admins.";
constexpr const char* kNeedsAdmin = "Für diesen Bereich sind Admin-Rechte nötig. Dieses Konto hat sie nicht.";
constexpr const char* kNoToken = "missing Authorization bearer token";
constexpr const char* kTooManyScores = "Zu viele Fragebogen-Auswertungen. Bitte in ein paar Minuten erneut versuchen.";
constexpr const char* kTooManyRecommendations =
    "Zu viele Empfehlungsanfragen. Bitte in ein paar Minuten erneut versuchen.";
constexpr const char* kTooManyProgress = "Zu viele Fortschrittsmeldungen. Bitte in ein paar Minuten erneut versuchen.";
// The head of the error chain that a failed start prints to stderr. It holds three line breaks,
// which together with the final one make the four counted in the refusing-trigger case.
constexpr const char* kSeedFailed = "Error: failed to seed assessment questionnaire\n\nCaused by:\n    ";
// Follows kSeedFailed when loading or storing the seed fails at start-up. A stored row that does
// not decode is reported without it, and the HTTP routes answer the bare text.
constexpr const char* kLoadPrefix = "Der Fragebogen konnte nicht geladen werden: ";
// Deliberately stops before the version and item count, so that it can be counted in the log
// whatever was seeded.
constexpr const char* kSeededLine = "INFO velmora::domain::assessment: seeded assessment_questionnaire";

// An ApiError answer: the status, exactly {"error": text}, the JSON type.
void expect_json_error(const HttpResponse& res, unsigned status, const std::string& text, int line) {
    // The caller's line is passed on so that a failure points at the EXPECT_ERROR in the test and
    // not at this helper.
    e2e::expect_error(res, status, text, line);
    EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
}
#define EXPECT_ERROR(res, status, text) expect_json_error(res, status, text, __LINE__)

// A refusal of the JSON body reader: plain text, before any guard.
void expect_body_refusal(const HttpResponse& res, unsigned status, const std::string& text, int line) {
    // The helper is shared by many checks, so the trace adds the calling line to each failure
    // reported below.
    SCOPED_TRACE("checked at line " + std::to_string(line));
    EXPECT_EQ(res.status, status) << res.body;
    // Compared as a prefix: some callers give just the stable start of a message and leave out the
    // parser's detail after it.
    EXPECT_EQ(res.body.rfind(text, 0), 0u) << res.body;
    // Tells the two kinds of refusal apart: a guard or rule refusal comes wrapped in an error
    // object, a body reader refusal must not.
    EXPECT_EQ(res.body.find("{\"error\""), std::string::npos) << res.body;
}
#define EXPECT_BODY_REFUSAL(res, status, text) expect_body_refusal(res, status, text, __LINE__)

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Moves on by one character after each hit, so overlapping matches would count too. The needles
// used here are log lines and a line break, for which that makes no difference.
std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

std::string hex(const unsigned char* data, unsigned len) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The high half of each byte comes first, giving two lower-case digits per byte. The comma
    // keeps both appends inside the one-statement loop.
    for (unsigned i = 0; i < len; ++i) out += digits[data[i] >> 4], out += digits[data[i] & 15];
    return out;
}

// Independent of the server's own code: OpenSSL's one-shot functions over
// the exact bytes.
std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // The call sets len to 32 for SHA-256, so the result has 64 digits although the buffer has
    // room for the largest digest OpenSSL knows.
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return hex(md, len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // The message is taken as given. For the progress signature the caller passes the digest's
    // hexadecimal text, not its raw bytes.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), md, &len);
    return hex(md, len);
}

fs::path shipped_content() { return fs::path(VELMORA_SOURCE_DIR) / "content"; }

// The questionnaire the sample content seeds, as the server writes it.
AssessmentQuestionnaire shipped_questionnaire() {
    // Opened as binary so that the bytes reach the parser unchanged on any platform.
    std::ifstream in(shipped_content() / "assessment" / "riasec_v1.yaml", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto value = velmora::json::parse_yaml(text);
    EXPECT_TRUE(value.has_value());
    // Goes through the same record type and reader as the server's JSON, so that to_json of the
    // result can be compared with a response body byte for byte.
    auto q = velmora::json::read_value<AssessmentQuestionnaire>(*value);
    EXPECT_TRUE(q.has_value());
    return *q;
}

// Fixes the meaning of the sums arrays below: position 0 is R, position 5 is C. seed_yaml cycles
// through the same order.
constexpr std::array<char, 6> kLetters{'R', 'I', 'A', 'S', 'E', 'C'};

// Answers that add up to the given sum per letter, every item answered
// within the questionnaire's scale.
std::string answers_json(const AssessmentQuestionnaire& q, std::array<int, 6> sums) {
    // Spends each letter's sum greedily, giving early items as much as the scale allows. On a
    // scale of 1 to 5 a sum of 45 over ten items becomes eight fives, a 4 and a 1. The sum must
    // lie between ten times the minimum and ten times the maximum, and each item must carry one of
    // the six letters, because the lookup loop below stops only on a match.
    std::array<int, 6> left{};
    std::array<int, 6> items_left{};
    for (std::size_t l = 0; l < 6; ++l) left[l] = sums[l];
    // Counting comes first because the amount to hold back for an item depends on how many items
    // of its letter still follow.
    for (const auto& item : q.items)
        for (std::size_t l = 0; l < 6; ++l)
            if (item.dimension == static_cast<char32_t>(kLetters[l])) ++items_left[l];
    std::string out = "{";
    for (const auto& item : q.items) {
        std::size_t l = 0;
        while (item.dimension != static_cast<char32_t>(kLetters[l])) ++l;
        // Taken off before the value is chosen, so the count covers the later items and not the
        // current one. For the last item it is 0 and the whole remainder goes there.
        --items_left[l];
        // Leave at least the minimum for each later item of the letter.
        int v = std::min(q.scale.max, left[l] - items_left[l] * q.scale.min);
        left[l] -= v;
        if (out.size() > 1) out += ",";
        out += json_string(item.id) + ":" + std::to_string(v);
    }
    return out + "}";
}

std::string score_body(const AssessmentQuestionnaire& q, std::array<int, 6> sums,
                       std::optional<std::string> version = std::nullopt) {
    // The version key is left out altogether unless one is given. An empty string still counts as
    // given, which the version checks rely on.
    std::string body = "{\"answers\":" + answers_json(q, sums);
    if (version) body += ",\"version\":" + json_string(*version);
    return body + "}";
}

// The worked example's profile with or without the competence part.
const std::string kExampleRiasec = R"({"version":"riasec-v1","raw":{"R":40,"I":30,"A":10,"S":5,"E":15,"C":25},)"
                                   R"("scores":{"R":80,"I":60,"A":20,"S":10,"E":30,"C":50},"type_code":"RIC",)"
                                   R"("undifferentiated":false,"message":null})";
const std::string kExampleCompetence = R"({"scores":{"Mathematik":70,"problemlösung":90,"kommunikation":40}})";

// The backend with the bootstrap admin, the sample content and a signing
// secret.
class Orientation : public e2e::BackendTest {
protected:
    // The signing secret given here is the one the progress test uses to recompute signatures.
    // Tests that want an empty catalogue override RUN_SEED when they start the server.
    Orientation() : BackendTest({kAdminName, kAdminPassword, "1", kSecret, "klasse-o", "ORIENT23"}) {}

    HttpResponse put_questionnaire(const std::string& body, const Headers& headers) {
        // Works on a copy of the caller's headers and always adds the JSON content type. The check
        // for 415 therefore has to build its request by hand.
        Headers h = headers;
        h.emplace_back("Content-Type", "application/json");
        return server().request(HttpRequest{"PUT", "/api/admin/assessment/questionnaire", std::move(h), body});
    }

    AssessmentQuestionnaire current_questionnaire(const std::string& token) {
        auto res = server().get("/api/assessment/questionnaire", bearer(token));
        EXPECT_EQ(res.status, 200u) << res.body;
        auto q = velmora::json::read_body<AssessmentQuestionnaire>(res.body);
        EXPECT_TRUE(q.has_value()) << res.body;
        return q ? *q : AssessmentQuestionnaire{};
    }
};

} // namespace

TEST_P(Orientation, QuestionnaireRoutes) {
    // Runs from reading to writing: who may read each path, which refusals come before the guard,
    // which rules a new questionnaire must meet, and finally a real replacement whose effect on
    // reads, the database and scoring is checked.
    start();
    const std::string shipped = velmora::json::to_json(shipped_questionnaire());
    // Checks the expectation itself before it is used, since the later comparisons would say
    // little if the sample file held something else.
    ASSERT_EQ(shipped.rfind("{\"version\":\"riasec-v1\",\"title\":", 0), 0u) << shipped;

    EXPECT_ERROR(server().get("/api/assessment/questionnaire"), 401, kNoToken);
    EXPECT_ERROR(server().get("/api/admin/assessment/questionnaire"), 401, kNoToken);
    const std::string kid = pupil();
    auto public_read = server().get("/api/assessment/questionnaire", bearer(kid));
    EXPECT_EQ(public_read.status, 200u);
    EXPECT_EQ(public_read.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(public_read.body, shipped);
    EXPECT_ERROR(server().get("/api/admin/assessment/questionnaire", bearer(kid)), 401, kAdminsOnly);
    auto admin_read = server().get("/api/admin/assessment/questionnaire", bearer(admin()));
    EXPECT_EQ(admin_read.status, 200u);
    EXPECT_EQ(admin_read.body, shipped);

    // A teacher reads the public path only.
    auto created = server().post_json("/api/admin/users",
                                      R"({"username":"lehrerin","password":"Lehrkraft-Passwort-9","role":"teacher"})",
                                      bearer(admin()));
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::string teacher = login("lehrerin", "Lehrkraft-Passwort-9");
    EXPECT_EQ(server().get("/api/assessment/questionnaire", bearer(teacher)).status, 200u);
    EXPECT_ERROR(server().get("/api/admin/assessment/questionnaire", bearer(teacher)), 401, kNeedsAdmin);
    // The path exists for reading and replacing, so another method answers 405 even to an admin.
    EXPECT_EQ(server().request(HttpRequest{"POST", "/api/admin/assessment/questionnaire", bearer(admin()), ""}).status,
              405u);

    // The body reader answers before the guard, even without a session.
    EXPECT_BODY_REFUSAL(put_questionnaire(R"({"version":1})", {}), 422,
                        "Failed to deserialize the JSON body into the target type: version: invalid type: integer `1`, "
                        "expected a string at line 1 column 12");
    // Broken syntax gives 400, while well-formed JSON of the wrong type gives 422. The pupil's
    // session would be refused by the guard, so this answer shows that the reader ran first.
    EXPECT_BODY_REFUSAL(put_questionnaire(R"({"version":)", bearer(kid)), 400,
                        "Failed to parse the request body as JSON: ");
    // Sent without a content type header, with an admin session and a valid body, so that nothing
    // but the header can be the reason for the refusal.
    EXPECT_BODY_REFUSAL(
        server().request(HttpRequest{"PUT", "/api/admin/assessment/questionnaire", bearer(admin()), shipped}), 415,
        "Expected request with `Content-Type: application/json`");
    EXPECT_ERROR(put_questionnaire(shipped, {}), 401, kNoToken);
    EXPECT_ERROR(put_questionnaire(shipped, bearer(kid)), 401, kAdminsOnly);
    EXPECT_ERROR(put_questionnaire(shipped, bearer(teacher)), 401, kNeedsAdmin);
    // One byte more than 1 MiB. Unlike the other body refusals this one comes as a JSON error
    // object. The body is only spaces, so the size is judged ahead of the syntax.
    EXPECT_ERROR(put_questionnaire(std::string(1'048'577, ' '), bearer(admin())), 413, "Die Anfrage ist zu groß.");

    // Rule violations answer their rule text and change nothing.
    auto q = shipped_questionnaire();
    auto short_q = q;
    short_q.items.pop_back();
    EXPECT_ERROR(put_questionnaire(velmora::json::to_json(short_q), bearer(admin())), 400, "expected 60 items, got 59");
    // The count stays at 60, so the item count rule passes and the letter rule is the one that
    // answers, naming the item.
    auto odd = q;
    odd.items[3].dimension = U'X';
    EXPECT_ERROR(put_questionnaire(velmora::json::to_json(odd), bearer(admin())), 400,
                 "invalid dimension on " + odd.items[3].id);
    auto lopsided = q;
    for (auto& item : lopsided.items)
        if (item.dimension == U'I') {
            item.dimension = U'R';
            break;
        }
    EXPECT_ERROR(put_questionnaire(velmora::json::to_json(lopsided), bearer(admin())), 400,
                 "dimension R must have exactly 10 items");
    // Read back after all three refusals, to show that the checks run before anything is stored.
    EXPECT_EQ(server().get("/api/assessment/questionnaire", bearer(kid)).body, shipped);

    // A replacement answers the body as received (an empty description stays
    // empty there) and reads back without description.
    auto next = q;
    // Version, title, description and scale change together, so the reads and the scoring below
    // can be told from the old questionnaire. The items stay as shipped and still meet the rules.
    next.version = "riasec-v2";
    next.title = "Neuer Check";
    next.description = "";
    next.scale = {0, 4, {"nie", "immer"}};
    // The trailing space is sent on purpose. The answer lacks it, which shows that the body is
    // written anew from the decoded value and not echoed.
    auto put = put_questionnaire(velmora::json::to_json(next) + " ", bearer(admin()));
    EXPECT_EQ(put.status, 200u) << put.body;
    EXPECT_EQ(put.body, velmora::json::to_json(next));
    EXPECT_NE(put.body.find("\"description\":\"\""), std::string::npos);
    // Brings the expectation in line with what a read returns: the empty description is dropped
    // there, although the answer to the replacement still showed it.
    next.description.reset();
    EXPECT_EQ(server().get("/api/assessment/questionnaire", bearer(kid)).body, velmora::json::to_json(next));
    // Still one row: the replacement took the place of the old questionnaire and did not add a
    // second version beside it.
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM assessment_questionnaire"), "1");
    EXPECT_EQ(sql().scalar("SELECT description FROM assessment_questionnaire"), "");
    const std::string updated_at = sql().scalar("SELECT updated_at FROM assessment_questionnaire");
    // A UTC time with an explicit +00:00 offset. The fraction may be absent or have three, six or
    // nine digits.
    EXPECT_TRUE(
        std::regex_match(updated_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << updated_at;

    // Scoring now names the new version and uses the new scale.
    auto scored = server().post_json("/api/assessment/score", score_body(next, {10, 10, 10, 10, 10, 40}), bearer(kid));
    EXPECT_EQ(scored.status, 200u) << scored.body;
    EXPECT_EQ(scored.body.rfind("{\"version\":\"riasec-v2\",", 0), 0u) << scored.body;
    // The old version is no longer known after the replacement, and the error text is just the
    // version that was asked for.
    EXPECT_ERROR(server().post_json("/api/assessment/score", score_body(next, {10, 10, 10, 10, 10, 10}, "riasec-v1"),
                                    bearer(kid)),
                 404, "riasec-v1");
}

TEST_P(Orientation, ScoringAnswersAndLimits) {
    // One session's budget of 20 runs through the whole test. The variable accepted counts each
    // request that got past the reader and the guard, including those then answered with 400 or
    // 404, so a request added in between must be counted too.
    start();
    const auto q = shipped_questionnaire();
    const std::string p1 = pupil();
    const std::string example = score_body(q, {45, 40, 40, 30, 20, 10}, "riasec-v1");

    // Refusals of the body reader and the guard; none of them counts.
    EXPECT_BODY_REFUSAL(server().post_json("/api/assessment/score", R"({"answers":{"r01":"3"}})"), 422,
                        "Failed to deserialize the JSON body into the target type: answers: 'r01' must be a number at "
                        "line 1 column 22");
    EXPECT_BODY_REFUSAL(server().request(HttpRequest{"POST", "/api/assessment/score", bearer(p1), example}), 415,
                        "Expected request with `Content-Type: application/json`");
    // Repeated so that a wrongly counted refusal would show: five extra counts would use up the
    // budget early and turn the last requests of the filling loop below into 429.
    for (int i = 0; i < 5; ++i)
        EXPECT_BODY_REFUSAL(server().post_json("/api/assessment/score", R"({"answers":{"r01":2.5}})", bearer(p1)), 422,
                            "Failed to deserialize the JSON body into the target type: answers: 'r01' must be a whole "
                            "number");
    EXPECT_ERROR(server().post_json("/api/assessment/score", example), 401, kNoToken);
    EXPECT_ERROR(server().post_json("/api/assessment/score", example, bearer("vm_unknown")), 401,
                 "Die Sitzung ist abgelaufen. Bitte neu anmelden.");
    // The comma before the closing brace makes this invalid JSON as well, yet the size refusal is
    // the one that answers.
    EXPECT_ERROR(
        server().post_json("/api/assessment/score", "{\"answers\":{}," + std::string(1'048'577, ' ') + "}", bearer(p1)),
        413, "Die Anfrage ist zu groß.");

    // The worked example: exact percentages, type code, key order.
    auto scored = server().post_json("/api/assessment/score", example, bearer(p1));
    ASSERT_EQ(scored.status, 200u) << scored.body;
    EXPECT_EQ(scored.body.rfind("{\"version\":\"riasec-v1\",\"raw\":{", 0), 0u) << scored.body;
    EXPECT_TRUE(scored.body.ends_with(",\"type_code\":\"RIA\",\"undifferentiated\":false,\"message\":null}"))
        << scored.body;
    // The value 60.000004 is what 30 / 50 x 100 yields in single precision. The test pins it on
    // purpose, so computing in double precision or rounding the result would change the answer and
    // fail here.
    for (const char* entry : {"\"R\":90.0", "\"I\":80.0", "\"A\":80.0", "\"S\":60.000004", "\"E\":40.0", "\"C\":20.0",
                              "\"R\":45", "\"I\":40", "\"S\":30", "\"E\":20", "\"C\":10"})
        EXPECT_TRUE(contains(scored.body, entry)) << entry << " in " << scored.body;
    int accepted = 1;

    // Version: exact bytes; a mismatch is reported before the answers.
    for (const char* other : {"RIASEC-V1", "riasec-v1 ", ""}) {
        // Differing case, a trailing space and an empty string each count as another version. The
        // empty one shows that an empty version is not treated like an absent one.
        EXPECT_ERROR(
            server().post_json("/api/assessment/score", score_body(q, {45, 40, 40, 30, 20, 10}, other), bearer(p1)),
            404, other);
        ++accepted;
    }
    // An empty answers object would also be refused as too few, so the 404 proves that the version
    // is compared first.
    EXPECT_ERROR(server().post_json("/api/assessment/score", R"({"answers":{},"version":"v0"})", bearer(p1)), 404,
                 "v0");
    ++accepted;
    // A null version behaves as if none was given. Equal sums put every letter at 60, so no type
    // code can be formed and the message takes its place.
    auto unversioned = server().post_json(
        "/api/assessment/score", R"({"answers":)" + answers_json(q, {30, 30, 30, 30, 30, 30}) + R"(,"version":null})",
        bearer(p1));
    EXPECT_EQ(unversioned.status, 200u) << unversioned.body;
    EXPECT_TRUE(
        unversioned.body.ends_with(",\"type_code\":null,\"undifferentiated\":true,\"message\":\"Deine Interessen "
                                   "sind breit gestreut \u2014 wir zeigen dir deshalb eine breitere Auswahl.\"}"))
        << unversioned.body;
    ++accepted;

    // Scoring refusals: the first out-of-scale item in questionnaire order
    // wins over too few answers.
    const std::string last = q.items.back().id, first = q.items.front().id, second = q.items[1].id;
    // The JSON names the last item first, but the answer names the second item of the
    // questionnaire. The check therefore walks the questionnaire's items and not the order in
    // which the client sent them.
    EXPECT_ERROR(server().post_json("/api/assessment/score",
                                    "{\"answers\":{" + json_string(last) + ":0," + json_string(second) + ":6}}",
                                    bearer(p1)),
                 400, "answer for `" + second + "` out of scale");
    // The known item is within the scale, so the scale check passes and the number of answers
    // decides. The unknown key x is not reported by name.
    EXPECT_ERROR(
        server().post_json("/api/assessment/score", "{\"answers\":{" + json_string(first) + ":5,\"x\":1}}", bearer(p1)),
        400, "too few answers to score reliably");
    // Makes eight so far: the worked example, four wrong versions, the unversioned request and
    // these two. The loop below sends the remaining twelve.
    accepted += 2;

    // 20 accepted requests per session in 900 s, whatever they answered.
    while (accepted < 20) {
        EXPECT_EQ(server().post_json("/api/assessment/score", example, bearer(p1)).status, 200u);
        ++accepted;
    }
    EXPECT_ERROR(server().post_json("/api/assessment/score", example, bearer(p1)), 429, kTooManyScores);
    // A wrong version would give 404 within the budget. The 429 shows that the limit is applied
    // before the questionnaire's version is looked at.
    EXPECT_ERROR(server().post_json("/api/assessment/score", R"({"answers":{},"version":"v0"})", bearer(p1)), 429,
                 kTooManyScores);
    // The body reader still answers first; another session is not affected.
    EXPECT_BODY_REFUSAL(server().post_json("/api/assessment/score", "{}", bearer(p1)), 422,
                        "Failed to deserialize the JSON body into the target type: missing field `answers`");
    EXPECT_EQ(server().post_json("/api/assessment/score", example, bearer(pupil())).status, 200u);
    EXPECT_EQ(server().post_json("/api/assessment/score", example, bearer(admin())).status, 200u);
}

TEST_P(Orientation, RecommendationsRankTheCatalogue) {
    start();
    // The worked example's profession, beside the sample catalogue.
    sql().exec("INSERT INTO professions (slug, title, description, stats, riasec) VALUES ('aaa-beispiel', "
               "'Beruf A', 'Zum Vergleich', '{\"interest\":[\"technik\",\"digital\"],\"difficulty\":4}', "
               "'{\"code\":\"RIC\"}')");
    const std::string total = sql().scalar("SELECT COUNT(*) FROM professions");
    // More than ten professions are needed so that the check of the default limit further down
    // really cuts the list.
    ASSERT_GT(std::stoi(total), 10) << total;
    const std::string p1 = pupil();
    auto recommend = [&](const std::string& body, const std::string& token) {
        return server().post_json("/api/matching/recommend", body, bearer(token));
    };
    // Asks for 50 entries so that the worked example's profession is not cut off by the default of
    // ten.
    const std::string full = R"({"profile":{"riasec":)" + kExampleRiasec + R"(,"competence":)" + kExampleCompetence +
                             R"(,"school_track":"Realschule"},"limit":50})";

    // Sent without a session, and still answered by the reader, which names the path down to the
    // nested object that lacks the field.
    EXPECT_BODY_REFUSAL(
        server().post_json("/api/matching/recommend", R"({"profile":{"riasec":{"version":"v","raw":{},"scores":{}}}})"),
        422,
        "Failed to deserialize the JSON body into the target type: profile.riasec: missing field `undifferentiated`");
    EXPECT_BODY_REFUSAL(recommend(R"({"profile":{},"limit":-1})", p1), 422,
                        "Failed to deserialize the JSON body into the target type: limit: invalid value: integer `-1`, "
                        "expected usize");
    EXPECT_ERROR(server().post_json("/api/matching/recommend", full), 401, kNoToken);

    auto res = recommend(full, p1);
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(res.body.rfind("[{\"slug\":", 0), 0u) << res.body;
    auto list = parse(res);
    ASSERT_TRUE(list.is_array());
    // The list is bounded by the limit and by the catalogue, whichever is smaller.
    EXPECT_EQ(list.as_array().size(), std::min<std::size_t>(50, std::stoul(total)));
    // Starting at 100 makes the first comparison an upper bound for scores. After that each score
    // must not exceed the one before it, which checks the descending order while allowing ties.
    double previous = 100;
    bool found = false;
    for (const auto& r : list.as_array()) {
        ASSERT_TRUE(r.find("score")->is_number()) << res.body;
        EXPECT_LE(r.find("score")->as_double(), previous);
        previous = r.find("score")->as_double();
        if (r.find("slug")->as_string() == "aaa-beispiel") found = true;
    }
    EXPECT_TRUE(found) << res.body;
    // Keys in declaration order, the worked example's score and reason.
    EXPECT_TRUE(contains(res.body, R"({"slug":"aaa-beispiel","title":"Beruf A","score":85.7,"reason":"Beruf A passt )"
                                   R"(zu dir zu 93 % (RIASEC RIC). Dein Interessenscode: RIC. Deine eingeschätzten )"
                                   R"(Stärken stützen die Empfehlung.","has_booth":false,"riasec_code":"RIC"})"))
        << res.body;
    // Sample professions with a booth say so.
    EXPECT_TRUE(contains(res.body, "\"has_booth\":true")) << res.body;
    int accepted = 1;

    // The RIASEC part alone, at difficulty 4: (0.2 x 0.75 + 0.8 x g) x 100.
    auto riasec_only = recommend(R"({"profile":{"riasec":)" + kExampleRiasec + R"(},"limit":1000})", p1);
    // With 0.75 for the difficulty, 89.3 means that g is about 0.929: 0.2 x 0.75 gives 0.15, and
    // 0.8 x 0.929 adds 0.743. This agrees with the 93 % in the reason text above.
    EXPECT_TRUE(contains(riasec_only.body, R"({"slug":"aaa-beispiel","title":"Beruf A","score":89.3,)"))
        << riasec_only.body;
    // A limit of 0 is raised to one entry and does not empty the list.
    EXPECT_EQ(parse(recommend(R"({"profile":{"riasec":)" + kExampleRiasec + R"(},"limit":0})", p1)).as_array().size(),
              1u);
    // Without a limit the answer holds ten entries.
    EXPECT_EQ(parse(recommend(R"({"profile":{"riasec":)" + kExampleRiasec + R"(}})", p1)).as_array().size(), 10u);
    accepted += 3;
    for (const char* nothing :
         {R"({"profile":{}})", R"({"profile":{"competence":{}}})",
          R"({"profile":{"riasec":{"version":"v","raw":{},"scores":{},"undifferentiated":true}}})"}) {
        // Each of these profiles lacks anything to rank by: no parts at all, an empty competence
        // part, or an undifferentiated profile without scores. The answer is an empty list with
        // status 200, and it uses up budget like any other.
        auto empty = recommend(nothing, p1);
        EXPECT_EQ(empty.status, 200u);
        EXPECT_EQ(empty.body, "[]") << nothing;
        ++accepted;
    }
    // Huge client scores keep every score a number and the answer valid.
    auto huge = recommend(R"({"profile":{"riasec":{"version":"v","raw":{},"scores":{"R":3e36,"I":3e36},)"
                          R"("undifferentiated":false}}})",
                          p1);
    // 3e36 still fits single precision, whose largest value is about 3.4e38, but its square does
    // not, so arithmetic on such scores can reach infinity.
    EXPECT_EQ(huge.status, 200u) << huge.body;
    // The needle includes the comma because riasec_code is the last key of an entry: a null there
    // is followed by a brace and does not match, while a null score would.
    EXPECT_FALSE(contains(huge.body, "null,")) << huge.body;
    EXPECT_TRUE(contains(huge.body, "\"score\":")) << huge.body;
    ++accepted;
    // Two identical requests, identical answers.
    EXPECT_EQ(recommend(full, p1).body, res.body);
    ++accepted;

    // 40 accepted requests per session in 900 s; the 41st is refused before
    // the catalogue is read, so a broken row does not show.
    while (accepted < 40) {
        EXPECT_EQ(recommend(R"({"profile":{}})", p1).status, 200u);
        ++accepted;
    }
    // Replaces the list of interests with a plain string, which the server cannot decode when it
    // reads this row.
    sql().exec("UPDATE professions SET stats = '{\"interest\":\"technik\"}' WHERE slug = 'aaa-beispiel'");
    EXPECT_ERROR(recommend(full, p1), 429, kTooManyRecommendations);
    // Another session meets the broken row: a server error, the cause logged.
    const std::string p2 = pupil();
    // The empty profile would give an empty list, yet the answer is 500: the catalogue is read and
    // decoded before the profile is judged.
    EXPECT_ERROR(recommend(R"({"profile":{}})", p2), 500, kServerError);
    EXPECT_TRUE(contains(server().stdout_text(), "velmora::api::error: request failed status=500 cause="))
        << server().stdout_text();
    // Once the row is gone the same session works again, so the failure came from the data and
    // left nothing behind in the server.
    sql().exec("DELETE FROM professions WHERE slug = 'aaa-beispiel'");
    EXPECT_EQ(recommend(full, p2).status, 200u);
}

TEST_P(Orientation, ProgressExportIsDigestedAndSigned) {
    // The expected digest and signature are computed here from bytes written out by hand, so a
    // change in key order, escaping or null handling on the server shows as a different digest.
    start();
    const std::string p1 = pupil();
    auto submit = [&](const std::string& body, const std::string& token) {
        return server().post_json("/api/progress/submit", body, bearer(token));
    };
    // The same payload spelt with white space, another key order, an
    // unknown key and escapes: its canonical bytes are fixed.
    const std::string spelt =
        "{ \"visited_professions\" : [\"koch\", \"koch\"], \"extra\": {\"a\": [1]},\n \"anonymous_id\": \" J\\u00f6rg "
        "\\/ \\\"x\\\"\", \"completed_career_worlds\": [\"a--b\",\"abc-\"], \"schema_version\": 1 }";
    // Known keys come in a fixed order and the unknown one is dropped. The escaped letter becomes
    // UTF-8, the escaped slash a plain one, and the quotes stay escaped. The leading space and the
    // repeated entry are kept, and the absent exported_at is written as null.
    const std::string canonical =
        "{\"schema_version\":1,\"anonymous_id\":\" J\xc3\xb6rg / \\\"x\\\"\",\"completed_career_worlds\":[\"a--b\","
        "\"abc-\"],\"visited_professions\":[\"koch\",\"koch\"],\"exported_at\":null}";

    EXPECT_BODY_REFUSAL(
        server().post_json("/api/progress/submit",
                           R"({"schema_version":1,"completed_career_worlds":[],"visited_professions":[]})"),
        422, "Failed to deserialize the JSON body into the target type: missing field `anonymous_id`");
    EXPECT_BODY_REFUSAL(submit(R"({"schema_version":-1,"anonymous_id":"a","completed_career_worlds":[],)"
                               R"("visited_professions":[]})",
                               p1),
                        422,
                        "Failed to deserialize the JSON body into the target type: schema_version: invalid value: "
                        "integer `-1`, expected u32");
    // The payload is valid, so this refusal comes from the guard and not from the reader.
    EXPECT_ERROR(server().post_json("/api/progress/submit", spelt), 401, kNoToken);

    auto res = submit(spelt, p1);
    ASSERT_EQ(res.status, 200u) << res.body;
    const std::string digest = sha256_hex(canonical);
    // The key signs the 64 hexadecimal digits as text. Whoever verifies an export must do the
    // same; signing the raw 32 bytes gives another value.
    const std::string signature = hmac_sha256_hex(kSecret, digest);
    // Holds everything up to the signing time, the one part of the answer that the test cannot
    // know beforehand.
    const std::string head = "{\"payload\":" + canonical + ",\"digest\":\"" + digest + "\",\"signature\":\"" +
                             signature + "\",\"signed_at\":\"";
    // Has to stop the test on a mismatch, because the next line cuts the time out by the length of
    // this head.
    ASSERT_EQ(res.body.rfind(head, 0), 0u) << res.body;
    // The two characters taken off at the end are the closing quote and brace.
    const std::string signed_at = res.body.substr(head.size(), res.body.size() - head.size() - 2);
    EXPECT_TRUE(
        std::regex_match(signed_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << signed_at;
    EXPECT_TRUE(res.body.ends_with("\"}"));

    // The compact spelling signs alike; exported_at null and absent are one.
    auto again = submit(canonical, p1);
    ASSERT_EQ(again.status, 200u);
    EXPECT_EQ(again.body.rfind(head, 0), 0u) << again.body;
    int accepted = 2;

    // The bodies also fix the order of the checks. The first has a blank id too, but the schema
    // version answers. The third has a bad slug in both lists, and the one among the career worlds
    // is named. The second uses an ideographic space, which counts as blank, and the last has a
    // time of 41 characters.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"schema_version":2,"anonymous_id":" ","completed_career_worlds":[],"visited_professions":[]})",
         "unsupported schema_version 2"},
        {R"({"schema_version":1,"anonymous_id":"\u3000","completed_career_worlds":[],"visited_professions":[]})",
         "anonymous_id is required"},
        {R"({"schema_version":1,"anonymous_id":"a","completed_career_worlds":["ok","-abc"],"visited_professions":["Abc"]})",
         "invalid slug: -abc"},
        {R"({"schema_version":1,"anonymous_id":"a","completed_career_worlds":[],"visited_professions":["a"],)"
         R"("exported_at":"0123456789012345678901234567890123456789x"})",
         "exported_at too long"},
    };
    for (const auto& [body, text] : refused) {
        EXPECT_ERROR(submit(body, p1), 400, text);
        // Refused payloads use up the budget, because they reached the handler. With the two
        // signed exports this makes six.
        ++accepted;
    }
    // Body-reader refusals do not count; 20 accepted submissions do.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(submit("{", p1).status, 400u);
    while (accepted < 20) {
        EXPECT_EQ(submit(canonical, p1).status, 200u);
        ++accepted;
    }
    EXPECT_ERROR(submit(canonical, p1), 429, kTooManyProgress);
    // This payload would be refused with 400 within the budget, so the limit is applied before the
    // payload's own checks.
    EXPECT_ERROR(submit(refused[0].first, p1), 429, kTooManyProgress);
    EXPECT_EQ(submit(canonical, admin()).status, 200u);
}

TEST_P(Orientation, QuestionnaireIsSeededOnceAtStartAndOnDemand) {
    // A content directory of the test's own holding the shipped seed file.
    const fs::path content = fs::temp_directory_path() / ("velmora-seed-copy-" + std::to_string(::getpid()));
    // The process number in the name keeps test processes running side by side apart. Leftovers of
    // an earlier run are overwritten by the copies below.
    fs::create_directories(content / "assessment");
    const fs::path seed = content / "assessment/riasec_v1.yaml";
    fs::copy_file(shipped_content() / "assessment/riasec_v1.yaml", seed, fs::copy_options::overwrite_existing);
    fs::copy_file(shipped_content() / "assessment_schema.json", content / "assessment_schema.json",
                  fs::copy_options::overwrite_existing);
    // Set on the fixture, so each later start in this test, including the failing ones, uses the
    // same directory.
    env_["CONTENT_DIR"] = content.string();
    start({{"RUN_SEED", "0"}});
    // With RUN_SEED at 0 the catalogue stays empty, yet the questionnaire is seeded and logged:
    // the two seeds do not depend on each other.
    EXPECT_EQ(count_of(server().stdout_text(), std::string(kSeededLine) + " version=riasec-v1 items=60"), 1u)
        << server().stdout_text();
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM assessment_questionnaire"), "1");
    EXPECT_EQ(sql().scalar("SELECT version FROM assessment_questionnaire"), "riasec-v1");
    const std::string shipped = velmora::json::to_json(shipped_questionnaire());

    // An empty catalogue recommends nothing.
    const std::string p1 = pupil();
    auto none =
        server().post_json("/api/matching/recommend", R"({"profile":{"riasec":)" + kExampleRiasec + "}}", bearer(p1));
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(none.body, "[]");

    // A row that has gone is seeded again by the next read, silently.
    sql().exec("DELETE FROM assessment_questionnaire");
    EXPECT_EQ(server().get("/api/assessment/questionnaire", bearer(p1)).body, shipped);
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM assessment_questionnaire"), "1");
    // Still the one line from the start, which is how the test sees that seeding on demand writes
    // no such line.
    EXPECT_EQ(count_of(server().stdout_text(), kSeededLine), 1u);
    // Without the seed file the reads answer its Load text; the scoring too.
    fs::rename(seed, content / "moved.yaml");
    sql().exec("DELETE FROM assessment_questionnaire");
    // The message carries the full path of the seed file, so the path must be joined in the same
    // way as the server does.
    const std::string missing = "read " + seed.string() + ": No such file or directory (os error 2)";
    EXPECT_ERROR(server().get("/api/assessment/questionnaire", bearer(p1)), 400, missing);
    EXPECT_ERROR(server().post_json("/api/assessment/score", R"({"answers":{}})", bearer(p1)), 400, missing);
    // A failed load must leave no row behind, or the next read would find it and not try the file
    // again.
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM assessment_questionnaire"), "0");
    fs::rename(content / "moved.yaml", seed);
    // The admin path seeds on demand as well, once the file is back in its place.
    EXPECT_EQ(server().get("/api/admin/assessment/questionnaire", bearer(admin())).body, shipped);

    // A row that does not decode is the server's fault.
    sql().exec("UPDATE assessment_questionnaire SET items = '{}'");
    // All three routes load the stored row first, so they fail alike and hide the cause. The
    // scoring would otherwise refuse the empty answers with 400.
    EXPECT_ERROR(server().get("/api/assessment/questionnaire", bearer(p1)), 500, kServerError);
    EXPECT_ERROR(server().get("/api/admin/assessment/questionnaire", bearer(admin())), 500, kServerError);
    EXPECT_ERROR(server().post_json("/api/assessment/score", R"({"answers":{}})", bearer(p1)), 500, kServerError);
    EXPECT_TRUE(contains(server().stdout_text(),
                         "velmora::api::error: request failed status=500 cause=invalid type: map, expected a "
                         "sequence"))
        << server().stdout_text();

    // A second start leaves the stored row alone (broken or not) and does
    // not seed: its bootstrap reads the row and stops on it.
    server().interrupt_and_wait();
    // The decoding error follows the chain's head directly, without the load prefix, because here
    // the stored row is at fault and not the seed file.
    auto& broken_start = failed_start();
    EXPECT_EQ(broken_start.stderr_text().rfind(std::string(kSeedFailed) + "invalid type: map, expected a sequence", 0),
              0u)
        << broken_start.stderr_text();

    // An empty list decodes but breaks the rule of 60 items. The start succeeds all the same, so
    // the rules are not applied again to a row already stored.
    sql().exec("UPDATE assessment_questionnaire SET items = '[]'");
    start({{"RUN_SEED", "0"}});
    EXPECT_EQ(count_of(server().stdout_text(), kSeededLine), 0u) << server().stdout_text();
    EXPECT_EQ(sql().scalar("SELECT version FROM assessment_questionnaire"), "riasec-v1");

    // Writes that fail (a refusing trigger): on demand and on replacement a
    // server error with the cause in the log, at start-up the chain.
    if (postgres())
        sql().exec("CREATE FUNCTION refuse_questionnaire() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                   "'questionnaire is read-only'; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT OR "
                   "UPDATE ON assessment_questionnaire FOR EACH ROW EXECUTE FUNCTION refuse_questionnaire()");
    else
        sql().exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON assessment_questionnaire BEGIN SELECT "
                   "RAISE(ABORT, 'questionnaire is read-only'); END; CREATE TRIGGER refuse_update BEFORE UPDATE ON "
                   "assessment_questionnaire BEGIN SELECT RAISE(ABORT, 'questionnaire is read-only'); END");
    EXPECT_ERROR(put_questionnaire(shipped, bearer(admin())), 500, kServerError);
    // Removing the row forces the next reads to insert it again, which the trigger then refuses.
    sql().exec("DELETE FROM assessment_questionnaire");
    const std::string p2 = pupil();
    EXPECT_ERROR(server().get("/api/assessment/questionnaire", bearer(p2)), 500, kServerError);
    EXPECT_ERROR(server().post_json("/api/assessment/score", R"({"answers":{}})", bearer(p2)), 500, kServerError);
    const std::string log = server().stdout_text();
    // At least one line each for the replacement, the read and the scoring.
    EXPECT_GE(count_of(log, "request failed status=500 cause="), 3u) << log;
    EXPECT_TRUE(contains(log, "questionnaire is read-only")) << log;
    server().interrupt_and_wait();

    auto& refused_start = failed_start();
    const std::string err = refused_start.stderr_text();
    // Unlike a stored row that does not decode, a refused write does carry the load prefix.
    EXPECT_EQ(err.rfind(std::string(kSeedFailed) + kLoadPrefix, 0), 0u) << err;
    EXPECT_TRUE(contains(err, "questionnaire is read-only")) << err;
    EXPECT_EQ(count_of(err, "\n"), 4u) << err; // the database's text is one line
    EXPECT_FALSE(contains(refused_start.stdout_text(), kSeededLine));
    fs::remove_all(content);
}

// RUN_SEED unset: on PostgreSQL no content seed, on SQLite one that never
// comes; either way the questionnaire step stops the first start.
TEST_P(Orientation, FirstStartNeedsTheSeedFileWhateverTheContentSeed) {
    // The directory exists but holds no files, so the start fails on the questionnaire's seed file
    // and not on the content directory itself.
    const fs::path empty = fs::temp_directory_path() / ("velmora-no-content-" + std::to_string(::getpid()));
    fs::create_directories(empty);
    // Works on a copy and starts its own server, because the fixture's usual start expects one
    // that comes up.
    TestServer::Env env = env_;
    env["CONTENT_DIR"] = empty.string();
    env.erase("RUN_SEED");
    // Waiting for the server to listen would make no sense, as the process is expected to end
    // before that.
    TestServer first(env, /*wait_listening=*/false);
    EXPECT_EQ(first.wait_exit(), 1);
    EXPECT_EQ(first.stderr_text(), std::string(kSeedFailed) + kLoadPrefix + "read " +
                                       (empty / "assessment/riasec_v1.yaml").string() +
                                       ": No such file or directory (os error 2)\n");
    fs::remove_all(empty);
}

INSTANTIATE_TEST_SUITE_P(Backends, Orientation, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// Unsigned exports (SQLite without a secret) and every way the seed file can
// stop a first start.

TEST(OrientationSqlite, ProgressWithoutSecretIsDigestOnly) {
    // Set up without the fixture because that always passes a signing secret. The login is done by
    // hand for the same reason.
    TestServer server(TestServer::Env{
        {"RUN_SEED", "0"}, {"BOOTSTRAP_ADMIN_USERNAME", kAdminName}, {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword}});
    auto login = server.post_json("/api/auth/login", "{\"username\":\"" + std::string(kAdminName) +
                                                         "\",\"password\":\"" + kAdminPassword + "\"}");
    ASSERT_EQ(login.status, 200u);
    const std::string token = parse(login).find("token")->as_string();
    // Already written in canonical form, so it serves both as the request and as the expected
    // payload. The digest is present even without a secret; the signature and its time are both
    // null.
    const std::string canonical = R"({"schema_version":1,"anonymous_id":"abc","completed_career_worlds":[],)"
                                  R"("visited_professions":[],"exported_at":"2026-03-01"})";
    auto res = server.post_json("/api/progress/submit", canonical, bearer(token));
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "{\"payload\":" + canonical + ",\"digest\":\"" + sha256_hex(canonical) +
                            "\",\"signature\":null,\"signed_at\":null}");
}

// One row of the table below. The test lets arrange fill an empty content directory, starts a
// server on it and compares the whole of stderr with a text built from step and text. The name
// also becomes part of the directory and of the test's name.
struct SeedFailure {
    const char* name;
    std::function<void(const fs::path& content)> arrange;
    std::string text; // after "<step> <seed path>: ", or the whole text after '='
    const char* step;
    // Off by default; one case turns the content seed on to show that the outcome stays the same.
    const char* run_seed = "0";
};
// Found by GoogleTest through the parameter's type. Without it a failing case would be printed as
// raw bytes.
void PrintTo(const SeedFailure& c, std::ostream* os) { *os << c.name; }

// A seed file of 60 items, ten per letter, which `edit` may change.
std::string seed_yaml(const std::function<void(std::string& dimension, int index)>& edit = nullptr) {
    // Meets all rules as it stands, so a case that edits one thing can expect exactly one error.
    std::string y =
        "version: seed-test\ntitle: Test\ndescription:\nscale:\n  min: 1\n  max: 5\n  labels: [a, b]\nitems:\n";
    for (int i = 0; i < 60; ++i) {
        // The letters repeat every six items, which gives ten of each. The index therefore tells
        // the letter: items 1, 7 and 13 are all I.
        std::string dim(1, kLetters[i % 6]);
        if (edit) edit(dim, i);
        y += "  - id: q" + std::to_string(i) + "\n    dimension: \"" + dim + "\"\n    text: Aussage\n";
    }
    return y;
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// server starts.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

class SeedFailureTest : public ::testing::TestWithParam<SeedFailure> {};

TEST_P(SeedFailureTest, StopsTheFirstStartWithTheChain) {
    const auto& c = GetParam();
    const fs::path content = fs::temp_directory_path() / ("velmora-seed-" + std::to_string(::getpid()) + "-" + c.name);
    // Clears what an aborted earlier run may have left, since the Missing cases depend on the file
    // not being there.
    fs::remove_all(content);
    fs::create_directories(content / "assessment");
    c.arrange(content);
    TestServer server(TestServer::Env{{"CONTENT_DIR", content.string()}, {"RUN_SEED", c.run_seed}},
                      /*wait_listening=*/false);
    EXPECT_EQ(server.wait_exit(), 1);
    const fs::path seed = content / "assessment/riasec_v1.yaml";
    // A text starting with an equals sign is a rule violation, which names no file and follows the
    // prefix as it is. Other texts get the step and path in front, as in "read <path>: No such
    // file or directory (os error 2)". The inner parentheses are needed because two plain C
    // strings cannot be added.
    const std::string detail =
        c.text.starts_with("=") ? c.text.substr(1) : c.step + (" " + seed.string()) + ": " + c.text;
    EXPECT_EQ(server.stderr_text(), std::string(kSeedFailed) + kLoadPrefix + detail + "\n");
    // The process must give up before it accepts connections, and the case with the content seed
    // turned on must not report that seed as complete either.
    EXPECT_FALSE(contains(server.stdout_text(), " listening "));
    EXPECT_FALSE(contains(server.stdout_text(), "seed complete"));
    fs::remove_all(content);
}

// The cases follow the file through its stages: reading it as UTF-8, parsing the YAML, checking it
// against the schema, decoding it, and applying the questionnaire's own rules. The rule cases come
// without a schema file and still reach the rules, so the schema is optional.
INSTANTIATE_TEST_SUITE_P(
    OrientationSqlite, SeedFailureTest,
    ::testing::Values(
        SeedFailure{"Missing", [](const fs::path&) {}, "No such file or directory (os error 2)", "read"},
        SeedFailure{"MissingWithContentSeed", [](const fs::path&) {}, "No such file or directory (os error 2)", "read",
                    "1"},
        SeedFailure{"Directory", [](const fs::path& d) { fs::create_directory(d / "assessment/riasec_v1.yaml"); },
                    "Is a directory (os error 21)", "read"},
        SeedFailure{"NotUtf8", [](const fs::path& d) { write(d / "assessment/riasec_v1.yaml", "title: \"\xff\"\n"); },
                    "stream did not contain valid UTF-8", "read"},
        SeedFailure{"Yaml", [](const fs::path& d) { write(d / "assessment/riasec_v1.yaml", "version: [unclosed\n"); },
                    "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence", "parse"},
        SeedFailure{"Schema",
                    [](const fs::path& d) {
                        // The questionnaire itself is valid. The refusal comes only from the
                        // schema, which asks for a key that the file does not have.
                        write(d / "assessment/riasec_v1.yaml", seed_yaml());
                        write(d / "assessment_schema.json", R"({"type":"object","required":["kennung"]})");
                    },
                    "(root): missing required property \"kennung\"", "schema validation failed for"},
        SeedFailure{"BrokenSchemaIsSkipped",
                    [](const fs::path& d) {
                        // The schema is not valid JSON, yet the error comes from the later
                        // decoding step, which shows that it was passed over. The two-letter
                        // dimension is there to give that step something to refuse.
                        write(d / "assessment/riasec_v1.yaml", seed_yaml([](std::string& dim, int i) {
                                  if (i == 4) dim = "RI";
                              }));
                        write(d / "assessment_schema.json", "{ not json");
                    },
                    "invalid value: string \"RI\", expected a character", "decode"},
        SeedFailure{"TooFewItems",
                    [](const fs::path& d) {
                        std::string y = seed_yaml();
                        // Cuts off the last item, leaving 59.
                        write(d / "assessment/riasec_v1.yaml", y.substr(0, y.rfind("  - id:")));
                    },
                    "=expected 60 items, got 59", ""},
        SeedFailure{"LowerCaseDimension",
                    [](const fs::path& d) {
                        // Item 7 would be an I. The lower-case letter decodes as a character and
                        // is refused only by the rules, so letters are compared with regard to
                        // case.
                        write(d / "assessment/riasec_v1.yaml", seed_yaml([](std::string& dim, int i) {
                                  if (i == 7) dim = "i";
                              }));
                    },
                    "=invalid dimension on q7", ""},
        SeedFailure{"ElevenOfOneLetter",
                    [](const fs::path& d) {
                        // Item 13 would be an I, so there are now eleven R and nine I. As with the
                        // replacement by an admin, the answer names R.
                        write(d / "assessment/riasec_v1.yaml", seed_yaml([](std::string& dim, int i) {
                                  if (i == 13) dim = "R";
                              }));
                    },
                    "=dimension R must have exactly 10 items", ""}),
    [](const auto& info) { return std::string(info.param.name); });
