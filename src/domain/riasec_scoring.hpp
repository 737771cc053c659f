#pragma once
// RIASEC scoring: a pupil's answers to the questionnaire as the raw sum and
// a percentage per letter, and either the three leading letters or, when the
// percentages lie close together, a notice that the interests are broadly
// spread. Pure computation in 32-bit floats, one rounding per operation, so
// the border cases (a spread of exactly 15) come out the same everywhere.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/assessment.hpp"
#include "domain/assessment_error.hpp"

namespace velmora::domain::assessment {

// The notice of an undifferentiated profile (86 bytes of UTF-8).
inline constexpr std::string_view undifferentiated_notice =
    "Deine Interessen sind breit gestreut \u2014 wir zeigen dir deshalb eine breitere Auswahl.";

// The profile of the answers against the stored questionnaire, or a
// BadRequest: "answer for `<id>` out of scale" for the first item (in
// questionnaire order) whose answer lies outside the scale, "too few answers
// to score reliably" when fewer than half of the items are answered. Answers
// naming no item are ignored.
[[nodiscard]] std::expected<records::RiasecProfile, AssessmentError> score_riasec(
    const records::AssessmentQuestionnaire& questionnaire,
    const std::unordered_map<std::string, std::int32_t>& answers);

} // namespace velmora::domain::assessment
