#pragma once
// Internal to the http module: the switch of an upgraded connection to a
// WebSocket connection, and the upgraded connections of one server. Kept
// apart from the WebSocket stream itself, so the connection code does not
// compile it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"
#include "http/websocket_memory.hpp"
#include "util/thread_safety.hpp"

namespace velmora::http {

// The server's upgraded connections: which executor stands for which I/O
// thread, and which connections are live, so that shutdown can end them.
// When many of them have closed (see ConnectionDrops) it calls on_dropped,
// on the thread of the connection that completed the drop, without its lock.
class WebSocketHost : public std::enable_shared_from_this<WebSocketHost> {
public:
    explicit WebSocketHost(const std::vector<std::shared_ptr<boost::asio::io_context>>& io_threads,
                           std::function<void()> on_dropped = {});

    // The executor of the I/O thread whose context the stream runs on.
    std::shared_ptr<util::Executor> executor_of(const boost::asio::any_io_executor& stream_executor) const;

    void started(WebSocket::Impl* connection) EXCLUDES(mutex_);
    void finished(WebSocket::Impl* connection) EXCLUDES(mutex_);
    // Ends every live connection and waits up to `timeout` for them to go;
    // gives how many had not gone by then.
    std::size_t stop_all(std::chrono::milliseconds timeout) EXCLUDES(mutex_);

private:
    std::vector<std::pair<const boost::asio::execution_context*, std::shared_ptr<util::Executor>>> executors_;
    const std::function<void()> on_dropped_;
    util::Mutex mutex_;
    util::CondVar all_gone_;
    std::unordered_set<WebSocket::Impl*> live_ GUARDED_BY(mutex_);
    ConnectionDrops drops_ GUARDED_BY(mutex_);
};

// Takes over a connection whose handler answered its WebSocket handshake
// (an acceptable one, see websocket_handshake_refusal) with an upgrade:
// writes the 101 answer with the response's headers and runs the upgrade's
// handler on the connection's I/O thread (the socket's own). Returns at
// once; the connection lives on by itself. When the client goes away
// before the switch completes, the handler's on_switch_failed runs instead.
void accept_websocket(WebSocketHost& host, boost::asio::ip::tcp::socket socket, const Request& req,
                      const UpgradeRequest& upgrade, const Headers& response_headers, std::string remote_ip);

} // namespace velmora::http
