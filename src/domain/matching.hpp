#pragma once
// What the matching route reads (the pupil's profile and how many
// recommendations) and writes (the ranked professions).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "records/assessment.hpp"
#include "json/record.hpp"

namespace velmora::domain::matching {

// Self-assessed strengths: competence name -> score (any number).
struct CompetenceProfile {
    std::unordered_map<std::string, float> scores;
};

// All three parts optional; an empty object is a valid profile.
struct MatchProfile {
    std::optional<records::RiasecProfile> riasec;
    std::optional<CompetenceProfile> competence;
    std::optional<std::string> school_track; // travels along; no rule reads it
};

struct RecommendRequest {
    MatchProfile profile;
    std::uint64_t limit = 10; // the matching raises 0 to 1 and lowers above 50 to 50
};

struct Recommendation {
    std::string slug;
    std::string title;
    float score = 0; // one decimal place, 20.0 to 99.0
    std::string reason;
    bool has_booth = false;
    std::optional<std::string> riasec_code;
    friend bool operator==(const Recommendation&, const Recommendation&) = default;
};

} // namespace velmora::domain::matching

namespace velmora::json {

template <> struct Record<domain::matching::CompetenceProfile> {
    using R = domain::matching::CompetenceProfile;
    static constexpr std::string_view name = "CompetenceProfile";
    static constexpr auto fields = std::make_tuple(field("scores", &R::scores, default_empty, never_written));
};
template <> struct Record<domain::matching::MatchProfile> {
    using R = domain::matching::MatchProfile;
    static constexpr std::string_view name = "MatchProfile";
    static constexpr auto fields =
        std::make_tuple(field("riasec", &R::riasec, default_nothing, never_written),
                        field("competence", &R::competence, default_nothing, never_written),
                        field("school_track", &R::school_track, default_nothing, never_written));
};
template <> struct Record<domain::matching::RecommendRequest> {
    using R = domain::matching::RecommendRequest;
    static constexpr std::string_view name = "RecommendRequest";
    static constexpr auto fields =
        std::make_tuple(field("profile", &R::profile, required, never_written),
                        field("limit", &R::limit, default_to(std::uint64_t{10}), never_written));
};
template <> struct Record<domain::matching::Recommendation> {
    using R = domain::matching::Recommendation;
    static constexpr std::string_view name = "Recommendation";
    static constexpr auto fields = std::make_tuple(
        field("slug", &R::slug), field("title", &R::title), field("score", &R::score), field("reason", &R::reason),
        field("has_booth", &R::has_booth), field("riasec_code", &R::riasec_code, nothing, null_when_nothing));
};

} // namespace velmora::json

namespace velmora::domain::matching {

// The matching answer: a JSON array, best first.
inline std::string recommendations_to_json(const std::vector<Recommendation>& list) { return json::to_json(list); }

} // namespace velmora::domain::matching
