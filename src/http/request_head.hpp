#pragma once
// Internal to the http module: the checks and edits a request head goes
// through between the socket and the router, free of any network code.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace velmora::http {

// An answer the server gives on its own, before any handler, after which the
// connection closes.
struct Refusal {
    unsigned status;
    std::string text;  // plain text
};

// Where the request head ends in the bytes received so far (the position
// after the blank line), or npos.
std::size_t end_of_head(std::string_view bytes);

// A Content-Length is digits and nothing else: after the colon any
// optional white space (blanks and tabs), then 1*DIGIT, then any optional
// white space again. A sign ("+5"), a blank inside the number ("5 5"), an
// empty value or a line folded onto it is refused before the message parser
// sees it: parsers and proxies read such values differently, and a server
// and a proxy in front of it that disagree on the length disagree on where
// the next request starts.
std::optional<Refusal> content_length_refusal(std::string_view head);

// Fill in path and query from the request target; false when the target is
// not one a server can answer.
bool split_target(Request& req);

// The framing rules a request must meet before its body can be read: one
// Host (present in HTTP/1.1), at most one Sec-WebSocket-Key (a second one
// makes the upgrade ambiguous, so it is refused before any handler spends a
// join ticket on it), and a Transfer-Encoding only in HTTP/1.1, without
// Content-Length, ending in chunked and naming nothing else.
// Anything else could make this server and a proxy in front of it disagree
// on where the body ends.
std::optional<Refusal> framing_refusal(const Request& req);

// What a chunked body's parser is left waiting on once it has taken every
// whole chunk it was given: the rest of a chunk line (with the CRLF after
// the previous chunk's data) or the last chunk and its trailer. The parser
// ends these lines at CRLF only; one ended by a bare LF would have it wait
// for bytes the client never sends, until the body's deadline, so such a
// line is refused at once, whichever line of the body it is. So is a wait
// that has grown past `limit` bytes: a chunk line or trailer that never
// ends is not gathered without bound.
enum class ChunkWait {
    more,           // a line still arriving
    bare_line_feed, // a line ended by LF without CR
    too_long,       // more than `limit` bytes
};
ChunkWait chunk_wait(std::string_view waiting, std::size_t limit);

} // namespace velmora::http
