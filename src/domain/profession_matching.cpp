// Built with -ffp-contract=off: every float operation below is rounded to 32
// bits on its own, in the order written (no fused multiply-add), so scores
// and their order are the same on every machine.
#include "domain/profession_matching.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <utility>

#include "util/unicode.hpp"

namespace velmora::domain::matching {

namespace {

using records::InterestTag;

constexpr std::array<std::string_view, 6> kLetters{"R", "I", "A", "S", "E", "C"};
constexpr std::array<float, 3> kPositionWeights{100.0f, 67.0f, 33.0f};

// The weights of the three cases that score at all.
constexpr MatchWeights kAllParts{0.5f, 0.35f, 0.15f};
constexpr MatchWeights kRiasecOnly{0.8f, 0.0f, 0.2f};
constexpr MatchWeights kCompetenceOnly{0.0f, 0.8f, 0.2f};
static_assert(std::bit_cast<std::uint32_t>(kAllParts.competence) == 0x3EB33333u);
static_assert(std::bit_cast<std::uint32_t>(kAllParts.difficulty) == 0x3E19999Au);
static_assert(std::bit_cast<std::uint32_t>(kRiasecOnly.riasec) == 0x3F4CCCCDu);
static_assert(std::bit_cast<std::uint32_t>(kRiasecOnly.difficulty) == 0x3E4CCCCDu);

// 2^-23, the 32-bit machine epsilon: below it a vector counts as zero.
constexpr float kZeroNorm = 1.1920929e-7f;
static_assert(std::bit_cast<std::uint32_t>(kZeroNorm) == 0x34000000u);
// The fit above which the strengths sentence is added (strictly greater).
constexpr float kStrongFit = 0.55f;
static_assert(std::bit_cast<std::uint32_t>(kStrongFit) == 0x3F0CCCCDu);

constexpr std::size_t kMaxLimit = 50;

std::span<const std::string_view> competences_of(records::InterestTag tag) {
    static constexpr std::array<std::string_view, 3> kTechnical{"problemlösung", "digitalkompetenz", "mathematik"};
    static constexpr std::array<std::string_view, 2> kCreative{"kreativität", "kommunikation"};
    static constexpr std::array<std::string_view, 3> kSocial{"kommunikation", "teamfähigkeit", "konfliktlösung"};
    static constexpr std::array<std::string_view, 3> kBusiness{"organisation", "zuverlässigkeit", "kommunikation"};
    static constexpr std::array<std::string_view, 3> kSelfReliant{"zuverlässigkeit", "selbstständigkeit",
                                                                  "organisation"};
    switch (tag) {
    case records::InterestTag::Technik:
    case records::InterestTag::Digital: return kTechnical;
    case records::InterestTag::Kreativ: return kCreative;
    case records::InterestTag::Sozial: return kSocial;
    case records::InterestTag::Wirtschaft: return kBusiness;
    case records::InterestTag::Natur:
    case records::InterestTag::Sprache:
    case records::InterestTag::Handwerk: return kSelfReliant;
    }
    return {};
}

// The pupil's strengths looked up by competence name: the exact key first,
// else a key equal to the name after lower-casing (full Unicode). Of several
// keys that differ only in case, the byte-wise smallest counts, so the answer
// does not depend on the map's order. Built once per request: lower-casing
// every key for every profession would cost more than all the rest.
class CompetenceIndex {
public:
    explicit CompetenceIndex(const CompetenceProfile& competence) : exact_(competence.scores) {
        for (const auto& [key, value] : competence.scores) {
            auto [it, inserted] = lowered_.try_emplace(util::unicode::to_lower_full(key), &key, value);
            if (!inserted && key < *it->second.first) it->second = {&key, value};
        }
    }

    // The names of the table are lower case already, so lower-casing them
    // changes nothing.
    std::optional<float> find(std::string_view name) const {
        if (exact_.empty()) return std::nullopt;
        if (auto it = exact_.find(std::string(name)); it != exact_.end()) return it->second;
        if (auto it = lowered_.find(std::string(name)); it != lowered_.end()) return it->second.second;
        return std::nullopt;
    }

private:
    const std::unordered_map<std::string, float>& exact_;
    std::unordered_map<std::string, std::pair<const std::string*, float>> lowered_;
};

float fit_of(const CompetenceIndex& index, const records::Profession& profession) {
    std::array<std::string_view, 16> names{};
    std::size_t count_names = 0;
    for (records::InterestTag tag : profession.stats.interest) {
        for (std::string_view name : competences_of(tag)) {
            if (std::find(names.begin(), names.begin() + count_names, name) == names.begin() + count_names)
                names[count_names++] = name; // the table has 10 distinct names
        }
    }
    float sum = 0, count = 0;
    for (std::size_t i = 0; i < count_names; ++i) {
        auto v = index.find(names[i]);
        if (!v) continue;
        float x = *v / 100.0f;
        if (x < 0.0f) x = 0.0f;
        if (x > 1.0f) x = 1.0f;
        sum = sum + x;
        count = count + 1.0f;
    }
    if (count == 0.0f) return 0.5f;
    return sum / count;
}

std::optional<MatchWeights> weights_for(const MatchProfile& profile) {
    const bool letters = profile.riasec && !profile.riasec->scores.empty();
    const bool competence = profile.competence.has_value();
    const bool strengths = competence && !profile.competence->scores.empty();
    if (competence) {
        if (letters && strengths) return kAllParts;
        if (letters) return kRiasecOnly;
        if (strengths) return kCompetenceOnly;
        return std::nullopt;
    }
    if (letters) return kRiasecOnly;
    return std::nullopt;
}

// A letter missing from the scores counts 0; keys are compared exactly.
LetterVector pupil_vector(const records::RiasecProfile& riasec) {
    LetterVector v{};
    for (std::size_t i = 0; i < kLetters.size(); ++i) {
        auto found = riasec.scores.find(std::string(kLetters[i]));
        if (found != riasec.scores.end()) v[i] = found->second;
    }
    return v;
}

float difficulty_term(std::uint8_t difficulty) {
    const float d = static_cast<float>(difficulty);
    const float off = std::fabs(d - 3.0f);
    const float penalty = -0.25f * off;
    return 1.0f + penalty;
}

float match_score(const MatchWeights& w, float similarity, float fit, float difficulty) {
    const float from_competence = w.competence * fit;
    const float from_riasec = w.riasec * similarity;
    const float profile_part = from_competence + from_riasec;
    const float from_difficulty = w.difficulty * difficulty;
    const float sum = from_difficulty + profile_part;
    float s = sum * 100.0f;
    if (s < 20.0f) s = 20.0f;
    if (s > 99.0f) s = 99.0f;
    const float tenths = std::roundf(s * 10.0f); // halves away from zero
    return tenths / 10.0f;
}

// The percent of the reason: clamped to 0..100, whole, halves to even.
long percent_of(float similarity) {
    float p = similarity * 100.0f;
    if (p < 0.0f) p = 0.0f;
    if (p > 100.0f) p = 100.0f;
    return std::lrintf(p); // the default rounding mode: to nearest, ties to even
}

} // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

LetterVector riasec_code_vector(std::string_view code) {
    LetterVector v{};
    std::size_t at = 0;
    for (std::size_t position = 0; position < kPositionWeights.size() && at < code.size(); ++position) {
        char32_t c = util::unicode::next_scalar(code, at);
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
        for (std::size_t i = 0; i < kLetters.size(); ++i) {
            if (c == static_cast<char32_t>(kLetters[i][0])) v[i] = kPositionWeights[position];
        }
    }
    return v;
}

float riasec_similarity(const LetterVector& u, const LetterVector& p) {
    float dot = 0, nu = 0, np = 0;
    for (std::size_t i = 0; i < u.size(); ++i) {
        const float up = u[i] * p[i];
        dot = dot + up;
        const float uu = u[i] * u[i];
        nu = nu + uu;
        const float pp = p[i] * p[i];
        np = np + pp;
    }
    if (nu <= kZeroNorm || np <= kZeroNorm) return 0.0f;
    const float norms = std::sqrt(np) * std::sqrt(nu);
    float r = dot / norms;
    if (std::isnan(r)) return 0.0f;
    if (r < 0.0f) r = 0.0f;
    if (r > 1.0f) r = 1.0f;
    return r;
}

float competence_fit(const CompetenceProfile& competence, const records::Profession& profession) {
    return fit_of(CompetenceIndex(competence), profession);
}

std::string match_reason(const records::Profession& profession, float similarity, float fit,
                         const std::optional<records::RiasecProfile>& riasec) {
    std::string out = profession.title + " passt zu dir zu " + std::to_string(percent_of(similarity)) + " % (RIASEC " +
                      (profession.riasec ? profession.riasec->code : std::string("\u2014")) + ").";
    if (riasec && riasec->type_code) out += " Dein Interessenscode: " + *riasec->type_code + ".";
    if (fit > kStrongFit) out += " Deine eingeschätzten Stärken stützen die Empfehlung.";
    return out;
}

std::vector<Recommendation> score_professions(const std::vector<records::Profession>& professions,
                                              const MatchProfile& profile, const MatchWeights& weights) {
    std::optional<LetterVector> pupil;
    if (profile.riasec) pupil = pupil_vector(*profile.riasec);
    std::optional<CompetenceIndex> strengths;
    if (profile.competence) strengths.emplace(*profile.competence);

    std::vector<Recommendation> out;
    out.reserve(professions.size());
    for (const records::Profession& p : professions) {
        float g = 0;
        if (pupil && p.riasec) g = riasec_similarity(*pupil, riasec_code_vector(p.riasec->code));
        // The fit is computed even when its weight is 0: the reason uses it.
        const float c = strengths ? fit_of(*strengths, p) : 0.0f;
        const float t = difficulty_term(p.stats.difficulty);
        Recommendation r;
        r.slug = p.slug;
        r.title = p.title;
        r.score = match_score(weights, g, c, t);
        r.reason = match_reason(p, g, c, profile.riasec);
        r.has_booth = p.booth.has_value();
        if (p.riasec) r.riasec_code = p.riasec->code;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<Recommendation> recommend_professions(const std::vector<records::Profession>& professions,
                                                  const RecommendRequest& request) {
    const std::size_t limit =
        request.limit == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(request.limit, kMaxLimit));
    auto weights = weights_for(request.profile);
    if (!weights) return {};

    struct Ranked {
        Recommendation rec;
        std::uint64_t hash;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(professions.size());
    for (auto& r : score_professions(professions, request.profile, *weights)) {
        const std::uint64_t h = fnv1a64(r.slug);
        ranked.push_back({std::move(r), h});
    }
    // Higher score first; equal scores (and scores that do not compare) by
    // the slug's hash, so ties are fixed but not alphabetical; then by slug.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.rec.score > b.rec.score) return true;
        if (b.rec.score > a.rec.score) return false;
        if (a.hash != b.hash) return a.hash < b.hash;
        return a.rec.slug < b.rec.slug;
    });

    std::vector<Recommendation> out;
    out.reserve(std::min(limit, ranked.size()));
    for (std::size_t i = 0; i < ranked.size() && i < limit; ++i) out.push_back(std::move(ranked[i].rec));
    return out;
}

} // namespace velmora::domain::matching
