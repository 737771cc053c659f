#pragma once
// Middleware building blocks for the API router: request ids, the request
// trace span, fixed response headers and the declared-length guard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace velmora::http {

// A random UUID version 4, lowercase and hyphenated (36 characters).
std::string random_uuid_v4();

// Give every request an "x-request-id" (a new UUID when the client sent
// none; a client's id is kept as it is).
Middleware request_id_layer();
// Copy the request's "x-request-id" to the response unless the handler set
// one itself.
Middleware propagate_request_id_layer();
// Open the span "http" {method, uri, request_id} around the rest of the
// chain (so every event logged while handling shows it) and log the
// outcome: DEBUG "finished processing request", WARN "response failed" for
// 5xx, and DEBUG "end of stream" when a streamed body has been sent.
Middleware trace_layer(std::string target);
// Set a header on every response, replacing what inner layers set.
Middleware set_response_header_layer(std::string name, std::string value);

// The Content-Length value as a number: plain visible ASCII, an optional
// single leading "+", then only digits, within 64 bits; anything else is no
// number.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

} // namespace velmora::http
