/*
 * Turns a pupil's conversation into the text a language model is given. validate_messages refuses
 * unusable conversations and advice_question picks the text to search for. That text and the slugs
 * from recommend_for_advice decide which professions build_context describes in detail. The same
 * slugs also appear in the profile block, and build_system_prompt sets persona, profile, booth and
 * context one after another. The functions share no state and work on their arguments alone, so
 * the only order is that each result exists before it is passed on.
 */
#include "ai/advice.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "domain/profession_matching.hpp"
#include "domain/slug.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace velmora::ai {

namespace {

namespace unicode = util::unicode;

// Refusal texts that validate_messages returns as BadRequest. kNoQuestion serves two cases: an
// empty list and a list in which no user message has text.
constexpr std::string_view kNotAdvice = "ALVO akzeptiert nur Schüler- und Beraternachrichten.";
constexpr std::string_view kTooLong = "Die Nachricht ist zu lang.";
constexpr std::string_view kTooMany = "Zu viele Nachrichten. Bitte starte das Gespräch neu.";
constexpr std::string_view kNoQuestion = "messages required";

// Words that say nothing about a profession; tokens equal to one are not
// searched for.
constexpr std::array<std::string_view, 106> kStopWords = {
    "aber",    "als",      "auch",     "auf",     "aus",    "bei",     "bin",     "bist",   "das",     "dass",
    "dem",     "den",      "denn",     "der",     "des",    "dich",    "die",     "dir",    "durch",   "ein",
    "eine",    "einem",    "einen",    "einer",   "eines",  "etwas",   "euch",    "gegen",  "gern",    "gerne",
    "hab",     "habe",     "haben",    "hat",     "hatte",  "hinter",  "ich",     "ihr",    "ist",     "kann",
    "kannst",  "kein",     "keine",    "koennen", "können", "lieber",  "mache",   "machen", "macht",   "mag",
    "man",     "mehr",     "mich",     "mir",     "mit",    "moechte", "möchte",  "muss",   "muessen", "müssen",
    "nach",    "nicht",    "nur",      "ohne",    "oder",   "schon",   "sehr",    "sein",   "sind",    "soll",
    "sollte",  "tun",      "über",     "ueber",   "und",    "uns",     "unter",   "viel",   "vom",     "von",
    "vor",     "waren",    "warum",    "was",     "welche", "welcher", "welches", "wem",    "wen",     "wenn",
    "wer",     "wie",      "will",     "willst",  "wir",    "wo",      "wollen",  "zum",    "zur",     "arbeit",
    "arbeite", "arbeiten", "arbeitet", "beruf",   "berufe", "job"};

// A booth slug as the client may name it: the shape of a booth's directory
// name (lowercase letters, digits and hyphens, at most 80), or empty, which
// names no booth and carries nothing into the prompt.
bool is_booth_slug_shape(std::string_view slug) { return slug.empty() || domain::is_booth_dir_name(slug); }

// An interest type as the scoring writes it: at most six RIASEC letters.
bool is_type_code_shape(std::string_view code) {
    // Neither order nor repetition is checked: "SSS" passes, while "RIX" and the lowercase "ria"
    // fail.
    return code.size() <= 6 && std::all_of(code.begin(), code.end(), [](char c) {
               return std::string_view("RIASEC").find(c) != std::string_view::npos;
           });
}

std::string whole_number(float score) {
    // The nearest whole number, an exact half to the even neighbour (the
    // default rounding of printf on the exact value).
    char buf[64];
    // The largest float has 39 digits before the point, so with sign and terminator at most 41 of
    // the 64 bytes are used. 2.5 becomes "2" and 3.5 becomes "4".
    std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(score));
    return buf;
}

// The separator goes before every part but the first, so the result never ends in one and an empty
// list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

} // namespace

// The first failing check decides the text the client gets. The count is tested before the loop,
// so no more than 80 messages are ever scanned.
std::expected<void, AiError> validate_messages(const std::vector<ChatMessage>& messages) {
    if (messages.empty()) return std::unexpected(AiError::bad_request(std::string(kNoQuestion)));
    if (messages.size() > max_advice_messages) return std::unexpected(AiError::bad_request(std::string(kTooMany)));
    bool question = false;
    for (const auto& m : messages) {
        const std::string_view role = unicode::trim(m.role);
        if (role != "user" && role != "assistant")
            return std::unexpected(AiError::bad_request(std::string(kNotAdvice)));
        // The untrimmed content is measured, so blanks count too: 2000 characters pass, 2001 fail.
        if (unicode::char_count(m.content) > max_advice_message_chars)
            return std::unexpected(AiError::bad_request(std::string(kTooLong)));
        // A blank user message is not refused by itself; it just does not count as the question.
        // The loop goes on after a question is found because later messages must still pass the
        // role and length checks.
        if (role == "user" && !unicode::trim(m.content).empty()) question = true;
    }
    if (!question) return std::unexpected(AiError::bad_request(std::string(kNoQuestion)));
    return {};
}

// Walks back from the end and stops at the first user message, even a blank one. A blank question
// yields no tokens, so rank_by_question scores every profession zero and only recommended ones get
// detail lines.
std::string advice_question(const std::vector<ChatMessage>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->role == "user") return it->content;
    return {};
}

std::optional<std::vector<std::string>> recommend_for_advice(const std::optional<MatchProfile>& profile,
                                                             const std::vector<records::Profession>& professions) {
    // No value means there was no profile to match; a profile that matches nothing gives an empty
    // list instead. advice_profile_block and build_context accept both.
    if (!profile) return std::nullopt;
    domain::matching::RecommendRequest request{*profile, advice_recommendations};
    std::vector<std::string> slugs;
    // The order of the recommendations must be kept: advice_profile_block names only the first
    // five, and build_context fills its detail places from the front.
    for (auto& r : domain::matching::recommend_professions(professions, request)) slugs.push_back(std::move(r.slug));
    return slugs;
}

std::optional<std::string> advice_profile_block(const std::optional<MatchProfile>& profile,
                                                const std::optional<std::vector<std::string>>& slugs) {
    if (!profile || !profile->riasec) return std::nullopt;
    std::vector<std::string> top;
    // The minimum keeps the end iterator inside the list: 8 slugs give 5, 3 slugs give 3.
    if (slugs)
        top.assign(slugs->begin(),
                   slugs->begin() + static_cast<std::ptrdiff_t>(std::min(slugs->size(), advice_summary_slugs)));
    return profile_summary(profile->riasec->type_code, profile->riasec->scores, top);
}

// Each line is added only when it has something to say, so the result may be empty. It never ends
// in a line break, which is why build_system_prompt starts its next sentence with one.
std::string profile_summary(const std::optional<std::string>& type_code,
                            const std::unordered_map<std::string, float>& scores,
                            const std::vector<std::string>& slugs) {
    std::vector<std::string> lines;
    // A type code of the wrong shape costs only this line; scores and slugs still follow.
    if (type_code && is_type_code_shape(*type_code)) lines.push_back("Interessenstyp: " + *type_code);
    std::vector<std::string> parts;
    // The fixed letter list gives a stable order, which the unordered map cannot, and keeps other
    // keys out of the prompt. A missing letter is left out rather than shown as zero: A 2.0 and R
    // 3.6 give "R 4 · A 2".
    for (const char* letter : {"R", "I", "A", "S", "E", "C"})
        if (auto it = scores.find(letter); it != scores.end())
            parts.push_back(std::string(letter) + " " + whole_number(it->second));
    if (!parts.empty()) lines.push_back("Ausprägungen: " + join(parts, " · "));
    if (!slugs.empty()) lines.push_back("Top-Empfehlungen: " + join(slugs, ", "));
    return join(lines, "\n");
}

std::string catalogue_line(const std::vector<records::Profession>& professions) {
    std::string out;
    for (const auto& p : professions) {
        std::vector<std::string> tags;
        for (auto t : p.stats.interest) tags.emplace_back(records::interest_tag_name(t));
        // The slug stands in square brackets because default_persona tells the model to link
        // professions in that form.
        out += "- [" + p.slug + "] " + p.title + " (" + join(tags, ", ") + ")\n";
    }
    return out;
}

std::string detail_line(const records::Profession& p) {
    return "- [" + p.slug + "] " + p.title + ": " +
           std::string(unicode::char_prefix(p.description, advice_description_chars)) + "\n";
}

// Splits at white space, trims each piece and drops short and stop words. "ich mag holz, metall &
// co!" gives "holz" and "metall". Repeated words stay in the list, so rank_by_question counts them
// once per occurrence.
std::vector<std::string> question_tokens(std::string_view lowered) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < lowered.size()) {
        // Skip white space, then take the piece up to the next white space.
        std::size_t start = i;
        char32_t c = unicode::next_scalar(lowered, i);
        if (unicode::is_unicode_whitespace(c)) continue;
        std::size_t end = i;
        while (i < lowered.size()) {
            std::size_t at = i;
            if (unicode::is_unicode_whitespace(unicode::next_scalar(lowered, i))) {
                // Leaves the white space to the outer loop, which skips it; end already lies just
                // behind the last character of the piece.
                i = at;
                break;
            }
            end = i;
        }
        std::string_view piece = lowered.substr(start, end - start);
        // Trim characters that are neither letter nor digit at both ends.
        std::size_t first = std::string_view::npos, last_end = 0;
        // Records the byte offset where the first letter or digit starts and the one where the
        // last ends. Punctuation between them survives, so "(kfz-mechatroniker)?" becomes
        // "kfz-mechatroniker" and can still match a hyphenated slug.
        for (std::size_t k = 0; k < piece.size();) {
            std::size_t at = k;
            if (unicode::is_alphanumeric(unicode::next_scalar(piece, k))) {
                if (first == std::string_view::npos) first = at;
                last_end = k;
            }
        }
        if (first == std::string_view::npos) continue;
        std::string_view token = piece.substr(first, last_end - first);
        // The size is in bytes: "it" is dropped, while "öl" has three bytes in UTF-8 and stays.
        if (token.size() < 3) continue;
        // Only whole tokens are compared, so "beruf" goes but "berufsschule" stays.
        if (std::find(kStopWords.begin(), kStopWords.end(), token) != kStopWords.end()) continue;
        tokens.emplace_back(token);
    }
    return tokens;
}

// The result points into professions, which must outlive it and not be resized meanwhile. A token
// counts once per field however often it occurs there: "koch" found in title, slug and description
// gives 4 + 3 + 1 = 8.
std::vector<std::pair<std::uint32_t, const records::Profession*>> rank_by_question(
    const std::vector<records::Profession>& professions, std::string_view question) {
    const std::vector<std::string> tokens = question_tokens(util::ascii::lower(question));
    std::vector<std::pair<std::uint32_t, const records::Profession*>> ranked;
    ranked.reserve(professions.size());
    for (const auto& p : professions) {
        const std::string title = util::ascii::lower(p.title), slug = util::ascii::lower(p.slug),
                          description = util::ascii::lower(p.description);
        std::uint32_t relevance = 0;
        for (const auto& t : tokens) {
            if (title.find(t) != std::string::npos) relevance += 4;
            if (slug.find(t) != std::string::npos) relevance += 3;
            if (description.find(t) != std::string::npos) relevance += 1;
        }
        // Professions without a hit are kept with relevance 0; the sort puts them last, where
        // build_context stops.
        ranked.emplace_back(relevance, &p);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return ranked;
}

// Recommendations and question hits share detail_limit, and recommendations are served first. With
// 5 of them found and a limit of 8, at most 3 question hits follow.
std::string build_context(const std::vector<records::Profession>& professions, std::string_view question,
                          const std::optional<std::vector<std::string>>& recommended, std::size_t detail_limit) {
    if (professions.empty()) return {};
    std::string out = "### Alle Berufe\n" + catalogue_line(professions);
    std::vector<const records::Profession*> selected;
    auto is_selected = [&](const std::string& slug) {
        return std::any_of(selected.begin(), selected.end(),
                           [&](const records::Profession* p) { return p->slug == slug; });
    };
    if (recommended)
        for (const auto& slug : *recommended) {
            if (selected.size() >= detail_limit) break;
            auto it = std::find_if(professions.begin(), professions.end(),
                                   [&](const records::Profession& p) { return p.slug == slug; });
            // A recommended slug that is not in the catalogue is skipped and uses up no place.
            if (it != professions.end()) selected.push_back(&*it);
        }
    // The ranked list lives only as long as this loop, but its pointers lead into professions, so
    // those kept in selected stay valid afterwards.
    for (const auto& [relevance, p] : rank_by_question(professions, question)) {
        // Stopping at the first zero is right because the list is sorted in descending order:
        // everything behind it is zero too.
        if (selected.size() >= detail_limit || relevance == 0) break;
        if (!is_selected(p->slug)) selected.push_back(p);
    }
    if (!selected.empty()) {
        out += "\n### Näher betrachtet\n";
        for (const records::Profession* p : selected) out += detail_line(*p);
    }
    return out;
}

std::string build_system_prompt(std::string_view persona, const std::optional<std::string>& profile_block,
                                const std::optional<std::string>& booth_slug, std::string_view context) {
    std::string out;
    const std::string_view trimmed = unicode::trim(persona);
    out += trimmed.empty() ? default_persona : trimmed;
    out += '\n';
    // The instruction on how to use the profile is tied to the block, so without a profile the
    // model sees neither.
    if (profile_block) {
        out += "\n## Profil deines Gesprächspartners\n" + *profile_block +
               "\nBeziehe dich auf dieses Profil, ohne es vorzulesen. Sprich niedrige Werte nicht unaufgefordert an.\n";
    }
    if (booth_slug && is_booth_slug_shape(*booth_slug))
        out += "\nDer Jugendliche steht gerade am Messestand `" + *booth_slug + "`.\n";
    // build_context returns an empty string for an empty catalogue, and then the heading is left
    // out as well.
    if (!context.empty()) {
        out += "\n## Passende Berufe (Kontext)\n";
        out += context;
    }
    return out;
}

} // namespace velmora::ai
