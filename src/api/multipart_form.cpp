#include "api/multipart_form.hpp"

#include <vector>

namespace velmora::api::multipart_form {

std::expected<void, http::MultipartError> read_form(http::Request& req, http::MultipartCallbacks callbacks) {
    auto boundary = http::parse_boundary(req.header("content-type").value_or(""));
    if (!boundary) return std::unexpected(std::move(boundary.error()));

    http::MultipartLimits limits;
    limits.body_limit = req.effective_body_limit();
    http::MultipartParser parser(std::move(*boundary), limits, std::move(callbacks));

    std::vector<char> buf(read_chunk_size);
    while (!parser.complete() && !parser.stopped()) {
        auto n = req.read_some(buf.data(), buf.size());
        if (!n) {
            auto kind = n.error().kind == http::BodyError::Kind::TooLarge ? http::MultipartError::Kind::BodyTooLarge
                                                                           : http::MultipartError::Kind::BodyRead;
            return std::unexpected(parser.interrupt(kind, n.error().message));
        }
        if (*n == 0) return parser.finish();
        if (auto fed = parser.feed({buf.data(), *n}); !fed) return fed;
    }
    return {};
}

} // namespace velmora::api::multipart_form
