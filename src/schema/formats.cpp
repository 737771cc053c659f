/*
 * Checks strings against named text formats, from dates and host names to URIs. Control enters
 * through find_format, which maps a format name to a predicate; that predicate takes the text and
 * answers yes or no, with no reason given. The predicates share work: a date-time is split for the
 * date and time checks, and an e-mail domain goes on to the host name or address checks.
 * International host names take the longest path: labels are split off, converted with Punycode,
 * tested for permitted characters and normal form, then judged together by the Bidi rule. No state
 * is kept between calls.
 */
#include "schema/formats.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>
#include <utf8proc.h>

#include "schema/regex.hpp"
#include "util/unicode.hpp"

namespace velmora::schema {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty text is not a number here. Callers rely on that: a missing field fails, and they may read
// the first digit afterwards without a size check.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Does no checking of its own. Callers first make sure that s holds digits alone and is short
// (four at most, for a year), so the int cannot overflow.
int to_int(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// ---------------------------------------------------------------- dates and times (RFC 3339)

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The length and both dashes are tested before anything is cut out, so the three substr calls stay
// in range. The form is exactly YYYY-MM-DD, with no sign and no shortened fields.
bool check_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    auto y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
    if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return false;
    int year = to_int(y), month = to_int(m), day = to_int(d);
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be proven to lie in 1 to 12 before it indexes days below.
    if (month < 1 || month > 12 || day < 1) return false;
    // February gains a day in leap years: 2000-02-29 passes because 2000 divides by 400, while
    // 1900-02-29 fails because 1900 divides by 100 but not by 400, leaving a maximum of 28.
    int max = days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    return day <= max;
}

// partial-time time-offset; a leap second is accepted only where it can
// occur, at 23:59:60 UTC.
bool check_time(std::string_view s) {
    // Nine characters are the least possible: eight for hh:mm:ss and at least one for the offset,
    // which is mandatory.
    if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
    auto h = s.substr(0, 2), m = s.substr(3, 2), sec = s.substr(6, 2);
    if (!all_digits(h) || !all_digits(m) || !all_digits(sec)) return false;
    int hour = to_int(h), minute = to_int(m), second = to_int(sec);
    // 60 seconds get through here for the moment; whether the leap second is allowed depends on
    // the offset, which has not been read yet.
    if (hour > 23 || minute > 59 || second > 60) return false;
    std::size_t i = 8;
    if (i < s.size() && s[i] == '.') {
        std::size_t start = ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
        // A dot must be followed by at least one digit, so "12:00:00.Z" fails.
        if (i == start) return false;
    }
    // The text ended without an offset. This also guards the read of s[i] below.
    if (i >= s.size()) return false;
    int off_h = 0, off_m = 0, sign = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        if (i + 1 != s.size()) return false;
    } else if (s[i] == '+' || s[i] == '-') {
        auto off = s.substr(i + 1);
        if (off.size() != 5 || off[2] != ':' || !all_digits(off.substr(0, 2)) || !all_digits(off.substr(3, 2)))
            return false;
        off_h = to_int(off.substr(0, 2));
        off_m = to_int(off.substr(3, 2));
        if (off_h > 23 || off_m > 59) return false;
        // The sign is kept apart from the hours and minutes so that the leap second test can
        // subtract the offset as one number. For 'Z' it stays 0 and the offset drops out.
        sign = s[i] == '+' ? 1 : -1;
    } else {
        return false;
    }
    if (second == 60) {
        // Local time minus offset gives UTC in minutes of the day. 15:59:60-08:00 gives 959 + 480
        // = 1439, which is 23:59, and passes. 00:29:60+00:30 gives 29 - 30 = -1; the remainder
        // keeps the minus sign in C++, so 1440 is added to reach 1439 as well.
        int utc = ((hour * 60 + minute) - sign * (off_h * 60 + off_m)) % 1440;
        if (utc < 0) utc += 1440;
        if (utc != 23 * 60 + 59) return false;
    }
    return true;
}

bool check_date_time(std::string_view s) {
    // Eleven characters guarantee that s[10] exists and that substr(11) is in range, though
    // possibly empty; check_time then refuses the empty rest.
    if (s.size() < 11) return false;
    char t = s[10];
    if (t != 'T' && t != 't') return false;
    return check_date(s.substr(0, 10)) && check_time(s.substr(11));
}

// ISO 8601 durations as RFC 3339 appendix A writes them.
bool check_duration(std::string_view s) {
    if (s.size() < 2 || s[0] != 'P') return false;
    std::size_t i = 1;
    // Reads number-and-unit pairs from position i, which it shares with the enclosing function,
    // and stops at the first character that is not a digit. It returns false for a malformed pair;
    // `any` tells the caller whether at least one pair was read.
    auto units = [&](std::string_view order, bool& any) {
        std::size_t next = 0;
        while (i < s.size() && is_digit(s[i])) {
            std::size_t start = i;
            while (i < s.size() && is_digit(s[i])) ++i;
            // Digits at the very end have no unit letter, as in "P1".
            if (i >= s.size() || i == start) return false;
            // Searching from `next` enforces the order and forbids repeats, since letters already
            // used lie before it. With the line below, a gap fails too: in "P1Y2D", Y sets next to
            // 1, D is found at 2, and 2 != 1. The first unit may start anywhere, so "P1M2D"
            // passes.
            auto pos = order.find(s[i], next);
            if (pos == std::string_view::npos) return false;
            // Units must be contiguous from the first one given: Y then M then D.
            if (any && pos != next) return false;
            next = pos + 1;
            any = true;
            ++i;
        }
        return true;
    };
    bool date_any = false;
    if (i < s.size() && is_digit(s[i])) {
        // Weeks stand alone.
        std::size_t j = i;
        while (j < s.size() && is_digit(s[j])) ++j;
        // After a week count the text must end: "P3W" passes, "P3W1D" does not.
        if (j < s.size() && s[j] == 'W') return j + 1 == s.size();
        if (!units("YMD", date_any)) return false;
    }
    // With no time part, the result hangs on having read a date unit. Otherwise the next character
    // must be the 'T' that opens the time part.
    if (i == s.size()) return date_any;
    if (s[i] != 'T') return false;
    ++i;
    bool time_any = false;
    if (!units("HMS", time_any)) return false;
    // A 'T' needs at least one time unit after it, so "P1DT" fails, and nothing may follow the
    // last unit.
    return time_any && i == s.size();
}

// ---------------------------------------------------------------- network names

bool check_ipv4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        auto part = s.substr(start, i - start);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0') || to_int(part) > 255) return false;
        ++parts;
        if (i == s.size()) break;
        // Reached with text left over: it must be a dot, and there must be room for another part.
        // A fifth part is therefore refused before it is read.
        if (s[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

// Counts 16-bit groups from left to right and remembers whether "::" has been seen. It expects the
// bare address: callers strip brackets and the "IPv6:" prefix first.
bool check_ipv6(std::string_view s) {
    if (s.empty() || s.size() > 45) return false;
    int groups = 0;
    bool compressed = false;
    std::size_t i = 0;
    if (s.starts_with("::")) {
        compressed = true;
        i = 2;
        // "::" alone is the address with all groups zero.
        if (i == s.size()) return true;
    } else if (s[0] == ':') {
        return false;
    }
    while (i < s.size()) {
        std::size_t start = i;
        while (i < s.size() && is_hex(s[i])) ++i;
        // A dot shows that the digits just read were the start of an IPv4 tail, so the check goes
        // back to `start` and hands over everything from there.
        if (i < s.size() && s[i] == '.') {
            // An embedded IPv4 address ends the text and counts two groups.
            if (!check_ipv4(s.substr(start))) return false;
            groups += 2;
            i = s.size();
            break;
        }
        std::size_t len = i - start;
        if (len == 0 || len > 4) return false;
        ++groups;
        if (i == s.size()) break;
        if (s[i] != ':') return false;
        ++i;
        if (i < s.size() && s[i] == ':') {
            // A second "::" would leave the number of omitted groups ambiguous.
            if (compressed) return false;
            compressed = true;
            ++i;
            if (i == s.size()) break;
        } else if (i == s.size()) {
            return false; // a single trailing colon
        }
    }
    return compressed ? groups < 8 : groups == 8;
}

// ---------------------------------------------------------------- Punycode (RFC 3492)

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;

// Computes the bias for the next number from the size of the last one. Both conversions must call
// it with the same values or their digits drift apart. `points` is the number of code points
// including the new one, so it is never zero. For delta 869, 7 points and first set: 869 / 700 =
// 1, 1 / 7 adds 0, and 36 * 1 / 39 gives bias 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// A digit below this threshold ends a number; the others continue it. With bias 72 the thresholds
// for k = 36, 72 and 108 are 1, 1 and 26. Testing k <= bias first also keeps the unsigned k - bias
// from wrapping.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    return k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
}

// The part after "xn--" decoded; false when it is not valid Punycode.
bool punycode_decode(std::string_view in, std::u32string& out) {
    std::uint32_t n = 128, i = 0, bias = 72;
    out.clear();
    // The last dash separates the literal ASCII characters from the encoded digits; earlier dashes
    // belong to the literal part. Without a dash, the whole text is digits.
    auto last_dash = in.rfind('-');
    std::size_t pos = 0;
    if (last_dash != std::string_view::npos) {
        for (std::size_t k = 0; k < last_dash; ++k) {
            if (static_cast<unsigned char>(in[k]) >= 0x80) return false;
            out.push_back(static_cast<unsigned char>(in[k]));
        }
        pos = last_dash + 1;
    }
    while (pos < in.size()) {
        // Reads one variable-length number, lowest digit first, and adds it to i. For "mnchen-3ya"
        // the digits are 29, 24 and 0 with weights 1, 35 and 1225, so i becomes 29 + 840 + 0 =
        // 869.
        std::uint32_t old_i = i, w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            // The text ran out in the middle of a number: the last digit read was not below its
            // threshold.
            if (pos >= in.size()) return false;
            char c = in[pos++];
            std::uint32_t digit;
            if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0') + 26;
            else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
            else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
            else return false;
            // Tests by division before adding, so that i cannot wrap around. The weight gets the
            // same treatment below.
            if (digit > (UINT32_MAX - i) / w) return false;
            i += digit * w;
            std::uint32_t t = threshold(k, bias);
            if (digit < t) break;
            if (w > UINT32_MAX / (kBase - t)) return false;
            w *= kBase - t;
        }
        auto len = static_cast<std::uint32_t>(out.size()) + 1;
        // old_i is 0 just for the first insertion, because i is advanced past each inserted
        // character and is at least 1 afterwards. That matches h == b in the encoder.
        bias = adapt(i - old_i, len, old_i == 0);
        if (i / len > 0x10FFFF - n) return false;
        // i packs two things: how far the code point moves up and where it goes. With 869 and len
        // 7, the quotient 124 lifts n from 128 to 252 (U+00FC) and the remainder 1 is the
        // position, so "mnchen" becomes "münchen".
        n += i / len;
        i %= len;
        // Surrogates are no characters and must not reach the Unicode checks. n starts at 128 and
        // never falls, so an encoded number cannot smuggle in ASCII.
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        // The next insertion starts after this character, which lets the same code point occur
        // twice without being stored at the same spot.
        ++i;
    }
    return true;
}

// Reverses punycode_decode, without the "xn--" prefix. ASCII characters are copied in order, then
// the others are coded from the lowest code point up. Digits come out in lower case, which matters
// to check_ascii_label's comparison.
std::string punycode_encode(const std::u32string& in) {
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
    std::string out;
    for (char32_t c : in) {
        if (c < 0x80) out.push_back(static_cast<char>(c));
    }
    auto b = static_cast<std::uint32_t>(out.size());
    std::uint32_t h = b;
    // The dash is written only if there are ASCII characters before it, so a label without them
    // starts straight with digits.
    if (b > 0) out.push_back('-');
    std::uint32_t n = 128, delta = 0, bias = 72;
    while (h < in.size()) {
        // Finds the smallest code point not yet coded. While h is below the input length one is
        // left, so m does not keep its starting value.
        std::uint32_t m = UINT32_MAX;
        for (char32_t c : in) {
            if (c >= n && c < m) m = c;
        }
        // Raising n by one costs the decoder a full pass over its h + 1 insertion points. For
        // "münchen", (252 - 128) * 7 = 868; the 'm' in front of the ü adds one, giving 869, which
        // is written as "3ya".
        delta += (m - n) * (h + 1);
        n = m;
        for (char32_t c : in) {
            if (c < n) ++delta;
            if (c == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = kBase;; k += kBase) {
                    std::uint32_t t = threshold(k, bias);
                    if (q < t) break;
                    out.push_back(digit(t + (q - t) % (kBase - t)));
                    q = (q - t) / (kBase - t);
                }
                out.push_back(digit(q));
                bias = adapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        // Accounts for the step to the next code point, as the decoder wraps around to the start
        // of its string there.
        ++delta;
        ++n;
    }
    return out;
}

// ---------------------------------------------------------------- host names (RFC 1123, IDNA 2008 in part)

int category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

const utf8proc_property_t* props(char32_t c) { return utf8proc_get_property(static_cast<utf8proc_int32_t>(c)); }

bool is_mark(char32_t c) {
    int k = category(c);
    return k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_MC || k == UTF8PROC_CATEGORY_ME;
}

// Combining class 9 is the one Unicode assigns to viramas. For 0, which check_u_label passes when
// there is no neighbour, the answer is false.
bool is_virama(char32_t c) { return props(c)->combining_class == 9; }

bool is_greek(char32_t c) { return (c >= 0x0370 && c <= 0x03FF) || (c >= 0x1F00 && c <= 0x1FFF); }
bool is_hebrew(char32_t c) { return c >= 0x0590 && c <= 0x05FF; }
bool is_kana_or_han(char32_t c) {
    // U+30FB is cut out of the range because it is the very character whose use depends on finding
    // one of the others.
    return (c >= 0x3040 && c <= 0x30FF && c != 0x30FB) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2FFFF);
}

// What IDNA 2008 disallows, approximated by general category (the derived
// property table is not at hand): lower-case letters, marks and digits are
// allowed, plus the listed exceptions and the context-dependent characters
// checked separately.
bool disallowed(char32_t c) {
    // Capitals are refused here, so they fail in a label with non-ASCII characters, whereas a
    // plain ASCII label is judged by check_ascii_label and may contain them.
    if (c < 0x80) return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    // The listed code points must be settled before the category is asked, since it would give the
    // opposite answer for some: U+00B7 is punctuation yet allowed in context, U+0640 is a modifier
    // letter yet forbidden.
    switch (c) {
    case 0x00DF:
    case 0x03C2:
    case 0x06FD:
    case 0x06FE:
    case 0x0F0B:
    case 0x3007: // PVALID exceptions
    case 0x00B7:
    case 0x0375:
    case 0x05F3:
    case 0x05F4:
    case 0x30FB:
    case 0x200C:
    case 0x200D: // contextual
        return false;
    case 0x0640:
    case 0x07FA:
    case 0x302E:
    case 0x302F:
    case 0x3031:
    case 0x3032:
    case 0x3033:
    case 0x3034:
    case 0x3035:
    case 0x303B: // DISALLOWED exceptions
        return true;
    default: break;
    }
    // Both sets of Arabic digits are allowed singly; check_u_label refuses a label that mixes
    // them.
    if ((c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9)) return false;
    switch (category(c)) {
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND: return false;
    default: return true;
    }
}

// Joining types for ZERO WIDTH NON-JOINER, roughly: Arabic-script letters
// join on both sides unless they are among the right-joining ones.
char joining_type(char32_t c) {
    // Marks are tested first because some, such as U+0670, lie inside the letter ranges below.
    // They are transparent: the joiner check looks through them to the next letter.
    if (is_mark(c)) return 'T';
    static const char32_t right[] = {
        0x0622, 0x0623, 0x0624, 0x0625, 0x0627, 0x0629, 0x062F, 0x0630, 0x0631, 0x0632, 0x0648, 0x0671, 0x0672,
        0x0673, 0x0675, 0x0676, 0x0677, 0x0688, 0x0689, 0x068A, 0x068B, 0x068C, 0x068D, 0x068E, 0x068F, 0x0690,
        0x0691, 0x0692, 0x0693, 0x0694, 0x0695, 0x0696, 0x0697, 0x0698, 0x0699, 0x06C0, 0x06C3, 0x06C4, 0x06C5,
        0x06C6, 0x06C7, 0x06C8, 0x06C9, 0x06CA, 0x06CB, 0x06CD, 0x06CF, 0x06D2, 0x06D3, 0x06D5, 0x06EE, 0x06EF};
    // The right-joining letters also fall into the ranges that follow, so this lookup has to come
    // first. U+0627 gives 'R', while U+0628 is not listed and gives 'D'.
    if (std::find(std::begin(right), std::end(right), c) != std::end(right)) return 'R';
    if ((c >= 0x0620 && c <= 0x064A) || (c >= 0x066E && c <= 0x06D3) || (c >= 0x0750 && c <= 0x077F) ||
        (c >= 0xA840 && c <= 0xA872))
        return 'D';
    return 'U';
}

std::string to_utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        utf8proc_uint8_t buf[4];
        auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
        out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    }
    return out;
}

bool is_nfc(const std::u32string& s) {
    std::string utf8 = to_utf8(s);
    // utf8proc reads up to the first zero byte. check_u_label has refused U+0000 by the time it
    // calls this, so the whole label is compared. The result is allocated by the library and has
    // to be freed here; a null result counts as not normalised.
    utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(utf8.c_str()));
    bool same = nfc && utf8 == reinterpret_cast<char*>(nfc);
    std::free(nfc);
    return same;
}

// A label in Unicode form (RFC 5891 section 4.2 and RFC 5892 appendix A).
bool check_u_label(const std::u32string& label) {
    // Counts code points, not bytes. The limit on the encoded length is applied separately by
    // check_idn_hostname.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    // Two dashes in third and fourth place are reserved for prefixes such as "xn--", so a Unicode
    // label may not have them.
    if (label.size() >= 4 && label[2] == '-' && label[3] == '-') return false;
    if (is_mark(label.front())) return false;
    bool arabic_indic = false, extended_arabic_indic = false;
    for (std::size_t k = 0; k < label.size(); ++k) {
        char32_t c = label[k];
        if (disallowed(c)) return false;
        // 0 stands for a missing neighbour at either end. It fails the neighbour tests below, so a
        // context character at the edge of a label is refused where it needs something beside it.
        char32_t prev = k > 0 ? label[k - 1] : 0;
        char32_t next = k + 1 < label.size() ? label[k + 1] : 0;
        switch (c) {
        case 0x00B7: // MIDDLE DOT only between two 'l'
            if (prev != 'l' || next != 'l') return false;
            break;
        case 0x0375: // GREEK KERAIA before a Greek letter
            if (!is_greek(next)) return false;
            break;
        case 0x05F3:
        case 0x05F4: // Hebrew punctuation after a Hebrew letter
            if (!is_hebrew(prev)) return false;
            break;
        case 0x200D: // ZERO WIDTH JOINER after a virama
            if (!is_virama(prev)) return false;
            break;
        case 0x200C: { // ZERO WIDTH NON-JOINER after a virama or between joining letters
            if (is_virama(prev)) break;
            // Walks outwards over transparent marks on both sides to the nearest letters. The edge
            // of the label counts as non-joining 'U', so a joiner there fails unless a virama
            // comes directly before it.
            std::size_t b = k;
            while (b > 0 && joining_type(label[b - 1]) == 'T') --b;
            std::size_t a = k + 1;
            while (a < label.size() && joining_type(label[a]) == 'T') ++a;
            char before = b > 0 ? joining_type(label[b - 1]) : 'U';
            char after = a < label.size() ? joining_type(label[a]) : 'U';
            if (!(before == 'D' || before == 'L') || !(after == 'D' || after == 'R')) return false;
            break;
        }
        default: break;
        }
        if (c >= 0x0660 && c <= 0x0669) arabic_indic = true;
        if (c >= 0x06F0 && c <= 0x06F9) extended_arabic_indic = true;
    }
    if (arabic_indic && extended_arabic_indic) return false;
    // The middle dot may stand anywhere in the label, so this needs the whole label and cannot be
    // decided inside the loop.
    if (std::find(label.begin(), label.end(), U'\u30FB') != label.end()) {
        // KATAKANA MIDDLE DOT needs Hiragana, Katakana or Han in the label.
        bool ok = std::any_of(label.begin(), label.end(), [](char32_t c) { return c != 0x30FB && is_kana_or_han(c); });
        if (!ok) return false;
    }
    // Comes last, once the loop has ruled out characters that are not allowed.
    return is_nfc(label);
}

// The Bidi rule of RFC 5893, applied to every label once any label holds
// right-to-left text.
bool bidi_ok(const std::vector<std::u32string>& labels) {
    auto cls = [](char32_t c) { return props(c)->bidi_class; };
    bool rtl_domain = false;
    for (auto& l : labels) {
        for (char32_t c : l) {
            int b = cls(c);
            if (b == UTF8PROC_BIDI_CLASS_R || b == UTF8PROC_BIDI_CLASS_AL || b == UTF8PROC_BIDI_CLASS_AN)
                rtl_domain = true;
        }
    }
    // Without right-to-left text anywhere the rule does not apply, which is why all labels are
    // collected before this is called.
    if (!rtl_domain) return true;
    for (auto& l : labels) {
        if (l.empty()) continue;
        int first = cls(l.front());
        bool rtl = first == UTF8PROC_BIDI_CLASS_R || first == UTF8PROC_BIDI_CLASS_AL;
        // In such a domain a label must open with a letter that has a direction. A label like "1a"
        // passes on its own but fails beside a Hebrew one, as a digit is neither R, AL nor L.
        if (!rtl && first != UTF8PROC_BIDI_CLASS_L) return false;
        bool en = false, an = false;
        for (char32_t c : l) {
            int b = cls(c);
            // Classes allowed in labels of either direction. Arabic numbers are not among them and
            // pass in right-to-left labels alone.
            bool common = b == UTF8PROC_BIDI_CLASS_EN || b == UTF8PROC_BIDI_CLASS_ES || b == UTF8PROC_BIDI_CLASS_CS ||
                          b == UTF8PROC_BIDI_CLASS_ET || b == UTF8PROC_BIDI_CLASS_ON || b == UTF8PROC_BIDI_CLASS_BN ||
                          b == UTF8PROC_BIDI_CLASS_NSM;
            if (rtl) {
                if (!common && b != UTF8PROC_BIDI_CLASS_R && b != UTF8PROC_BIDI_CLASS_AL && b != UTF8PROC_BIDI_CLASS_AN)
                    return false;
            } else if (!common && b != UTF8PROC_BIDI_CLASS_L) {
                return false;
            }
            en = en || b == UTF8PROC_BIDI_CLASS_EN;
            an = an || b == UTF8PROC_BIDI_CLASS_AN;
        }
        // A right-to-left label may use European or Arabic numbers, but not both.
        if (rtl && en && an) return false;
        // Trailing non-spacing marks do not count as the end; the character before them must be a
        // strong one or a number.
        std::size_t end = l.size();
        while (end > 0 && cls(l[end - 1]) == UTF8PROC_BIDI_CLASS_NSM) --end;
        if (end == 0) return false;
        int last = cls(l[end - 1]);
        if (rtl) {
            if (last != UTF8PROC_BIDI_CLASS_R && last != UTF8PROC_BIDI_CLASS_AL && last != UTF8PROC_BIDI_CLASS_EN &&
                last != UTF8PROC_BIDI_CLASS_AN)
                return false;
        } else if (last != UTF8PROC_BIDI_CLASS_L && last != UTF8PROC_BIDI_CLASS_EN) {
            return false;
        }
    }
    return true;
}

bool starts_with_ace(std::string_view label) {
    return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
           label[2] == '-' && label[3] == '-';
}

// One label of an ASCII host name; an A-label ("xn--") must decode to a
// valid U-label that encodes back to itself. `unicode` receives the label's
// Unicode form for the Bidi rule.
bool check_ascii_label(std::string_view label, std::u32string& unicode) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    }
    // Set before the early return, so that plain ASCII labels take part in the Bidi rule too. For
    // an A-label the decoder replaces it.
    unicode.assign(label.begin(), label.end());
    if (!starts_with_ace(label)) return true;
    auto encoded = label.substr(4);
    if (!punycode_decode(encoded, unicode) || unicode.empty()) return false;
    // Catches encodings that decode but are not in the form the encoder writes, for instance a
    // leading dash with no ASCII characters before it. The comparison is exact, so upper-case
    // Punycode digits fail even though the prefix is accepted in either case.
    if (punycode_encode(unicode) != encoded) return false;
    return check_u_label(unicode);
}

// Splits at the separators and checks each label with `one`; no empty
// labels, so no trailing dot either.
template <class Label> bool check_labels(const std::u32string& name, Label one) {
    // `one` judges a single label and fills in its Unicode form and its ASCII length. An empty
    // label fails there, which disposes of doubled, leading and trailing dots.
    if (name.empty()) return false;
    std::vector<std::u32string> unicode;
    std::size_t ascii_length = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = name.find(U'.', start);
        std::u32string label = name.substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start);
        std::u32string u;
        std::size_t ascii = 0;
        if (!one(label, u, ascii)) return false;
        // Adds one for the dot in front of any label but the first: "a.bc" comes to 1 + 2 + 1 = 4.
        // The limit of 253 below thus applies to the encoded name, not to the text as given.
        ascii_length += ascii + (start > 0 ? 1 : 0);
        unicode.push_back(std::move(u));
        if (dot == std::u32string::npos) break;
        start = dot + 1;
    }
    return ascii_length <= 253 && bidi_ok(unicode);
}

bool check_hostname(std::string_view s) {
    // Widened character by character so that both kinds of host name can share check_labels; the
    // next line refuses anything beyond ASCII, where this would not be a proper decoding.
    std::u32string name(s.begin(), s.end());
    if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return false;
    return check_labels(name, [](const std::u32string& label, std::u32string& u, std::size_t& ascii) {
        std::string a(label.begin(), label.end());
        ascii = a.size();
        return check_ascii_label(a, u);
    });
}

bool check_idn_hostname(std::string_view s) {
    // Must precede decoding, which is given valid UTF-8 only.
    if (!util::unicode::is_valid_utf8(s)) return false;
    std::u32string name = decode_utf8(s);
    // Ideographic and fullwidth full stops separate labels too.
    for (auto& c : name) {
        if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = '.';
    }
    return check_labels(name, [](const std::u32string& label, std::u32string& u, std::size_t& ascii) {
        bool is_ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
        // ASCII labels inside an international name follow the ordinary rules, including the
        // decoding of "xn--" labels.
        if (is_ascii) {
            std::string a(label.begin(), label.end());
            ascii = a.size();
            return check_ascii_label(a, u);
        }
        u = label;
        // Four for the "xn--" prefix plus the encoded text: "münchen" gives 4 + 10 = 14. The
        // 63-character limit applies to this form, which is longer than the label itself.
        ascii = 4 + punycode_encode(label).size();
        return ascii <= 63 && check_u_label(label);
    });
}

// ---------------------------------------------------------------- e-mail (RFC 5321 mailbox)

bool check_email_domain(std::string_view d, bool idn) {
    // A domain in brackets is an address literal. Once the brackets are there, no host name is
    // tried: the content is IPv6 after the exact prefix "IPv6:", and IPv4 otherwise.
    if (d.size() >= 2 && d.front() == '[' && d.back() == ']') {
        auto lit = d.substr(1, d.size() - 2);
        if (lit.starts_with("IPv6:")) return check_ipv6(lit.substr(5));
        return check_ipv4(lit);
    }
    if (!idn) return check_hostname(d);
    // Mail software normalises the domain before looking it up, so a domain
    // written in decomposed form is still an address.
    if (!util::unicode::is_valid_utf8(d)) return false;
    // Copied because utf8proc_NFC needs a zero-terminated string, which a string_view does not
    // promise.
    std::string domain(d);
    utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(domain.c_str()));
    if (!nfc) return false;
    std::string normal(reinterpret_cast<char*>(nfc));
    std::free(nfc);
    return check_idn_hostname(normal);
}

bool is_atext(unsigned char c, bool idn) {
    // Bytes of non-ASCII characters are passed one at a time. That is enough because
    // check_email_impl has already verified the UTF-8 when idn is set.
    if (c >= 0x80) return idn;
    if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c))) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool check_email_impl(std::string_view s, bool idn) {
    if (idn && !util::unicode::is_valid_utf8(s)) return false;
    // The last '@' separates the parts, because a quoted local part may contain one itself, as in
    // "a@b"@example.org. Without quotes an extra '@' fails in is_atext.
    auto at = s.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
    auto local = s.substr(0, at);
    auto domain = s.substr(at + 1);
    if (local.front() == '"') {
        if (local.size() < 2 || local.back() != '"') return false;
        // Runs between the quotes; the closing one at the end is left out.
        for (std::size_t k = 1; k + 1 < local.size(); ++k) {
            unsigned char c = static_cast<unsigned char>(local[k]);
            if (c == '\\') {
                ++k;
                // The backslash has consumed the closing quote, so the string is not really
                // closed.
                if (k + 1 >= local.size()) return false;
            } else if (c == '"' || c < 0x20 || (c >= 0x80 && !idn)) {
                return false;
            }
        }
    } else {
        // Dots may separate parts of the name but not begin, end or double up.
        if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
        for (char c : local) {
            if (c != '.' && !is_atext(static_cast<unsigned char>(c), idn)) return false;
        }
    }
    return check_email_domain(domain, idn);
}

bool check_email(std::string_view s) { return check_email_impl(s, false); }
bool check_idn_email(std::string_view s) { return check_email_impl(s, true); }

// ---------------------------------------------------------------- URIs and IRIs (RFC 3986 / 3987)

bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Checks `s` against the characters allowed in one URI component: unreserved,
// sub-delims, percent-encodings, `extra`, and (for IRIs) non-ASCII UTF-8.
bool component_ok(std::string_view s, std::string_view extra, bool iri) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both hex digits must lie within this component: "%41" passes, "%4" does not.
            if (i + 2 >= s.size()) return false;
            if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
            i += 2;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            // Single bytes are enough here for IRIs, as check_uri_impl has verified the UTF-8 of
            // the whole text beforehand.
            if (!iri) return false;
        } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool check_authority(std::string_view a, bool iri) {
    // Splits at the last '@'. An earlier one ends up in the user part, where it is not an allowed
    // character, so two fail.
    auto at = a.rfind('@');
    if (at != std::string_view::npos) {
        if (!component_ok(a.substr(0, at), ":", iri)) return false;
        a = a.substr(at + 1);
    }
    std::string_view host = a;
    std::string_view port;
    // Brackets must be handled before looking for a port, because the address inside has colons of
    // its own.
    if (a.starts_with("[")) {
        auto close = a.find(']');
        if (close == std::string_view::npos) return false;
        host = a.substr(1, close - 1);
        auto rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
        }
        if (host.starts_with("v") || host.starts_with("V")) {
            if (!component_ok(host, ":", false)) return false;
        } else if (!check_ipv6(host)) {
            return false;
        }
    } else {
        // The last colon starts the port. In "a:1:2" the host would be "a:1", which fails since
        // colons are not allowed there.
        auto colon = a.rfind(':');
        if (colon != std::string_view::npos) {
            host = a.substr(0, colon);
            port = a.substr(colon + 1);
        }
        if (!component_ok(host, "", iri)) return false;
    }
    return std::all_of(port.begin(), port.end(), is_digit);
}

// A URI (scheme required) or, when `reference`, a relative reference too.
bool check_uri_impl(std::string_view s, bool reference, bool iri) {
    if (iri && !util::unicode::is_valid_utf8(s)) return false;
    std::string_view rest = s;
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        if (!component_ok(rest.substr(hash + 1), ":@/?", iri)) return false;
        rest = rest.substr(0, hash);
    }
    auto q = rest.find('?');
    if (q != std::string_view::npos) {
        if (!component_ok(rest.substr(q + 1), ":@/?", iri)) return false;
        rest = rest.substr(0, q);
    }
    // Scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) before the first ':'
    // that precedes any '/'.
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    // A colon after a slash belongs to the path: "a/b:c" has no scheme and is valid as a reference
    // only.
    bool has_scheme = colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
    if (has_scheme) {
        auto scheme = rest.substr(0, colon);
        // A colon before any slash commits to a scheme, so ":x" and "1a:b" fail even where a
        // relative reference would do.
        if (scheme.empty() || !is_alpha(scheme[0])) return false;
        for (char c : scheme) {
            if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
        }
        rest = rest.substr(colon + 1);
    } else if (!reference) {
        return false;
    }
    if (rest.starts_with("//")) {
        rest = rest.substr(2);
        // The authority runs to the next slash or, if there is none, to the end. The slash itself
        // stays with the path.
        auto end = rest.find('/');
        if (!check_authority(rest.substr(0, end), iri)) return false;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    } else if (!has_scheme && !rest.empty()) {
        // A relative path's first segment may not hold a colon (it would
        // read as a scheme); the split above already ensured that.
    }
    return component_ok(rest, ":@/", iri);
}

bool check_uri(std::string_view s) { return check_uri_impl(s, false, false); }
bool check_uri_reference(std::string_view s) { return check_uri_impl(s, true, false); }
bool check_iri(std::string_view s) { return check_uri_impl(s, false, true); }
bool check_iri_reference(std::string_view s) { return check_uri_impl(s, true, true); }

// RFC 6570 level 4: literals plus well-formed {expressions}.
bool check_uri_template(std::string_view s) {
    if (!util::unicode::is_valid_utf8(s)) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        auto u = static_cast<unsigned char>(c);
        // Closing braces of expressions are skipped at the end of the loop body, so one met here
        // has no opening brace.
        if (c == '}') return false;
        if (c != '{') {
            // Literals: anything printable but space and " < > \ ^ ` |,
            // with '%' only as an escape.
            if (u <= 0x20 || u == 0x7F || std::string_view("\"<>\\^`|").find(c) != std::string_view::npos) return false;
            if (c == '%' && (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))) return false;
            continue;
        }
        auto close = s.find('}', i);
        if (close == std::string_view::npos) return false;
        auto expr = s.substr(i + 1, close - i - 1);
        // One leading operator character is dropped. What remains must not be empty, so both "{}"
        // and "{+}" fail.
        if (!expr.empty() && std::string_view("+#./;?&=,!@|").find(expr[0]) != std::string_view::npos)
            expr.remove_prefix(1);
        if (expr.empty()) return false;
        std::size_t start = 0;
        while (true) {
            auto comma = expr.find(',', start);
            auto var = expr.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            // A variable takes one modifier, either "*" or ":n". If both are written, the one left
            // over stays in the name and fails the character check.
            if (var.ends_with("*")) var.remove_suffix(1);
            else if (auto colon = var.find(':'); colon != std::string_view::npos) {
                auto len = var.substr(colon + 1);
                // The prefix length runs from 1 to 9999 without a leading zero. all_digits refuses
                // empty text, so len[0] exists.
                if (!all_digits(len) || len.size() > 4 || len[0] == '0') return false;
                var = var.substr(0, colon);
            }
            // Also catches stray commas, as in "{a,}" or "{a,,b}".
            if (var.empty()) return false;
            for (std::size_t k = 0; k < var.size(); ++k) {
                char v = var[k];
                if (v == '%') {
                    if (k + 2 >= var.size() || !is_hex(var[k + 1]) || !is_hex(var[k + 2])) return false;
                    k += 2;
                } else if (v == '.') {
                    // Dots join name parts: never first, last or doubled.
                    if (k == 0 || k + 1 == var.size() || var[k + 1] == '.') return false;
                } else if (!is_alpha(v) && !is_digit(v) && v != '_') {
                    return false;
                }
            }
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        // Continue at the closing brace; the loop's increment then steps past it.
        i = close;
    }
    return true;
}

// ---------------------------------------------------------------- the rest

bool check_uuid(std::string_view s) {
    // Dashes at four fixed places and hex digits of either case elsewhere. The version and variant
    // digits are not examined.
    if (s.size() != 36) return false;
    for (std::size_t k = 0; k < s.size(); ++k) {
        bool dash = k == 8 || k == 13 || k == 18 || k == 23;
        if (dash ? s[k] != '-' : !is_hex(s[k])) return false;
    }
    return true;
}

bool check_json_pointer(std::string_view s) {
    // The empty pointer is valid and refers to the whole document; any other starts with a slash.
    if (s.empty()) return true;
    if (s[0] != '/') return false;
    for (std::size_t k = 0; k < s.size(); ++k) {
        // A tilde introduces an escape and must be followed by 0 or 1, so "/a~1b" passes while
        // "/a~2" and a final "~" fail.
        if (s[k] == '~' && (k + 1 >= s.size() || (s[k + 1] != '0' && s[k + 1] != '1'))) return false;
    }
    return true;
}

bool check_relative_json_pointer(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_digit(s[i])) ++i;
    // The level count is required and has no leading zeros: "0" passes, "01" does not.
    if (i == 0 || (i > 1 && s[0] == '0')) return false;
    auto rest = s.substr(i);
    // An index adjustment: "+n" or "-n" after the level count.
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        std::size_t j = 1;
        while (j < rest.size() && is_digit(rest[j])) ++j;
        // An adjustment needs a number other than zero and without a leading zero, so "+1" passes
        // and "+", "+0" and "+01" fail.
        if (j == 1 || (j > 2 && rest[1] == '0') || (rest[1] == '0' && j == 2)) return false;
        rest = rest.substr(j);
    }
    // What follows is either a lone "#" or an ordinary pointer, possibly empty: "0#", "2+1/x" and
    // "1" all pass.
    if (rest == "#") return true;
    return check_json_pointer(rest);
}

bool check_regex(std::string_view s) { return is_valid_regex(s); }

} // namespace

// Checks the alphabet and padding without decoding. Line breaks and the URL-safe characters '-'
// and '_' are refused.
bool is_base64(std::string_view s) {
    std::size_t data = 0, pad = 0;
    for (char c : s) {
        if (c == '=') {
            ++pad;
        } else {
            // Padding may stand at the end only.
            if (pad > 0) return false;
            if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '/') return false;
            ++data;
        }
    }
    // Data and padding together must fill groups of four: "QQ==" has 2 + 2 and passes, "QQ=" does
    // not. Empty text passes with a total of 0.
    return pad <= 2 && (data + pad) % 4 == 0;
}

// Looks the name up by exact, case-sensitive comparison. An unknown name yields nullptr, so
// callers must test the result before calling it. A new format needs a predicate above and a row
// in the table.
FormatCheck find_format(std::string_view name) {
    struct Entry {
        std::string_view name;
        FormatCheck check;
    };
    static const Entry table[] = {
        {"date-time", check_date_time},
        {"date", check_date},
        {"time", check_time},
        {"duration", check_duration},
        {"email", check_email},
        {"idn-email", check_idn_email},
        {"hostname", check_hostname},
        {"idn-hostname", check_idn_hostname},
        {"ipv4", check_ipv4},
        {"ipv6", check_ipv6},
        {"uri", check_uri},
        {"uri-reference", check_uri_reference},
        {"iri", check_iri},
        {"iri-reference", check_iri_reference},
        {"uri-template", check_uri_template},
        {"uuid", check_uuid},
        {"regex", check_regex},
        {"json-pointer", check_json_pointer},
        {"relative-json-pointer", check_relative_json_pointer},
    };
    for (auto& e : table) {
        if (e.name == name) return e.check;
    }
    return nullptr;
}

} // namespace velmora::schema
