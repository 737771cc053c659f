#include "http/response.hpp"

#include <unistd.h>

namespace velmora::http {

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Response Response::json(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

Response Response::websocket(WebSocketOptions options, WebSocketSession session,
                             std::function<void()> on_failed) {
    Response r;
    r.status = 101;
    r.upgrade = std::make_shared<UpgradeRequest>(
        UpgradeRequest{options, std::move(session), std::move(on_failed)});
    return r;
}

Response Response::after_body(std::shared_ptr<BodySink> sink) {
    Response r;
    r.status = 0;
    r.body_sink = std::move(sink);
    // The sink runs later on another thread; it keeps the handler's spans.
    r.sink_spans = log::current_spans();
    return r;
}

void Response::finish_deferred(Response& final) const {
    for (const auto& edit : deferred_edits) edit(final);
}

std::string_view reason_phrase(unsigned status) noexcept {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
    }
}

} // namespace velmora::http
