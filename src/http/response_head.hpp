#pragma once
// Internal to the http module: the status line and header block of an
// answer, as they go out, free of any network code.

#include <expected>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace velmora::http {

// 1xx, 204 and 304 answers have no body (and announce no length).
bool status_has_body(unsigned status) noexcept;

// "HTTP/1.1 200 OK", the handler's headers in their order (any framing
// fields of their own left out), Date unless the handler set one, the
// Connection field the keep-alive choice needs, Content-Length (the body's
// size, also for HEAD) and the blank line. Fails, naming the field, when a
// header cannot be sent as it is: a name that is not a token, or a value
// with a control character other than TAB.
[[nodiscard]] std::expected<std::string, std::string> serialize_head(const Response& res, bool keep_alive,
                                                                     unsigned version);

// The IMF-fixdate of the current second, formatted once per second and
// thread.
std::string_view http_date_now();

} // namespace velmora::http
