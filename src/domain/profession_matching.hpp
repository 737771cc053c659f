#pragma once
// Profession matching: every profession of the catalogue scored for one
// pupil's profile (interests, self-assessed strengths, difficulty), with a
// German reason, ranked and cut to the requested number. Pure computation in
// 32-bit floats, one rounding per operation in the order written, so two
// servers rank alike to the last bit. Nothing here can fail.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/assessment.hpp"
#include "domain/matching.hpp"
#include "records/professions.hpp"

namespace velmora::domain::matching {

using records::Profession;

// One value per RIASEC letter, in the order R I A S E C.
using LetterVector = std::array<float, 6>;

// The best recommendations first, at most the limit (0 counts as 1, above
// 50 as 50); empty when the profile has no usable part. The professions may
// come in any order.
std::vector<Recommendation> recommend_professions(const std::vector<records::Profession>& professions,
                                                  const RecommendRequest& request);

// The weights of the three parts of a score.
struct MatchWeights {
    float riasec = 0;
    float competence = 0;
    float difficulty = 0;
};

// Each profession turned into its recommendation, in input order.
std::vector<Recommendation> score_professions(const std::vector<records::Profession>& professions,
                                              const MatchProfile& profile, const MatchWeights& weights);

// A profession code's first three characters weighted 100, 67 and 33 by
// position (ASCII letters in either case; other characters skipped but
// counted; a repeated letter keeps its later weight).
LetterVector riasec_code_vector(std::string_view code);

// Cosine similarity of two letter vectors, 0 to 1; 0 when either is (near)
// zero, and 0 when it is not a number (huge scores overflow to inf / inf),
// so scores and their order stay defined.
float riasec_similarity(const LetterVector& pupil, const LetterVector& profession);

// The mean of the pupil's strengths (0 to 100, clamped) over the
// competences the profession's interest tags name; 0.5 when none is given.
float competence_fit(const CompetenceProfile& competence, const records::Profession& profession);

// One to three German sentences: the RIASEC match in percent, the pupil's
// interest code, and a word on the strengths when the fit is above 0.55.
std::string match_reason(const records::Profession& profession, float similarity, float fit,
                         const std::optional<records::RiasecProfile>& riasec);

// 64-bit FNV-1a of the bytes: the tie-break of equal scores.
std::uint64_t fnv1a64(std::string_view bytes);

} // namespace velmora::domain::matching
