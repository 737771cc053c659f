#pragma once
// Reading a multipart/form-data request body through the streaming parser
// as it arrives, so an upload is handed on piece by piece, never sits in
// memory whole, and holds no thread while the client is slow.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "api/error.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace velmora::api::multipart_form {

// The form has been read to its closing delimiter (or a callback stopped
// it), or the parser's error (InvalidBoundary before any byte is read).
using FormRead = std::expected<void, http::MultipartError>;

// Parse the body of `req` (boundary from its Content-Type, limited by the
// route's body limit), calling the callbacks for every part, and answer
// with what `done` makes of the outcome. Without a usable boundary `done`
// runs at once; otherwise the answer follows the body, so the route must
// stream its body (http::Router::stream_body). The callbacks and `done` run
// on the blocking pool.
http::Response read_form(http::Request& req, http::MultipartCallbacks callbacks,
                         std::function<http::Response(FormRead)> done);

// Reads the form into `form`, a collector of the route's parts: begin(part
// headers), data(chunk) and end() give the parser's Flow; `refusal` is the
// answer a callback set before it stopped the form, and parse_refusal(error)
// the answer to a form the parser could not read. The collector's own
// refusal wins over the parser's error. `done` makes the answer from the
// outcome; the collector lives until it has.
template <class Form> http::Response read_form_into(http::Request& req, std::shared_ptr<Form> form,
                                                    std::function<http::Response(std::expected<void, ApiError>)> done) {
    http::MultipartCallbacks callbacks;
    Form* f = form.get();
    callbacks.on_part_begin = [f](const http::PartHeaders& h) { return f->begin(h); };
    callbacks.on_part_data = [f](std::string_view chunk) { return f->data(chunk); };
    callbacks.on_part_end = [f] { return f->end(); };
    return read_form(req, std::move(callbacks), [form = std::move(form), done = std::move(done)](FormRead read) {
        if (form->refusal) return done(std::unexpected(std::move(*form->refusal)));
        if (!read) return done(std::unexpected(form->parse_refusal(read.error())));
        return done({});
    });
}

} // namespace velmora::api::multipart_form
