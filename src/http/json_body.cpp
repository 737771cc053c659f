/*
 * Decides whether a request may be read as JSON, buffers its body and words the refusals.
 * json_body_text tests the content type first and only then reads the body, turning either failure
 * into a finished response. The other functions map one kind of failure each to its status and
 * text.
 */
#include "http/json_body.hpp"
#include "util/ascii.hpp"

namespace velmora::http {

namespace {
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    // The size test must come first: without it the subtraction would wrap for a short text.
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}
} // namespace

bool is_json_content_type(std::string_view content_type) {
    std::string_view essence = util::ascii::trim(content_type.substr(0, content_type.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
    if (!iequals(type, "application")) return false;
    // A bare "+json" is five characters long and is refused; "ld+json" has seven and passes.
    return iequals(subtype, "json") || (subtype.size() > 5 && ends_with_ci(subtype, "+json"));
}

Response body_read_refusal(const BodyError& error) {
    if (error.kind == BodyError::Kind::TooLarge)
        return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    return Response::text(400, "Failed to buffer the request body: " + error.message);
}

std::expected<std::string, Response> json_body_text(Request& req) {
    auto ct = req.headers.get("content-type");
    // A missing header is refused like a wrong one, before any of the body is read.
    if (!ct || !is_json_content_type(*ct))
        return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
    auto body = req.read_body();
    if (!body) return std::unexpected(body_read_refusal(body.error()));
    return std::move(*body);
}

Response json_read_refusal(const JsonReadFailure& failure) {
    if (failure.kind == JsonReadFailure::Kind::Syntax)
        return Response::text(400, "Failed to parse the request body as JSON: " + failure.message);
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " + failure.message);
}

Response query_refusal(std::string_view message) {
    return Response::text(400, "Failed to deserialize query string: " + std::string(message));
}

} // namespace velmora::http
