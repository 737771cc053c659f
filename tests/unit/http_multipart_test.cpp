/*
 * Tests the extraction of the boundary, the incremental parser for `multipart/form-data` bodies
 * and the decoding of text fields. Table-driven parser tests send a body through parse_split,
 * where the callbacks from collect_into write the parts into an Outcome, which is then checked
 * directly or flattened by transcript into one string. Tests about state kept between calls drive
 * a MultipartParser by hand. The collecting callbacks hold the Outcome by reference, so it has to
 * outlive the parser's use, and they rely on a part beginning before its data or its end is
 * reported.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::http {
namespace {

using Kind = MultipartError::Kind;
using namespace std::string_literals;

struct Part {
    PartHeaders headers;
    std::string data;
    // Stays false when the parse fails or stops in the middle of the part, which transcript shows
    // as "open".
    bool ended = false;
};

// The parts are kept even when an error is set, so a test can see what was delivered before the
// failure.
struct Outcome {
    std::vector<Part> parts;
    std::optional<MultipartError> error;
    bool complete = false;
};

// The lambdas capture `out` by reference and keep no state of their own. The data and end
// callbacks use back(), which is undefined on an empty vector, so they depend on the parser
// calling on_part_begin first.
MultipartCallbacks collect_into(Outcome& out) {
    return {
        .on_part_begin =
            [&out](const PartHeaders& h) {
                out.parts.push_back(Part{h, {}, false});
                return Flow::proceed;
            },
        .on_part_data =
            [&out](std::string_view d) {
                // Appends rather than assigns because the data of one part may arrive in several
                // pieces.
                out.parts.back().data.append(d);
                return Flow::proceed;
            },
        .on_part_end =
            [&out]() {
                out.parts.back().ended = true;
                return Flow::proceed;
            },
    };
}

// Feeds `body` cut at the given offsets (ascending) and then finishes.
Outcome parse_split(std::string_view body, const std::vector<std::size_t>& cuts, MultipartLimits limits = {},
                    std::string boundary = "XyZ") {
    // Declared before the parser so that it is destroyed after it; the parser's callbacks point
    // into this object.
    Outcome out;
    MultipartParser parser(std::move(boundary), limits, collect_into(out));
    std::size_t from = 0;
    // Feeds the bytes from the last cut up to `to`. Equal cuts give an empty chunk, which is
    // intended. Descending cuts would make `to - from` wrap around and hand over the whole rest of
    // the body, and a cut beyond the end would make a later substr throw.
    auto feed = [&](std::size_t to) {
        // The first error is the one kept; later chunks are not fed, so they cannot replace it.
        if (out.error) return;
        if (auto r = parser.feed(body.substr(from, to - from)); !r) out.error = r.error();
        from = to;
    };
    for (std::size_t cut : cuts) feed(cut);
    // The tail after the last cut. Without cuts this is the whole body in one chunk, and an empty
    // body still gets one empty feed.
    feed(body.size());
    // finish() is what turns a body that merely stops early into an error, so it is asked only if
    // no chunk has failed already.
    if (!out.error) {
        if (auto r = parser.finish(); !r) out.error = r.error();
    }
    out.complete = parser.complete();
    return out;
}

Outcome parse(std::string_view body, MultipartLimits limits = {}) { return parse_split(body, {}, limits); }

// A compact picture of a parse to compare runs with each other.
std::string transcript(const Outcome& o) {
    std::string t;
    for (const auto& p : o.parts) {
        t += "[" + p.headers.name.value_or("<none>") + "|" + p.headers.filename.value_or("<none>") + "|" +
             p.headers.content_type.value_or("<none>") + "|" + p.data + (p.ended ? "|end]" : "|open]");
    }
    if (o.error) t += "error:" + std::to_string(static_cast<int>(o.error->kind)) + (o.error->in_part ? "+in" : "");
    return t;
}

// ------------------------------------------------------------- boundary

TEST(ParseBoundary, AcceptsTokenAndQuotedForms) {
    struct Case {
        std::string header;
        std::string boundary;
    };
    // The media type and the parameter name match in any case, but the boundary keeps its own:
    // `BOUNDARY=AbC` gives "AbC". Quotes are removed, an empty parameter between two semicolons is
    // skipped, and 70 characters is the longest boundary accepted; the next test refuses 71.
    const std::vector<Case> cases = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data;boundary=abc", "abc"},
        {"Multipart/Form-Data; BOUNDARY=AbC", "AbC"},
        {"multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundary7MA4YWxk",
         "----WebKitFormBoundary7MA4YWxk"},
        {"multipart/form-data; boundary=\"a b:c?=(x)\"", "a b:c?=(x)"},
        {"  multipart/form-data ;\tboundary=abc  ", "abc"},
        {"multipart/form-data; ; boundary=abc", "abc"},
        {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
    };
    for (const auto& c : cases) {
        auto b = parse_boundary(c.header);
        // An assertion, because the next line dereferences the result. The streamed text is
        // evaluated only on failure, so error() is not called on a successful result.
        ASSERT_TRUE(b.has_value()) << c.header << ": " << b.error().detail;
        EXPECT_EQ(*b, c.boundary) << c.header;
    }
}

// Covers a wrong or missing media type, a missing, empty, overlong or repeated boundary, and bad
// characters or quoting. A space is allowed inside a quoted boundary but not as its last
// character, and spaces around the equals sign are refused.
TEST(ParseBoundary, RefusesWhatIsNotAFormBoundary) {
    const std::vector<std::string> cases = {
        "",
        "application/json",
        "multipart/mixed; boundary=abc",
        "multipart/form-data",
        "multipart/form-data; boundary=",
        "multipart/form-data; boundary=\"\"",
        "multipart/form-data; boundary=" + std::string(71, 'b'),
        "multipart/form-data; boundary=\"ab \"",
        "multipart/form-data; boundary=a#b",
        "multipart/form-data; boundary=\"a\\\"b\"",
        "multipart/form-data; boundary=\"abc",
        "multipart/form-data; boundary=abc; boundary=def",
        "multipart/form-data; boundary = abc",
        "multipart/form-data; boundary=abc junk",
        "multipart/form-data; boundary=ab\xC3\xA9",
        "multipart/form-data; boundary=ab\x01",
        "form-data; boundary=abc",
    };
    for (const auto& header : cases) {
        auto b = parse_boundary(header);
        ASSERT_FALSE(b.has_value()) << header;
        EXPECT_EQ(b.error().kind, Kind::InvalidBoundary) << header;
        // The message is the same for each cause of refusal.
        EXPECT_EQ(b.error().message(), "Invalid `boundary` for `multipart/form-data` request");
    }
}

// ------------------------------------------------------------- bodies

const std::string kTwoParts = "preamble text\r\n"
                              "--XyZ  \t\r\n"
                              "Content-Disposition: form-data; name=\"metadata\"\r\n"
                              "Content-Type: application/json; charset=utf-8\r\n"
                              "\r\n"
                              "{\"slug\":\"a\"}\r\n"
                              "--XyZ\r\n"
                              "content-disposition: form-data; name=scene; filename=\"w.pck\"\r\n"
                              "\r\n"
                              "\r\n--Xy-not-yet\r\n-XyZ\r\n--Xy\rbin--XyZ\r\n"
                              "--XyZ--\r\n"
                              "epilogue --XyZ garbage";

// The CRLF before a delimiter belongs to the delimiter, so "x\r\n--XyZ--" yields the data "x". In
// kTwoParts the second part starts with a look-alike right at its first data byte, and its
// "bin--XyZ" stays data because no CRLF stands before the dashes.
TEST(MultipartParser, ReadsWellFormedBodies) {
    struct Case {
        std::string what;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"preamble, padding, delimiter look-alikes, epilogue", kTwoParts,
         "[metadata|<none>|application/json; charset=utf-8|{\"slug\":\"a\"}|end]"
         "[scene|w.pck|<none>|\r\n--Xy-not-yet\r\n-XyZ\r\n--Xy\rbin--XyZ|end]"},
        {"empty form", "--XyZ--", ""},
        {"empty form with epilogue", "--XyZ--\r\nanything", ""},
        {"first delimiter after an empty preamble line", "\r\n--XyZ\r\n\r\nx\r\n--XyZ--",
         "[<none>|<none>|<none>|x|end]"},
        {"part without headers and without data", "--XyZ\r\n\r\n\r\n--XyZ--", "[<none>|<none>|<none>||end]"},
        {"name without value is the empty name",
         "--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nv\r\n--XyZ--\r\n", "[|<none>|<none>|v|end]"},
        {"filename* wins over filename",
         "--XyZ\r\nContent-Disposition: form-data; name=f; filename=\"a.png\"; filename*=UTF-8''%C3%A4%20b.png\r\n\r\n"
         "x\r\n--XyZ--",
         "[f|\xC3\xA4 b.png|<none>|x|end]"},
        {"filename* in ISO-8859-1",
         "--XyZ\r\nContent-Disposition: form-data; name=f; filename*=iso-8859-1'de'%E4.png\r\n\r\nx\r\n--XyZ--",
         "[f|\xC3\xA4.png|<none>|x|end]"},
        {"undecodable filename* falls back to filename",
         "--XyZ\r\nContent-Disposition: form-data; name=f; filename=\"a.png\"; "
         "filename*=koi8-r''%E4\r\n\r\nx\r\n--XyZ--",
         "[f|a.png|<none>|x|end]"},
        {"raw UTF-8 and Windows paths in file names",
         "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"C:\\dir\\Stra\xC3\x9F"
         "e \\\"1\\\".png\"\r\n\r\nx\r\n--XyZ--",
         "[f|C:\\dir\\Stra\xC3\x9F"
         "e \"1\".png|<none>|x|end]"},
        {"invalid UTF-8 in a name is replaced",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\xFF\"\r\n\r\nx\r\n--XyZ--",
         "[a\xEF\xBF\xBD|<none>|<none>|x|end]"},
        {"unparsable part content type is no content type",
         "--XyZ\r\nContent-Disposition: form-data; name=file\r\nContent-Type: not a type\r\n\r\nx\r\n--XyZ--",
         "[file|<none>|<none>|x|end]"},
        {"header names are case-insensitive and values trimmed",
         "--XyZ\r\nCONTENT-TYPE:\t image/PNG \r\nCONTENT-DISPOSITION: form-data;name=file\r\n\r\nx\r\n--XyZ--",
         "[file|<none>|image/PNG|x|end]"},
        {"closing delimiter with padding", "--XyZ\r\n\r\na\r\n--XyZ--  \r\n", "[<none>|<none>|<none>|a|end]"},
    };
    for (const auto& c : cases) {
        // An error would add "error:" to the transcript, so equality also proves that the parse
        // succeeded.
        EXPECT_EQ(transcript(parse(c.body)), c.expected) << c.what;
    }
}

TEST(MultipartParser, ReportsMalformedBodies) {
    struct Case {
        std::string what;
        std::string body;
        Kind kind;
        // True from the blank line that ends a part's headers until the next delimiter line is
        // fully recognised. An error within the headers is therefore not in a part, while
        // "--XyZjunk" after data still is.
        bool in_part;
    };
    // The NUL case needs the `s` suffix: built from a plain literal, the string would end at the
    // NUL and the body would be Incomplete instead of Malformed. A body that could still become
    // valid with more bytes is Incomplete; one that no further bytes can repair is Malformed.
    const std::vector<Case> cases = {
        {"empty body", "", Kind::Incomplete, false},
        {"no delimiter at all", "just text", Kind::Incomplete, false},
        {"no closing delimiter", "--XyZ\r\n\r\ndata", Kind::Incomplete, true},
        {"ends inside the headers", "--XyZ\r\nContent-Disposition: form-data", Kind::Incomplete, false},
        {"ends after a delimiter", "--XyZ\r\n\r\ndata\r\n--XyZ", Kind::Incomplete, true},
        {"longer boundary on the first line", "--XyZW\r\n\r\nx\r\n--XyZ--", Kind::Malformed, false},
        {"single dash after the boundary", "--XyZ-\r\n", Kind::Malformed, false},
        {"CR without LF after the boundary", "--XyZ\rX", Kind::Malformed, false},
        {"bare LF after the boundary", "--XyZ\n\r\n\r\nx\r\n--XyZ--", Kind::Malformed, false},
        {"junk after the delimiter that ends a part", "--XyZ\r\n\r\nx\r\n--XyZjunk\r\n", Kind::Malformed, true},
        {"header without colon", "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", Kind::Malformed, false},
        {"folded header", "--XyZ\r\nContent-Type: text/plain\r\n  ;charset=utf-8\r\n\r\nx\r\n--XyZ--", Kind::Malformed,
         false},
        {"bare LF inside headers", "--XyZ\r\nA: b\nC: d\r\n\r\nx\r\n--XyZ--", Kind::Malformed, false},
        {"NUL in a header value", "--XyZ\r\nA: b\0c\r\n\r\nx\r\n--XyZ--"s, Kind::Malformed, false},
        {"space in a header name", "--XyZ\r\nContent Type: x/y\r\n\r\nx\r\n--XyZ--", Kind::Malformed, false},
        {"repeated Content-Disposition",
         "--XyZ\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; "
         "name=b\r\n\r\nx\r\n--XyZ--",
         Kind::Malformed, false},
        {"repeated name parameter", "--XyZ\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nx\r\n--XyZ--",
         Kind::Malformed, false},
        {"unterminated quote in Content-Disposition",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--", Kind::Malformed, false},
    };
    for (const auto& c : cases) {
        const Outcome o = parse(c.body);
        // Ends the test if no error came, since the lines below dereference it; the transcript
        // then shows what was accepted instead.
        ASSERT_TRUE(o.error.has_value()) << c.what << ": " << transcript(o);
        EXPECT_EQ(o.error->kind, c.kind) << c.what;
        EXPECT_EQ(o.error->in_part, c.in_part) << c.what;
        EXPECT_EQ(o.error->message(), "Error parsing `multipart/form-data` request") << c.what;
    }
}

// The second chunk would complete a valid form if the "?" were not there, so it shows that later
// bytes cannot revive a failed parser. finish() has to report failure as well.
TEST(MultipartParser, ErrorIsStickyAcrossFeeds) {
    Outcome o;
    MultipartParser parser("XyZ", {}, collect_into(o));
    ASSERT_FALSE(parser.feed("--XyZ?").has_value());
    auto again = parser.feed("\r\n\r\nx\r\n--XyZ--");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, Kind::Malformed);
    EXPECT_FALSE(parser.finish().has_value());
    EXPECT_TRUE(o.parts.empty());
}

// Wherever the socket happens to cut the body, the parts must come out the
// same: a delimiter, a CRLF or a header split across chunks is the usual case.
TEST(MultipartParser, EverySplitGivesTheSameParts) {
    const std::vector<std::string> bodies = {
        kTwoParts,
        "--XyZ\r\n\r\n\r\r\n\r\n-\r\n--\r\n--X\r\n--XyZ--",
        "--XyZ\r\n\r\n\r\n--XyZ--",                          // empty part
        "--XyZ\r\nA: b\r\n\r\ndata\r\n--XyZjunk",           // malformed delimiter line
        "--XyZ\r\nContent-Disposition: form-data; name=x\r\n\r\ncut",  // incomplete
    };
    for (const auto& body : bodies) {
        // The unsplit run is the reference, including its error, so the malformed and the
        // incomplete body must also fail alike for each split.
        const std::string whole = transcript(parse(body));
        // Tries each pair of cuts with i <= j, both ends included, which also yields empty chunks
        // at the start, in the middle and at the end. A body of n bytes takes (n+1)(n+2)/2 runs:
        // 190 for the 18 bytes of the empty part. The cost grows with the square of the length, so
        // keep the bodies short.
        for (std::size_t i = 0; i <= body.size(); ++i) {
            for (std::size_t j = i; j <= body.size(); ++j) {
                ASSERT_EQ(transcript(parse_split(body, {i, j})), whole) << "cuts " << i << "," << j << " of " << body;
            }
        }
        std::vector<std::size_t> every;
        // Cuts at 1 to n-1; the final feed in parse_split delivers the last byte, so each chunk
        // holds exactly one byte.
        for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
        EXPECT_EQ(transcript(parse_split(body, every)), whole) << "byte by byte: " << body;
    }
}

// Data has to reach the callback as it is read instead of being collected until the part ends. The
// parser may hold back only a tail that could be the start of a delimiter.
TEST(MultipartParser, HandsDataOnBeforeThePartEnds) {
    Outcome o;
    MultipartParser parser("XyZ", {}, collect_into(o));
    const std::string payload(100'000, 'p');
    ASSERT_TRUE(parser.feed("--XyZ\r\nContent-Disposition: form-data; name=scene\r\n\r\n").has_value());
    ASSERT_TRUE(parser.feed(payload).has_value());
    ASSERT_EQ(o.parts.size(), 1u);
    EXPECT_EQ(o.parts[0].data.size(), payload.size());  // nothing to hold back: no CR at the end
    // The five bytes "\r\n--X" may turn out to be data or a delimiter, so they are withheld and
    // the count grows by the payload alone.
    ASSERT_TRUE(parser.feed(payload + "\r\n--X").has_value());
    EXPECT_EQ(o.parts[0].data.size(), 2 * payload.size());  // only the delimiter's start is held
    EXPECT_FALSE(o.parts[0].ended);
    // Completes the withheld start to "\r\n--XyZ--". The held bytes are then discarded, and the
    // data size checked below stays at 200,000.
    ASSERT_TRUE(parser.feed("yZ--\r\n").has_value());
    EXPECT_TRUE(o.parts[0].ended);
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(o.parts[0].data.size(), 2 * payload.size());
}

// ------------------------------------------------------------- limits

TEST(MultipartParser, AppliesTheBodyLimitWhileReading) {
    // 72 bytes: 7 for the first delimiter line, 46 for the headers with their blank line, 10 of
    // data and 9 for the closing delimiter with its leading CRLF. The data thus occupies offsets
    // 53 to 62.
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=scene\r\n\r\n0123456789\r\n--XyZ--";
    struct Case {
        std::string what;
        std::uint64_t limit;
        std::optional<bool> fails_in_part;  // none: accepted
    };
    // A limit of 71 cuts off the last dash, where the part still counts as open. A limit of 57
    // ends after four data bytes, and 20 falls in the header block.
    const std::vector<Case> cases = {
        {"exactly the limit", body.size(), std::nullopt},
        {"one byte over, in the closing dashes", body.size() - 1, true},
        {"over inside the data", body.size() - 15, true},
        {"over inside the headers", 20, false},
    };
    for (const auto& c : cases) {
        // Runs each limit with one chunk and with three. The cuts lie right after the first
        // delimiter line and after seven data bytes, so the limit must count across feeds and not
        // per chunk.
        for (std::vector<std::size_t> cuts : {std::vector<std::size_t>{}, std::vector<std::size_t>{7, 60}}) {
            const Outcome o = parse_split(body, cuts, {.body_limit = c.limit});
            // Asks whether the optional is empty, not whether its value is false. The header case
            // holds false and must go on to the error checks.
            if (!c.fails_in_part) {
                EXPECT_FALSE(o.error.has_value()) << c.what;
                continue;
            }
            ASSERT_TRUE(o.error.has_value()) << c.what;
            EXPECT_EQ(o.error->kind, Kind::BodyTooLarge) << c.what;
            EXPECT_EQ(o.error->in_part, *c.fails_in_part) << c.what;
            EXPECT_EQ(o.error->message(), "Error parsing `multipart/form-data` request");
        }
    }
  // Once the form is closed the epilogue is not read, so it cannot exceed
  // the limit.
    const std::string with_epilogue = body + "\r\n" + std::string(1000, 'e');
    // The two extra bytes admit the CRLF after the closing delimiter; the 1000 bytes behind it are
    // over the limit and must not count.
    EXPECT_FALSE(parse(with_epilogue, {.body_limit = body.size() + 2}).error.has_value());
}

// The request's own body reader may hit the limit (or the connection may
// drop) before the parser sees the bytes; the caller reports it through the
// parser so that it still learns whether a part was being read.
TEST(MultipartParser, InterruptTellsWhereTheFormWasCut) {
    struct Case {
        std::string fed;
        bool in_part;
    };
    // In the last case the second delimiter line is complete, so the first part has ended and the
    // next one is still at its headers: no part is being read.
    const std::vector<Case> cases = {
        {"", false},
        {"--XyZ\r\nContent-Disp", false},
        {"--XyZ\r\n\r\nsome data", true},
        {"--XyZ\r\n\r\nsome data\r\n--XyZ\r\n", false},
    };
    for (const auto& c : cases) {
        Outcome o;
        MultipartParser parser("XyZ", {}, collect_into(o));
        ASSERT_TRUE(parser.feed(c.fed).has_value()) << c.fed;
        // Returns the error to the caller and also puts the parser into the failed state, which
        // the feed below confirms by giving the same kind back.
        const MultipartError e = parser.interrupt(Kind::BodyTooLarge, "reader limit");
        EXPECT_EQ(e.kind, Kind::BodyTooLarge) << c.fed;
        EXPECT_EQ(e.in_part, c.in_part) << c.fed;
        EXPECT_EQ(e.message(), "Error parsing `multipart/form-data` request");
        auto later = parser.feed("--");
        ASSERT_FALSE(later.has_value());
        EXPECT_EQ(later.error().kind, Kind::BodyTooLarge);
    }
}

TEST(MultipartParser, LimitsEachHeaderBlock) {
    // 101 bytes, counting the CRLF of the blank line that ends the block.
    const std::string headers = "Content-Disposition: form-data; name=a\r\nX-Pad: " + std::string(50, 'p') + "\r\n\r\n";
    const std::string body = "--XyZ\r\n" + headers + "x\r\n--XyZ\r\n" + headers + "y\r\n--XyZ--";
    // The two blocks total 202 bytes, so passing with a limit of 101 shows that the count starts
    // anew for each part.
    EXPECT_FALSE(parse(body, {.header_block_limit = headers.size()}).error.has_value());
    // With 100 the first block is already one byte too long. It fails before on_part_begin, so no
    // part is recorded and the error is not in a part.
    const Outcome o = parse(body, {.header_block_limit = headers.size() - 1});
    ASSERT_TRUE(o.error.has_value());
    EXPECT_EQ(o.error->kind, Kind::HeadersTooLarge);
    EXPECT_EQ(o.error->in_part, false);
    EXPECT_TRUE(o.parts.empty());
}

// Stopping is a choice of the callback and not an error: feed() and finish() go on succeeding
// although the closing delimiter never comes.
TEST(MultipartParser, StopsWhenACallbackSaysSo) {
    int data_calls = 0;
    MultipartParser parser(
        "XyZ", {},
        {.on_part_begin = [](const PartHeaders& h) { return h.name == "file" ? Flow::proceed : Flow::stop; },
         .on_part_data =
             [&](std::string_view) {
                 ++data_calls;
                 return Flow::proceed;
             },
         .on_part_end = {}});
    // The callback compares the name with its case, so "File" is not "file" and it answers stop.
    // The "abc" in the same chunk must be dropped too, which the zero count of data calls proves.
    ASSERT_TRUE(parser.feed("--XyZ\r\nContent-Disposition: form-data; name=File\r\n\r\nabc").has_value());
    EXPECT_TRUE(parser.stopped());
  // The rest of the body is neither read nor judged.
    EXPECT_TRUE(parser.feed("garbage without any delimiter").has_value());
    EXPECT_TRUE(parser.finish().has_value());
    EXPECT_EQ(data_calls, 0);
}

// ------------------------------------------------------------- text fields

TEST(DecodeText, FollowsCharsetAndByteOrderMark) {
    struct Case {
        std::string what;
        std::string bytes;
        // Unset means that the part had no Content-Type, which is decoded as UTF-8 unless a byte
        // order mark says otherwise.
        std::optional<std::string> content_type;
        std::string text;
    };
    // Inputs with NUL bytes are built with an explicit length or the `s` suffix, as they would
    // otherwise end at the first NUL. A byte order mark outranks the charset: FF FE 7B 00 labelled
    // iso-8859-1 is read as UTF-16LE and gives "{". The pair D8 3D DE 00 is U+1F600. In UTF-8 a
    // truncated but valid prefix such as F0 9F 98 becomes one replacement character, while ED A0
    // 80 becomes three because ED may not be followed by A0 and each byte then fails alone.
    const std::vector<Case> cases = {
        {"no content type is UTF-8", "gr\xC3\xBC\xC3\x9F", std::nullopt, "gr\xC3\xBC\xC3\x9F"},
        {"content type without charset", "abc", "application/json", "abc"},
        {"unknown charset is UTF-8", "\xC3\xA4", "text/plain; charset=klingon", "\xC3\xA4"},
        {"unparsable content type is UTF-8", "\xC3\xA4", "text plain", "\xC3\xA4"},
        {"latin1 label is windows-1252", "\xE4\x80", "text/plain; charset=ISO-8859-1", "\xC3\xA4\xE2\x82\xAC"},
        {"quoted charset", "\xE4", "text/plain; charset=\" latin1 \"", "\xC3\xA4"},
        {"iso-8859-15 euro", "\xA4", "text/plain; charset=iso-8859-15", "\xE2\x82\xAC"},
        {"utf-16le", std::string("a\0\xE4\0", 4), "text/plain; charset=utf-16le", "a\xC3\xA4"},
        {"utf-16be with surrogate pair", std::string("\xD8\x3D\xDE\x00", 4), "text/plain; charset=UTF-16BE",
         "\xF0\x9F\x98\x80"},
        {"utf-16 odd trailing byte", std::string("a\0b", 3), "text/plain; charset=utf-16", "a\xEF\xBF\xBD"},
        {"utf-16 lone surrogate",
         std::string("\x00\xD8"
                     "a\0",
                     4),
         "text/plain; charset=utf-16le",
         "\xEF\xBF\xBD"
         "a"},
        {"UTF-8 BOM is dropped", "\xEF\xBB\xBF{}", std::nullopt, "{}"},
        {"BOM beats the label", "\xFF\xFE{\0"s, "application/json; charset=iso-8859-1", "{"},
        {"UTF-16BE BOM", std::string("\xFE\xFF\0{", 4), std::nullopt, "{"},
        {"invalid UTF-8 byte",
         "a\xFF"
         "b",
         std::nullopt,
         "a\xEF\xBF\xBD"
         "b"},
        {"encoded surrogate is three replacements", "\xED\xA0\x80", std::nullopt,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated sequence at the end", "x\xF0\x9F\x98", std::nullopt, "x\xEF\xBF\xBD"},
        {"broken sequence keeps the next byte", "\xC3(", std::nullopt, "\xEF\xBF\xBD("},
        {"replacement encoding", "abc", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> ct;
        // The view borrows from the case's own string, which lives through the call; without a
        // content type the optional stays empty.
        if (c.content_type) ct = *c.content_type;
        EXPECT_EQ(decode_text(c.bytes, ct), c.text) << c.what;
    }
}

}  // namespace
}  // namespace velmora::http
