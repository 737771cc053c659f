#pragma once
// Reading a multipart/form-data request body in chunks through the
// streaming parser, so an upload is handed on piece by piece and never has
// to sit in memory whole.

#include <expected>
#include <string_view>
#include <utility>

#include "api/error.hpp"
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

// Reads the form into `form`, a collector of the route's parts: begin(part
// headers), data(chunk) and end() give the parser's Flow; `refusal` is the
// answer a callback set before it stopped the form, and parse_refusal(error)
// the answer to a form the parser could not read. The collector's own
// refusal wins over the parser's error.
template <class Form>
std::expected<void, ApiError> read_form_into(http::Request& req, Form& form) {
    http::MultipartCallbacks callbacks;
    callbacks.on_part_begin = [&](const http::PartHeaders& h) { return form.begin(h); };
    callbacks.on_part_data = [&](std::string_view chunk) { return form.data(chunk); };
    callbacks.on_part_end = [&] { return form.end(); };
    auto read = read_form(req, std::move(callbacks));
    if (form.refusal) return std::unexpected(std::move(*form.refusal));
    if (!read) return std::unexpected(form.parse_refusal(read.error()));
    return {};
}

} // namespace velmora::api::multipart_form
