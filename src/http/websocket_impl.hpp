#pragma once
// Internal to the http module: the socket behind a WebSocket handle.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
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

    // Close the socket at once (server shutting down); pending calls end.
    void close_now();

    std::shared_ptr<boost::asio::io_context> ctx;  // outlives the stream
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
    std::string remote_ip;
    std::shared_ptr<std::atomic<bool>> server_stopped;
    boost::beast::flat_buffer buffer;  // touched by the read operation only
    std::mutex read_mu;
    std::optional<std::future<WsReadResult>> pending_read;
    std::mutex write_mu;
    std::atomic<bool> open{true};
};

} // namespace velmora::http
