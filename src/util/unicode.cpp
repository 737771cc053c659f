/*
 * Decodes, judges and rewrites UTF-8 text one scalar at a time. valid_len() holds the rules of
 * well-formedness; next_scalar() builds on it and turns a failure into U+FFFD and a step of one
 * byte, so the loops over it get through any input. Counting, cutting, trimming and case changes
 * all go through next_scalar() and therefore agree on where a character ends. Nothing is shared
 * between calls, and the string views returned point into the caller's text.
 */
#include "util/unicode.hpp"

#include <utf8proc.h>

namespace velmora::util::unicode {

namespace {
// Length of the valid sequence at s[i], or 0 when it is not valid UTF-8.
std::size_t valid_len(std::string_view s, std::size_t i, char32_t& cp) noexcept {
    // i must be below s.size(), as the first byte is read unchecked. cp means something only when
    // the result is not 0.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n;
    char32_t min;
    // The high bits of the first byte give the length, its low bits begin the scalar, and min is
    // the smallest value that needs this length.
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The bit patterns alone would let overlong forms through: C0 80 decodes to 0, which is below
    // the 0x80 that two bytes require.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}
} // namespace

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t n = valid_len(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

char32_t next_scalar(std::string_view s, std::size_t& i) noexcept {
    char32_t cp;
    std::size_t n = valid_len(s, i, cp);
    if (n == 0) {
        // One byte only, so that a valid character right after a broken one is still found. A
        // three-byte sequence that lacks its last byte thus counts as two characters.
        ++i;
        return 0xFFFD;
    }
    i += n;
    return cp;
}

bool is_alphanumeric(char32_t c) noexcept {
    // Combining marks are in neither group, so an accent written as a scalar of its own is not
    // alphanumeric.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
    }
}

bool is_unicode_whitespace(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t char_count(std::string_view s) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        next_scalar(s, i);
        ++n;
    }
    return n;
}

std::string_view char_prefix(std::string_view s, std::size_t n) noexcept {
    std::size_t i = 0;
    // i moves by whole scalars, so the cut never falls inside a valid sequence.
    for (std::size_t seen = 0; seen < n && i < s.size(); ++seen) next_scalar(s, i);
    return s.substr(0, i);
}

std::string_view trim(std::string_view s) noexcept {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t j = b;
        if (!is_unicode_whitespace(next_scalar(s, j))) break;
        b = j;
    }
    std::size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last scalar.
        std::size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
        std::size_t j = k;
        char32_t c = next_scalar(s, j);
        // A decode from k that stops short of e means stray bytes at the end. Without this check
        // "a", blank, 0x80 would lose its last byte along with the blank.
        if (j != e || !is_unicode_whitespace(c)) break;
        e = k;
    }
    return s.substr(b, e - b);
}

// U+00E4 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x24, giving C3 A4. Surrogates are not
// filtered here; next_scalar() yields none.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_scalar(s, i);
        // The result can be longer than the input, since an invalid byte grows to the three bytes
        // of U+FFFD; the reserve above is only a first estimate.
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    return out;
}

std::string to_lower_full(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        char32_t c = next_scalar(s, i);
        // A U+FFFD really present in the text takes three bytes, so a step of one byte tells an
        // invalid byte from it.
        if (c == 0xFFFD && i == start + 1) { // not UTF-8: keep the byte
            out.push_back(s[start]);
        } else if (c == 0x130) {
            // The simple mapping would give a bare "i" and so make this name equal to one written
            // with a plain I.
            out += "i\xCC\x87";
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
    }
    return out;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) append_utf8(out, next_scalar(s, i));
    return out;
}

} // namespace velmora::util::unicode
