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

// A Content-Length written with a leading "+" ("+2000000") is a number to
// the length guard, but not to the message parser. Turn the sign into
// white space (which the parser trims) so the guard can refuse the request
// by its declared size; true when a value was changed. Such a request is the
// last on its connection.
bool unsign_content_lengths(char* head, std::size_t size);

// Fill in path and query from the request target; false when the target is
// not one a server can answer.
bool split_target(Request& req);

// The framing rules a request must meet before its body can be read: one
// Host (present in HTTP/1.1), and a Transfer-Encoding only in HTTP/1.1,
// without Content-Length, ending in chunked and naming nothing else.
// Anything else could make this server and a proxy in front of it disagree
// on where the body ends.
std::optional<Refusal> framing_refusal(const Request& req);

} // namespace velmora::http
