#pragma once
// A WebSocket connection after the upgrade, driven by events. It stays on
// the I/O thread that served its HTTP request; there is no thread of its
// own and no blocking or polling call. The server calls the connection's
// handler there, one call at a time, and the handle's methods are called
// there too: from a handler call, or from a task posted to executor().
//
// Incoming messages arrive whole (at most the upgrade's message limit,
// which also bounds frames); pings are answered by the implementation
// itself. Outgoing text messages are queued and leave, in order, with the
// next write: while one write is on its way the following messages gather
// and go out together with the one after, so a slow peer holds back its
// own connection only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/executor.hpp"

namespace velmora::http {

struct WebSocketOptions {
    // Largest message (and so largest frame) accepted from the peer; a
    // larger one fails the read and ends the connection.
    std::size_t max_message_size = 64 * 1024;
    // The socket's send buffer (0: the system's own sizing, which on
    // loopback grows to megabytes). Bounded, a peer that stops reading
    // holds little kernel memory and soon falls behind where the handler
    // can see it (its queue stays busy) instead of deep in the kernel.
    std::size_t send_buffer_bytes = 64 * 1024;
};

// Why a connection ended.
struct WebSocketEnd {
    enum class Kind {
        Closed,      // the peer sent a close frame
        EndOfStream, // the peer's stream ended without one
        ReadError,   // reading failed: a protocol fault (message too large,
                     // text that is not UTF-8, a bad frame, a close code no
                     // peer may send) or the network
        WriteError,  // writing failed
        Stopped,     // the server is shutting down
    };
    Kind kind;
    std::string message; // the error's text for ReadError and WriteError
};

// The close codes the server sends when it ends a connection itself.
enum class CloseCode : std::uint16_t {
    GoingAway = 1001,       // the server is shutting down
    PolicyViolation = 1008, // the session or the rights behind the connection ended
};

class WebSocket;

// What a WebSocket route hands the server in its upgrade answer.
class WebSocketHandler {
public:
    virtual ~WebSocketHandler() = default;
    // The switch has completed; `socket` is the connection's handle.
    virtual void on_open(WebSocket socket) = 0;
    virtual void on_text(std::string_view text) = 0;
    virtual void on_binary(std::string_view) {}
    // Everything queued has been written and nothing more is queued.
    virtual void on_sent() {}
    // The connection is over; no call follows (not after close() either).
    virtual void on_end(const WebSocketEnd& end) = 0;
    // The switch did not complete (the client went away first): on_open
    // never comes; undo what was set up for the connection.
    virtual void on_switch_failed() {}
};

class WebSocket {
public:
    struct Impl;
    WebSocket() = default;
    explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // Queue one text message; it leaves with the next flush. Ignored once
    // the connection is ending.
    void queue_text(std::string_view text);
    // Start writing what is queued, unless a write is on its way already
    // (what is queued then follows it).
    void flush();
    void send_text(std::string_view text) {
        queue_text(text);
        flush();
    }
    // Bytes queued or on their way.
    bool sending() const;
    // End the connection now, without a close frame; no handler call
    // follows.
    void close();
    // End the connection with a close frame of this code, so that the peer
    // can tell the server's decision from a network fault: what is queued
    // leaves first, then the frame. The stream closes once the peer has
    // answered or ended its side, and after a short grace whatever the peer
    // does (one that never reads holds nothing). No handler call follows.
    void close(CloseCode code);

    // The connection's I/O thread.
    const std::shared_ptr<util::Executor>& executor() const;
    const std::string& remote_ip() const;
    explicit operator bool() const { return static_cast<bool>(impl_); }

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace velmora::http
