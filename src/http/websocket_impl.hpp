#pragma once
// Internal to the http module: the socket behind a WebSocket handle.

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/websocket.hpp"

namespace velmora::http {

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
    Impl(std::shared_ptr<boost::asio::io_context> context, boost::beast::tcp_stream stream, std::string ip,
         std::shared_ptr<std::atomic<bool>> stopped)
        : ctx(std::move(context)), ws(std::move(stream)), remote_ip(std::move(ip)),
          server_stopped(std::move(stopped)) {}

    enum class WriteKind { Text, Binary, Ping, Pong, Close };
    struct PendingWrite {
        WriteKind kind;
        std::string data;
        std::uint16_t code = 1000;
        std::function<void(boost::system::error_code)> done;
    };

    // Close the socket at once (server shutting down); pending calls end.
    void close_now();
    // Queue a write (any thread); writes go out one at a time, in order.
    void enqueue(PendingWrite w);
    // Start a read (any thread); done runs on the I/O thread.
    void start_read(std::function<void(WsReadResult)> done);
    bool on_io_thread() const { return ctx->get_executor().running_in_this_thread(); }

    std::shared_ptr<boost::asio::io_context> ctx;  // outlives the stream
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
    std::string remote_ip;
    std::shared_ptr<std::atomic<bool>> server_stopped;
    boost::beast::flat_buffer buffer;  // touched by the read operation only
    std::mutex read_mu;
    std::optional<std::future<WsReadResult>> pending_read;
    // I/O thread only:
    std::deque<PendingWrite> queue;
    bool writing = false;
    void write_next();
    std::atomic<bool> open{true};
};

} // namespace velmora::http
