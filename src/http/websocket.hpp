#pragma once
// A WebSocket connection after the upgrade. The socket stays on its I/O
// thread and every call here is carried over to it, so the handle can be
// used from any thread:
// - blocking calls (read, send_*, ping, close) for a plain session loop;
// - non-blocking ones (async_read, post_*) whose callbacks run on the I/O
//   thread, for a loop driven by events (e.g. a room's broadcasts).
// Outgoing messages leave in the order they were handed in. One read at a
// time; pings from the peer are answered automatically while a read is
// pending.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::http {

struct WebSocketOptions {
    // Largest message (and so largest frame) accepted from the peer.
    std::size_t max_message_size = 64 * 1024;
};

struct WsReadResult {
    enum class Status {
        Text,     // data holds a text message
        Binary,   // data holds a binary message
        Timeout,  // nothing arrived within the time asked for; read again
        Closed,   // the peer closed (close_code/data hold its reason)
        Error,    // the connection failed (data holds the error text)
    };
    Status status;
    std::string data;
    std::uint16_t close_code = 0;
};

class WebSocket {
public:
    struct Impl;
    explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    // Wait for the next message; with a timeout, a read still in progress is
    // kept and continued by the next call, so nothing is lost.
    WsReadResult read(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Start reading the next message; done runs on the I/O thread. Not to be
    // mixed with a blocking read that is still in progress.
    void async_read(std::function<void(WsReadResult)> done);

    // Queue a message without waiting; done (optional) runs on the I/O
    // thread with whether it was sent. Safe from callbacks.
    void post_text(std::string text, std::function<void(bool)> done = {});
    void post_binary(std::string bytes, std::function<void(bool)> done = {});

    // Blocking sends: true once the message is written. Called on the I/O
    // thread itself (from a callback) they only queue the message.
    bool send_text(std::string_view text);
    bool send_binary(std::string_view bytes);
    bool ping(std::string_view payload = {});
    bool pong(std::string_view payload = {});
    // Send a close frame (1000 = normal). The connection ends once the peer
    // answers or the next read reports Closed.
    bool close(std::uint16_t code = 1000, std::string_view reason = {});

    bool is_open() const;
    const std::string& remote_ip() const;

private:
    std::shared_ptr<Impl> impl_;
};

// What runs once the switch to WebSocket has completed. It owns the socket
// for as long as it runs, on a thread of its own.
using WebSocketSession = std::function<void(WebSocket)>;

} // namespace velmora::http
