// Profession matching: the worked examples bit for bit, the letter vectors,
// weights and limits, the reason texts, rounding, the tie order and what a
// hostile profile (huge scores) cannot break.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "domain/profession_matching.hpp"

namespace velmora::domain::matching {
namespace {

using records::BoothPlacement;
using records::InterestTag;
using records::ProfessionRiasec;

// Comparing bit patterns demands the very same float, where EXPECT_FLOAT_EQ would let neighbouring
// values pass. A change in the order of the arithmetic can therefore fail these tests.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Builds a catalogue entry with just the fields the matching reads. The title must be set before
// slug is moved from. Without a code the entry has no riasec part at all, which is not the same as
// an empty code.
records::Profession profession(std::string slug, std::optional<std::string> code,
                               std::vector<records::InterestTag> tags, std::uint8_t difficulty, bool booth = false) {
    records::Profession p;
    p.title = "Beruf " + slug;
    p.slug = std::move(slug);
    p.stats = {std::move(tags), difficulty};
    if (code) p.riasec = records::ProfessionRiasec{*code};
    if (booth) p.booth = records::BoothPlacement{};
    return p;
}

records::RiasecProfile riasec(std::unordered_map<std::string, float> scores,
                              std::optional<std::string> type_code = std::nullopt) {
    records::RiasecProfile r;
    r.version = "v";
    r.scores = std::move(scores);
    r.type_code = std::move(type_code);
    return r;
}

// The same numbers as the vector u in the worked example, keyed by letter. The vector order is R,
// I, A, S, E, C.
const std::unordered_map<std::string, float> kExampleScores{{"R", 80}, {"I", 60}, {"A", 20},
                                                            {"S", 10}, {"E", 30}, {"C", 50}};

RecommendRequest request(std::optional<records::RiasecProfile> r, std::optional<CompetenceProfile> c,
                         std::uint64_t limit = 10) {
    RecommendRequest q;
    q.profile.riasec = std::move(r);
    q.profile.competence = std::move(c);
    q.limit = limit;
    return q;
}

// The similarity is the cosine of the two vectors. The product is 80 x 100 + 60 x 67 + 50 x 33 =
// 13670, the lengths are about 117.9 and 124.8, and 13670 / 14715 gives 0.929.
TEST(ProfessionMatching, WorkedExample) {
    const records::Profession p =
        profession("beruf-a", "RIC", {records::InterestTag::Technik, records::InterestTag::Digital}, 4);
    const LetterVector u{80, 60, 20, 10, 30, 50};
    EXPECT_EQ(riasec_code_vector("RIC"), (LetterVector{100, 67, 0, 0, 0, 33}));
    const float g = riasec_similarity(u, riasec_code_vector("RIC"));
    EXPECT_EQ(bits(g), bits(0.9289776f));

    // The fit is the mean of the strengths that belong to the tags of the profession: (0.7 + 0.9)
    // / 2 = 0.8. "kommunikation" belongs to neither tag here; with it the mean would be 0.67.
    const CompetenceProfile competence{{{"Mathematik", 70}, {"problemlösung", 90}, {"kommunikation", 40}}};
    const float c = competence_fit(competence, p);
    EXPECT_EQ(bits(c), bits(0.79999995f));

    auto all = recommend_professions({p}, request(riasec(kExampleScores, "RIC"), competence));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(bits(all[0].score), bits(85.7f)); // s = 85.698875
    // The 93 % is the similarity 0.929 and not the score of 85.7. The sentence on the interest
    // code appears because the profile has a type code, the one on strengths because the fit of
    // 0.8 is above 0.55.
    EXPECT_EQ(all[0].reason, "Beruf beruf-a passt zu dir zu 93 % (RIASEC RIC). Dein Interessenscode: RIC. Deine "
                             "eingeschätzten Stärken stützen die Empfehlung.");
    EXPECT_EQ(all[0].riasec_code, "RIC");
    EXPECT_FALSE(all[0].has_booth);

    // Difficulty 3 without a competence part (0.8 / 0 / 0.2): s = 94.318214
    // in strict 32-bit arithmetic, which still rounds to 94.3.
    auto riasec_only =
        recommend_professions({profession("beruf-a", "RIC", {}, 3)}, request(riasec(kExampleScores), {}));
    ASSERT_EQ(riasec_only.size(), 1u);
    EXPECT_EQ(bits(riasec_only[0].score), bits(94.3f));
    // One sentence only: this profile has neither a type code nor strengths.
    EXPECT_EQ(riasec_only[0].reason, "Beruf beruf-a passt zu dir zu 93 % (RIASEC RIC).");
    // The score is written in the short form 94.3, without the digits a float gains when it is
    // widened to double.
    EXPECT_EQ(json::to_json(riasec_only[0]),
              R"({"slug":"beruf-a","title":"Beruf beruf-a","score":94.3,"reason":"Beruf beruf-a passt zu dir zu 93 % )"
              R"((RIASEC RIC).","has_booth":false,"riasec_code":"RIC"})");
}

// The first three characters of a code weigh 100, 67 and 33. An unknown character still uses up
// its place, so in "xRI" the R gets 67. Places are counted in characters, so the two bytes of "ä"
// take one. A repeated letter overwrites its earlier weight: in "RRA" the R ends at 67, not at
// 100.
TEST(ProfessionMatching, CodeVectors) {
    const std::vector<std::pair<std::string, LetterVector>> cases = {
        {"RIC", {100, 67, 0, 0, 0, 33}},
        {"ric", {100, 67, 0, 0, 0, 33}},
        {"xRI", {67, 33, 0, 0, 0, 0}},
        {"RRA", {67, 0, 33, 0, 0, 0}},
        {"RIASEC", {100, 67, 33, 0, 0, 0}},
        {"S", {0, 0, 0, 100, 0, 0}},
        {"", {}},
        {"äSE", {0, 0, 0, 67, 33, 0}},
        {"  R", {33, 0, 0, 0, 0, 0}},
    };
    for (const auto& [code, v] : cases) EXPECT_EQ(riasec_code_vector(code), v) << code;
}

// A vector with no usable length has no direction, so its similarity is set to 0 instead of
// dividing by almost nothing. Only the direction counts: 5 on R alone already matches the code "R"
// fully.
TEST(ProfessionMatching, SimilarityEdges) {
    EXPECT_EQ(riasec_similarity({}, riasec_code_vector("RIC")), 0.0f);
    EXPECT_EQ(riasec_similarity({1e-4f, 0, 0, 0, 0, 0}, riasec_code_vector("R")), 0.0f); // below epsilon
    EXPECT_EQ(riasec_similarity({0, 0, 0, 0, 0, 50}, riasec_code_vector("R")), 0.0f);
    EXPECT_EQ(riasec_similarity({-50, 0, 0, 0, 0, 0}, riasec_code_vector("R")), 0.0f); // clamped up
    EXPECT_EQ(riasec_similarity({5, 0, 0, 0, 0, 0}, riasec_code_vector("R")), 1.0f);
    // Client-sent huge scores overflow to inf / inf: not a number counts 0.
    EXPECT_EQ(riasec_similarity({3e36f, 3e36f, 0, 0, 0, 0}, riasec_code_vector("RIC")), 0.0f);
    EXPECT_EQ(riasec_similarity({-3e38f, -3e38f, 0, 0, 0, 0}, riasec_code_vector("RIC")), 0.0f);
}

// All three end at 20. With the similarity at 0, "a" and "c" get 0.2 x 1 x 100 = 20 from their
// difficulty, and "b" gets 10 and is raised to 20. A NaN score would also break the sort, whose
// comparison needs a consistent order.
TEST(ProfessionMatching, HugeScoresKeepScoresNumbersAndTheOrder) {
    std::vector<records::Profession> ps = {profession("a", "RI", {}, 3), profession("b", "SE", {}, 1),
                                           profession("c", std::nullopt, {}, 3)};
    auto out = recommend_professions(ps, request(riasec({{"R", 3e36f}, {"I", 3e36f}}, "RIA"), {}));
    ASSERT_EQ(out.size(), 3u);
    for (const auto& r : out) {
        EXPECT_FALSE(std::isnan(r.score)) << r.slug;
        EXPECT_NE(r.reason.find("zu 0 %"), std::string::npos) << r.reason;
    }
    EXPECT_EQ(bits(out[0].score), bits(20.0f));
    // The comma matters: riasec_code is the last key, so a null there is followed by a brace and
    // is not found by this search.
    EXPECT_EQ(json::to_json(out).find("null,"), std::string::npos); // every score is a number
}

// The weights depend on which parts of the profile hold data. A part that is present but empty
// counts like a missing one, and with no part left the result is empty instead of a list ranked by
// difficulty alone.
TEST(ProfessionMatching, WhichPartsCount) {
    const std::vector<records::Profession> ps = {profession("a", "RIC", {records::InterestTag::Sozial}, 3)};
    // Nothing usable: empty, whatever the catalogue.
    EXPECT_TRUE(recommend_professions(ps, request({}, {})).empty());
    EXPECT_TRUE(recommend_professions(ps, request({}, CompetenceProfile{})).empty());
    EXPECT_TRUE(recommend_professions(ps, request(riasec({}), {})).empty());
    EXPECT_TRUE(recommend_professions(ps, request(riasec({}), CompetenceProfile{})).empty());

    // Lower-case keys select the RIASEC weights but give a zero vector.
    auto lower = recommend_professions(ps, request(riasec({{"r", 90}}), {}));
    ASSERT_EQ(lower.size(), 1u);
    EXPECT_EQ(lower[0].reason, "Beruf a passt zu dir zu 0 % (RIASEC RIC).");
    EXPECT_EQ(bits(lower[0].score), bits(20.0f)); // (0.2 x 1 + 0) x 100

    // Competence only (0 / 0.8 / 0.2): the reason states 0 %.
    auto comp = recommend_professions(ps, request({}, CompetenceProfile{{{"kommunikation", 100}}}));
    ASSERT_EQ(comp.size(), 1u);
    EXPECT_EQ(comp[0].reason, "Beruf a passt zu dir zu 0 % (RIASEC RIC). Deine eingeschätzten Stärken stützen die "
                              "Empfehlung.");
    EXPECT_EQ(bits(comp[0].score), bits(99.0f)); // s = 100, clamped

    // An empty competence map next to RIASEC scores: 0.8 / 0 / 0.2, fit 0.5.
    auto empty_map = recommend_professions(ps, request(riasec(kExampleScores), CompetenceProfile{}));
    auto no_map = recommend_professions(ps, request(riasec(kExampleScores), {}));
    // Checked first, since two empty lists would compare equal as well.
    ASSERT_EQ(empty_map.size(), 1u);
    EXPECT_EQ(empty_map, no_map);
}

// Scores are divided by 100, clamped to 0..1 and averaged over the wanted strengths that the
// profile contains. Missing ones do not pull the mean down, and with none found the fit is a
// neutral 0.5.
TEST(ProfessionMatching, CompetenceFit) {
    const records::Profession social =
        profession("s", {}, {records::InterestTag::Sozial, records::InterestTag::Kreativ}, 3);
    auto fit = [&](std::unordered_map<std::string, float> scores) {
        return competence_fit(CompetenceProfile{std::move(scores)}, social);
    };
    // sozial: kommunikation, teamfähigkeit, konfliktlösung; kreativ adds
    // kreativität (kommunikation counts once).
    EXPECT_EQ(fit({}), 0.5f);
    EXPECT_EQ(fit({{"sport", 100}}), 0.5f);
    EXPECT_EQ(fit({{"kommunikation", 150}, {"teamfähigkeit", -20}}), 0.5f); // 1 and 0
    // One of four wanted strengths is given, and the mean is taken over that one. The umlaut has
    // to be folded to lower case too.
    EXPECT_EQ(fit({{"KONFLIKTLÖSUNG", 80}}), 0.8f);
    EXPECT_EQ(fit({{"Kreativität", 60}, {"kreativität", 20}}), 0.2f); // the exact key wins
    // "R" sorts before "r", so the upper-case key with 60 is taken. Without a fixed rule the
    // result would hang on the iteration order of the unordered map.
    EXPECT_EQ(fit({{"KREATIVITÄT", 60}, {"Kreativität", 20}}), 0.6f); // byte-wise smallest of the case twins
    // No tags means no wanted strengths, so even a full score leaves the neutral value.
    EXPECT_EQ(competence_fit(CompetenceProfile{{{"kommunikation", 100}}}, profession("x", {}, {}, 3)), 0.5f);

    // 0.5 never adds the strengths sentence; only a fit above 0.55 does.
    EXPECT_EQ(match_reason(social, 0, 0.5f, {}), "Beruf s passt zu dir zu 0 % (RIASEC \u2014).");
    EXPECT_EQ(match_reason(social, 0, 0.55f, {}), "Beruf s passt zu dir zu 0 % (RIASEC \u2014).");
    // The very next float above 0.55 is enough, which pins the limit as exclusive.
    EXPECT_NE(match_reason(social, 0, std::nextafter(0.55f, 1.0f), {}).find("Stärken"), std::string::npos);
}

TEST(ProfessionMatching, Rounding) {
    // The reason's percent: halves to the even neighbour.
    const records::Profession p = profession("p", "S", {}, 3);
    // Makes sure the product really is a tie; 0.635 has no exact float, and a product slightly off
    // 63.5 would test nothing.
    ASSERT_EQ(0.635f * 100.0f, 63.5f);
    // 62.5 goes down to 62 and 63.5 goes up to 64. Rounding halves up would fail on the first,
    // rounding them down on the second.
    EXPECT_EQ(match_reason(p, 0.625f, 0, {}), "Beruf p passt zu dir zu 62 % (RIASEC S).");
    EXPECT_EQ(match_reason(p, 0.635f, 0, {}), "Beruf p passt zu dir zu 64 % (RIASEC S).");
    EXPECT_EQ(match_reason(p, 1.5f, 0, {}), "Beruf p passt zu dir zu 100 % (RIASEC S).");
    EXPECT_EQ(match_reason(p, -0.5f, 0, riasec({}, "SEC")), "Beruf p passt zu dir zu 0 % (RIASEC S). Dein "
                                                            "Interessenscode: SEC.");

    // The score: s x 10 exactly half-way (734.5) rounds away from zero.
    const float w = std::bit_cast<float>(0x3F3C0830u);
    // The tie has to be exact here as well. 734.5 becomes 735 and so 73.5, while rounding to even
    // would give 734 and 73.4.
    ASSERT_EQ(w * 100.0f * 10.0f, 734.5f);
    // Calls the scoring directly to set the weights by hand. Difficulty 3 counts as 1, so with the
    // other weights at 0 the sum is w x 100 = 73.45.
    auto half = score_professions({p}, {}, MatchWeights{0, 0, w});
    EXPECT_EQ(bits(half[0].score), bits(73.5f));

    // Clamped to 20 and 99.
    auto low = score_professions({profession("l", {}, {}, 1)}, {}, MatchWeights{0.8f, 0, 0.2f}); // s = 10
    // Difficulty 1 counts as 0.5, so 0.2 x 0.5 x 100 = 10 is lifted to the lower bound.
    EXPECT_EQ(bits(low[0].score), bits(20.0f));
    auto high = score_professions({profession("h", "R", {}, 3)}, MatchProfile{riasec({{"R", 1}}), {}, {}},
                                  MatchWeights{0.8f, 0, 0.2f}); // s = 100
    EXPECT_EQ(bits(high[0].score), bits(99.0f));
}

TEST(ProfessionMatching, OrderAndLimit) {
    // The hashes decide the order of equal scores, so their values are pinned. They differ first
    // in the byte dc, de or df, which gives a, c, b.
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("b"), 0xaf63df4c8601f1a5ull);
    EXPECT_EQ(fnv1a64("c"), 0xaf63de4c8601eff2ull);

    auto slugs = [](const std::vector<Recommendation>& rs) {
        std::vector<std::string> out;
        for (const auto& r : rs) out.push_back(r.slug);
        return out;
    };
    // Equal scores come by hash (a, c, b), not by name, whatever the input order.
    const auto r = riasec({{"R", 50}});
    // "best" matches the R profile fully and reaches 99; the others have no code and get 20 from
    // their difficulty alone.
    std::vector<records::Profession> ps = {profession("b", {}, {}, 3), profession("c", {}, {}, 3),
                                           profession("a", {}, {}, 3), profession("best", "R", {}, 3, true)};
    auto first = recommend_professions(ps, request(r, {}));
    EXPECT_EQ(slugs(first), (std::vector<std::string>{"best", "a", "c", "b"}));
    EXPECT_TRUE(first[0].has_booth);
    std::reverse(ps.begin(), ps.end());
    // Whole recommendations are compared, not just slugs, so the text and score must not depend on
    // the input order either.
    EXPECT_EQ(recommend_professions(ps, request(r, {})), first);

    std::vector<records::Profession> many;
    for (int i = 0; i < 60; ++i) many.push_back(profession("p" + std::to_string(i), "R", {}, 3));
    // The limit is brought into 1..50: 0 still yields one entry and 1000 yields fifty of the
    // sixty. A limit above the size of the catalogue returns what there is.
    EXPECT_EQ(recommend_professions(many, request(r, {}, 0)).size(), 1u);
    EXPECT_EQ(recommend_professions(many, request(r, {}, 1000)).size(), 50u);
    EXPECT_EQ(recommend_professions(many, request(r, {})).size(), 10u);
    EXPECT_EQ(recommend_professions(ps, request(r, {}, 7)).size(), 4u);
    EXPECT_TRUE(recommend_professions({}, request(r, {})).empty());
}

} // namespace
} // namespace velmora::domain::matching
