/*
 * Splits a multipart/form-data body into parts as it arrives, and decodes part headers and text to
 * UTF-8. A caller gets the boundary from parse_boundary, builds a MultipartParser with it, calls
 * feed for each chunk in order and finish at the end. feed runs the step of the current state
 * until the input is used up or more is needed; state_, pending_ and header_block_ carry the
 * progress from one call to the next. Callbacks report the begin, data and end of a part, and
 * their Flow can stop the parser.
 */
#include "http/multipart.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "util/ascii.hpp"
#include "util/encoding.hpp"
#include "util/unicode.hpp"

namespace velmora::http {

namespace {

// ---------------------------------------------------------------- characters

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case ('A' 0x41 becomes 'a' 0x61), so one range
    // test covers both.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also finds the terminating NUL, so without the last test a zero byte would pass as a
    // token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// RFC 2046 bchars: the characters a boundary may consist of.
bool is_bchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("'()+_,-./:=? ", c) != nullptr && c != 0;
}

// Header values: visible ASCII, blank, tab and (for UTF-8 file names that
// browsers send unescaped) any byte from 0x80.
bool is_field_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

void skip_ows(std::string_view& s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
}

// Cuts the longest run of token characters off the front of s. The result is a view into the same
// text; it is empty, with s unmoved, when the first character does not fit, which callers must
// test for.
std::string_view take_token(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_tchar(static_cast<unsigned char>(s[n]))) ++n;
    std::string_view tok = s.substr(0, n);
    s.remove_prefix(n);
    return tok;
}

// A quoted string starting at s[0] == '"'. A backslash escapes only a quote
// or another backslash and is kept as it is before anything else: old
// browsers put Windows paths ("C:\dir\a.png") into file names unescaped.
std::optional<std::string> take_quoted(std::string_view& s) {
    std::string out;
    // Starts behind the opening quote, which the caller has already seen. s itself moves only when
    // the closing quote is found.
    std::size_t i = 1;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        // The text a\"b\c gives a"b\c: the first backslash is dropped with its escape, the second
        // stays because a c follows it.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
            out.push_back(s[i + 1]);
            i += 2;
            continue;
        }
        if (!is_field_char(c)) return std::nullopt;
        out.push_back(static_cast<char>(c));
        ++i;
    }
    return std::nullopt;  // unterminated
}

using Params = std::vector<std::pair<std::string, std::string>>;

// *( OWS ";" OWS [ name "=" value ] ) up to the end of s.
bool parse_params(std::string_view s, Params& params) {
    // Each round takes one semicolon and at most one parameter, so anything else between
    // parameters fails the whole list.
    for (;;) {
        skip_ows(s);
        if (s.empty()) return true;
        if (s.front() != ';') return false;
        s.remove_prefix(1);
        skip_ows(s);
        // Empty parameters are passed over, so a trailing ";" or a doubled ";;" is accepted.
        if (s.empty() || s.front() == ';') continue;
        // Lower case makes the repeat test below and later lookups independent of case. No blank
        // may stand around the "=": both "a =1" and "a= 1" are refused.
        std::string name = util::ascii::lower(take_token(s));
        if (name.empty() || s.empty() || s.front() != '=') return false;
        s.remove_prefix(1);
        std::string value;
        if (!s.empty() && s.front() == '"') {
            auto quoted = take_quoted(s);
            if (!quoted) return false;
            value = std::move(*quoted);
        } else {
            std::string_view tok = take_token(s);
            if (tok.empty()) return false;
            value = std::string(tok);
        }
    // A repeated parameter is ambiguous (which boundary, which name?), so
    // the whole header is refused rather than guessed at.
        for (const auto& [existing, _] : params)
            if (existing == name) return false;
        params.emplace_back(std::move(name), std::move(value));
    }
}

// ---------------------------------------------------------------- UTF-8 out

using util::unicode::append_utf8;

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 with each maximal invalid subsequence replaced by one U+FFFD, the
// way browsers decode (so the same bytes give the same text everywhere).
std::string decode_utf8(std::string_view in) {
  // Well-formed input, by far the common case, passes unchanged.
    if (util::unicode::is_valid_utf8(in)) return std::string(in);
    std::string out;
    out.reserve(in.size());
    // Six bits are added per continuation byte: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    char32_t cp = 0;
    int needed = 0, seen = 0;
    // The range allowed for the next byte. Some lead bytes narrow it for the byte right after
    // them; it goes back to 80..BF once that byte is read.
    unsigned char lower_bound = 0x80, upper_bound = 0xBF;
    for (std::size_t i = 0; i < in.size();) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        if (needed == 0) {
            ++i;
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                // After E0 a byte below A0 would spell a character that fits in two bytes; after
                // ED a byte above 9F would spell a surrogate. Neither is valid UTF-8.
                if (b == 0xE0) lower_bound = 0xA0;
                if (b == 0xED) upper_bound = 0x9F;
                needed = 2;
                cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                // After F0 a byte below 90 would spell a character that fits in three bytes; after
                // F4 a byte above 8F would go past U+10FFFF.
                if (b == 0xF0) lower_bound = 0x90;
                if (b == 0xF4) upper_bound = 0x8F;
                needed = 3;
                cp = b & 0x07;
            } else {
                // Stray continuation bytes, C0, C1 and F5 to FF cannot begin a character, so each
                // gives a replacement of its own.
                append_utf8(out, kReplacement);
            }
            continue;
        }
        if (b < lower_bound || b > upper_bound) {
      // The broken sequence becomes one replacement; b starts afresh.
            needed = seen = 0;
            cp = 0;
            lower_bound = 0x80;
            upper_bound = 0xBF;
            append_utf8(out, kReplacement);
            // i has not moved, so the same byte is read again as a lead byte: E2 82 41 gives
            // U+FFFD and then "A".
            continue;
        }
        ++i;
        lower_bound = 0x80;
        upper_bound = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            append_utf8(out, cp);
            needed = seen = 0;
            cp = 0;
        }
    }
    // Input that ends within a sequence gives one replacement for all of its bytes.
    if (needed != 0) append_utf8(out, kReplacement);
    return out;
}

// Reads two bytes at a time and keeps a lead surrogate in lead until the next unit shows whether
// it has a partner. Surrogates without one become U+FFFD.
std::string decode_utf16(std::string_view in, bool big_endian) {
    std::string out;
    out.reserve(in.size());
    std::optional<char16_t> lead;
    std::size_t i = 0;
    for (; i + 1 < in.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(in[i]);
        auto b1 = static_cast<unsigned char>(in[i + 1]);
        char16_t unit = big_endian ? static_cast<char16_t>((b0 << 8) | b1) : static_cast<char16_t>((b1 << 8) | b0);
        if (lead) {
            char16_t l = *lead;
            lead.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 +
                // 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(l) - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            append_utf8(out, kReplacement);  // lone lead surrogate; unit is read anew
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    // A lead surrogate still waiting, an odd last byte, or both together end in a single
    // replacement.
    if (lead || i < in.size()) append_utf8(out, kReplacement);
    return out;
}

// windows-1252 is what ISO-8859-1 and ASCII labels mean on the web: the
// C1 range carries the typographic characters Windows puts there.
constexpr std::array<char16_t, 32> kWindows1252High = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Outside 80..9F the byte is its own code point; inside, b - 0x80 runs from 0 to 31 and fits the
// table exactly.
char32_t windows1252(unsigned char b) { return (b >= 0x80 && b <= 0x9F) ? kWindows1252High[b - 0x80] : b; }

// Differs from ISO-8859-1 in the eight bytes listed; the others are their own code points.
char32_t iso8859_15(unsigned char b) {
    switch (b) {
    case 0xA4: return 0x20AC;
    case 0xA6: return 0x0160;
    case 0xA8: return 0x0161;
    case 0xB4: return 0x017D;
    case 0xB8: return 0x017E;
    case 0xBC: return 0x0152;
    case 0xBD: return 0x0153;
    case 0xBE: return 0x0178;
    default: return b;
    }
}

// ASCII stays as it is, while 0x80..0xFF move to U+F780..U+F7FF in the private use area, so the
// original byte can be told from the character.
char32_t x_user_defined(unsigned char b) { return b < 0x80 ? b : 0xF780 + (b - 0x80); }

// map turns one byte into one code point, so this decoding cannot fail; the output may outgrow the
// reserved size, as bytes from 0x80 take two or three bytes in UTF-8.
template <class Map> std::string decode_single_byte(std::string_view in, Map map) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) append_utf8(out, map(static_cast<unsigned char>(c)));
    return out;
}

enum class Encoding { utf8, utf16le, utf16be, windows1252, iso8859_15, x_user_defined, replacement };

// Maps a charset label to its decoder. An unknown label gives nothing, and the choice of a
// fallback is left to the caller.
std::optional<Encoding> encoding_for_label(std::string_view raw) {
  // Labels compare after trimming ASCII white space and folding case.
    const std::string label = util::ascii::lower(util::ascii::trim(raw, " \t\n\f\r"));
    struct Entry {
        std::string_view label;
        Encoding encoding;
    };
    // Entries must be in lower case, since the label is folded before it is compared byte for
    // byte. A plain "utf-16" means little-endian here.
    static constexpr Entry kLabels[] = {
        {"unicode-1-1-utf-8", Encoding::utf8},
        {"unicode11utf8", Encoding::utf8},
        {"unicode20utf8", Encoding::utf8},
        {"utf-8", Encoding::utf8},
        {"utf8", Encoding::utf8},
        {"x-unicode20utf8", Encoding::utf8},
        {"unicodefffe", Encoding::utf16be},
        {"utf-16be", Encoding::utf16be},
        {"csunicode", Encoding::utf16le},
        {"iso-10646-ucs-2", Encoding::utf16le},
        {"ucs-2", Encoding::utf16le},
        {"unicode", Encoding::utf16le},
        {"unicodefeff", Encoding::utf16le},
        {"utf-16", Encoding::utf16le},
        {"utf-16le", Encoding::utf16le},
        {"ansi_x3.4-1968", Encoding::windows1252},
        {"ascii", Encoding::windows1252},
        {"cp1252", Encoding::windows1252},
        {"cp819", Encoding::windows1252},
        {"csisolatin1", Encoding::windows1252},
        {"ibm819", Encoding::windows1252},
        {"iso-8859-1", Encoding::windows1252},
        {"iso-ir-100", Encoding::windows1252},
        {"iso8859-1", Encoding::windows1252},
        {"iso88591", Encoding::windows1252},
        {"iso_8859-1", Encoding::windows1252},
        {"iso_8859-1:1987", Encoding::windows1252},
        {"l1", Encoding::windows1252},
        {"latin1", Encoding::windows1252},
        {"us-ascii", Encoding::windows1252},
        {"windows-1252", Encoding::windows1252},
        {"x-cp1252", Encoding::windows1252},
        {"csisolatin9", Encoding::iso8859_15},
        {"iso-8859-15", Encoding::iso8859_15},
        {"iso8859-15", Encoding::iso8859_15},
        {"iso885915", Encoding::iso8859_15},
        {"iso_8859-15", Encoding::iso8859_15},
        {"l9", Encoding::iso8859_15},
        {"x-user-defined", Encoding::x_user_defined},
      // Encodings that are unsafe to decode (they can smuggle ASCII) decode
      // to a single replacement character.
        {"csiso2022kr", Encoding::replacement},
        {"hz-gb-2312", Encoding::replacement},
        {"iso-2022-cn", Encoding::replacement},
        {"iso-2022-cn-ext", Encoding::replacement},
        {"iso-2022-kr", Encoding::replacement},
    };
    for (const auto& e : kLabels)
        if (e.label == label) return e.encoding;
    return std::nullopt;
}

std::string decode_with(Encoding enc, std::string_view bytes) {
    switch (enc) {
    case Encoding::utf8: return decode_utf8(bytes);
    case Encoding::utf16le: return decode_utf16(bytes, false);
    case Encoding::utf16be: return decode_utf16(bytes, true);
    case Encoding::windows1252: return decode_single_byte(bytes, windows1252);
    case Encoding::iso8859_15: return decode_single_byte(bytes, iso8859_15);
    case Encoding::x_user_defined: return decode_single_byte(bytes, x_user_defined);
    case Encoding::replacement: {
        std::string out;
        // The content is dropped whatever its length; an empty text stays empty.
        if (!bytes.empty()) append_utf8(out, kReplacement);
        return out;
    }
    }
    // Each encoding returns within the switch, so this serves only a value outside the enum.
    return decode_utf8(bytes);
}

// ---------------------------------------------------------------- part headers

// RFC 8187 ext-value: charset "'" [ language ] "'" value-chars.
std::optional<std::string> decode_ext_value(std::string_view v) {
    std::size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    // The language between the two quotes may be empty and is not used, but both quotes must be
    // there.
    std::size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    const std::string charset = util::ascii::lower(v.substr(0, q1));
    std::string raw;
    for (std::size_t i = q2 + 1; i < v.size(); ++i) {
        if (v[i] != '%') {
            raw.push_back(v[i]);
            continue;
        }
        // Two digits must follow the percent sign, so a value ending in "%" or "%4" is refused.
        if (i + 2 >= v.size()) return std::nullopt;
        int hi = util::hex_value(v[i + 1]), lo = util::hex_value(v[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Escapes are gathered as raw bytes and decoded together afterwards, because one character
        // may span several of them: %C3%A9 is the two bytes of a single letter.
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (charset == "utf-8") return decode_utf8(raw);
    // Here the label means strict ISO-8859-1, with each byte as its own code point, unlike the
    // windows-1252 reading of the same label in encoding_for_label.
    if (charset == "iso-8859-1")
        return decode_single_byte(raw, [](unsigned char b) { return static_cast<char32_t>(b); });
    return std::nullopt;
}

[[nodiscard]] std::expected<void, std::string> parse_disposition(std::string_view value, PartHeaders& part) {
    std::string_view rest = value;
    // A type token has to be there, but which one it is is not checked.
    if (take_token(rest).empty()) return std::unexpected("Content-Disposition without a type");
    Params params;
    if (!parse_params(rest, params)) return std::unexpected("malformed Content-Disposition");
    std::optional<std::string> plain, extended;
    for (const auto& [name, v] : params) {
        if (name == "name") part.name = decode_utf8(v);
        else if (name == "filename") plain = decode_utf8(v);
        else if (name == "filename*") extended = decode_ext_value(v);
    }
    // The extended form wins wherever it stands in the header. If its charset or escapes cannot be
    // read it is empty, and the plain filename is used.
    part.filename = extended ? std::move(extended) : std::move(plain);
    return {};
}

// Takes the header lines without the blank line that ends them and returns the whole set or the
// first error. Only disposition and type are interpreted; a repeat of either is refused because it
// would leave two answers.
[[nodiscard]] std::expected<PartHeaders, std::string> parse_part_headers(std::string_view block) {
    PartHeaders part;
    bool seen_disposition = false, seen_type = false;
    while (!block.empty()) {
        std::size_t eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        // The last line has no CRLF behind it; an emptied block then ends the loop.
        block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
        if (line.empty() || is_ows(line.front())) return std::unexpected("folded or empty header line");
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected("header line without a colon");
        std::string_view name_view = line.substr(0, colon);
        std::string_view probe = name_view;
        // The token must cover the entire name: in "Content Type" it stops after 7 of 12
        // characters. A blank before the colon is refused in the same way.
        if (name_view.empty() || take_token(probe).size() != name_view.size())
            return std::unexpected("invalid header name");
        std::string_view value = util::ascii::trim(line.substr(colon + 1));
        // Lines are cut at CRLF only, so a lone CR or LF would still be in the value; this test
        // refuses it.
        for (char c : value)
            if (!is_field_char(static_cast<unsigned char>(c)))
                return std::unexpected("control character in a header value");
        std::string name = util::ascii::lower(name_view);
        if (name == "content-disposition") {
            if (seen_disposition) return std::unexpected("repeated Content-Disposition");
            seen_disposition = true;
            if (auto ok = parse_disposition(value, part); !ok) return std::unexpected(ok.error());
        } else if (name == "content-type") {
            if (seen_type) return std::unexpected("repeated Content-Type");
            seen_type = true;
            // A value that is no media type does not fail the part: content_type stays unset,
            // while the raw text is still kept in headers.
            if (parse_media_type(value)) part.content_type = decode_utf8(value);
        }
        part.headers.emplace_back(std::move(name), std::string(value));
    }
    return part;
}

}  // namespace

// ---------------------------------------------------------------- public helpers

std::string MultipartError::message() const {
    // Only the kind picks the text; the detail is left out.
    return std::string(kind == Kind::InvalidBoundary ? kInvalidBoundaryText : kMultipartParseText);
}

std::optional<std::string_view> MediaType::param(std::string_view name) const {
    // Compares byte for byte; the stored names are in lower case, so the name asked for must be
    // too.
    for (const auto& [n, v] : params)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

// Wants "type/subtype" and then parameters up to the end; anything left over makes the whole value
// invalid. Type, subtype and parameter names come back in lower case, values as written.
std::optional<MediaType> parse_media_type(std::string_view text) {
    std::string_view s = util::ascii::trim(text);
    MediaType mt;
    mt.type = util::ascii::lower(take_token(s));
    if (mt.type.empty() || s.empty() || s.front() != '/') return std::nullopt;
    s.remove_prefix(1);
    mt.subtype = util::ascii::lower(take_token(s));
    if (mt.subtype.empty()) return std::nullopt;
    if (!parse_params(s, mt.params)) return std::nullopt;
    return mt;
}

std::expected<std::string, MultipartError> parse_boundary(std::string_view content_type) {
    auto invalid = [](std::string detail) {
        // The flag is false because no part can be open before parsing begins.
        return std::unexpected(MultipartError{MultipartError::Kind::InvalidBoundary, false, std::move(detail)});
    };
    for (char c : content_type) {
        auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return invalid("Content-Type is not printable ASCII");
    }
    auto mt = parse_media_type(content_type);
    if (!mt) return invalid("Content-Type is no media type");
    if (mt->type != "multipart" || mt->subtype != "form-data")
        return invalid("Content-Type is not multipart/form-data");
    auto boundary = mt->param("boundary");
    if (!boundary) return invalid("no boundary parameter");
    // RFC 2046 allows 1 to 70 characters.
    if (boundary->empty() || boundary->size() > 70) return invalid("boundary length out of range");
    for (char c : *boundary)
        if (!is_bchar(static_cast<unsigned char>(c))) return invalid("boundary has a character outside bchars");
    // A blank at the end could not be told from the padding that may follow a boundary on its
    // line.
    if (boundary->back() == ' ') return invalid("boundary ends in a blank");
    // Copied, because the view points into mt, which ends with this call.
    return std::string(*boundary);
}

std::string decode_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  // A byte-order mark is the strongest statement about the encoding.
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
    Encoding enc = Encoding::utf8;
    if (content_type) {
        if (auto mt = parse_media_type(*content_type)) {
            // A missing or malformed type, a missing charset and an unknown label all end in
            // UTF-8.
            if (auto label = mt->param("charset")) enc = encoding_for_label(*label).value_or(Encoding::utf8);
        }
    }
    return decode_with(enc, bytes);
}

// ---------------------------------------------------------------- parser

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits, MultipartCallbacks callbacks)
    : dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary), limits_(limits),
      callbacks_(std::move(callbacks)) {}

// Records whether a part was open at the time, then drops the buffers. Views into pending_ or
// header_block_ are invalid afterwards, so a step must return without reading its input again.
void MultipartParser::fail(MultipartError::Kind kind, std::string detail) {
    error_ = MultipartError{kind, part_open_, std::move(detail)};
    state_ = State::failed;
    pending_.clear();
    header_block_.clear();
}

MultipartError MultipartParser::interrupt(MultipartError::Kind kind, std::string detail) {
    // An earlier error is kept, and the new kind and detail are ignored.
    if (state_ != State::failed) fail(kind, std::move(detail));
    return error_;
}

void MultipartParser::apply(Flow flow) {
    // A stop is no error: later calls to feed and finish succeed without doing anything.
    if (flow == Flow::stop && state_ != State::failed) {
        state_ = State::stopped;
        pending_.clear();
        header_block_.clear();
    }
}

std::expected<void, MultipartError> MultipartParser::feed(std::string_view chunk) {
    if (state_ == State::failed) return std::unexpected(error_);
    if (state_ == State::stopped || state_ == State::epilogue) return {};

    // consumed_ never passes the limit, as each chunk is cut to the room left before it is
    // counted, so the subtraction cannot wrap.
    const std::uint64_t room = limits_.body_limit - consumed_;
    const bool over_limit = chunk.size() > room;
    // The bytes within the limit are still parsed. If the form closes or fails in them, that
    // result stands and the limit is not reported.
    if (over_limit) chunk = chunk.substr(0, static_cast<std::size_t>(room));
    consumed_ += chunk.size();

  // Bytes held back from the last call are joined with the new chunk; in the
  // common case nothing is held and the chunk is parsed where it lies.
    const bool joined = !pending_.empty();
    if (joined) pending_.append(chunk);
    // in may point into pending_, which a failure or a stop clears, so the loop below leaves at
    // once in those states and in is not read again.
    const std::string_view in = joined ? std::string_view(pending_) : chunk;

    std::size_t pos = 0;
    while (pos < in.size()) {
        const State before = state_;
        const std::size_t n = step(in.substr(pos));
        pos += n;
        if (state_ == State::failed || state_ == State::stopped || state_ == State::epilogue) break;
        // Taking nothing is the end only if the state stayed the same: step_start also returns 0
        // when it passes the same bytes on to the preamble.
        if (n == 0 && state_ == before) break;  // needs more input
    }

    if (state_ == State::failed) return std::unexpected(error_);
    if (state_ == State::stopped || state_ == State::epilogue) {
        pending_.clear();
        return {};
    }
    // What no step took is kept for the next call, whether it lies in pending_ already or still in
    // the caller's chunk.
    if (joined) pending_.erase(0, pos);
    else pending_.assign(in.substr(pos));

    if (over_limit) {
        fail(MultipartError::Kind::BodyTooLarge,
             "request body exceeds " + std::to_string(limits_.body_limit) + " bytes");
        return std::unexpected(error_);
    }
    return {};
}

std::expected<void, MultipartError> MultipartParser::finish() {
    switch (state_) {
    case State::failed: return std::unexpected(error_);
    case State::stopped:
    case State::epilogue: return {};
    // In any other state the closing delimiter has not been seen, even if the last part looks
    // complete.
    default:
        fail(MultipartError::Kind::Incomplete, "body ended before the closing delimiter");
        return std::unexpected(error_);
    }
}

// Runs one step and returns how many bytes of in it took. Less than the full length leaves the
// rest to the next step or the next chunk.
std::size_t MultipartParser::step(std::string_view in) {
    switch (state_) {
    case State::start: return step_start(in);
    case State::preamble: return step_preamble(in);
    case State::after_boundary:
    case State::close_dash:
    case State::padding:
    case State::expect_lf: return step_boundary_line(in);
    case State::headers: return step_headers(in);
    case State::body: return step_body(in);
    case State::epilogue:
    case State::stopped:
    case State::failed: return in.size();
    }
    return in.size();
}

// The first delimiter needs no CRLF before it when it opens the body.
std::size_t MultipartParser::step_start(std::string_view in) {
    // Compares as much as has arrived. A matching but short beginning takes nothing, so feed keeps
    // it and the comparison starts over with more bytes.
    const std::size_t k = std::min(in.size(), dash_boundary_.size());
    if (in.substr(0, k) != std::string_view(dash_boundary_).substr(0, k)) {
        state_ = State::preamble;
        return 0;
    }
    if (k < dash_boundary_.size()) return 0;
    state_ = State::after_boundary;
    return k;
}

std::size_t MultipartParser::step_preamble(std::string_view in) {
    const void* hit = ::memmem(in.data(), in.size(), delimiter_.data(), delimiter_.size());
    if (hit != nullptr) {
        state_ = State::after_boundary;
        return static_cast<std::size_t>(static_cast<const char*>(hit) - in.data()) + delimiter_.size();
    }
    // Preamble text is dropped, except for a tail that may be the beginning of a delimiter.
    return in.size() - held_back(in);
}

// The rest of a delimiter line: "--" closes the form; otherwise optional
// blanks (transport padding) and CRLF, after which a part's headers begin.
std::size_t MultipartParser::step_boundary_line(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        // Progress is held in state_ and not in i, so the line may be split between chunks at any
        // byte.
        const char c = in[i++];
        switch (state_) {
        case State::after_boundary:
            // The delimiter has matched by now, so data that goes on with other characters, such
            // as "--bX" for the boundary "b", is an error and not content.
            if (c == '-') state_ = State::close_dash;
            else if (is_ows(c)) state_ = State::padding;
            else if (c == '\r') state_ = State::expect_lf;
            else fail(MultipartError::Kind::Malformed, "unexpected byte after a boundary");
            break;
        case State::close_dash:
            // The second dash closes the form by itself; no line end is waited for.
            if (c == '-') end_boundary_line(true);
            else fail(MultipartError::Kind::Malformed, "single '-' after a boundary");
            return i;
        case State::padding:
            if (c == '\r') state_ = State::expect_lf;
            else if (!is_ows(c)) fail(MultipartError::Kind::Malformed, "unexpected byte after a boundary");
            break;
        case State::expect_lf:
            if (c == '\n') end_boundary_line(false);
            else fail(MultipartError::Kind::Malformed, "CR without LF after a boundary");
            return i;
        default: return i - 1;
        }
        if (state_ == State::failed) return i;
    }
    return i;
}

void MultipartParser::end_boundary_line(bool closing) {
    if (part_open_) {
        // Cleared before the callback, so an error raised from here on no longer counts as inside
        // a part.
        part_open_ = false;
        if (callbacks_.on_part_end) apply(callbacks_.on_part_end());
        // Without this return the lines below would overwrite the stop with a new state.
        if (state_ == State::stopped) return;
    }
    if (closing) {
        state_ = State::epilogue;
        return;
    }
    state_ = State::headers;
  // The CRLF that ended the boundary line opens the block, so that an empty
  // block and the end of a non-empty one are both the first CRLF CRLF.
    header_block_ = "\r\n";
    header_scan_ = 0;
}

std::size_t MultipartParser::step_headers(std::string_view in) {
    // The two extra bytes make up for the CRLF put in front of the block. The limit includes the
    // blank line that ends the headers.
    const std::size_t cap = limits_.header_block_limit + 2;
    const std::size_t old = header_block_.size();
    const std::size_t take = std::min(in.size(), cap - old);
    header_block_.append(in.substr(0, take));

    const std::size_t end = header_block_.find("\r\n\r\n", header_scan_);
    if (end == std::string::npos) {
        if (header_block_.size() >= cap) {
            fail(MultipartError::Kind::HeadersTooLarge,
                 "part headers exceed " + std::to_string(limits_.header_block_limit) + " bytes");
            return take;
        }
        // At most three bytes of the CRLF CRLF can have arrived so far, so the next search starts
        // there and does not scan the whole block again.
        header_scan_ = header_block_.size() - 3;
        return take;
    }

    // Counts only bytes of in: with "\r\nA: b\r\n" already held (old is 8) and "\r\nxyz" arriving,
    // end is 6 and used is 6 + 4 - 8 = 2. The body bytes copied along are dropped with the block
    // and read again from in.
    const std::size_t used = end + 4 - old;
    // With no headers the block is just CRLF CRLF and end is 0, which gives no lines; otherwise
    // the leading CRLF is cut off.
    const std::string_view lines = end < 2 ? std::string_view{} : std::string_view(header_block_).substr(2, end - 2);
    auto part = parse_part_headers(lines);
    if (!part) {
        fail(MultipartError::Kind::Malformed, part.error());
        return used;
    }
    header_block_.clear();
    // State and flag are set before the callback, so that a stop it asks for is not overwritten.
    state_ = State::body;
    part_open_ = true;
    if (callbacks_.on_part_begin) apply(callbacks_.on_part_begin(*part));
    return used;
}

std::size_t MultipartParser::step_body(std::string_view in) {
    const void* hit = ::memmem(in.data(), in.size(), delimiter_.data(), delimiter_.size());
    const std::size_t data_end = hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - in.data())
                                                : in.size() - held_back(in);
    // Data is passed on as it comes, so one part may take many calls; an empty part gets none,
    // only its begin and end.
    if (data_end > 0 && callbacks_.on_part_data) {
        apply(callbacks_.on_part_data(in.substr(0, data_end)));
        if (state_ == State::stopped) return data_end;
    }
    if (hit == nullptr) return data_end;
    // The part stays open until the rest of the boundary line is read; end_boundary_line then
    // reports its end.
    state_ = State::after_boundary;
    return data_end + delimiter_.size();
}

// How many bytes at the end of `in` could begin a delimiter that the next
// chunk completes; they must not be handed on as data yet.
std::size_t MultipartParser::held_back(std::string_view in) const {
    // One byte less than the delimiter is enough, since a complete one would have been found by
    // the search before.
    const std::size_t window = std::min(in.size(), delimiter_.size() - 1);
    for (std::size_t i = in.size() - window; i < in.size(); ++i) {
        if (in[i] != '\r') continue;
        const std::size_t k = in.size() - i;
        // Going from left to right finds the longest candidate first. For the delimiter "\r\n--b"
        // and the input "data\r\n-" the match is at 4, so 3 bytes are held back and "data" is free
        // to go.
        if (in.substr(i) == std::string_view(delimiter_).substr(0, k)) return k;
    }
    return 0;
}

}  // namespace velmora::http
