#pragma once
// A profession of the exhibition catalogue with its interests and
// difficulty, optional reward, career world, Holland code and booth. The
// readers judge the JSON shape only; the content rules (slug form,
// difficulty 1 to 5, at least one tag, the avatar letter, existing hall and
// career world) belong to the admin update and the content loader; the
// catalogue rules are in domain/professions.hpp.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "records/dialogs.hpp"

namespace velmora::records {

enum class InterestTag { Technik, Kreativ, Sozial, Wirtschaft, Natur, Sprache, Handwerk, Digital };

struct ProfessionStats {
    std::vector<InterestTag> interest;
    std::uint8_t difficulty = 0;
    friend bool operator==(const ProfessionStats&, const ProfessionStats&) = default;
};

struct ProfessionRiasec {
    std::string code; // Holland code such as "RIC"; matching uses the first three characters
    friend bool operator==(const ProfessionRiasec&, const ProfessionRiasec&) = default;
};

inline constexpr std::string_view default_avatar_id = "a";

struct BoothPlacement {
    float x = 0, y = 0, z = 0, rot_y = 0;
    std::string avatar_id{default_avatar_id};
    // Filled from the booth-media columns when a row is read; never stored
    // by a profession write.
    std::optional<std::string> logo_hash;
    std::optional<std::string> advertisement_hash;
    friend bool operator==(const BoothPlacement&, const BoothPlacement&) = default;
};

struct Profession {
    std::string slug;
    std::string title;
    std::string description;
    ProfessionStats stats;
    std::optional<json::Value> reward; // any JSON the game client understands
    std::optional<std::string> career_world_scene_slug;
    std::optional<ProfessionRiasec> riasec;
    std::optional<std::string> hall;
    std::optional<BoothPlacement> booth; // nothing: no booth in the hub
    std::optional<DialogTree> dialog;
    friend bool operator==(const Profession&, const Profession&) = default;
};

} // namespace velmora::records

namespace velmora::json {

template <> struct Enum<records::InterestTag> {
    using E = records::InterestTag;
    static constexpr std::array variants{
        std::pair{std::string_view("technik"), E::Technik},   std::pair{std::string_view("kreativ"), E::Kreativ},
        std::pair{std::string_view("sozial"), E::Sozial},     std::pair{std::string_view("wirtschaft"), E::Wirtschaft},
        std::pair{std::string_view("natur"), E::Natur},       std::pair{std::string_view("sprache"), E::Sprache},
        std::pair{std::string_view("handwerk"), E::Handwerk}, std::pair{std::string_view("digital"), E::Digital},
    };
};

template <> struct Record<records::ProfessionStats> {
    using R = records::ProfessionStats;
    static constexpr std::string_view name = "ProfessionStats";
    static constexpr auto fields =
        std::make_tuple(field("interest", &R::interest), field("difficulty", &R::difficulty));
};

template <> struct Record<records::ProfessionRiasec> {
    using R = records::ProfessionRiasec;
    static constexpr std::string_view name = "ProfessionRiasec";
    static constexpr auto fields = std::make_tuple(field("code", &R::code));
};

template <> struct Record<records::BoothPlacement> {
    using R = records::BoothPlacement;
    static constexpr std::string_view name = "BoothPlacement";
    static constexpr auto fields =
        std::make_tuple(field("x", &R::x, default_to(0.0f)), field("y", &R::y, default_to(0.0f)),
                        field("z", &R::z, default_to(0.0f)), field("rot_y", &R::rot_y, default_to(0.0f)),
                        field("avatar_id", &R::avatar_id, default_to(records::default_avatar_id)),
                        field("logo_hash", &R::logo_hash, default_nothing, omitted_when_nothing),
                        field("advertisement_hash", &R::advertisement_hash, default_nothing, omitted_when_nothing));
};

template <> struct Record<records::Profession> {
    using R = records::Profession;
    static constexpr std::string_view name = "Profession";
    static constexpr auto fields = std::make_tuple(
        field("slug", &R::slug), field("title", &R::title), field("description", &R::description),
        field("stats", &R::stats), field("reward", &R::reward, default_nothing, null_when_nothing),
        field("career_world_scene_slug", &R::career_world_scene_slug, default_nothing, null_when_nothing),
        field("riasec", &R::riasec, default_nothing, omitted_when_nothing),
        field("hall", &R::hall, default_nothing, omitted_when_nothing),
        field("booth", &R::booth, default_nothing, null_when_nothing),
        field("dialog", &R::dialog, default_nothing, omitted_when_nothing));
};

} // namespace velmora::json

namespace velmora::records {

inline std::string_view interest_tag_name(InterestTag t) { return json::EnumCodec<InterestTag>::name_of(t); }
// The tag a lowercase name stands for (exact bytes, no trimming).
inline std::optional<InterestTag> interest_tag_variant(std::string_view name) {
    const InterestTag* t = json::EnumCodec<InterestTag>::find(name);
    return t ? std::optional<InterestTag>(*t) : std::nullopt;
}

// The value form (keys ascending, floats as their exact 64-bit value); the
// catalogue adds `from_content` before writing it.
inline json::Value profession_to_value(const Profession& p) { return json::to_value(p); }
// Compact text in declaration order, floats in their shortest 32-bit form:
// the body of the booth-media answers.
inline std::string profession_to_json(const Profession& p) { return json::to_json(p); }

// The `stats` and `riasec` column values.
inline json::Value profession_stats_to_value(const ProfessionStats& s) { return json::to_value(s); }
inline json::Value profession_riasec_to_value(const ProfessionRiasec& r) { return json::to_value(r); }

// Reading the `stats` column text back.
[[nodiscard]] inline std::expected<ProfessionStats, json::ReadError> profession_stats_from_text(std::string_view t) {
    return json::read_text<ProfessionStats>(t);
}

} // namespace velmora::records
