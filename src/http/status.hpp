#pragma once
// Standard reason phrases of HTTP status codes: the codes registered for
// HTTP (the semantics standard and the registry's later additions), with the
// names the semantics standard gives them today. The server's status lines
// and the outgoing client's error texts both read this one table.

#include <string_view>

namespace velmora::http {

// The reason phrase of a status code ("Not Found"), empty when the code has
// no registered name.
std::string_view reason_phrase(unsigned status) noexcept;

} // namespace velmora::http
