#pragma once
// Internal to the http module: the switch of an upgraded connection to a
// WebSocket session, and the sessions of one server. Kept apart from the
// WebSocket stream itself, so the connection code does not compile it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"

namespace velmora::http {

// The upgraded sessions of one server, counted so the server can end them
// before it goes. mu guards running and sockets.
struct SessionTracker : std::enable_shared_from_this<SessionTracker> {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    std::vector<std::weak_ptr<WebSocket::Impl>> sockets;

    // Run the session on a thread of its own; it owns the socket meanwhile.
    void start(std::shared_ptr<WebSocket::Impl> ws, WebSocketSession session);
    // Close every session's socket and wait a moment for them to end.
    void stop_all();
};

// What a connection hands on with its socket when it switches to WebSocket.
struct WebSocketHandoff {
    std::shared_ptr<boost::asio::io_context> context;  // the connection's I/O thread
    std::string remote_ip;
    std::shared_ptr<std::atomic<bool>> server_stopped;
    std::shared_ptr<SessionTracker> sessions;
    // Called once the switch has completed: the connection no longer counts
    // as one the server waits for at shutdown.
    std::function<void()> switched;
};

// Complete the switch of an upgraded request (res.upgrade set, the request
// an acceptable handshake): answer the handshake on the connection's socket
// (moved from) with the handler's headers and start the session. When the
// client goes away first, the upgrade's on_failed runs instead.
boost::asio::awaitable<void> accept_websocket(boost::asio::ip::tcp::socket& socket, const Request& req,
                                              const Response& res, const WebSocketHandoff& handoff);

} // namespace velmora::http
