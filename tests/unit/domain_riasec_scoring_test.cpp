// RIASEC scoring: sums, 32-bit percentages bit for bit, the spread rule
// with its borders, the refusals and their order, and extreme scales.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>

#include "domain/riasec_scoring.hpp"

namespace velmora::domain::assessment {
namespace {

constexpr std::array<char, 6> kLetters{'R', 'I', 'A', 'S', 'E', 'C'};

// 60 items, ten per letter, in the order r0 i0 a0 s0 e0 c0 r1 ...
records::AssessmentQuestionnaire questionnaire(std::int32_t min, std::int32_t max) {
    records::AssessmentQuestionnaire q;
    q.version = "riasec-test";
    q.title = "Test";
    q.scale = {min, max, {}};
    for (int n = 0; n < 10; ++n)
        for (char l : kLetters)
            q.items.push_back(
                {std::string(1, static_cast<char>(l + 32)) + std::to_string(n), static_cast<char32_t>(l), ""});
    return q;
}

using Answers = std::unordered_map<std::string, std::int32_t>;

// Every item answered so that each letter's answers add up to its sum.
Answers answers_with_sums(const records::AssessmentQuestionnaire& q, std::array<int, 6> sums) {
    Answers a;
    for (std::size_t l = 0; l < kLetters.size(); ++l) {
        int left = sums[l] - 10 * q.scale.min;
        for (int n = 0; n < 10; ++n) {
            int extra = std::min(left, q.scale.max - q.scale.min);
            left -= extra;
            a[std::string(1, static_cast<char>(kLetters[l] + 32)) + std::to_string(n)] = q.scale.min + extra;
        }
        EXPECT_EQ(left, 0) << "sum out of reach for letter " << kLetters[l];
    }
    return a;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(RiasecScoring, WorkedExample) {
    const auto q = questionnaire(1, 5);
    auto p = score_riasec(q, answers_with_sums(q, {45, 40, 40, 30, 20, 10}));
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->version, "riasec-test");
    EXPECT_EQ(p->raw, (std::unordered_map<std::string, std::int32_t>{
                          {"R", 45}, {"I", 40}, {"A", 40}, {"S", 30}, {"E", 20}, {"C", 10}}));
    const std::vector<std::pair<std::string, float>> scores = {{"R", 90.0f},      {"I", 80.0f}, {"A", 80.0f},
                                                               {"S", 60.000004f}, {"E", 40.0f}, {"C", 20.0f}};
    for (const auto& [letter, value] : scores) EXPECT_EQ(bits(p->scores.at(letter)), bits(value)) << letter;
    EXPECT_EQ(p->scores.size(), 6u);
    EXPECT_EQ(p->type_code, "RIA"); // I before A at equal percentages
    EXPECT_FALSE(p->undifferentiated);
    EXPECT_FALSE(p->message);
    EXPECT_NE(records::riasec_profile_to_json(*p).find("\"S\":60.000004"), std::string::npos)
        << records::riasec_profile_to_json(*p);
}

TEST(RiasecScoring, SpreadBordersFollowThe32BitArithmetic) {
    const auto q = questionnaire(0, 2); // d = 20
    struct Case {
        std::array<int, 6> sums;
        std::optional<std::string> type_code; // nothing: undifferentiated
        float top, bottom;
    };
    const std::vector<Case> cases = {
        {{5, 2, 2, 2, 2, 2}, std::nullopt, 25.0f, 10.0f},  // spread exactly 15
        {{3, 0, 0, 0, 0, 0}, "RIA", 15.000001f, 0.0f},     // ties below keep R I A S E C
        {{9, 12, 10, 10, 11, 10}, "IEA", 60.000004f, 45.0f}, // 15.000004 > 15
        {{4, 4, 4, 4, 4, 4}, std::nullopt, 20.0f, 20.0f},    {{0, 0, 0, 7, 7, 7}, "SEC", 35.0f, 0.0f},
    };
    for (const auto& c : cases) {
        auto p = score_riasec(q, answers_with_sums(q, c.sums));
        ASSERT_TRUE(p.has_value()) << p.error().text();
        float hi = -1, lo = 1e9f;
        for (const auto& [k, v] : p->scores) hi = std::max(hi, v), lo = std::min(lo, v);
        EXPECT_EQ(bits(hi), bits(c.top));
        EXPECT_EQ(bits(lo), bits(c.bottom));
        EXPECT_EQ(p->type_code, c.type_code);
        EXPECT_EQ(p->undifferentiated, !c.type_code);
        if (c.type_code) {
            EXPECT_FALSE(p->message);
        } else {
            EXPECT_EQ(p->message,
                      "Deine Interessen sind breit gestreut \u2014 wir zeigen dir deshalb eine breitere Auswahl.");
            EXPECT_EQ(p->message->size(), 86u);
        }
    }
}

TEST(RiasecScoring, RefusalsAndWhatCounts) {
    const auto q = questionnaire(1, 5);
    auto error_of = [&](const Answers& a) {
        auto p = score_riasec(q, a);
        return p ? std::string("<scored>") : p.error().text();
    };
    EXPECT_EQ(error_of({}), "too few answers to score reliably");

    // 29 answers are too few, 30 are scored; unknown ids do not count.
    Answers a;
    for (int n = 0; n < 5; ++n)
        for (char l : {'r', 'i', 'a', 's', 'e', 'c'}) a[std::string(1, l) + std::to_string(n)] = 3;
    Answers short_by_one = a;
    short_by_one.erase("c4");
    short_by_one["nobody"] = 3;
    short_by_one["R"] = 3;
    EXPECT_EQ(error_of(short_by_one), "too few answers to score reliably");
    EXPECT_EQ(error_of(a), "<scored>");

    // Both bounds are allowed; the first item out of scale in questionnaire
    // order is named, before the count is looked at.
    EXPECT_EQ(error_of({{"r0", 1}, {"i0", 5}}), "too few answers to score reliably");
    EXPECT_EQ(error_of({{"c9", 6}, {"i0", 0}}), "answer for `i0` out of scale");
    EXPECT_EQ(error_of({{"c9", 6}}), "answer for `c9` out of scale");

    // Letters without answers stay in both maps with 0.
    Answers only_r_and_i;
    for (int n = 0; n < 10; ++n) only_r_and_i["r" + std::to_string(n)] = 5, only_r_and_i["i" + std::to_string(n)] = 1;
    for (int n = 0; n < 10; ++n) only_r_and_i["a" + std::to_string(n)] = 1;
    auto p = score_riasec(q, only_r_and_i);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->raw.at("C"), 0);
    EXPECT_EQ(bits(p->scores.at("C")), bits(0.0f));
    EXPECT_EQ(p->raw.size(), 6u);
    EXPECT_EQ(p->type_code, "RIA");

    // Repeated ids look the same answer up once for each item.
    auto twice = questionnaire(1, 5);
    twice.items[1].id = "r0"; // an I item sharing r0's id
    auto t = score_riasec(twice, answers_with_sums(q, {50, 10, 10, 10, 10, 10}));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->raw.at("I"), 14);
}

TEST(RiasecScoring, ExtremeScalesNeitherOverflowNorDivideByZero) {
    // A maximum of 0 or below divides by 1: percentages are the sums x 100.
    auto q = questionnaire(-3, -1);
    auto p = score_riasec(q, answers_with_sums(q, {-10, -10, -10, -10, -10, -30}));
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(bits(p->scores.at("C")), bits(-3000.0f));
    EXPECT_EQ(p->type_code, "RIA");

    // Sums and the divisor beyond 32 bits are saturated, not wrapped.
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    q = questionnaire(kMin, kMax);
    Answers a;
    for (const auto& item : q.items) a[item.id] = item.dimension == U'C' ? kMin : kMax;
    p = score_riasec(q, a);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->raw.at("R"), kMax);
    EXPECT_EQ(p->raw.at("C"), kMin);
    EXPECT_EQ(bits(p->scores.at("R")), bits(100.0f)); // d saturated to the same 2^31 - 1
    EXPECT_EQ(bits(p->scores.at("C")), bits(-100.0f));
}

} // namespace
} // namespace velmora::domain::assessment
