/*
 * Builds the kinds of answer a handler can return, and closes files sent as bodies. A deferred
 * answer collects edits in deferred_edits until finish_deferred() applies them to the answer its
 * sink made.
 */
#include "http/response.hpp"

#include <unistd.h>

namespace velmora::http {

FileHandle::~FileHandle() {
    // A negative descriptor means there is nothing to close.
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

Response Response::websocket(WebSocketOptions options, std::shared_ptr<WebSocketHandler> handler) {
    Response r;
    r.status = 101;
    r.upgrade = std::make_shared<UpgradeRequest>(UpgradeRequest{options, std::move(handler)});
    return r;
}

Response Response::after_body(std::shared_ptr<BodySink> sink) {
    Response r;
    // A placeholder: the real status comes with the answer the sink's finish() makes.
    r.status = 0;
    r.body_sink = std::move(sink);
    // The sink runs later on another thread; it keeps the handler's spans.
    r.sink_spans = log::current_spans();
    return r;
}

void Response::finish_deferred(Response& final) const {
    // The edits land on final, not on this placeholder.
    for (const auto& edit : deferred_edits) edit(final);
}

} // namespace velmora::http
