#pragma once
// Reading a multipart/form-data request body in chunks through the
// streaming parser, so an upload is handed on piece by piece and never has
// to sit in memory whole.

#include <expected>

#include "http/multipart.hpp"
#include "http/request.hpp"

namespace velmora::api::multipart_form {

// Size of one read from the connection.
inline constexpr std::size_t read_chunk_size = 64 * 1024;

// Parse the body of `req` (boundary from its Content-Type, limited by the
// route's body limit), calling the callbacks for every part. Succeeds when
// the form was read to its closing delimiter or a callback stopped it; else
// the parser's error (InvalidBoundary before any byte is read).
std::expected<void, http::MultipartError> read_form(http::Request& req, http::MultipartCallbacks callbacks);

} // namespace velmora::api::multipart_form
