#pragma once
// The interest questionnaire (one at a time, stored in a single row), the
// answers a pupil sends for scoring and the scored RIASEC profile. The
// records check only their own shape; the content rules (60 items, ten per
// letter, letters R I A S E C only) are the questionnaire validation's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "json/record.hpp"

namespace velmora::records {

struct AssessmentScale {
    std::int32_t min = 0;
    std::int32_t max = 0;
    std::vector<std::string> labels;
    friend bool operator==(const AssessmentScale&, const AssessmentScale&) = default;
};

struct AssessmentItem {
    std::string id;
    char32_t dimension = 0; // exactly one Unicode scalar value
    std::string text;
    friend bool operator==(const AssessmentItem&, const AssessmentItem&) = default;
};

struct AssessmentQuestionnaire {
    std::string version;
    std::string title;
    std::optional<std::string> description;
    AssessmentScale scale;
    std::vector<AssessmentItem> items;
    friend bool operator==(const AssessmentQuestionnaire&, const AssessmentQuestionnaire&) = default;
};

struct ScoreRequest {
    // Item id -> answer value; any whole JSON number, clamped to 32 bits.
    std::unordered_map<std::string, std::int32_t> answers;
    std::optional<std::string> version;
};

struct RiasecProfile {
    std::string version;
    std::unordered_map<std::string, std::int32_t> raw; // per letter, summed answers
    std::unordered_map<std::string, float> scores;     // per letter, percentage
    std::optional<std::string> type_code;              // nothing for an undifferentiated profile
    bool undifferentiated = false;
    std::optional<std::string> message;
    friend bool operator==(const RiasecProfile&, const RiasecProfile&) = default;
};

} // namespace velmora::records

namespace velmora::json {

template <> struct Record<records::AssessmentScale> {
    using R = records::AssessmentScale;
    static constexpr std::string_view name = "AssessmentScale";
    static constexpr auto fields =
        std::make_tuple(field("min", &R::min), field("max", &R::max), field("labels", &R::labels));
};
template <> struct Record<records::AssessmentItem> {
    using R = records::AssessmentItem;
    static constexpr std::string_view name = "AssessmentItem";
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("dimension", &R::dimension), field("text", &R::text));
};
template <> struct Record<records::AssessmentQuestionnaire> {
    using R = records::AssessmentQuestionnaire;
    static constexpr std::string_view name = "AssessmentQuestionnaire";
    static constexpr auto fields =
        std::make_tuple(field("version", &R::version), field("title", &R::title),
                        field("description", &R::description, default_nothing, null_when_nothing),
                        field("scale", &R::scale), field("items", &R::items));
};
template <> struct Record<records::ScoreRequest> {
    using R = records::ScoreRequest;
    static constexpr std::string_view name = "ScoreRequest";
    static constexpr auto fields =
        std::make_tuple(field<WholeNumberMap>("answers", &R::answers, required, never_written),
                        field("version", &R::version, default_nothing, never_written));
};
template <> struct Record<records::RiasecProfile> {
    using R = records::RiasecProfile;
    static constexpr std::string_view name = "RiasecProfile";
    static constexpr auto fields = std::make_tuple(
        field("version", &R::version), field<WholeNumberMap>("raw", &R::raw), field("scores", &R::scores),
        field("type_code", &R::type_code, nothing, null_when_nothing), field("undifferentiated", &R::undifferentiated),
        field("message", &R::message, nothing, null_when_nothing));
};

} // namespace velmora::json

namespace velmora::records {

// Whole answer texts, keys in declaration order.
inline std::string questionnaire_to_json(const AssessmentQuestionnaire& q) { return json::to_json(q); }
inline std::string riasec_profile_to_json(const RiasecProfile& p) { return json::to_json(p); }

// The `scale` and `items` column texts.
inline std::string assessment_scale_to_json(const AssessmentScale& s) { return json::to_json(s); }
inline std::string assessment_items_to_json(const std::vector<AssessmentItem>& items) { return json::to_json(items); }

} // namespace velmora::records

// The stored row back into a questionnaire; the scale is decoded first and
// the first refusal ends the decoding (the database layer wraps the error as
// its JSON error). An empty description means none.
namespace velmora::records {
namespace detail {
template <class ScaleRead, class ItemsRead>
[[nodiscard]] std::expected<AssessmentQuestionnaire, json::ReadError> from_columns(std::string version,
                                                                                   std::string title,
                                                                                   std::string_view description,
                                                                                   ScaleRead scale, ItemsRead items) {
    AssessmentQuestionnaire q;
    auto s = scale();
    if (!s) return std::unexpected(std::move(s.error()));
    auto i = items();
    if (!i) return std::unexpected(std::move(i.error()));
    q.version = std::move(version);
    q.title = std::move(title);
    if (!description.empty()) q.description = std::string(description);
    q.scale = std::move(*s);
    q.items = std::move(*i);
    return q;
}
} // namespace detail

[[nodiscard]] inline std::expected<AssessmentQuestionnaire, json::ReadError> questionnaire_from_text_columns(
    std::string version, std::string title, std::string_view description, std::string_view scale,
    std::string_view items) {
    return detail::from_columns(
        std::move(version), std::move(title), description, [&] { return json::read_text<AssessmentScale>(scale); },
        [&] { return json::read_text<std::vector<AssessmentItem>>(items); });
}

[[nodiscard]] inline std::expected<AssessmentQuestionnaire, json::ReadError> questionnaire_from_json_columns(
    std::string version, std::string title, std::string_view description, const json::Value& scale,
    const json::Value& items) {
    return detail::from_columns(
        std::move(version), std::move(title), description, [&] { return json::read_value<AssessmentScale>(scale); },
        [&] { return json::read_value<std::vector<AssessmentItem>>(items); });
}

} // namespace velmora::records
