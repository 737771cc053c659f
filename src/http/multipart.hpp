#pragma once
// Streaming multipart/form-data reader for uploads.
//
// Scene packages reach half a gigabyte, so the parser never holds a part in
// memory: the caller pushes the request body in whatever chunks the socket
// delivers, and the parser hands each part's bytes on as soon as it knows they
// cannot be the start of the next delimiter. What it keeps between feed()
// calls is bounded by the header-block limit (while a part's headers are being
// read) or by the delimiter length (everywhere else).
//
// Standard library only: the api layer drives it from a synchronous handler
// and the fuzz target drives it from a byte array.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/flow.hpp"

namespace velmora::http {

// Fixed texts of the two failures every upload route reports to the client.
inline constexpr std::string_view kInvalidBoundaryText = "Invalid `boundary` for `multipart/form-data` request";
inline constexpr std::string_view kMultipartParseText = "Error parsing `multipart/form-data` request";

struct MultipartError {
    enum class Kind {
        InvalidBoundary,   // Content-Type is not multipart/form-data with a usable boundary
        Malformed,         // the body does not follow the multipart syntax
        HeadersTooLarge,   // one part's header block exceeds its limit
        BodyTooLarge,      // the body exceeds the route's limit
        Incomplete,        // the body ended before the closing delimiter
        BodyRead,          // the body could not be read from the connection
    };

    Kind kind = Kind::Malformed;
  // True when the failure hit while a part was open (its data or the
  // delimiter line that ends it), false while looking for the next part.
  // Upload routes answer these two situations with different texts.
    bool in_part = false;
  // What exactly went wrong, for the log; never shown to the client.
    std::string detail;

  // The client-facing phrase: kInvalidBoundaryText or kMultipartParseText.
    std::string message() const;
};

// A parsed media type: type and subtype in lower case, parameter names in
// lower case, parameter values unquoted.
struct MediaType {
    std::string type;
    std::string subtype;
    std::vector<std::pair<std::string, std::string>> params;

  // The value of the first parameter with this (lower-case) name.
    std::optional<std::string_view> param(std::string_view name) const;
};

// Parses `type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] )`.
// Refuses control characters, duplicate parameter names and trailing junk.
std::optional<MediaType> parse_media_type(std::string_view text);

// The boundary of a request's Content-Type header. The header must be
// printable ASCII (and tab), name multipart/form-data (case-insensitive) and
// carry exactly one boundary parameter of 1 to 70 boundary characters that
// does not end in a blank; anything else is Kind::InvalidBoundary.
[[nodiscard]] std::expected<std::string, MultipartError> parse_boundary(std::string_view content_type);

// What the parser learnt from one part's header block.
struct PartHeaders {
  // `name` of Content-Disposition; none when the part has no such parameter
  // (or no Content-Disposition at all). Always valid UTF-8.
    std::optional<std::string> name;
  // `filename*` (RFC 8187, UTF-8 or ISO-8859-1) when present and decodable,
  // else `filename`; valid UTF-8.
    std::optional<std::string> filename;
  // The part's Content-Type as sent (trimmed), only when it parses as a
  // media type.
    std::optional<std::string> content_type;
  // Every header line in order, names in lower case, values trimmed (raw
  // bytes: they may hold obs-text that is not UTF-8).
    std::vector<std::pair<std::string, std::string>> headers;
};

struct MultipartLimits {
  // Largest request body; the route's own limit.
    std::uint64_t body_limit = 1'048'576;
  // Largest header block of one part (the lines between the delimiter and the
  // empty line). Without it a client could make the parser buffer the whole
  // body as "headers".
    std::size_t header_block_limit = 16 * 1024;
};

// What a callback returns (http/flow.hpp): proceed, or stop reading at once
// (the caller refuses the request and needs no more of the body).

struct MultipartCallbacks {
  // A part's header block was read; its data follows.
    std::function<Flow(const PartHeaders&)> on_part_begin;
  // Some of the open part's bytes, in order. The view is valid only during
  // the call.
    std::function<Flow(std::string_view)> on_part_data;
  // The open part ended with a well-formed delimiter line.
    std::function<Flow()> on_part_end;
};

// Typical use from a handler that reads the body in chunks:
//
//   MultipartParser parser(boundary, limits, callbacks);
//   while (!parser.complete() && !parser.stopped()) {
//     n = read the next chunk; on a read failure: parser.interrupt(...)
//     if (n == 0) { parser.finish(); break; }
//     parser.feed({buf, n});            // stop at its error
//   }
class MultipartParser {
public:
    MultipartParser(std::string boundary, MultipartLimits limits, MultipartCallbacks callbacks);

  // Pushes the next chunk of the body. After a failure every further call
  // returns the same error; after a callback said stop, or once the closing
  // delimiter was read, further bytes are ignored.
    [[nodiscard]] std::expected<void, MultipartError> feed(std::string_view chunk);

  // The body has ended. Fails unless the closing delimiter was read (or a
  // callback stopped the parser).
    [[nodiscard]] std::expected<void, MultipartError> finish();

  // The closing delimiter was read: the caller may stop sending the body.
    bool complete() const { return state_ == State::epilogue; }
  // A callback asked to stop.
    bool stopped() const { return state_ == State::stopped; }

  // The caller could not get the next chunk (its body reader hit the route's
  // limit: BodyTooLarge; the connection failed: BodyRead). Puts the parser in
  // the failed state and returns the error, with in_part telling where the
  // form was cut, as for the parser's own failures.
    MultipartError interrupt(MultipartError::Kind kind, std::string detail);

private:
    enum class State {
        start,           // nothing read yet: the body may begin with the delimiter
        preamble,        // skipping text before the first delimiter
        after_boundary,  // just read "--boundary": "--" or padding and CRLF follow
        close_dash,      // read the first "-" of a closing "--"
        padding,         // blanks after the boundary
        expect_lf,       // read CR after the boundary line
        headers,         // collecting one part's header block
        body,            // a part's data
        epilogue,        // after the closing delimiter: everything is ignored
        stopped,
        failed,
    };

    std::size_t step(std::string_view in);
    std::size_t step_start(std::string_view in);
    std::size_t step_preamble(std::string_view in);
    std::size_t step_boundary_line(std::string_view in);
    std::size_t step_headers(std::string_view in);
    std::size_t step_body(std::string_view in);
    void end_boundary_line(bool closing);
    std::size_t held_back(std::string_view in) const;
    void fail(MultipartError::Kind kind, std::string detail);
    void apply(Flow flow);

    std::string dash_boundary_;  // "--" boundary
    std::string delimiter_;      // CRLF "--" boundary
    MultipartLimits limits_;
    MultipartCallbacks callbacks_;
    State state_ = State::start;
    bool part_open_ = false;
    std::uint64_t consumed_ = 0;  // body bytes accepted so far
    std::string pending_;         // bytes kept between feed() calls
    std::string header_block_;    // the open header block, from its leading CRLF
    std::size_t header_scan_ = 0; // where the search for the empty line resumes
    MultipartError error_;
};

// Text of a form field as UTF-8. The charset comes from the `charset`
// parameter of the part's Content-Type (UTF-8 when there is none or it names
// an encoding not supported here); a leading byte-order mark overrides it and
// is dropped; bytes the encoding cannot decode become U+FFFD.
// Supported: UTF-8, UTF-16LE/BE, windows-1252 (with its ISO-8859-1 and ASCII
// labels), ISO-8859-15, x-user-defined and the replacement encoding, under
// their usual labels.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace velmora::http
