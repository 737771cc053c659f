// Orientation records: questionnaire (body, seed value, stored columns),
// scoring with the whole-number maps, matching, the progress export's
// digested bytes and the AI advice records.

#include <gtest/gtest.h>

#include <string>

#include "domain/ai_advice.hpp"
#include "records/assessment.hpp"
#include "domain/matching.hpp"
#include "domain/progress.hpp"
#include "json/reader.hpp"

namespace json = velmora::json;
using namespace velmora::records;
using namespace velmora::domain::matching;
using namespace velmora::domain::progress;
using namespace velmora::domain::ai_advice;

namespace {

// Turns a read into one comparable string: the refusal text, or "<ok>". A body accepted by mistake
// then shows up as a plain mismatch against the expected message.
template <class T> std::string body_error(std::string_view text) {
    auto r = json::read_body<T>(text);
    return r ? "<ok>" : r.error().text();
}

// Used both inside request bodies and as the text of a stored column. Its spacing and key order
// match the writer's output.
const std::string scale = R"({"min":1,"max":5,"labels":["nein","ja"]})";

TEST(Questionnaire, BodyShapesAndWriting) {
    auto q =
        json::read_body<AssessmentQuestionnaire>(R"({"version":"v1","title":"T","scale":)" + scale +
                                                 R"(,"items":[{"id":"q1","dimension":"R","text":"?"}],"updated_at":1})")
            .value();
    EXPECT_FALSE(q.description);
    // The missing description is written as null instead of being omitted, and the unknown
    // updated_at key does not come back.
    EXPECT_EQ(questionnaire_to_json(q),
              R"({"version":"v1","title":"T","description":null,"scale":{"min":1,"max":5,"labels":["nein","ja"]},)"
              R"("items":[{"id":"q1","dimension":"R","text":"?"}]})");
    EXPECT_EQ(assessment_scale_to_json(q.scale), R"({"min":1,"max":5,"labels":["nein","ja"]})");
    EXPECT_EQ(assessment_items_to_json({}), "[]");

    // A repeated record field is refused as soon as its second key ends, at column 24. In the
    // array form, two elements give "invalid length 3": description at index 2 may be left out, so
    // the first required element missing is scale at index 3. A dimension must be exactly one
    // character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"version":"v","version":"w"})", "duplicate field `version` at line 1 column 24"},
        {R"(["v","t"])",
         "invalid length 3, expected struct AssessmentQuestionnaire with 5 elements at line 1 column 9"},
        {R"({"version":"v","title":"t","scale":{"min":1.0,"max":2,"labels":[]},"items":[]})",
         "scale.min: invalid type: floating point `1.0`, expected i32 at line 1 column 45"},
        {R"({"version":"v","title":"t","scale":{"min":-1,"max":2147483648,"labels":[]},"items":[]})",
         "scale.max: invalid value: integer `2147483648`, expected i32 at line 1 column 61"},
        {R"({"version":"v","title":"t","scale":{"min":1,"max":2,"labels":[]},"items":[{"id":"a","dimension":"RI","text":"x"}]})",
         "items[0].dimension: invalid value: string \"RI\", expected a character at line 1 column 100"},
        {R"({"version":"v","title":"t","items":[]})", "missing field `scale` at line 1 column 38"},
    };
    for (auto& [b, text] : cases) EXPECT_EQ(body_error<AssessmentQuestionnaire>(b), text) << b;
    auto empty_desc = json::read_body<AssessmentQuestionnaire>(
        R"({"version":"v","title":"t","description":"","scale":)" + scale + R"(,"items":[]})");
    // From a body an empty description stays an empty string, distinct from an absent one. Stored
    // columns treat it differently.
    EXPECT_EQ(empty_desc->description, "");
}

TEST(Questionnaire, StoredColumns) {
    // The description column is plain text with no null of its own, so an empty one reads back as
    // absent.
    auto q = questionnaire_from_text_columns("v", "t", "", scale, R"([{"id":"q","dimension":"é","text":"x"}])").value();
    EXPECT_FALSE(q.description);
    // The dimension is counted in characters, not bytes: é takes two bytes in UTF-8 and still
    // passes as one.
    EXPECT_EQ(q.items.at(0).dimension, U'\u00e9');
    EXPECT_EQ(questionnaire_from_text_columns("v", "t", "d", scale, "[]")->description, "d");
    auto bad_items = questionnaire_from_text_columns("v", "t", "", scale, "{}");
    // The wrong type is seen before anything is consumed, hence column 0.
    EXPECT_EQ(bad_items.error().text(), "invalid type: map, expected a sequence at line 1 column 0");
    // Both columns are bad here. Getting the scale error shows that scale is read first and that
    // its failure ends the read.
    auto bad_scale = questionnaire_from_text_columns("v", "t", "", "{}", "nonsense");
    EXPECT_EQ(bad_scale.error().text(), "missing field `min` at line 1 column 2");
    // These columns arrive already parsed, so the same refusal as for "{}" above has no line and
    // column.
    auto pg = questionnaire_from_json_columns("v", "t", "", json::parse_value(scale).value(),
                                              json::parse_value("{}").value());
    EXPECT_EQ(pg.error().text(), "invalid type: map, expected a sequence");
    // Storing and reading back gives an equal record only because q has no description, which is
    // passed here as the empty text.
    auto stored = questionnaire_from_text_columns("v", "t", "", assessment_scale_to_json(q.scale),
                                                  assessment_items_to_json(q.items));
    EXPECT_EQ(stored.value(), q);
}

TEST(ScoreRequest, WholeNumberMap) {
    struct C {
        std::string answers;
        // An empty error means that the case must be accepted and q1 compared; otherwise q1 is not
        // used.
        std::string error;
        int q1 = 0;
    };
    // Numbers with a zero fraction are accepted in any spelling, and those beyond the int range
    // are clamped, so 1e12 becomes 2147483647. The double just above 1 is cut to 1, but
    // 0.9999999999999999 is refused, not rounded up. Values are judged after the whole map is
    // read: a later 3 replaces an earlier "x", and the position is that of the map's closing
    // brace. A syntax error stops at once, with the key in its path.
    const std::vector<C> cases = {
        {R"({"q1":3})", "", 3},
        {R"({"q1":4.0})", "", 4},
        {R"({"q1":1e2})", "", 100},
        {R"({"q1":1e12})", "", 2147483647},
        {R"({"q1":-1e12})", "", -2147483648},
        {R"({"q1":1.0000000000000002})", "", 1},
        {R"({"q1":-1.0000000000000002})", "", -1},
        {R"({"q1":"x","q1":3})", "", 3},
        {R"({"q1":0.9999999999999999})", "answers: 'q1' must be a whole number at line 1 column 36"},
        {R"({"q1":2.5})", "answers: 'q1' must be a whole number at line 1 column 21"},
        {R"({"q1":"3"})", "answers: 'q1' must be a number at line 1 column 21"},
        {R"({"q1":null})", "answers: 'q1' must be a number at line 1 column 22"},
        {R"({"q1":3,"q1":"x"})", "answers: 'q1' must be a number at line 1 column 28"},
        {"null", "answers: invalid type: null, expected a map at line 1 column 15"},
        {"[]", "answers: invalid type: sequence, expected a map at line 1 column 11"},
        {R"({"q1":[1,})", "answers.q1[1]: expected value at line 1 column 21"},
    };
    for (auto& c : cases) {
        auto r = json::read_body<ScoreRequest>(R"({"answers":)" + c.answers + "}");
        if (c.error.empty()) {
            // The assertion has to come before r is dereferenced, since a refused body holds no
            // record.
            ASSERT_TRUE(r.has_value()) << c.answers << " -> " << r.error().text();
            EXPECT_EQ(r->answers.at("q1"), c.q1) << c.answers;
            EXPECT_FALSE(r->version);
        } else {
            EXPECT_EQ(r ? std::string("<ok>") : r.error().text(), c.error) << c.answers;
        }
    }
    // The missing element is answers, at index 0. Version comes after it and may be left out, so
    // the one-element array below is enough.
    EXPECT_EQ(body_error<ScoreRequest>("[]"),
              "invalid length 0, expected struct ScoreRequest with 2 elements at line 1 column 2");
    EXPECT_TRUE(json::read_body<ScoreRequest>(R"([{}])").has_value());
}

TEST(RiasecProfile, ReadBackAndWrite) {
    auto p =
        json::read_body<RiasecProfile>(R"({"version":"v","raw":{"R":7.0},"scores":{"R":50},"undifferentiated":false})")
            .value();
    // raw holds whole numbers, so 7.0 is read as 7 and written without a fraction. scores holds
    // 32-bit floats, so 50 is written as 50.0.
    EXPECT_EQ(p.raw.at("R"), 7);
    EXPECT_EQ(p.scores.at("R"), 50.0f);
    EXPECT_FALSE(p.type_code);
    EXPECT_EQ(
        riasec_profile_to_json(p),
        R"({"version":"v","raw":{"R":7},"scores":{"R":50.0},"type_code":null,"undifferentiated":false,"message":null})");
    // type_code and message are missing too, but in the object form they may be; only
    // undifferentiated is required.
    EXPECT_EQ(body_error<RiasecProfile>(R"({"version":"v","raw":{},"scores":{}})"),
              "missing field `undifferentiated` at line 1 column 36");
    EXPECT_EQ(
        body_error<MatchProfile>(R"({"riasec":{"version":"v","raw":{"R":1.5},"scores":{},"undifferentiated":true}})"),
        "riasec.raw: 'R' must be a whole number at line 1 column 40");
    EXPECT_EQ(body_error<RiasecProfile>(R"({"version":"v","raw":{},"scores":{"R":null},"undifferentiated":true})"),
              "scores.R: invalid type: null, expected f32 at line 1 column 42");
}

TEST(Matching, RequestShapes) {
    // All parts of the profile are optional, so an empty object is enough, and so is an empty
    // array further down.
    auto r = json::read_body<RecommendRequest>(R"({"profile":{}})").value();
    EXPECT_EQ(r.limit, 10u);
    EXPECT_FALSE(r.profile.riasec || r.profile.competence || r.profile.school_track);
    EXPECT_TRUE(json::read_body<RecommendRequest>(R"({"profile":[]})").has_value());
    auto c =
        json::read_body<RecommendRequest>(R"({"profile":{"competence":{"scores":{"a":80,"a":20,"b":72.5}}},"limit":0})")
            .value();
    EXPECT_EQ(c.profile.competence->scores.at("a"), 20.0f);
    EXPECT_EQ(c.profile.competence->scores.at("b"), 72.5f);
    EXPECT_EQ(c.limit, 0u);
    // The limit is unsigned and strict: -1 is an integer outside the range, while 2.0 is refused
    // for its type despite being whole. This differs from the whole-number maps, which accept 4.0.
    // Numeric strings such as "80" are not converted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"limit":5})", "missing field `profile` at line 1 column 11"},
        {R"({"profile":null})", "profile: invalid type: null, expected struct MatchProfile at line 1 column 15"},
        {R"({"profile":{},"limit":-1})", "limit: invalid value: integer `-1`, expected usize at line 1 column 24"},
        {R"({"profile":{},"limit":2.0})",
         "limit: invalid type: floating point `2.0`, expected usize at line 1 column 25"},
        {R"({"profile":{"competence":{"scores":{"a":"80"}}}})",
         "profile.competence.scores.a: invalid type: string \"80\", expected f32 at line 1 column 44"},
        {R"({"profile":{"competence":{"scores":null}}})",
         "profile.competence.scores: invalid type: null, expected a map at line 1 column 39"},
    };
    for (auto& [b, text] : cases) EXPECT_EQ(body_error<RecommendRequest>(b), text) << b;
    Recommendation rec{"koch", "Koch", 87.5f, "Weil.", true, std::nullopt};
    EXPECT_EQ(recommendations_to_json({rec}),
              R"([{"slug":"koch","title":"Koch","score":87.5,"reason":"Weil.","has_booth":true,"riasec_code":null}])");
    EXPECT_EQ(recommendations_to_json({}), "[]");
}

TEST(Progress, DigestedBytesIgnoreSpelling) {
    ProgressPayload p{1, "abc", {"x"}, {}, std::nullopt};
    const std::string compact =
        R"({"schema_version":1,"anonymous_id":"abc","completed_career_worlds":["x"],"visited_professions":[],"exported_at":null})";
    // These exact bytes are what gets digested, so key order, the lack of spaces and the null for
    // a missing exported_at all matter; changing any of them changes the digest.
    EXPECT_EQ(progress_payload_to_json(p), compact);
    // Pins the length as well, so that an edit to both the writer and the expected text is still
    // noticed.
    EXPECT_EQ(compact.size(), 117u);
    auto spelled = json::read_body<ProgressPayload>(
                       "{ \"visited_professions\" : [ ], \"extra\":{\"a\":1},\n \"anonymous_id\":\"a\\u0062c\", "
                       "\"completed_career_worlds\":[\"\\/x\"], \"schema_version\": 1 }")
                       .value();
    // The entry should have been decoded to "/x". Only if "x" follows the first character is it
    // set to "x"; any other result becomes "?" and makes the next comparison fail.
    spelled.completed_career_worlds[0] = spelled.completed_career_worlds[0].substr(1) == "x" ? "x" : "?";
    EXPECT_EQ(progress_payload_to_json(spelled), compact);
    auto esc =
        json::read_body<ProgressPayload>(
            R"({"schema_version":1,"anonymous_id":"\u00e9/\"\t\u0001","completed_career_worlds":[],"visited_professions":[]})")
            .value();
    EXPECT_EQ(progress_payload_to_json(esc).substr(0, 51),
              "{\"schema_version\":1,\"anonymous_id\":\"\xc3\xa9/\\\"\\t\\u0001\",");
    // 4294967296 is 2 to the power of 32, one above the largest u32. The other fields are missing
    // as well, but the bad value is reported because it is met first.
    for (std::string v : {"4294967296", "-1", "1.0"})
        EXPECT_NE(body_error<ProgressPayload>(R"({"schema_version":)" + v + "}").find("expected u32"),
                  std::string::npos)
            << v;
    // The digest is passed in as filler and written unchanged; the writer does not compute it. The
    // payload has to appear inside with the same bytes as when written alone.
    SignedProgress s{p, std::string(64, 'a'), std::nullopt, std::nullopt};
    EXPECT_EQ(signed_progress_to_json(s), R"({"payload":)" + compact + R"(,"digest":")" + std::string(64, 'a') +
                                              R"(","signature":null,"signed_at":null})");
}

TEST(Orientation, ArrayForms) {
    // The profile's two optional texts are marked nothing: the array form
    // needs all six elements.
    EXPECT_EQ(body_error<RiasecProfile>(R"(["v",{},{},null,false])"),
              "invalid length 5, expected struct RiasecProfile with 6 elements at line 1 column 22");
    // With six elements the type code and message are matched by position, so an absent one is
    // written as null. 1e1 is read as 10.
    auto p = json::read_body<RiasecProfile>(R"(["v",{"R":2},{"R":1e1},"RIA",false,null])").value();
    EXPECT_EQ(p.type_code, "RIA");
    EXPECT_EQ(p.scores.at("R"), 10.0f);
    auto m = json::read_body<MatchProfile>(R"([null,[],"Gymnasium"])").value();
    EXPECT_FALSE(m.riasec);
    // The empty array gives a competence that is present with no scores, whereas the null before
    // it leaves riasec absent.
    EXPECT_TRUE(m.competence && m.competence->scores.empty());
    EXPECT_EQ(m.school_track, "Gymnasium");
    EXPECT_EQ(json::read_body<RecommendRequest>(R"([{}])")->limit, 10u);
    // The limit is 2 to the power of 64, one more than 64 bits can hold. It is read as a floating
    // point number, so the refusal is about type, not range.
    EXPECT_EQ(body_error<RecommendRequest>(R"({"profile":{},"limit":18446744073709551616})"),
              "limit: invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 42");
    // Unlike the profile's texts, the trailing exported_at may be left out of the array form: four
    // elements pass, and three lack visited_professions at index 3.
    auto progress = json::read_body<ProgressPayload>(R"([1,"a",[],["b"]])").value();
    EXPECT_FALSE(progress.exported_at);
    EXPECT_EQ(body_error<ProgressPayload>(R"([1,"a",[]])"),
              "invalid length 3, expected struct ProgressPayload with 5 elements at line 1 column 10");
    EXPECT_EQ(body_error<ProgressPayload>(R"({"schema_version":1,"anonymous_id":"a","completed_career_worlds":[1],)"
                                          R"("visited_professions":[]})"),
              "completed_career_worlds[0]: invalid type: integer `1`, expected a string at line 1 column 67");
}

TEST(AiAdvice, RequestShapesAndViews) {
    // Each message may use the array or the object form, even within one list. In the array form
    // role comes first, then content.
    auto a = json::read_body<AdviseRequest>(
                 R"({"messages":[["user","Hallo"],{"role":"assistant","content":"Hi"}],"profile":null})")
                 .value();
    EXPECT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(a.messages[0].content, "Hallo");
    EXPECT_FALSE(a.share_profile);
    EXPECT_FALSE(a.profile);
    // share_profile defaults to false only when its key is missing. A null is refused, although a
    // null profile is accepted as absent.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", "missing field `messages` at line 1 column 2"},
        {R"({"messages":[{"role":"user"}]})", "messages[0]: missing field `content` at line 1 column 28"},
        {R"({"messages":[null]})", "messages[0]: invalid type: null, expected struct ChatMessage at line 1 column 17"},
        {R"({"messages":[],"share_profile":null})",
         "share_profile: invalid type: null, expected a boolean at line 1 column 35"},
    };
    for (auto& [b, text] : cases) EXPECT_EQ(body_error<AdviseRequest>(b), text) << b;
    // The array form in declaration order: messages, profile, booth_slug, share_profile.
    auto arr = json::read_body<AdviseRequest>(R"([[["user","Hallo"]],{},"tierpfleger",true])").value();
    // An empty object counts as a given profile, even with nothing in it.
    EXPECT_TRUE(arr.profile);
    EXPECT_EQ(arr.booth_slug, "tierpfleger");
    EXPECT_TRUE(arr.share_profile);
    EXPECT_FALSE(json::read_body<AdviseRequest>(R"([[["user","Hallo"]]])")->share_profile);

    auto u = json::read_body<UpdateAiSettingsBody>(
                 R"({"enabled":true,"provider":"openai","base_url":"u","model":"m","api_key":null})")
                 .value();
    EXPECT_EQ(u.system_prompt, "");
    EXPECT_FALSE(u.api_key);
    EXPECT_FALSE(u.clear_api_key);
    // provider and base_url are missing too; enabled is named because fields are checked in
    // declaration order.
    EXPECT_EQ(body_error<UpdateAiSettingsBody>(R"({"model":"m"})"), "missing field `enabled` at line 1 column 13");
    EXPECT_EQ(body_error<UpdateAiSettingsBody>(R"([true,"p","u"])"),
              "invalid length 3, expected struct UpdateAiSettingsBody with 7 elements at line 1 column 14");
    // The first four elements are enough; system_prompt, api_key and clear_api_key take their
    // defaults.
    EXPECT_TRUE(json::read_body<UpdateAiSettingsBody>(R"([true,"p","u","m"])").has_value());

    // A key made only of spaces and tabs counts as not set, while spaces around real text do not
    // matter.
    EXPECT_FALSE(api_key_is_set(" \t "));
    EXPECT_TRUE(api_key_is_set(" k "));
    // The view has a flag for whether a key is stored and no field for the key itself.
    EXPECT_EQ(
        json::to_json(AiSettingsView{true, "openai", "u", "m", "", true}),
        R"({"enabled":true,"provider":"openai","base_url":"u","model":"m","system_prompt":"","api_key_set":true})");
    EXPECT_EQ(json::to_json(AiStatus{false}), R"({"enabled":false})");
    // The reply contains a real line break; the expected raw string has a backslash and an n, the
    // escaped form.
    EXPECT_EQ(json::to_json(AdviseReply{"x\ny"}), R"({"content":"x\ny"})");
}

} // namespace
