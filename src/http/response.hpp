#pragma once
// One HTTP response: status, headers and a body that is either bytes in
// memory or a region of an open file, streamed from disk in chunks. A
// response can instead ask for a WebSocket upgrade.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/websocket.hpp"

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
    WebSocketSession session;
    // Runs when the switch does not complete (the client went away first),
    // so that whatever the handler set up for the session can be undone.
    std::function<void()> on_failed;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::optional<FileRegion> file;          // when set, sent instead of body
    std::shared_ptr<UpgradeRequest> upgrade; // when set, a WebSocket switch
    // Called on the I/O thread when a file body has been sent completely.
    std::function<void()> on_stream_end;

    std::uint64_t body_size() const { return file ? file->length : body.size(); }

    static Response empty(unsigned status);
    // "text/plain; charset=utf-8"
    static Response text(unsigned status, std::string body);
    // "application/json"; body is JSON text already.
    static Response json(unsigned status, std::string body);
    static Response websocket(WebSocketOptions options, WebSocketSession session,
                              std::function<void()> on_failed = {});
};

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view reason_phrase(unsigned status) noexcept;

} // namespace velmora::http
