#pragma once
// The HTTP/1.1 server: one I/O thread per core, one coroutine per
// connection (keep-alive, WebSocket upgrade, no HTTP/2), and a pool of
// blocking threads for handlers that touch the database or the disk.
//
// What the router's plan says decides where a request is handled: handlers
// that do no blocking work are answered on the connection's I/O thread, the
// others run on the blocking pool (one hand-off there, one back). Request
// bodies are read on the I/O thread, before the handler runs or, for routes
// that stream them, piece by piece into a BodySink; so no handler thread
// ever waits for a client. Every wait on a client has a deadline.
//
// Graceful shutdown: stop accepting (the connections the system has taken
// already are served, as their requests may have been sent), close idle
// keep-alive connections at once, let requests in progress finish and answer,
// and wait for every connection; upgraded WebSocket connections are not
// waited for. No client holds the stop up for longer than the client grace: a
// request still arriving (its head or its body) has the grace from the stop
// on to arrive whole, else it is cut off as when its deadline passes; an
// answer that its client does not take for the grace is given up, and every
// answer ends with the stop's budget and a grace after it. A request whose
// handler is still waiting for a thread (of the blocking pool or of its
// route's runner) when the stop begins is not handled: it gets the router's
// unavailable answer (503) through its route's layers, or nothing when its
// client has gone, and one line at the end of the drain counts them. A
// request that waited in the queue for a thread is never handled once its
// client has gone, stop or not; one that a thread took at once is handled
// whatever its client shut (a client that shuts down only its sending side
// looks gone, and still reads).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "util/thread_starter.hpp"

namespace velmora::http {

// What the end of a server (its destructor, after the drain) waits for at
// most: its upgraded connections to close (each within a second of its
// close frame, whatever its peer does), then its I/O threads to finish
// what is queued on them.
inline constexpr std::chrono::seconds kWebSocketsCloseWait{3};
inline constexpr std::chrono::seconds kIoThreadsEndWait{2};

struct ServeOptions {
    std::size_t io_threads = 0;          // 0: one per processor core
    // Handlers that block. No handler waits for a client, so these only
    // wait for the database, the disk or a service the handler calls.
    std::size_t blocking_threads = 64;
    std::size_t header_limit = 64 * 1024; // request line plus header fields
    // A request head must be complete within this; it is also how long an
    // idle keep-alive connection stays open.
    std::chrono::milliseconds head_timeout = std::chrono::seconds(60);
    // A body read fails when nothing arrives for this long ...
    std::chrono::milliseconds body_idle_timeout = std::chrono::seconds(60);
    // ... or when it is not complete within this, however steadily it
    // trickles in: bodies read before the handler (up to a few MiB) ...
    std::chrono::milliseconds body_deadline = std::chrono::seconds(120);
    // ... and bodies streamed to their handler (uploads of up to 512 MiB).
    std::chrono::milliseconds stream_deadline = std::chrono::hours(1);
    // An answer is given up when the client takes none of it for this long.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
    // Stop on SIGINT / SIGTERM; on_shutdown_signal runs first (on the
    // accepting thread), e.g. to log that the signal arrived.
    bool handle_signals = false;
    std::function<void()> on_shutdown_signal;
    // At a stop, see above: the client grace ...
    std::chrono::milliseconds stop_client_grace = std::chrono::seconds(2);
    // ... and the stop's budget for the work under way (on_shutdown is to
    // bound the handlers' waits by it); none: an answer that its client
    // takes goes on as long as it takes.
    std::optional<std::chrono::milliseconds> stop_budget;
    // Runs once when the shutdown begins, whatever began it (a signal,
    // shutdown(), a failed accept loop), on the thread that began it, e.g.
    // to bound what the requests in progress may still wait for. Must
    // return at once.
    std::function<void()> on_shutdown;
    // Runs when many upgraded connections have closed (half or more of the
    // most the server held since the last call, and at least 128), on the
    // I/O thread of the last of them: what they held is free, e.g. to give
    // it back to the system. Must return at once.
    std::function<void()> on_websockets_dropped;
    // Starts the I/O threads and the blocking pool's; empty: std::thread's
    // own. A blocking thread that the system refuses once the server runs
    // leaves its job to wait for a busy one (blocking_pool.hpp).
    util::ThreadStarter::Start start_thread;
};

// A bound, listening TCP socket.
class Listener {
public:
    // Bind exactly this address (an IP literal, no name lookup) and listen.
    // The error is the operating system's message.
    [[nodiscard]] static std::expected<Listener, std::string> bind(const std::string& ip, std::uint16_t port);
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
    // A server with its I/O threads and first blocking thread running;
    // when the system refuses one, its reason, and no thread is left behind.
    [[nodiscard]] static std::expected<std::unique_ptr<Server>, std::string> make(std::shared_ptr<const Router> router,
                                                                                  ServeOptions options = {});
    ~Server();  // ends upgraded connections still open
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serve on the listener until shutdown() (or a signal) and the drain
    // have completed. Blocks the calling thread, which runs the accept loop.
    [[nodiscard]] std::expected<void, std::string> serve(Listener listener);
    // Begin the graceful shutdown; safe from any thread, at any time.
    void shutdown();

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Is this a WebSocket opening handshake the server can accept? When not,
// the 4xx answer to give (plain text), to be returned before a handler
// does any work of its own.
std::optional<Response> websocket_handshake_refusal(const Request& req);

} // namespace velmora::http
