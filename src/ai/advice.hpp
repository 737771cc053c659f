#pragma once
// The career persona's system prompt: the persona text, an optional summary
// of the pupil's interest profile, the booth the pupil stands at and a
// compact catalogue of the professions with a few described in detail.
//
// Client text enters the prompt only in its expected shape: the booth slug
// only when it looks like a slug, the interest type only when it is RIASEC
// letters; anything else is left out rather than passed on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/provider.hpp"
#include "domain/matching.hpp"
#include "domain/professions.hpp"

namespace velmora::ai {

using domain::matching::MatchProfile;
using records::Profession;

inline constexpr std::size_t max_advice_messages = 80;
inline constexpr std::size_t max_advice_message_chars = 2000;
inline constexpr std::size_t advice_recommendations = 8;
inline constexpr std::size_t advice_detail_limit = 8;
inline constexpr std::size_t advice_summary_slugs = 5;
inline constexpr std::size_t advice_description_chars = 180;

// The conversation a client may send: 1 to 80 messages of the roles user
// and assistant (blanks around the role allowed), at most 2000 characters
// each, at least one user message with text. BadRequest with the text the
// client gets otherwise.
[[nodiscard]] std::expected<void, AiError> validate_messages(const std::vector<ChatMessage>& messages);

// The question the catalogue is searched for: the content of the last
// message whose role is exactly "user"; empty when there is none.
std::string advice_question(const std::vector<ChatMessage>& messages);

// The slugs of the pupil's best eight recommendations; nothing without a
// profile.
std::optional<std::vector<std::string>> recommend_for_advice(const std::optional<MatchProfile>& profile,
                                                             const std::vector<Profession>& professions);

// The profile block of the prompt; nothing without a RIASEC part.
std::optional<std::string> advice_profile_block(const std::optional<MatchProfile>& profile,
                                                const std::optional<std::vector<std::string>>& slugs);

// Up to three lines: the interest type, the six scores, the top slugs.
std::string profile_summary(const std::optional<std::string>& type_code,
                            const std::unordered_map<std::string, float>& scores,
                            const std::vector<std::string>& slugs);

// "### Alle Berufe" with one line per profession and, when any are
// selected (recommended first, then by relevance to the question),
// "### Näher betrachtet" with their detail lines; empty without professions.
std::string build_context(const std::vector<Profession>& professions, std::string_view question,
                          const std::optional<std::vector<std::string>>& recommended, std::size_t detail_limit);

// "- [slug] title (tags)" per profession.
std::string catalogue_line(const std::vector<Profession>& professions);
// "- [slug] title: the first 180 characters of the description".
std::string detail_line(const Profession& profession);

// Every profession with its relevance to the question, most relevant
// first; equal relevance keeps the given order.
std::vector<std::pair<std::uint32_t, const Profession*>> rank_by_question(const std::vector<Profession>& professions,
                                                                          std::string_view question);

// The search tokens of an ASCII-lower-cased question, in order.
std::vector<std::string> question_tokens(std::string_view lowered_question);

// The whole system prompt.
std::string build_system_prompt(std::string_view persona, const std::optional<std::string>& profile_block,
                                const std::optional<std::string>& booth_slug, std::string_view context);

// The persona used when the settings give none.
inline constexpr std::string_view default_persona =
    "Du bist ALVO, eine freundliche Berufsberaterin für Jugendliche in Deutschland. Antworte kurz, klar und auf "
    "Deutsch. Verlinke Berufe nur über ihre Slugs in eckigen Klammern wie [mechatroniker]. Erfinde keine Berufe "
    "außerhalb des Kontexts.";

} // namespace velmora::ai
