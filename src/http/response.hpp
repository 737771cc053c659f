#pragma once
// One HTTP response: status, headers and a body that is either bytes in
// memory or a region of an open file, streamed from disk in chunks. A
// response can instead ask for a WebSocket upgrade, or stand for an answer
// that is made only once the request body has been taken in (after_body).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "http/flow.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/status.hpp"
#include "http/websocket.hpp"
#include "log/log.hpp"

namespace velmora::http {

// An open file, closed when the last holder lets go.
class FileHandle {
public:
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

struct FileRegion {
    std::shared_ptr<FileHandle> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct UpgradeRequest {
    WebSocketOptions options;
    // Runs the connection once the switch has completed (or is told that it
    // did not, or that the request was no acceptable handshake after all).
    std::shared_ptr<WebSocketHandler> handler;
};

class BodySink;

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::optional<FileRegion> file;          // when set, sent instead of body
    std::shared_ptr<UpgradeRequest> upgrade; // when set, a WebSocket switch
    // Called on the I/O thread when a file body has been sent completely.
    std::function<void()> on_stream_end;
    // When set, this is not the answer yet: the server passes the request
    // body to the sink as it arrives, and the sink's finish() makes the
    // answer (see after_body).
    std::shared_ptr<BodySink> body_sink;
    // Of an answer made after the body: the edits then() was asked for, and
    // the log spans the sink runs in (those of the handler that made it).
    std::vector<std::function<void(Response&)>> deferred_edits;
    std::vector<log::SpanData> sink_spans;

    std::uint64_t body_size() const { return file ? file->length : body.size(); }
    bool deferred() const { return body_sink != nullptr; }
    // Make an edit to the answer this response stands for: at once, or, when
    // the answer is made after the body, to that answer once it is made
    // (edits run in the order they were asked for). Layers that change
    // answers use it, so they reach every answer.
    template <class Edit> void then(Edit&& edit) {
        if (deferred()) deferred_edits.emplace_back(std::forward<Edit>(edit));
        else edit(*this);
    }
    // Apply the deferred edits to the answer the sink made.
    void finish_deferred(Response& final) const;

    static Response empty(unsigned status);
    // "text/plain; charset=utf-8"
    static Response text(unsigned status, std::string body);
    // "application/json"; body is JSON text already.
    static Response json(unsigned status, std::string body);
    static Response websocket(WebSocketOptions options, std::shared_ptr<WebSocketHandler> handler);
    // The answer comes from the sink once the body has been read; only for
    // routes that stream their body (Router::stream_body()).
    static Response after_body(std::shared_ptr<BodySink> sink);
};

// Takes a request body as it arrives, for routes that stream their body:
// the server reads the body on its I/O thread and makes each call on the
// blocking pool, one at a time and in order, so no thread waits while the
// client is slow. The request stays valid until finish() has returned.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The next bytes of the body; all of them together stay within the
    // route's body limit. stop: no more of the body is wanted.
    virtual Flow write(std::string_view bytes) = 0;
    // The body has ended (or write() said stop), or reading it failed:
    // TooLarge past the route's limit, Io when the connection failed or a
    // deadline passed. Makes the answer, which must not be deferred itself.
    virtual Response finish(std::optional<BodyError> failure) = 0;
};

} // namespace velmora::http
