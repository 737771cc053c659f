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

// What is wrong with a chunked body where Beast's parser would wait, take it
// or name something else. The parser ends a chunk line, the last chunk and
// the trailer at CRLF only, and takes any byte but the quote inside a quoted
// chunk extension: a line ended by a bare LF has it wait for bytes the
// client never sends (until the body's deadline), or read on past what a
// proxy in front may take for the end of the line. Such a body is refused at
// once for its bare LF, whichever of its lines it is and however its bytes
// arrive.
enum class ChunkFault {
    none,
    bare_line_feed,    // a line ended by LF without CR
    control_character, // another control character in a chunk extension
    too_long,          // a chunk line or trailer that does not end
};

// What the parser is left waiting on once it has taken every whole chunk it
// was given: the rest of a chunk line (with the CRLF after the previous
// chunk's data) or the last chunk and its trailer. A wait past `limit` bytes
// is refused too: a line that never ends is not gathered without bound.
ChunkFault chunk_wait_fault(std::string_view waiting, std::size_t limit);
// The bytes the parser left where it refused a chunked body, from the start
// of the line it refused. It reads a line ended by a bare LF on to the next
// CRLF and refuses what it finds there; the fault to name is the bare LF, as
// when the line is still arriving.
ChunkFault chunk_refusal_fault(std::string_view unparsed);
// The extensions of a chunk line, as the parser hands them over once the
// line has ended: no control character but HTAB.
ChunkFault chunk_extensions_fault(std::string_view extensions);

} // namespace velmora::http
