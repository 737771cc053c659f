/*
 * Judges identifiers byte by byte against ASCII ranges, so UTF-8 letters fail; the strict slug
 * rule narrows the loose one.
 */
#include "domain/slug.hpp"

namespace velmora::domain {

namespace {
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_kebab_char(char c) { return is_lower_or_digit(c) || c == '-'; }
} // namespace

bool is_kebab_slug(std::string_view text) noexcept {
    if (text.empty() || !is_lower_or_digit(text.front())) return false;
    for (char c : text)
        if (!is_kebab_char(c)) return false;
    return true;
}

bool is_valid_slug(std::string_view text) noexcept {
    // The first test also refuses empty text, on which back() would be undefined, so it stays
    // first.
    return is_kebab_slug(text) && text.back() != '-' && text.find("--") == std::string_view::npos;
}

bool is_booth_dir_name(std::string_view text) noexcept {
    if (text.empty() || text.size() > 80) return false;
    for (char c : text)
        if (!is_kebab_char(c)) return false;
    // "-" gets here, though is_kebab_slug refuses it.
    return true;
}

} // namespace velmora::domain
