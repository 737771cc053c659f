// Built with -ffp-contract=off: every float operation below is rounded to 32
// bits on its own, in the order written (no fused multiply-add), so the
// percentages are the same on every machine.
#include "domain/riasec_scoring.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace velmora::domain::assessment {

namespace {

constexpr std::array<std::string_view, 6> kLetters{"R", "I", "A", "S", "E", "C"};
constexpr float kSpreadLimit = 15.0f;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Sums and the divisor are kept in 64 bits and only then brought into the
// 32-bit range, so extreme scale bounds cannot overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kInt64Max : kInt64Min;
    return out;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kInt64Min : kInt64Max;
    return out;
}

std::int32_t to_int32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::int64_t as_int64(std::size_t n) {
    return n > static_cast<std::size_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(n);
}

} // namespace

std::expected<records::RiasecProfile, AssessmentError> score_riasec(
    const records::AssessmentQuestionnaire& questionnaire,
    const std::unordered_map<std::string, std::int32_t>& answers) {
    const records::AssessmentScale& scale = questionnaire.scale;

    // The six letters always; a stored item with another dimension adds its
    // own key, as the answers count for the letter the item names.
    std::unordered_map<std::string, std::int64_t> sums;
    for (auto letter : kLetters) sums.emplace(letter, 0);
    std::size_t answered = 0;
    for (const records::AssessmentItem& item : questionnaire.items) {
        auto found = answers.find(item.id);
        if (found == answers.end()) continue;
        const std::int32_t v = found->second;
        if (v < scale.min || v > scale.max)
            return std::unexpected(AssessmentError::bad_request("answer for `" + item.id + "` out of scale"));
        std::int64_t& sum = sums[json::scalar_to_utf8(item.dimension)];
        sum = saturating_add(sum, v);
        ++answered;
    }

    const std::size_t item_count = questionnaire.items.size();
    if (answered < item_count / 2)
        return std::unexpected(AssessmentError::bad_request("too few answers to score reliably"));

    std::int32_t d = to_int32(saturating_mul(scale.max, as_int64(item_count / 6)));
    if (d < 1) d = 1;
    const float divisor = static_cast<float>(d);

    records::RiasecProfile profile;
    profile.version = questionnaire.version;
    for (const auto& [key, sum] : sums) profile.raw.emplace(key, to_int32(sum));

    std::array<std::pair<std::string_view, float>, kLetters.size()> ranked;
    for (std::size_t i = 0; i < kLetters.size(); ++i) {
        const float raw = static_cast<float>(profile.raw.at(std::string(kLetters[i])));
        const float share = raw / divisor;
        const float percent = share * 100.0f;
        profile.scores.emplace(kLetters[i], percent);
        ranked[i] = {kLetters[i], percent};
    }

    // Highest first; equal percentages keep the order R I A S E C.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const float spread = ranked.front().second - ranked.back().second;
    if (spread <= kSpreadLimit) {
        profile.undifferentiated = true;
        profile.message = std::string(undifferentiated_notice);
    } else {
        profile.type_code = std::string(ranked[0].first) + std::string(ranked[1].first) + std::string(ranked[2].first);
    }
    return profile;
}

} // namespace velmora::domain::assessment
