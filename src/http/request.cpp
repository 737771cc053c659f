/*
 * Serves a request's body in pieces under a size limit. Request::read_some draws from the shared
 * body source and keeps a running count; read_body repeats it until it yields 0, so after earlier
 * partial reads it returns just the rest, under the same limit.
 */
#include "http/request.hpp"

#include <algorithm>
#include <cstring>

namespace velmora::http {

std::expected<std::size_t, BodyError> BufferedBody::read_some(char* buf, std::size_t len) {
    std::size_t n = std::min(len, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

std::expected<std::size_t, BodyError> Request::read_some(char* buf, std::size_t len) {
    if (!body || len == 0) return std::size_t{0};
    const std::size_t limit = effective_body_limit();
    // Ask for one byte more than the limit allows, so a body of exactly the
    // limit passes and a longer one is caught without reading much further.
    std::size_t room = limit - std::min(limit, body_read_) + 1;
    auto got = body->read_some(buf, std::min(len, room));
    if (!got) return got;
    body_read_ += *got;
    // With a limit of 10 and 10 bytes read, room is 1: an exhausted source gives 0 and passes,
    // while one more byte makes 11 and fails. The count stays above the limit, so later non-empty
    // reads fail too.
    if (body_read_ > limit) return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    return got;
}

std::expected<std::string, BodyError> Request::read_body() {
    std::string out;
    if (!body) return out;
    char chunk[16 * 1024];
    for (;;) {
        auto got = read_some(chunk, sizeof chunk);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) return out;
        out.append(chunk, *got);
    }
}

Request make_request(std::string method, std::string target, Headers headers, std::string body) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    r.original_path = r.path;
    r.headers = std::move(headers);
    // An empty body leaves the source null, which read_some reports as the end of the body.
    if (!body.empty()) r.body = std::make_shared<BufferedBody>(std::move(body));
    return r;
}

} // namespace velmora::http
