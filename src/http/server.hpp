#pragma once
// The HTTP/1.1 server: one I/O thread per core, one coroutine per
// connection (keep-alive, WebSocket upgrade, no HTTP/2), and a pool of
// blocking threads on which the synchronous handlers run, one request per
// thread from start to finish.
//
// Graceful shutdown: stop accepting, close idle keep-alive connections at
// once, let requests in progress finish and answer, and wait for every
// connection; upgraded WebSocket connections are not waited for.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"

namespace velmora::http {

using Service = std::function<Response(Request&)>;

struct ServeOptions {
    std::size_t io_threads = 0;          // 0: one per processor core
    std::size_t blocking_threads = 64;   // handlers and file work
    std::size_t header_limit = 64 * 1024; // request line plus header fields
    // Bodies declared up to this size are read before the handler runs, so a
    // slow client does not hold a blocking thread; larger or chunked bodies
    // are read by the handler as it goes.
    std::size_t prebuffer_limit = 1024 * 1024;
    // Stop on SIGINT / SIGTERM; on_shutdown_signal runs first (on the
    // accepting thread), e.g. to log that the signal arrived.
    bool handle_signals = false;
    std::function<void()> on_shutdown_signal;
};

// A bound, listening TCP socket.
class Listener {
public:
    // Bind exactly this address (an IP literal, no name lookup) and listen.
    // The error is the operating system's message.
    static std::expected<Listener, std::string> bind(const std::string& ip, std::uint16_t port);
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();
    std::uint16_t port() const;  // the port actually bound (for port 0)

    struct Impl;
private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class Server;
};

class Server {
public:
    Server(Service service, ServeOptions options = {});
    ~Server();  // ends upgraded connections still open
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serve on the listener until shutdown() (or a signal) and the drain
    // have completed. Blocks the calling thread, which runs the accept loop.
    std::expected<void, std::string> serve(Listener listener);
    // Begin the graceful shutdown; safe from any thread, at any time.
    void shutdown();

    struct Impl;
private:
    std::shared_ptr<Impl> impl_;
};

// Is this a WebSocket opening handshake the server can accept? When not,
// the 4xx answer to give (plain text), to be returned before a handler
// does any work of its own.
std::optional<Response> websocket_handshake_refusal(const Request& req);

} // namespace velmora::http
